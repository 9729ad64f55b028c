// The quote's print summary, the print settings card, the print button and the PDF export.
// The summary element is rebuilt from the document on every change of the quote's figures; it
// is hidden on screen and shown only by the print rules or during a PDF export.

var PRINT_COLUMNS = [
  { key: 'base', header: 'printBaseHeader', value: function (c) { return c.baseCost; } },
  { key: 'mechanic', header: 'printMechanicHeader', value: function (c) { return c.mechanicCost; } },
  { key: 'accomFood', header: 'printAccomFoodHeader', value: function (c) { return c.accomCost + c.foodCost; } },
  { key: 'rental', header: 'printRentalHeader', value: function (c) { return c.chassisCost + c.engineCost; } },
  { key: 'entry', header: 'printEntryHeader', value: function (c) { return c.entryFee; } },
  { key: 'travel', header: 'printTravelHeader', value: function (c) { return c.travelCost; } }
];

// The summaries are laid out at this width for the PDF and the page image is scaled down to the
// A4 page, so that a wide table keeps its columns instead of being cut at the page edge.
var PDF_LAYOUT_WIDTH_PX = 1000;

function isDesktopShell() {
  return typeof window !== 'undefined' && window.__DESKTOP_SHELL__ !== undefined && window.__DESKTOP_SHELL__ !== null;
}

// ---- PDF export ------------------------------------------------------------------------------

// Turns the element into a PDF download named after `filenameBase` (cleaned, see pdfFileName).
// Used for the quote summary and the settlement summary alike. Resolves when it has finished,
// successfully or with the failure alert shown.
async function exportPrintSummaryAsPdf(elementId, filenameBase) {
  if (typeof window.html2pdf !== 'function') {
    appAlert(t('pdfExportUnavailableAlert'));
    return false;
  }
  var el = document.getElementById(elementId);
  if (!el) return false;
  var previousDisplay = el.style.display;
  el.style.display = 'block';
  var options = {
    margin: 10,
    filename: pdfFileName(filenameBase),
    image: { type: 'jpeg', quality: 0.98 },
    html2canvas: { scale: 2, useCORS: true },
    jsPDF: { unit: 'mm', format: 'a4', orientation: 'portrait' }
  };
  try {
    await window.html2pdf().set(options).from(el).toContainer().then(function () {
      this.prop.container.style.width = PDF_LAYOUT_WIDTH_PX + 'px';
    }).save();
  } catch (e) {
    console.warn('PDF export failed', e);
    el.style.display = previousDisplay;
    appAlert(t('pdfExportFailedAlert'));
    return false;
  }
  el.style.display = previousDisplay;
  return true;
}

// The print button: a PDF download inside the desktop window (its web view cannot print), the
// browser's print dialog elsewhere.
function printQuote() {
  if (isDesktopShell()) {
    var name = state.team && typeof state.team.name === 'string' && state.team.name !== '' ? state.team.name : 'Korvana';
    return exportPrintSummaryAsPdf('printSummary', name + '_ajanlat');
  }
  // The quote prints when no other summary's print mode is on (one left behind by a print whose
  // dialog never reported its end included).
  Array.prototype.slice.call(document.body.classList).forEach(function (cls) {
    if (/^print-mode-/.test(cls)) document.body.classList.remove(cls);
  });
  window.print();
  return undefined;
}

// ---- Print settings card ---------------------------------------------------------------------

