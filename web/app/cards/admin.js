// The settlement tab's admin panel: add or restock one part, paste a price list, the catalogue
// table, the margin revenue, the per-pilot summary, the admin credentials and clearing the stock.
// Shown only in admin mode; rebuilt by every settlement tab redraw without losing what is typed.

var ADMIN_PANEL_FIELDS = ['newPartName', 'newPartBuy', 'newPartSell', 'newPartQty', 'newPartMin', 'bulkImportText', 'credUsername', 'credPassword'];

function adminPanelMarkup() {
  var h = function (key) { return escapeHtml(t(key)); };
  return '' +
    '<section class="card admin" id="adminPanel">' +
      '<div class="eyebrow admin">' + h('addPartLabel') + '</div>' +
      '<div class="add-part-grid">' +
        '<input type="text" id="newPartName" placeholder="' + h('namePh') + '" aria-label="' + h('namePh') + '">' +
        '<input type="number" id="newPartBuy" min="0" step="0.01" placeholder="' + h('buyPh') + '" aria-label="' + h('buyPh') + '">' +
        '<input type="number" id="newPartSell" min="0" step="0.01" placeholder="' + h('sellPh') + '" aria-label="' + h('sellPh') + '">' +
        '<input type="number" id="newPartQty" min="0" step="1" placeholder="' + h('qtyPh') + '" aria-label="' + h('qtyPh') + '">' +
        '<input type="number" id="newPartMin" min="0" step="1" placeholder="' + h('minStockPh') + '" aria-label="' + h('minStockPh') + '">' +
        '<button type="button" id="addStockBtn" class="btn-primary">' + h('addBtn') + '</button>' +
      '</div>' +
      '<div class="card-hint">' + h('addPartHint') + '</div>' +
      '<div class="card-hint">' + h('minStockHint') + '</div>' +

      '<div class="eyebrow admin admin-section">' + h('bulkImportEyebrow') + '</div>' +
      '<textarea id="bulkImportText" class="bulk-text" rows="6" placeholder="' + h('bulkImportPh') + '" aria-label="' + h('bulkImportLabel') + '"></textarea>' +
      '<div class="toolbar"><span class="toolbar-spacer"></span>' +
        '<button type="button" id="bulkImportBtn" class="btn-primary">' + h('bulkImportBtn') + '</button></div>' +
      '<div class="card-hint">' + h('bulkImportHint') + '</div>' +

      '<div class="eyebrow admin admin-section">' + h('catalogEditLabel') + '</div>' +
      '<div class="catalog-toggle-row"><button type="button" id="catalogToggleBtn" class="btn-small" aria-controls="catalogTable" hidden></button></div>' +
      '<div class="search-box catalog-search"><span class="search-sign" aria-hidden="true">⌕</span>' +
        '<input type="search" id="catalogSearchInput" placeholder="' + h('catalogSearchPh') + '" aria-label="' + h('catalogSearchLabel') + '"></div>' +
      '<div class="table-scroll"><table id="catalogTable" class="catalog-table">' +
        '<thead><tr><th scope="col">' + h('colName') + '</th><th scope="col">' + h('colBuy') + '</th><th scope="col">' +
        h('colSell') + '</th><th scope="col">' + h('colStock') + '</th><th scope="col">' + h('colMinStock') + '</th><td></td></tr></thead>' +
        '<tbody></tbody></table></div>' +
      '<div id="catalogEmptyHint" class="manage-empty" hidden>' + h('catalogEmptyHint') + '</div>' +
      '<div id="catalogNoMatch" class="manage-empty" hidden>' + h('emptySearch') + '</div>' +

      '<div class="eyebrow admin admin-section">' + h('statsLabel') + '</div>' +
      '<div class="admin-total"><span class="total-label">' + h('statsRevenueLabel') + '</span>' +
        '<span id="totalRevenueOut" class="admin-total-value mono"></span></div>' +
      '<div class="card-hint">' + h('statsRevenueHint') + '</div>' +

      '<div class="eyebrow admin admin-section">' + h('combinedSummaryLabel') + '</div>' +
      '<div class="table-scroll"><table id="combinedSummaryTable" class="catalog-table combined-table">' +
        '<thead><tr><th scope="col">' + h('colPilot') + '</th><th scope="col" class="num">' + h('colQuoteTotal') +
        '</th><th scope="col" class="num">' + h('colSettlementTotal') + '</th><th scope="col" class="num">' + h('colTogether') + '</th></tr></thead>' +
        '<tbody></tbody></table></div>' +
      '<div id="combinedSummaryEmpty" class="manage-empty" hidden>' + h('combinedSummaryEmpty') + '</div>' +
      '<div class="admin-total"><span class="total-label">' + h('teamGrandTotalLabel') + '</span>' +
        '<span id="combinedGrandTotal" class="admin-total-value mono"></span></div>' +
      '<div class="card-hint">' + h('combinedSummaryHint') + '</div>' +

      '<div class="eyebrow admin admin-section">' + h('credLabel') + '</div>' +
      '<form id="credForm" class="cred-row" novalidate>' +
        '<input type="text" id="credUsername" autocomplete="username" placeholder="' + h('credUserPh') + '" aria-label="' + h('credUserPh') + '">' +
        '<input type="password" id="credPassword" autocomplete="new-password" placeholder="' + h('credPassPh') + '" aria-label="' + h('credPassPh') + '">' +
        '<button type="submit" id="credSaveBtn" class="btn-primary">' + h('credSaveBtn') + '</button>' +
      '</form>' +

      '<div class="danger-zone">' +
        '<button type="button" id="clearStockBtn" class="btn-danger">' + h('clearStockBtn') + '</button>' +
      '</div>' +
    '</section>';
}

