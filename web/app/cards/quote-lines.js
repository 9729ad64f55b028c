// The quote line cards and the quote summary. Keystrokes in a card's number fields recompute only
// that card's breakdown and total and the summary; every other change rebuilds all cards.

var SUMMARY_ROWS = [
  ['sumTravel', 'sumTravelLabel', 'travel'],
  ['sumRental', 'sumRentalLabel', 'rental'],
  ['sumBase', 'sumBaseLabel', 'base'],
  ['sumMechanic', 'sumMechanicLabel', 'mechanic'],
  ['sumAccom', 'sumAccomLabel', 'accom'],
  ['sumFood', 'sumFoodLabel', 'food'],
  ['sumEntry', 'sumEntryLabel', 'entry']
];

// The nine breakdown lines of a card, as markup (every figure formatted, every name escaped).
// Under the travel line, a note when the trip has a length but its fuel could not be priced.
function lineBreakdownHtml(line, c) {
  var team = state.team;
  var rows = [t('bdDistanceRound', c.distanceRound)];
  rows.push(line.shareTravelOn
    ? t('bdTravelShared', formatEur(c.rawTravelCost), c.travelShareDivisor, formatEur(c.travelCost))
    : t('bdTravel', formatEur(c.travelCost)));
  var notes = [];
  if (c.fuelPriceMissing) notes.push(t('bdFuelPriceMissing'));
  if (c.consumptionMissing) notes.push(t('bdConsumptionMissing'));
  rows.push(line.chassisOn
    ? t('bdChassis', c.rentalDays, formatEur(team.chassisPrice), formatEur(c.chassisCost))
    : t('bdChassisOff'));
  rows.push(line.engineOn
    ? t('bdEngine', c.rentalDays, formatEur(team.enginePrice), formatEur(c.engineCost))
    : t('bdEngineOff'));
  rows.push(t('bdBase', c.days, formatEur(team.baseDailyCost), formatEur(c.baseCost)));
  rows.push(t('bdMechanic', c.days, formatEur(c.mechanicRate), formatEur(c.mechanicCost)));
  var countryName = c.country ? c.country.name : null;
  rows.push(t('bdAccom', countryName, c.days, c.country ? formatEur(c.country.accommodationPrice) : '', formatEur(c.accomCost)));
  rows.push(t('bdFood', countryName, c.days, c.country ? formatEur(c.country.foodPrice) : '', formatEur(c.foodCost)));
  rows.push(t('bdEntry', formatEur(c.entryFee)));
  var html = rows.map(function (text) { return '<div>' + escapeHtml(text) + '</div>'; });
  html.splice.apply(html, [2, 0].concat(notes.map(function (text) {
    return '<div class="bd-note">' + escapeHtml(text) + '</div>';
  })));
  return html.join('');
}

function optionsHtml(items, chosenId, label) {
  return items.map(function (item) {
    return '<option value="' + escapeHtml(item.id) + '"' + (item.id === chosenId ? ' selected' : '') + '>' +
      escapeHtml(label(item)) + '</option>';
  }).join('');
}