function buildPrintSettingsCard() {
  var box = document.getElementById('printSettingsContainer');
  if (!box || box.getAttribute('data-built')) return;
  box.setAttribute('data-built', '1');
  box.innerHTML =
    '<fieldset class="print-group"><legend class="field-label" data-i18n="printScopeLabel"></legend>' +
      '<label class="radio-line"><input type="radio" name="printScope" id="printScopeTeam" value="team"> <span data-i18n="printScopeTeam"></span></label>' +
      '<label class="radio-line"><input type="radio" name="printScope" id="printScopePilot" value="pilot"> <span data-i18n="printScopePilot"></span></label>' +
      '<div id="printScopePilotSelectWrap" class="print-pilot-wrap" hidden>' +
        '<label class="field"><span class="field-label" data-i18n="printScopePilotSelectLabel"></span>' +
        '<select id="printScopePilotSelect"></select></label>' +
      '</div>' +
    '</fieldset>' +
    '<fieldset class="print-group"><legend class="field-label" data-i18n="printColsLabel"></legend>' +
      '<div class="print-cols">' +
      [['printColBase', 'base'], ['printColMechanic', 'mechanic'], ['printColAccomFood', 'accomFood'],
        ['printColRental', 'rental'], ['printColEntry', 'entry'], ['printColTravel', 'travel']].map(function (pair) {
        return '<label class="check-line"><input type="checkbox" id="' + pair[0] + '" data-col="' + pair[1] + '"> <span data-i18n="' + pair[0] + '"></span></label>';
      }).join('') +
      '</div>' +
    '</fieldset>';
  // The texts of the new elements are filled by the next static-text pass.
  box.querySelectorAll('[data-i18n]').forEach(function (el) { el.textContent = t(el.getAttribute('data-i18n')); });

  ['printScopeTeam', 'printScopePilot'].forEach(function (id) {
    document.getElementById(id).addEventListener('change', function (e) {
      if (!e.target.checked) return;
      state.printSettings.scope = e.target.value === 'pilot' ? 'pilot' : 'team';
      saveState();
      syncPrintSettingsUI();
      renderPrintSummary();
    });
  });
  document.getElementById('printScopePilotSelect').addEventListener('change', function (e) {
    var id = Number(e.target.value);
    state.printSettings.pilotId = Number.isFinite(id) ? id : null;
    saveState();
    renderPrintSummary();
  });
  box.querySelectorAll('[data-col]').forEach(function (check) {
    check.addEventListener('change', function () {
      if (!isObject(state.printSettings.cols)) state.printSettings.cols = defaultPrintSettings().cols;
      state.printSettings.cols[check.getAttribute('data-col')] = check.checked;
      saveState();
      renderPrintSummary();
    });
  });
}

function syncPrintSettingsUI() {
  buildPrintSettingsCard();
  var ps = state.printSettings;
  var pilotScope = ps.scope === 'pilot';
  document.getElementById('printScopeTeam').checked = !pilotScope;
  document.getElementById('printScopePilot').checked = pilotScope;
  document.getElementById('printScopePilotSelectWrap').hidden = !pilotScope;

  var select = document.getElementById('printScopePilotSelect');
  select.textContent = '';
  state.pilots.forEach(function (p) {
    var opt = document.createElement('option');
    opt.value = String(p.id);
    opt.textContent = p.name;
    select.appendChild(opt);
  });
  if (state.pilots.length) {
    var chosen = findById(state.pilots, ps.pilotId) ? ps.pilotId : state.pilots[0].id;
    ps.pilotId = chosen;
    select.value = String(chosen);
  }
  var cols = isObject(ps.cols) ? ps.cols : {};
  PRINT_COLUMNS.forEach(function (col) {
    var box = document.querySelector('#printSettingsContainer [data-col="' + col.key + '"]');
    if (box) box.checked = cols[col.key] !== false;
  });
  document.querySelectorAll('#printSettingsContainer [data-i18n]').forEach(function (el) {
    el.textContent = t(el.getAttribute('data-i18n'));
  });
}

// ---- Summary ---------------------------------------------------------------------------------

