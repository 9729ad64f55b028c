// CSV exports that spreadsheet programs of the user's language open directly: UTF-8 with a
// byte-order mark; in Hungarian ";" between cells and a decimal comma, in English "," and a
// decimal point; lines end in CR LF (RFC 4180). Amounts are in the display currency, with a column
// naming it. Text cells are quoted where needed, and a text that a spreadsheet would take for a
// formula (one starting with =, +, -, @, a tab or a carriage return) gets a leading apostrophe;
// amounts and counts are written as plain numbers, so a negative amount stays a number.
// Pure: reads the current state document and touches no page element.

var CSV_BOM = '\uFEFF';
var CSV_LINE_END = '\r\n';
var CSV_FORMULA_START = /^[=+\-@\t\r]/;

function csvDialect() {
  return currentLang() === 'en' ? { sep: ',', decimal: '.' } : { sep: ';', decimal: ',' };
}

// An amount cell: euros, written in the display currency with its decimals.
function csvAmount(eur) {
  return { csvAmountEur: numberOrZero(eur) };
}

function csvAmountText(eur, dialect) {
  var decimals = CURRENCY_META[effectiveCurrency()].decimals;
  var value = roundMoney(convertFromEur(eur));
  // An amount that rounds to zero is written as zero, never as "-0.00".
  if (Math.abs(value) * Math.pow(10, decimals) < 0.5) value = 0;
  return value.toFixed(decimals).replace('.', dialect.decimal);
}

function csvCountText(n, dialect) {
  var rounded = Math.round(numberOrZero(n) * 1e6) / 1e6;
  return String(rounded === 0 ? 0 : rounded).replace('.', dialect.decimal);
}