function renderAdminPanel() {
  var box = byId('adminPanelContainer');
  if (!isAdmin) {
    box.textContent = '';
    return;
  }
  // What is being typed survives the rebuild, and so does the keyboard focus.
  var noted = {};
  ADMIN_PANEL_FIELDS.forEach(function (id) {
    var field = byId(id);
    if (field) noted[id] = field.value;
  });
  var focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement : null;
  // The catalogue rows are carried over (in the same language), so that a table field being
  // typed in keeps its content; renderCatalogTable refreshes the others.
  var oldTable = byId('catalogTable');
  var oldBody = oldTable && oldTable.tBodies[0].getAttribute('data-lang') === currentLang() ? oldTable.tBodies[0] : null;

  box.innerHTML = adminPanelMarkup();
  if (oldBody) {
    var newBody = byId('catalogTable').tBodies[0];
    newBody.parentNode.replaceChild(oldBody, newBody);
  }
  byId('credUsername').value = String(state.settlement.admin && state.settlement.admin.username || '');
  ADMIN_PANEL_FIELDS.forEach(function (id) {
    if (noted[id]) byId(id).value = noted[id];
  });
  attachAdminPanelHandlers();
  renderCatalogTable();
  byId('catalogSearchInput').value = catalogSearchTerm;
  filterCatalogTable();
  updateRevenueDisplay();
  renderCombinedSummary();
  if (focused) restoreFocus(focused.isConnected ? focused : (focused.id ? byId(focused.id) : null));
}

// Puts the focus back in a field, with the caret at the end of a text.
function restoreFocus(field) {
  if (!field) return;
  field.focus();
  if (field.type === 'text' || field.type === 'password' || field.tagName === 'TEXTAREA') {
    var end = field.value.length;
    field.setSelectionRange(end, end);
  }
}

// ---- Add or restock, bulk import -------------------------------------------------------------

// An empty field reads as 0; the first comma is taken as the decimal mark.
function readAdminNumber(id) {
  var raw = String(byId(id).value).replace(',', '.').trim();
  return raw === '' ? 0 : Number(raw);
}

async function addOrRestockFromFields() {
  var name = byId('newPartName').value.trim();
  var buy = readAdminNumber('newPartBuy');
  var sell = readAdminNumber('newPartSell');
  var qty = readAdminNumber('newPartQty');
  // The minimum stock is optional: an empty field leaves the part's minimum as it is.
  var minEmpty = String(byId('newPartMin').value).trim() === '';
  var min = minEmpty ? null : readAdminNumber('newPartMin');
  var bad = function (n) { return !Number.isFinite(n) || n < 0; };
  if (!name) return appAlert(t('nameRequiredAlert'));
  if (bad(buy)) return appAlert(t('buyInvalidAlert'));
  if (bad(sell)) return appAlert(t('sellInvalidAlert'));
  if (bad(qty)) return appAlert(t('qtyInvalidAlert'));
  if (!minEmpty && bad(min)) return appAlert(t('minStockInvalidAlert'));
  addOrRestockPart(state.settlement, name, toEurNumber(buy), toEurNumber(sell), qty, minEmpty ? undefined : minStockValue(min));
  ['newPartName', 'newPartBuy', 'newPartSell', 'newPartQty', 'newPartMin'].forEach(function (id) { byId(id).value = ''; });
  saveState();
  renderSettlementTab();
  byId('newPartName').focus();
  return undefined;
}

function bulkImportFromField() {
  var area = byId('bulkImportText');
  if (!area.value.trim()) return appAlert(t('bulkImportEmptyAlert'));
  var parsed = parseBulkImportText(area.value);
  var applied = applyBulkImport(state.settlement, parsed.items, toEurNumber);
  area.value = '';
  saveState();
  renderSettlementTab();
  return appAlert(t('bulkImportResult', applied, parsed.skipped));
}

// ---- Catalogue table -------------------------------------------------------------------------