function lineCardHtml(line, c) {
  var id = escapeHtml(line.id);
  var rentals = line.chassisOn || line.engineOn;
  var html = '<div class="line-card" data-line-id="' + id + '">';
  html += '<div class="line-grid line-grid-2">' +
    '<label class="field"><span class="field-label">' + escapeHtml(t('pilotLabel')) + '</span>' +
      '<select class="line-pilot">' + optionsHtml(state.pilots, line.pilotId, function (p) { return p.name; }) + '</select></label>' +
    '<label class="field"><span class="field-label">' + escapeHtml(t('trackLabel')) + '</span>' +
      '<select class="line-track">' + optionsHtml(state.tracks, line.trackId, function (tr) { return tr.name + ' (' + tr.distanceKm + ' km)'; }) + '</select></label>' +
    '</div>';
  html += '<div class="line-toggles">' +
    '<label class="switch"><input type="checkbox" class="line-chassis"' + (line.chassisOn ? ' checked' : '') + '> <span>' + escapeHtml(t('chassisToggleLabel')) + '</span></label>' +
    '<label class="switch"><input type="checkbox" class="line-engine"' + (line.engineOn ? ' checked' : '') + '> <span>' + escapeHtml(t('engineToggleLabel')) + '</span></label>' +
    '</div>';
  html += '<div class="line-grid">' +
    '<label class="field"><span class="field-label">' + escapeHtml(t('daysLabel')) + '</span>' +
      '<input type="number" class="line-days" min="1" step="1" value="' + escapeHtml(line.days) + '"></label>' +
    '<label class="field"><span class="field-label">' + escapeHtml(t('mechanicRateLabel')) + '</span>' +
      '<input type="number" class="line-mechanic-input" min="0" step="1" value="' + escapeHtml(toDisplayNumber(line.mechanicRate)) + '"></label>' +
    (rentals
      ? '<label class="field"><span class="field-label">' + escapeHtml(t('rentalDaysLabel')) + '</span>' +
        '<input type="number" class="line-rental-days" min="1" step="1" value="' + escapeHtml(c.rentalDays) + '"></label>'
      : '') +
    '<label class="field"><span class="field-label">' + escapeHtml(t('entryFeeLabel')) + '</span>' +
      '<input type="number" class="line-entry" min="0" step="1" value="' + escapeHtml(toDisplayNumber(line.entryFee)) + '"></label>' +
    '</div>';
  html += '<div class="line-share">' +
    '<label class="switch"><input type="checkbox" class="line-share-toggle"' + (line.shareTravelOn ? ' checked' : '') + '> <span>' + escapeHtml(t('shareTravelLabel')) + '</span></label>';
  if (line.shareTravelOn) {
    var manual = typeof line.travelShareManual === 'number' && line.travelShareManual > 0 ? line.travelShareManual : '';
    html += '<label class="field share-divisor"><span class="field-label">' + escapeHtml(t('shareDivisorLabel')) + '</span>' +
      '<input type="number" class="line-share-divisor" min="1" step="1" value="' + escapeHtml(manual) + '" placeholder="' + escapeHtml(c.autoDivisor) + '"></label>' +
      '<span class="card-hint share-auto-hint">' + escapeHtml(t('shareDivisorAutoHint', c.autoDivisor)) + '</span>';
  }
  html += '</div>';
  html += '<div class="line-breakdown">' + lineBreakdownHtml(line, c) + '</div>';
  html += '<div class="line-foot"><span class="line-total">' + escapeHtml(formatEur(c.total)) + '</span>' +
    '<button type="button" class="del-line-btn btn-small btn-danger no-print">' + escapeHtml(t('deleteLineBtn')) + '</button></div>';
  return html + '</div>';
}

function renderLines() {
  var hasPilot = state.pilots.length > 0, hasTrack = state.tracks.length > 0;
  var addBtn = byId('addLineBtn'), hint = byId('addLineHint');
  addBtn.disabled = !(hasPilot && hasTrack);
  if (hasPilot && hasTrack) {
    hint.hidden = true;
    hint.textContent = '';
  } else {
    var missing = !hasPilot && !hasTrack ? 'addLineMissingBoth' : (!hasPilot ? 'addLineMissingPilot' : 'addLineMissingTrack');
    hint.textContent = t('addLineDisabledHint', t(missing));
    hint.hidden = false;
  }
  var box = byId('linesContainer');
  if (!state.quote.lines.length) {
    box.innerHTML = '<div class="manage-empty lines-empty">' + escapeHtml(t('linesEmptyHint')) + '</div>';
    return;
  }
  var html = state.quote.lines.map(function (line) { return lineCardHtml(line, computeLine(line)); }).join('');
  var focused = fieldInFocus(box);
  var holder = document.createElement('div');
  holder.innerHTML = html;
  // A full redraw can come in the background (exchange rates, a change from another device)
  // while the leader types in a card's field: that field stays in the page untouched, with its
  // text, focus and caret, and everything around it is drawn afresh (the other cards, and in its
  // own card the lists, switches, hints, labels, breakdown and total). Only when the field has
  // no place in the new cards (its line is gone, or its switch was turned off) is it let go.
  if (!focused || !keepAround(box, holder, focused.el, focused.selector)) {
    box.textContent = '';
    while (holder.firstChild) box.appendChild(holder.firstChild);
  }
}