function csvTextCell(value, dialect) {
  var text = String(value);
  if (CSV_FORMULA_START.test(text)) text = "'" + text;
  if (text.indexOf(dialect.sep) >= 0 || /["\r\n]/.test(text)) text = '"' + text.replace(/"/g, '""') + '"';
  return text;
}

// A cell: nothing (null, undefined), a text (string), a count (number) or an amount (csvAmount).
function csvCell(value, dialect) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number') return csvCountText(value, dialect);
  if (isObject(value) && 'csvAmountEur' in value) return csvAmountText(value.csvAmountEur, dialect);
  return csvTextCell(value, dialect);
}

// The file's text from its rows (lists of cells), the first being the header.
function csvText(rows) {
  var dialect = csvDialect();
  return CSV_BOM + rows.map(function (row) {
    return row.map(function (cell) { return csvCell(cell, dialect); }).join(dialect.sep) + CSV_LINE_END;
  }).join('');
}

// The name a CSV download gets: cleaned as the PDF names are, ending in ".csv".
function csvFileName(base) {
  return pdfFileName(base).replace(/\.pdf$/, '.csv');
}

// The team's name as the file names use it (as stored, "Korvana" when empty).
function exportTeamBaseName() {
  var name = state.team && typeof state.team.name === 'string' ? state.team.name : '';
  return name === '' ? 'Korvana' : name;
}

// ---- Settlement ------------------------------------------------------------------------------

function pilotById(pilotId) {
  var found = null;
  (Array.isArray(state.pilots) ? state.pilots : []).forEach(function (p) {
    if (!found && isObject(p) && Number(p.id) === Number(pilotId)) found = p;
  });
  return found;
}

// A pilot's rows: used parts (in ascending part id), tyres, the engine rebuild and custom items,
// then the pilot's settlement total, quote total and weekend total.
function pilotSettlementCsvRows(pilot) {
  var cur = effectiveCurrency();
  var name = String(pilot.name === undefined || pilot.name === null ? '' : pilot.name);
  var rows = [];
  var row = function (kind, item, qty, unit, amount) { rows.push([name, kind, item, qty, unit, csvAmount(amount), cur]); };
  pilotUsedParts(pilot.id).forEach(function (used) {
    row(t('csvKindPart'), String(used.part.name), used.count, csvAmount(used.part.sellPrice), used.amount);
  });
  var extras = pilotExtras(state.settlement, pilot.id, false);
  var sets = numberOrZero(extras.tireSetsUsed);
  var perSet = numberOrZero(extras.tirePricePerSet);
  if (sets > 0) row(t('settlementPrintTiresSection'), t('csvTireSetItem'), sets, csvAmount(perSet), sets * perSet);
  var engine = numberOrZero(extras.engineRebuildAmount);
  if (engine > 0) row(t('settlementPrintEngineSection'), String(extras.engineRebuildNote || ''), null, null, engine);
  (Array.isArray(extras.customItems) ? extras.customItems : []).filter(isObject).forEach(function (item) {
    row(t('csvKindCustom'), String(item.name === undefined || item.name === null ? '' : item.name), null, null, numberOrZero(item.amount));
  });
  var settled = pilotSettlementTotal(pilot.id);
  var quoted = pilotQuoteTotal(pilot.id);
  row(t('colSettlementTotal'), null, null, null, settled);
  row(t('colQuoteTotal'), null, null, null, quoted);
  row(t('colTogether'), null, null, null, settled + quoted);
  return rows;
}

function settlementCsvHeader() {
  return [t('csvColPilot'), t('csvColKind'), t('csvColItem'), t('csvColQty'), t('csvColUnitPrice'), t('csvColAmount'), t('csvColCurrency')];
}

// One pilot's settlement; only the header when there is no such pilot.
function pilotSettlementCsv(pilotId) {
  var pilot = pilotById(pilotId);
  return csvText([settlementCsvHeader()].concat(pilot ? pilotSettlementCsvRows(pilot) : []));
}

// Every pilot's settlement in pilot order, then the team's grand total (the sum of the weekend
// totals, as in the admin panel's per-pilot summary).
function teamSettlementCsv() {
  var rows = [settlementCsvHeader()];
  var grand = 0;
  (Array.isArray(state.pilots) ? state.pilots : []).filter(isObject).forEach(function (pilot) {
    rows = rows.concat(pilotSettlementCsvRows(pilot));
    grand += pilotWeekendTotal(pilot.id);
  });
  rows.push([t('teamGrandTotalLabel'), null, null, null, null, csvAmount(grand), effectiveCurrency()]);
  return csvText(rows);
}

function pilotSettlementCsvFileName(pilotId) {
  var pilot = pilotById(pilotId);
  return csvFileName(exportTeamBaseName() + '_elszamolas_' + (pilot ? String(pilot.name) : ''));
}

function teamSettlementCsvFileName() {
  return csvFileName(exportTeamBaseName() + '_elszamolas_csapat');
}

// ---- Quote -----------------------------------------------------------------------------------

var QUOTE_CSV_COSTS = [
  { header: 'printBaseHeader', value: function (c) { return c.baseCost; } },
  { header: 'printMechanicHeader', value: function (c) { return c.mechanicCost; } },
  { header: 'csvColAccom', value: function (c) { return c.accomCost; } },
  { header: 'csvColFood', value: function (c) { return c.foodCost; } },
  { header: 'chassisToggleLabel', value: function (c) { return c.chassisCost; } },
  { header: 'engineToggleLabel', value: function (c) { return c.engineCost; } },
  { header: 'printEntryHeader', value: function (c) { return c.entryFee; } },
  { header: 'printTravelHeader', value: function (c) { return c.travelCost; } },
  { header: 'printColTotal', value: function (c) { return c.total; } }
];

// Every quote line in quote order with each of its costs, then a row of the column totals.
function quoteCsv() {
  var cur = effectiveCurrency();
  var fallback = t('printClientFallback');
  var rows = [[t('printColPilot'), t('printColTrack'), t('daysLabel')]
    .concat(QUOTE_CSV_COSTS.map(function (col) { return t(col.header); }), [t('csvColCurrency')])];
  var sums = QUOTE_CSV_COSTS.map(function () { return 0; });
  var lines = state.quote && Array.isArray(state.quote.lines) ? state.quote.lines.filter(isObject) : [];
  lines.forEach(function (line) {
    var c = computeLine(line);
    var pilot = findById(state.pilots, line.pilotId);
    var track = findById(state.tracks, line.trackId);
    rows.push([pilot ? String(pilot.name) : fallback, track ? String(track.name) : fallback, c.days]
      .concat(QUOTE_CSV_COSTS.map(function (col, i) {
        var v = col.value(c);
        sums[i] += v;
        return csvAmount(v);
      }), [cur]));
  });
  rows.push([t('grandTotalLabel'), null, null].concat(sums.map(csvAmount), [cur]));
  return csvText(rows);
}

function quoteCsvFileName() {
  return csvFileName(exportTeamBaseName() + '_ajanlat');
}

// ---- Order list ------------------------------------------------------------------------------

function orderCsv() {
  var cur = effectiveCurrency();
  var rows = [[t('orderColCategory'), t('colName'), t('orderColStock'), t('orderColMin'), t('orderColQty'),
    t('orderColBuy'), t('orderColCost'), t('csvColCurrency')]];
  var list = orderListRows(state.settlement.catalog);
  list.forEach(function (r) {
    rows.push([t(categoryLabelKey(r.category)), r.name, r.stock, r.minStock, r.quantity, csvAmount(r.buyPrice), csvAmount(r.lineCost), cur]);
  });
  rows.push([t('orderTotalLabel'), null, null, null, null, null, csvAmount(orderListTotal(list)), cur]);
  return csvText(rows);
}

function orderFileBaseName() {
  return exportTeamBaseName() + '_rendeles';
}