function el(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

// The lines the summary prints: one pilot's in pilot scope, all in team scope.
function printedLines() {
  var ps = state.printSettings;
  var lines = state.quote.lines;
  if (ps.scope === 'pilot') return lines.filter(function (line) { return line.pilotId === ps.pilotId; });
  return lines.slice();
}

function renderPrintSummary() {
  var box = document.getElementById('printSummary');
  if (!box) return;
  var ps = state.printSettings;
  var pilotScope = ps.scope === 'pilot';
  var cols = isObject(ps.cols) ? ps.cols : {};
  var teamName = String(state.team.name || '').trim() || t('printTeamFallback');
  var client = String(state.quote.client || '').trim() || t('printClientFallback');
  var date = state.quote.date || '';
  var lines = printedLines();

  var seen = {};
  var destinations = [];
  lines.forEach(function (line) {
    var track = findById(state.tracks, line.trackId);
    if (track && !seen[track.id]) {
      seen[track.id] = true;
      destinations.push(track.name);
    }
  });

  var fragment = document.createDocumentFragment();
  var head = el('div', 'ps-head');
  if (state.team.logo) {
    var logo = el('img', 'ps-logo');
    logo.src = state.team.logo;
    logo.alt = '';
    head.appendChild(logo);
  }
  var titles = el('div', 'ps-titles');
  titles.appendChild(el('div', 'ps-title', teamName));
  titles.appendChild(el('div', 'ps-date', t('printOfferLabel', date)));
  head.appendChild(titles);
  fragment.appendChild(head);

  var facts = el('div', 'ps-facts');
  function fact(label, value) {
    var f = el('div', 'ps-fact');
    f.appendChild(el('div', 'ps-fact-label', label));
    f.appendChild(el('div', 'ps-fact-value', value));
    facts.appendChild(f);
  }
  fact(t('printClientLabel'), client);
  fact(t('printDestLabel'), destinations.length ? destinations.join(', ') : '—');
  if (pilotScope) {
    var pilot = findById(state.pilots, ps.pilotId);
    fact(t('printColPilot'), pilot ? pilot.name : '—');
  }
  fragment.appendChild(facts);

  var shown = PRINT_COLUMNS.filter(function (col) { return cols[col.key] !== false; });
  var table = el('table', 'ps-table');
  var thead = el('thead');
  var hr = el('tr');
  if (!pilotScope) hr.appendChild(el('th', null, t('printColPilot')));
  hr.appendChild(el('th', null, t('printColTrack')));
  shown.forEach(function (col) { hr.appendChild(el('th', 'num', t(col.header))); });
  hr.appendChild(el('th', 'num', t('printColTotal')));
  thead.appendChild(hr);
  table.appendChild(thead);
  var tbody = el('tbody');
  var grand = 0;
  // A line whose trip could not be priced with fuel is marked, travel and total alike, and a note
  // below the total says what the mark means: the printout does not pass a partial travel cost off
  // as the whole.
  var withoutFuel = 0;
  var mark = function (text, on) { return on ? text + ' *' : text; };
  lines.forEach(function (line) {
    var c = computeLine(line);
    var noFuel = c.fuelPriceMissing || c.consumptionMissing;
    if (noFuel) withoutFuel++;
    grand += c.total;
    var tr = el('tr');
    if (!pilotScope) {
      var p = findById(state.pilots, line.pilotId);
      tr.appendChild(el('td', null, p ? p.name : '—'));
    }
    var tr2 = findById(state.tracks, line.trackId);
    tr.appendChild(el('td', null, tr2 ? tr2.name : '—'));
    shown.forEach(function (col) { tr.appendChild(el('td', 'num', mark(formatEur(col.value(c)), noFuel && col.key === 'travel'))); });
    tr.appendChild(el('td', 'num', mark(formatEur(c.total), noFuel)));
    tbody.appendChild(tr);
  });
  table.appendChild(tbody);
  fragment.appendChild(table);

  var totalRow = el('div', 'ps-grand');
  totalRow.appendChild(el('span', 'ps-grand-label', t('printGrandTotalLabel')));
  totalRow.appendChild(el('span', 'ps-grand-value', mark(formatEur(grand), withoutFuel > 0)));
  fragment.appendChild(totalRow);
  if (withoutFuel > 0) fragment.appendChild(el('div', 'ps-note', t('printFuelMissingNote')));

  box.textContent = '';
  box.appendChild(fragment);
}

function attachPrintHandlers() {
  var btn = document.getElementById('printBtn');
  if (btn) btn.addEventListener('click', printQuote);
}

attachPrintHandlers();