var CATALOG_FIELDS = [
  { key: 'buyPrice', label: 'colBuy', step: '0.01', money: true },
  { key: 'sellPrice', label: 'colSell', step: '0.01', money: true },
  { key: 'stock', label: 'colStock', step: '1', money: false },
  { key: 'minStock', label: 'colMinStock', step: '1', money: false, optional: true }
];

// An optional field (the minimum stock) is empty when the part has none.
function catalogCellValue(part, field) {
  if (field.optional) {
    var value = minStockValue(part[field.key]);
    return value === null ? '' : value;
  }
  return field.money ? toDisplayNumber(part[field.key]) : numberOrZero(part[field.key]);
}

function buildCatalogRow(part) {
  var tr = document.createElement('tr');
  tr.setAttribute('data-part-id', String(part.id));
  tr.hidden = !catalogSearchMatches(part);
  var name = document.createElement('td');
  name.className = 'catalog-name';
  name.textContent = part.name;
  tr.appendChild(name);
  CATALOG_FIELDS.forEach(function (field) {
    var td = document.createElement('td');
    var input = document.createElement('input');
    input.type = 'number';
    input.min = '0';
    input.step = field.step;
    input.setAttribute('data-field', field.key);
    input.setAttribute('aria-label', t(field.label) + ': ' + part.name);
    input.value = catalogCellValue(part, field);
    td.appendChild(input);
    tr.appendChild(td);
  });
  var del = document.createElement('td');
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'del-chip catalog-del';
  btn.textContent = '✕';
  btn.setAttribute('aria-label', t('deletePartLabel', part.name));
  del.appendChild(btn);
  tr.appendChild(del);
  return tr;
}

// Fills the table from the catalogue. When the rows still stand for the same parts in the same
// order only their values are refreshed, so that a field being typed in keeps its content and a
// tap in the parts list does not rebuild hundreds of rows.
function renderCatalogTable() {
  var table = byId('catalogTable');
  if (!table) return;
  var body = table.tBodies[0];
  var catalog = state.settlement.catalog.filter(isObject);
  byId('catalogEmptyHint').hidden = catalog.length > 0;
  table.hidden = catalog.length === 0;
  var rows = body.rows;
  var same = rows.length === catalog.length && catalog.every(function (part, i) {
    return rows[i].getAttribute('data-part-id') === String(part.id) &&
      rows[i].cells[0].textContent === String(part.name);
  });
  if (!same) {
    var focused = document.activeElement;
    var keep = focused && body.contains(focused)
      ? { id: focused.closest('tr').getAttribute('data-part-id'), field: focused.getAttribute('data-field'), value: focused.value }
      : null;
    var fragment = document.createDocumentFragment();
    catalog.forEach(function (part) { fragment.appendChild(buildCatalogRow(part)); });
    body.textContent = '';
    body.appendChild(fragment);
    body.setAttribute('data-lang', currentLang());
    if (keep) {
      var again = body.querySelector('tr[data-part-id="' + keep.id + '"] input[data-field="' + keep.field + '"]');
      if (again) {
        again.value = keep.value;
        again.focus();
      }
    }
    return;
  }
  catalog.forEach(function (part, i) { refreshCatalogRow(rows[i], part); });
}

// The catalogue table's search: the parts list's name search, over the table's rows. A catalogue
// longer than a screenful starts collapsed (only the search's matches show until the whole table
// is opened), and the open table scrolls within about a screenful (app.css), so that the parts
// list and its steppers stay within reach below the admin panel.
var catalogSearchTerm = '';
var catalogTableOpen = false;
var CATALOG_TABLE_OPEN_MAX = 15;

function catalogSearchMatches(part) {
  return partsCandidates([part], 'all', catalogSearchTerm).length > 0;
}

function filterCatalogTable() {
  var table = byId('catalogTable');
  if (!table) return;
  var shown = 0;
  Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
    var part = findPart(state.settlement.catalog, row.getAttribute('data-part-id'));
    row.hidden = !(part && catalogSearchMatches(part));
    if (!row.hidden) shown++;
  });
  var rows = table.tBodies[0].rows.length;
  var searching = catalogSearchTerm.trim() !== '';
  byId('catalogNoMatch').hidden = shown > 0 || rows === 0;
  var many = rows > CATALOG_TABLE_OPEN_MAX;
  var collapsed = many && !catalogTableOpen && !searching;
  table.parentNode.hidden = collapsed;
  var toggle = byId('catalogToggleBtn');
  toggle.hidden = !many;
  toggle.textContent = catalogTableOpen ? t('catalogCollapseBtn') : t('catalogShowAllBtn', rows);
  toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
}