// The field of a line card that has the focus, with a selector that finds its place among new
// cards ({ el, selector }), or null.
function fieldInFocus(box) {
  var el = document.activeElement;
  if (!el || (el.tagName !== 'INPUT' && el.tagName !== 'SELECT') || !box.contains(el)) return null;
  var card = el.closest('.line-card');
  var cls = null;
  for (var i = 0; i < el.classList.length && !cls; i++) {
    if (/^line-/.test(el.classList[i])) cls = el.classList[i];
  }
  if (!card || !cls) return null;
  var id = String(card.getAttribute('data-line-id')).replace(/["\\]/g, '');
  return { el: el, selector: '.line-card[data-line-id="' + id + '"] .' + cls };
}

// Replaces the children of `parent` with those of `fresh`, except that the child holding the
// focused field `el` stays where it is (moving it would take the focus away) and is refreshed
// the same way, level by level, down to the field. `selector` finds the field's counterpart
// among the fresh nodes. Returns false, changing nothing, when there is no counterpart.
function keepAround(parent, fresh, el, selector) {
  var keptChild = el;
  while (keptChild && keptChild.parentNode !== parent) keptChild = keptChild.parentNode;
  var freshChild = null;
  Array.prototype.some.call(fresh.children, function (node) {
    if (node.matches(selector) || node.querySelector(selector)) freshChild = node;
    return freshChild !== null;
  });
  if (!keptChild || !freshChild) return false;
  if (keptChild === el) {
    refreshFocusedField(el, freshChild);
  } else if (!keepAround(keptChild, freshChild, el, selector)) {
    return false;
  }
  Array.prototype.slice.call(parent.childNodes).forEach(function (node) {
    if (node !== keptChild) parent.removeChild(node);
  });
  var before = true;
  Array.prototype.slice.call(fresh.childNodes).forEach(function (node) {
    if (node === freshChild) before = false;
    else if (before) parent.insertBefore(node, keptChild);
    else parent.appendChild(node);
  });
  return true;
}

// What the focused field takes from its fresh counterpart: a list its options and choice, a
// switch its state, a number field only its placeholder (its typed text stays).
function refreshFocusedField(el, fresh) {
  if (el.tagName === 'SELECT') {
    el.innerHTML = fresh.innerHTML;
    el.value = fresh.value;
  } else if (el.type === 'checkbox') {
    el.checked = fresh.checked;
  } else if (fresh.hasAttribute('placeholder')) {
    el.placeholder = fresh.getAttribute('placeholder');
  }
}

function lineById(id) {
  return findById(state.quote.lines, id);
}

function lineCard(lineId) {
  return byId('linesContainer').querySelector('.line-card[data-line-id="' + String(lineId).replace(/["\\]/g, '') + '"]');
}

// Recomputes one line and replaces only its card's breakdown and total.
function updateLineDisplay(lineId) {
  var line = lineById(lineId);
  var card = line ? lineCard(lineId) : null;
  if (!card) return;
  var c = computeLine(line);
  card.querySelector('.line-breakdown').innerHTML = lineBreakdownHtml(line, c);
  card.querySelector('.line-total').textContent = formatEur(c.total);
  var divisor = card.querySelector('.line-share-divisor');
  if (divisor) divisor.placeholder = String(c.autoDivisor);
}

function renderGrandTotal() {
  var box = byId('summaryContainer');
  if (!box.firstChild) {
    box.innerHTML = '<dl class="summary-list">' + SUMMARY_ROWS.map(function (row) {
      return '<div class="summary-row"><dt data-i18n="' + row[1] + '"></dt><dd id="' + row[0] + '" class="mono"></dd></div>';
    }).join('') +
      '<div class="summary-row summary-grand"><dt data-i18n="grandTotalLabel"></dt><dd id="grandTotal" class="mono"></dd></div></dl>' +
      '<div id="sumFuelMissingNote" class="card-hint bd-note" data-i18n="sumFuelMissingNote" hidden></div>';
  }
  box.querySelectorAll('[data-i18n]').forEach(function (el) { el.textContent = t(el.getAttribute('data-i18n')); });
  var sums = quoteTotals();
  SUMMARY_ROWS.forEach(function (row) { byId(row[0]).textContent = formatEur(sums[row[2]]); });
  byId('grandTotal').textContent = formatEur(sums.total);
  byId('sumFuelMissingNote').hidden = sums.linesWithoutFuel === 0;
  callIfPresent('renderPrintSummary');
  callIfPresent('renderActivePilotWeekendTotal');
  callIfPresent('renderCombinedSummary');
}

function redrawLinesAndTotals() {
  renderLines();
  renderGrandTotal();
}

function addLine() {
  if (!state.pilots.length || !state.tracks.length) return;
  state.quote.lines.push({
    id: state.nextLineId++,
    pilotId: state.pilots[0].id,
    trackId: state.tracks[0].id,
    chassisOn: false,
    engineOn: false,
    days: 1,
    rentalDays: 1,
    mechanicRate: 0,
    entryFee: 0,
    shareTravelOn: false,
    travelShareManual: null
  });
  saveState();
  redrawLinesAndTotals();
}

// A typed day count as stored: rounded, halves up, at least 1.
function typedDays(text) {
  return normalizeDays(text === '' ? NaN : Number(text));
}

function typedAmountEur(text) {
  var n = text === '' ? NaN : Number(text);
  return toEurNumber(Number.isFinite(n) && n > 0 ? n : 0);
}

var LINE_KEYSTROKE_FIELDS = {
  'line-days': function (line, v) { line.days = typedDays(v); },
  'line-rental-days': function (line, v) { line.rentalDays = typedDays(v); },
  'line-mechanic-input': function (line, v) { line.mechanicRate = typedAmountEur(v); },
  'line-entry': function (line, v) { line.entryFee = typedAmountEur(v); },
  'line-share-divisor': function (line, v) {
    var n = v === '' ? NaN : Number(v);
    line.travelShareManual = Number.isFinite(n) && n > 0 ? n : null;
  }
};

var LINE_CHANGE_FIELDS = {
  'line-pilot': function (line, target) { line.pilotId = Number(target.value); },
  'line-track': function (line, target) { line.trackId = Number(target.value); },
  'line-chassis': function (line, target) { line.chassisOn = target.checked; },
  'line-engine': function (line, target) { line.engineOn = target.checked; },
  'line-share-toggle': function (line, target) { line.shareTravelOn = target.checked; }
};

function fieldOf(target, table) {
  for (var cls in table) {
    if (target.classList && target.classList.contains(cls)) return table[cls];
  }
  return null;
}

function lineOfEvent(e) {
  var card = e.target.closest ? e.target.closest('.line-card') : null;
  return card ? lineById(Number(card.getAttribute('data-line-id'))) : null;
}

function attachLineHandlers() {
  var box = byId('linesContainer');
  // One delegated listener per kind of event: the cards are rebuilt often.
  box.addEventListener('input', function (e) {
    var apply = fieldOf(e.target, LINE_KEYSTROKE_FIELDS);
    var line = apply ? lineOfEvent(e) : null;
    if (!line) return;
    apply(line, e.target.value);
    saveState();
    updateLineDisplay(line.id);
    renderGrandTotal();
  });
  box.addEventListener('change', function (e) {
    var apply = fieldOf(e.target, LINE_CHANGE_FIELDS);
    var line = apply ? lineOfEvent(e) : null;
    if (!line) return;
    apply(line, e.target);
    saveState();
    redrawLinesAndTotals();
  });
  box.addEventListener('click', function (e) {
    if (!e.target.classList || !e.target.classList.contains('del-line-btn')) return;
    var line = lineOfEvent(e);
    if (!line) return;
    state.quote.lines = state.quote.lines.filter(function (l) { return l !== line; });
    saveState();
    redrawLinesAndTotals();
  });
  byId('addLineBtn').addEventListener('click', addLine);
}

attachLineHandlers();
