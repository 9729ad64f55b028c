// The settlement tab: pilot bar, category chips, the parts list with its steppers, the extras
// (tyres, engine rebuild, custom items) and the pilot's totals. The arithmetic is in
// logic/settlement.js; this file reads and draws the page.

// Row elements of the parts list by part id, so that a stepper tap updates its one row in place.
var partRowsById = new Map();

function activePilotId() {
  var id = state.settlement.activePilotId;
  return id === null || id === undefined ? null : id;
}

// The active pilot's maps, created in the document the first time they are needed; without an
// active pilot a fresh map that is not stored.
function getActiveUsage() {
  return pilotMap(state.settlement, 'usage', activePilotId(), true);
}

function getActiveStockSourced() {
  return pilotMap(state.settlement, 'stockSourced', activePilotId(), true);
}

function getActiveExtras() {
  return pilotExtras(state.settlement, activePilotId(), true);
}

function newEl(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

// ---- Whole tab -------------------------------------------------------------------------------

function renderSettlementTab() {
  document.querySelectorAll('#tabSettlement [data-i18n-label]').forEach(function (field) {
    field.setAttribute('aria-label', t(field.getAttribute('data-i18n-label')));
  });
  renderAdminStatus();
  renderSettlementPilotBar();
  renderAdminPanel();
  renderCategoryFilters();
  var search = byId('searchInput');
  if (search && search.value !== searchTerm) search.value = searchTerm;
  renderParts();
  renderExtras();
  renderTotal();
}

// ---- Pilot bar -------------------------------------------------------------------------------

function renderSettlementPilotBar() {
  var bar = byId('settlementPilotBar');
  var s = state.settlement;
  bar.textContent = '';
  if (!state.pilots.length) {
    s.activePilotId = null;
    bar.appendChild(newEl('span', 'manage-empty', t('teamHint')));
    return;
  }
  var known = state.pilots.some(function (p) { return Number(p.id) === Number(s.activePilotId); });
  if (s.activePilotId === null || s.activePilotId === undefined || !known) s.activePilotId = state.pilots[0].id;
  state.pilots.forEach(function (p) {
    var tab = newEl('button', 'pilot-tab', p.name);
    tab.type = 'button';
    var active = Number(p.id) === Number(s.activePilotId);
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-pressed', active ? 'true' : 'false');
    tab.addEventListener('click', function () { choosePilot(p.id); });
    bar.appendChild(tab);
  });
}

function choosePilot(id) {
  state.settlement.activePilotId = id;
  searchTerm = '';
  partsShowAll = false;
  var search = byId('searchInput');
  if (search) search.value = '';
  saveState();
  renderSettlementPilotBar();
  renderParts();
  renderExtras();
  renderTotal();
}

// ---- Category chips --------------------------------------------------------------------------

function renderCategoryFilters() {
  var row = byId('categoryFilterRow');
  row.textContent = '';
  CATEGORY_LIST.forEach(function (cat) {
    var chip = newEl('button', 'category-chip', t(cat.label));
    chip.type = 'button';
    chip.setAttribute('data-category', cat.key);
    var active = cat.key === activeCategoryFilter;
    chip.classList.toggle('active', active);
    chip.setAttribute('aria-pressed', active ? 'true' : 'false');
    chip.addEventListener('click', function () {
      activeCategoryFilter = cat.key;
      partsShowAll = false;
      renderCategoryFilters();
      renderParts();
    });
    row.appendChild(chip);
  });
}

// ---- Parts list ------------------------------------------------------------------------------

function showEmptyState(key) {
  var box = byId('emptyState');
  box.textContent = t(key);
  box.hidden = false;
}

function renderParts() {
  var list = byId('partsList');
  var pagination = byId('partsPagination');
  var empty = byId('emptyState');
  var catalog = state.settlement.catalog;
  list.textContent = '';
  partRowsById = new Map();
  pagination.hidden = true;
  empty.hidden = true;

  if (!catalog.length) { showEmptyState(isAdmin ? 'emptyCatalogAdmin' : 'emptyCatalogPilot'); return; }
  var candidates = partsCandidates(catalog, activeCategoryFilter, searchTerm);
  if (!candidates.length) { showEmptyState('emptySearch'); return; }
  var pilotId = activePilotId();
  if (pilotId === null) { showEmptyState('noPilotYet'); return; }

  var usage = pilotMap(state.settlement, 'usage', pilotId, false);
  var shown = partsShowAll ? candidates : candidates.slice(0, PARTS_PAGE_SIZE);
  var fragment = document.createDocumentFragment();
  shown.forEach(function (part) {
    var row = buildPartRow(part, countIn(usage, part.id));
    partRowsById.set(Number(part.id), row);
    fragment.appendChild(row);
  });
  list.appendChild(fragment);

  if (candidates.length > PARTS_PAGE_SIZE) {
    var btn = byId('showAllPartsBtn');
    btn.textContent = partsShowAll ? t('showFewerPartsBtn') : t('showAllPartsBtn', candidates.length);
    pagination.hidden = false;
  }
}

function buildPartRow(part, count) {
  var row = newEl('div', 'part-row');
  row.setAttribute('data-part-id', String(part.id));
  row.appendChild(newEl('span', 'part-tag', partTag(part.id)));
  row.appendChild(newEl('span', 'part-name', part.name));
  row.appendChild(newEl('span', 'part-price', formatEur(part.sellPrice) + ' ' + t('perUnit')));
  var stock = newEl('span', 'part-stock');
  stock.appendChild(newEl('span', 'stock-dot'));
  stock.appendChild(newEl('span', 'stock-text'));
  stock.appendChild(newEl('span', 'min-mark'));
  row.appendChild(stock);

  var stepper = newEl('div', 'qty-stepper');
  var minus = newEl('button', 'qty-minus', '−');
  minus.type = 'button';
  minus.setAttribute('data-step', '-1');
  minus.setAttribute('aria-label', t('qtyMinusLabel', part.name));
  var value = newEl('span', 'qty-value');
  value.setAttribute('aria-live', 'polite');
  var plus = newEl('button', 'qty-plus', '+');
  plus.type = 'button';
  plus.setAttribute('data-step', '1');
  plus.setAttribute('aria-label', t('qtyPlusLabel', part.name));
  stepper.appendChild(minus);
  stepper.appendChild(value);
  stepper.appendChild(plus);
  row.appendChild(stepper);
  fillPartRow(row, part, count);
  return row;
}

// The changing parts of a row: the count, the stock dot and the stock text, and the mark of a
// part whose stock is below its minimum.
function fillPartRow(row, part, count) {
  var low = isLowStock(part.stock);
  var dot = row.querySelector('.stock-dot');
  dot.classList.toggle('low', low);
  row.querySelector('.stock-text').textContent = t('stockPrefix') + ' ' + numberOrZero(part.stock) + ' ' + t('stockUnit');
  var mark = row.querySelector('.min-mark');
  var below = isBelowMinimum(part);
  mark.hidden = !below;
  mark.textContent = below ? t('belowMinMark', partMinStock(part)) : '';
  row.querySelector('.qty-value').textContent = String(count);
}

function updatePartRow(part) {
  var row = partRowsById.get(Number(part.id));
  if (!row) return;
  fillPartRow(row, part, countIn(pilotMap(state.settlement, 'usage', activePilotId(), false), part.id));
}

// Sets the active pilot's count of a part (see applyUsageCount for the stock accounting), then
// updates the part's row in place and the totals; the list is not rebuilt.
function setUsage(partId, rawVal) {
  var part = applyUsageCount(state.settlement, activePilotId(), partId, rawVal);
  if (!part) return;
  saveState();
  updatePartRow(part);
  renderTotal();
  if (isAdmin) {
    updateCatalogRow(part);
    updateRevenueDisplay();
  }
}

function onPartsListClick(e) {
  var btn = e.target.closest('button[data-step]');
  if (!btn) return;
  var row = btn.closest('.part-row');
  var partId = Number(row.getAttribute('data-part-id'));
  var count = countIn(pilotMap(state.settlement, 'usage', activePilotId(), false), partId);
  setUsage(partId, count + Number(btn.getAttribute('data-step')));
}

// ---- Reset -----------------------------------------------------------------------------------

function returnActivePilotUsageToStock() {
  returnPilotUsageToStock(state.settlement, activePilotId());
}

async function resetActivePilotParts() {
  var usage = pilotMap(state.settlement, 'usage', activePilotId(), false);
  if (!Object.keys(usage).length) return;
  if (!(await appConfirm(t('resetConfirm')))) return;
  returnActivePilotUsageToStock();
  // The mark tells the backend's history that this was a reset.
  if (typeof noteUsageReset === 'function') noteUsageReset(activePilotId());
  saveState();
  renderParts();
  renderTotal();
  if (isAdmin) {
    renderCatalogTable();
    updateRevenueDisplay();
  }
}

// ---- Extras ----------------------------------------------------------------------------------

function renderExtras() {
  var extras = pilotExtras(state.settlement, activePilotId(), false);
  setValuePreserveFocus('tirePricePerSet', toDisplayNumber(extras.tirePricePerSet));
  setValuePreserveFocus('tireSetsUsed', numberOrZero(extras.tireSetsUsed));
  setValuePreserveFocus('engineRebuildAmount', toDisplayNumber(extras.engineRebuildAmount));
  setValuePreserveFocus('engineRebuildNote', extras.engineRebuildNote === undefined || extras.engineRebuildNote === null ? '' : String(extras.engineRebuildNote));

  var list = byId('customItemsList');
  list.textContent = '';
  var items = (Array.isArray(extras.customItems) ? extras.customItems : []).filter(isObject);
  items.forEach(function (item) {
    var chip = newEl('span', 'manage-chip');
    chip.appendChild(newEl('span', null, item.name));
    chip.appendChild(newEl('span', 'chip-meta', formatEur(item.amount)));
    var del = newEl('button', 'del-chip', '✕');
    del.type = 'button';
    del.setAttribute('aria-label', t('customItemRemoveLabel', item.name));
    del.addEventListener('click', function () { removeCustomItem(item.id); });
    chip.appendChild(del);
    list.appendChild(chip);
  });
  byId('customItemsEmptyHint').hidden = items.length > 0;
}

function removeCustomItem(id) {
  var extras = pilotExtras(state.settlement, activePilotId(), false);
  if (!Array.isArray(extras.customItems)) return;
  extras.customItems = extras.customItems.filter(function (item) { return !isObject(item) || item.id !== id; });
  if (activePilotId() !== null) saveState();
  renderExtras();
  renderTotal();
}

// Commits one extras field; without a pilot nothing is kept.
function commitExtrasField(id) {
  var input = byId(id);
  if (activePilotId() === null) return;
  var extras = getActiveExtras();
  if (id === 'engineRebuildNote') {
    extras.engineRebuildNote = input.value;
    saveState();
    return;
  }
  var n = nonNegativeNumber(input.value);
  if (id === 'tireSetsUsed') extras.tireSetsUsed = n;
  else if (id === 'tirePricePerSet') extras.tirePricePerSet = toEurNumber(n);
  else if (id === 'engineRebuildAmount') extras.engineRebuildAmount = toEurNumber(n);
  saveState();
  renderTotal();
}

function addCustomItemFromFields() {
  var nameInput = byId('newCustomItemName');
  var amountInput = byId('newCustomItemAmount');
  if (!nameInput.value.trim() || activePilotId() === null) return;
  addCustomItem(state.settlement, activePilotId(), nameInput.value, toEurNumber(nonNegativeNumber(amountInput.value)));
  nameInput.value = '';
  amountInput.value = '';
  saveState();
  renderExtras();
  renderTotal();
  nameInput.focus();
}

// ---- Totals ----------------------------------------------------------------------------------

function renderTotal() {
  var id = activePilotId();
  byId('totalOut').textContent = formatEur(id === null ? 0 : pilotSettlementTotal(id));
  renderActivePilotWeekendTotal();
  renderCombinedSummary();
  if (typeof renderUsageHistory === 'function') renderUsageHistory();
  renderOrderList();
}

function renderActivePilotWeekendTotal() {
  byId('weekendTotalOut').textContent = formatEur(pilotWeekendTotal(activePilotId()));
}

// ---- Handlers --------------------------------------------------------------------------------

function attachSettlementHandlers() {
  byId('partsList').addEventListener('click', onPartsListClick);
  byId('showAllPartsBtn').addEventListener('click', function () {
    partsShowAll = !partsShowAll;
    renderParts();
  });
  byId('searchInput').addEventListener('input', function (e) {
    searchTerm = e.target.value;
    partsShowAll = false;
    renderParts();
  });
  byId('resetQtyBtn').addEventListener('click', resetActivePilotParts);
  ['tirePricePerSet', 'tireSetsUsed', 'engineRebuildAmount', 'engineRebuildNote'].forEach(function (id) {
    byId(id).addEventListener('change', function () { commitExtrasField(id); });
  });
  byId('addCustomItemBtn').addEventListener('click', addCustomItemFromFields);
  ['newCustomItemName', 'newCustomItemAmount'].forEach(function (id) {
    byId(id).addEventListener('keydown', function (e) {
      if (e.key === 'Enter') addCustomItemFromFields();
    });
  });
}

attachSettlementHandlers();