// Puts the stored values into a row's fields, except the one being typed in.
function refreshCatalogRow(row, part) {
  var inputs = row.querySelectorAll('input[data-field]');
  CATALOG_FIELDS.forEach(function (field, i) {
    var input = inputs[i];
    if (!input || input === document.activeElement) return;
    var value = String(catalogCellValue(part, field));
    if (input.value !== value) input.value = value;
  });
}

// After a usage change only the part's stock moved: its one row of the table is refreshed.
function updateCatalogRow(part) {
  var table = byId('catalogTable');
  var row = table ? table.querySelector('tr[data-part-id="' + Number(part.id) + '"]') : null;
  if (row) refreshCatalogRow(row, part);
  else renderCatalogTable();
}

function onCatalogChange(e) {
  var input = e.target.closest('input[data-field]');
  if (!input) return;
  var part = findPart(state.settlement.catalog, input.closest('tr').getAttribute('data-part-id'));
  if (!part) return;
  var key = input.getAttribute('data-field');
  var n = nonNegativeNumber(input.value);
  if (key === 'minStock') {
    // Emptying the field removes the minimum.
    if (String(input.value).trim() === '') delete part.minStock;
    else part.minStock = minStockValue(n);
  } else {
    part[key] = key === 'stock' ? n : toEurNumber(n);
  }
  saveState();
  renderParts();
  renderTotal();
  updateRevenueDisplay();
}

async function onCatalogClick(e) {
  var btn = e.target.closest('.catalog-del');
  if (!btn) return;
  var part = findPart(state.settlement.catalog, btn.closest('tr').getAttribute('data-part-id'));
  if (!part) return;
  if (!(await appConfirm(t('deletePartConfirm', part.name)))) return;
  deletePartFrom(state.settlement, part.id);
  saveState();
  renderSettlementTab();
}

// ---- Figures ---------------------------------------------------------------------------------

function updateRevenueDisplay() {
  var out = byId('totalRevenueOut');
  if (out) out.textContent = formatEur(calcTotalRevenue());
}

// The per-pilot summary of the admin panel; nothing while the panel is not shown.
function renderCombinedSummary() {
  var table = byId('combinedSummaryTable');
  if (!table) return;
  var summary = combinedSummary();
  var body = table.tBodies[0];
  body.textContent = '';
  table.hidden = !summary;
  byId('combinedSummaryEmpty').hidden = !!summary;
  byId('combinedGrandTotal').textContent = formatEur(summary ? summary.grand : 0);
  if (!summary) return;
  summary.rows.forEach(function (row) {
    var tr = document.createElement('tr');
    var name = document.createElement('td');
    name.textContent = row.pilot.name;
    tr.appendChild(name);
    [row.quote, row.settlement, row.together].forEach(function (amount, i) {
      var td = document.createElement('td');
      td.className = i === 2 ? 'num strong' : 'num';
      td.textContent = formatEur(amount);
      tr.appendChild(td);
    });
    body.appendChild(tr);
  });
}

// ---- Credentials and clearing ----------------------------------------------------------------

function saveCredentialsFromFields() {
  var username = byId('credUsername').value.trim();
  var password = byId('credPassword').value;
  if (!username) return appAlert(t('credEmptyUserAlert'));
  if (!password) return appAlert(t('credEmptyPassAlert'));
  setAdminCredentials(state.settlement.admin, username, password);
  saveState();
  byId('credPassword').value = '';
  return appAlert(t('credSavedAlert'));
}

function clearAllStock() {
  clearAllStockIn(state.settlement);
}

async function clearStockAfterQuestions() {
  if (!(await appConfirm(t('clearStockConfirm1')))) return;
  if (!(await appConfirm(t('clearStockConfirm2')))) return;
  clearAllStock();
  saveState();
  renderSettlementTab();
  appAlert(t('clearStockDone'));
}

// ---- Handlers --------------------------------------------------------------------------------

function attachAdminPanelHandlers() {
  byId('addStockBtn').addEventListener('click', addOrRestockFromFields);
  ['newPartName', 'newPartBuy', 'newPartSell', 'newPartQty', 'newPartMin'].forEach(function (id) {
    byId(id).addEventListener('keydown', function (e) {
      if (e.key === 'Enter') addOrRestockFromFields();
    });
  });
  byId('bulkImportBtn').addEventListener('click', bulkImportFromField);
  byId('catalogSearchInput').addEventListener('input', function (e) {
    catalogSearchTerm = e.target.value;
    filterCatalogTable();
  });
  byId('catalogToggleBtn').addEventListener('click', function () {
    catalogTableOpen = !catalogTableOpen;
    filterCatalogTable();
  });
  var table = byId('catalogTable');
  table.addEventListener('change', onCatalogChange);
  table.addEventListener('click', onCatalogClick);
  byId('credForm').addEventListener('submit', function (e) {
    e.preventDefault();
    saveCredentialsFromFields();
  });
  byId('clearStockBtn').addEventListener('click', clearStockAfterQuestions);
}
