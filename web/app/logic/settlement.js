// Settlement side, pure logic: reading pasted price lists, the catalogue's add-or-restock rule,
// the stock accounting of used parts, extras, and every settlement total.
// Touches no page element: the mutators change the settlement object they are given, the totals
// read the current state document `state`, so node tests load this file as the page does.

// The short parts list shows this many matching parts.
var PARTS_PAGE_SIZE = 3;
// A stock of this many or fewer shows the low-stock dot.
var LOW_STOCK_LIMIT = 3;

// ---- Reading pasted lists --------------------------------------------------------------------

// A price, count or amount from a pasted cell: currency signs, codes and blanks are ignored;
// with both commas and points the points group thousands and the comma is the decimal mark.
// Returns a number, or null when there is none.
function parsePriceLike(raw) {
  if (raw === undefined || raw === null) return null;
  var text = String(raw);
  if (!text.trim()) return null;
  var s = text.replace(/[^0-9,.\-]/g, '');
  if (s === '' || s === '-') return null;
  if (s.indexOf(',') >= 0 && s.indexOf('.') >= 0) {
    s = s.replace(/\./g, '').replace(',', '.');
  } else if (s.indexOf(',') >= 0) {
    s = s.replace(',', '.');
  }
  var n = Number(s);
  return Number.isFinite(n) ? n : null;
}

// Whole numbers, halves rounded up.
function roundHalfUp(n) {
  return Math.floor(n + 0.5);
}

// Lines of "name, buy, sell, stock, minimum" separated by tabs, semicolons or commas (each line
// by its own separator; the minimum stock is optional). Returns
// { items: [{ name, buyPrice, sellPrice, stock[, minStock] }], skipped }; prices are in the
// currency they were typed in. An item has `minStock` only when its line gives a readable one.
function parseBulkImportText(text) {
  var items = [];
  var skipped = 0;
  String(text === undefined || text === null ? '' : text).split(/\r\n|\r|\n/).forEach(function (rawLine) {
    var line = rawLine.trim();
    if (!line) return;
    var sep = line.indexOf('\t') >= 0 ? '\t' : (line.indexOf(';') >= 0 ? ';' : ',');
    var fields = line.split(sep).map(function (f) { return f.trim(); });
    var name = fields[0];
    if (!name) { skipped++; return; }
    var buy = fields.length >= 2 ? parsePriceLike(fields[1]) : null;
    var sell = fields.length >= 3 ? parsePriceLike(fields[2]) : null;
    var stock = fields.length >= 4 ? parsePriceLike(fields[3]) : null;
    var min = fields.length >= 5 ? minStockValue(parsePriceLike(fields[4])) : null;
    if (buy === null) { skipped++; return; }
    var item = {
      name: name,
      buyPrice: buy,
      sellPrice: sell === null ? buy : sell,
      stock: stock === null || stock < 0 ? 0 : roundHalfUp(stock)
    };
    if (min !== null) item.minStock = min;
    items.push(item);
  });
  return { items: items, skipped: skipped };
}

// ---- Catalogue -------------------------------------------------------------------------------

function findPart(catalog, partId) {
  var id = Number(partId);
  if (!Array.isArray(catalog) || !Number.isFinite(id)) return null;
  for (var i = 0; i < catalog.length; i++) {
    if (catalog[i] && Number(catalog[i].id) === id) return catalog[i];
  }
  return null;
}

// The first part in catalogue order whose name equals `name` ignoring letter case.
function findPartByName(catalog, name) {
  var key = String(name).toLowerCase();
  if (!Array.isArray(catalog)) return null;
  for (var i = 0; i < catalog.length; i++) {
    var part = catalog[i];
    if (part && String(part.name === undefined || part.name === null ? '' : part.name).toLowerCase() === key) return part;
  }
  return null;
}

// Adds a part, or restocks the part of that name: its prices are replaced and the quantity is
// added to its stock. Prices in euros. A minimum stock given as a number replaces the part's;
// without one the part keeps its minimum (a new part has none). Returns the part.
function addOrRestockPart(settlement, name, buyEur, sellEur, quantity, minStock) {
  if (!Array.isArray(settlement.catalog)) settlement.catalog = [];
  var existing = findPartByName(settlement.catalog, name);
  var hasMin = typeof minStock === 'number' && Number.isFinite(minStock);
  if (existing) {
    existing.buyPrice = buyEur;
    existing.sellPrice = sellEur;
    existing.stock = numberOrZero(existing.stock) + quantity;
    if (hasMin) existing.minStock = minStock;
    return existing;
  }
  var id = nextCounterValue(settlement, 'nextPartId');
  var part = { id: id, name: name, buyPrice: buyEur, sellPrice: sellEur, stock: quantity };
  if (hasMin) part.minStock = minStock;
  settlement.catalog.push(part);
  return part;
}

// Takes the counter's value and moves the counter on.
function nextCounterValue(holder, key) {
  var n = Number(holder[key]);
  var id = Number.isFinite(n) && n >= 1 ? Math.floor(n) : 1;
  holder[key] = id + 1;
  return id;
}

// Applies a parsed paste; `toEur` converts the typed prices to euros. Returns how many items were
// applied (added and updated together).
function applyBulkImport(settlement, items, toEur) {
  items.forEach(function (item) {
    addOrRestockPart(settlement, item.name, toEur(item.buyPrice), toEur(item.sellPrice), item.stock, item.minStock);
  });
  return items.length;
}

// Removes a part and its count from every pilot's usage and sourced record. The units pilots had
// used are not returned anywhere: the part no longer exists.
function deletePartFrom(settlement, partId) {
  var id = Number(partId);
  settlement.catalog = (settlement.catalog || []).filter(function (p) { return !p || Number(p.id) !== id; });
  ['usage', 'stockSourced'].forEach(function (key) {
    var byPilot = settlement[key];
    if (!isObject(byPilot)) return;
    Object.keys(byPilot).forEach(function (pilotId) {
      var map = byPilot[pilotId];
      if (isObject(map)) {
        Object.keys(map).forEach(function (k) { if (Number(k) === id) delete map[k]; });
      }
    });
  });
}

// Empties the catalogue and every pilot's parts usage; ids start again at 1. Extras stay.
function clearAllStockIn(settlement) {
  settlement.catalog = [];
  settlement.nextPartId = 1;
  ['usage', 'stockSourced'].forEach(function (key) {
    var byPilot = isObject(settlement[key]) ? settlement[key] : (settlement[key] = {});
    Object.keys(byPilot).forEach(function (pilotId) { byPilot[pilotId] = {}; });
  });
}

// Margin revenue in euros: (sell − buy) × count over every pilot's used parts.
function calcTotalRevenue() {
  var s = state.settlement;
  var sum = 0;
  if (!isObject(s.usage)) return 0;
  Object.keys(s.usage).forEach(function (pilotId) {
    var map = s.usage[pilotId];
    if (!isObject(map)) return;
    Object.keys(map).forEach(function (partId) {
      var part = findPart(s.catalog, partId);
      if (part) sum += (numberOrZero(part.sellPrice) - numberOrZero(part.buyPrice)) * numberOrZero(map[partId]);
    });
  });
  return sum;
}

// ---- Per-pilot records -----------------------------------------------------------------------

function defaultExtras() {
  return { tirePricePerSet: 0, tireSetsUsed: 0, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [] };
}

// The pilot's map under settlement[key], created in the document when `create` is set; without
// a pilot (or without create and no entry) a fresh map that is not stored.
function pilotMap(settlement, key, pilotId, create) {
  if (pilotId === null || pilotId === undefined) return {};
  var byPilot = settlement[key];
  if (!isObject(byPilot)) {
    if (!create) return {};
    byPilot = settlement[key] = {};
  }
  var k = String(pilotId);
  if (isObject(byPilot[k])) return byPilot[k];
  if (!create) return {};
  byPilot[k] = {};
  return byPilot[k];
}

// The stored count of a part in a usage-shaped map (keys are decimal text).
function countIn(map, partId) {
  return isObject(map) ? numberOrZero(map[String(Number(partId))]) : 0;
}

// Sets a pilot's used count of a part, with the stock accounting: a rise takes units out of stock
// while it lasts and records them as sourced, the rest counts as bought on site; a fall returns
// sourced units first, at most as many as the fall. Count 0 removes both entries.
// Returns the part, or null when it is not in the catalogue (then nothing changes).
function applyUsageCount(settlement, pilotId, partId, rawVal) {
  var part = findPart(settlement.catalog, partId);
  if (!part || pilotId === null || pilotId === undefined) return null;
  var key = String(Number(partId));
  var usage = pilotMap(settlement, 'usage', pilotId, true);
  var sourced = pilotMap(settlement, 'stockSourced', pilotId, true);
  var oldCount = countIn(usage, key);
  var oldSourced = countIn(sourced, key);
  var n = rawVal === '' || rawVal === null || rawVal === undefined ? 0 : Number(rawVal);
  var newCount = Number.isFinite(n) ? Math.max(0, roundHalfUp(n)) : 0;
  var stock = numberOrZero(part.stock);
  var newSourced = oldSourced;

  if (newCount > oldCount) {
    var taken = Math.max(0, Math.min(newCount - oldCount, stock));
    stock -= taken;
    newSourced += taken;
  } else if (newCount < oldCount) {
    var back = Math.max(0, Math.min(oldCount - newCount, oldSourced));
    stock += back;
    newSourced -= back;
  }
  part.stock = stock;

  if (newCount === 0) {
    delete usage[key];
    delete sourced[key];
  } else {
    usage[key] = newCount;
    if (newSourced > 0) sourced[key] = newSourced;
    else delete sourced[key];
  }
  return part;
}

// Returns the pilot's stock-sourced units to stock and empties the pilot's usage. Units bought
// on site are not returned; parts no longer in the catalogue are skipped.
function returnPilotUsageToStock(settlement, pilotId) {
  var usage = pilotMap(settlement, 'usage', pilotId, false);
  var sourced = pilotMap(settlement, 'stockSourced', pilotId, false);
  Object.keys(usage).forEach(function (partId) {
    var part = findPart(settlement.catalog, partId);
    if (part) part.stock = numberOrZero(part.stock) + countIn(sourced, partId);
  });
  if (pilotId === null || pilotId === undefined) return;
  if (isObject(settlement.usage)) settlement.usage[String(pilotId)] = {};
  if (isObject(settlement.stockSourced)) settlement.stockSourced[String(pilotId)] = {};
}

// The pilot's extras, created with the defaults when `create` is set.
function pilotExtras(settlement, pilotId, create) {
  if (pilotId === null || pilotId === undefined) return defaultExtras();
  var byPilot = isObject(settlement.extras) ? settlement.extras : (create ? (settlement.extras = {}) : null);
  var k = String(pilotId);
  if (byPilot && isObject(byPilot[k])) {
    if (!Array.isArray(byPilot[k].customItems)) byPilot[k].customItems = [];
    return byPilot[k];
  }
  if (!create) return defaultExtras();
  byPilot[k] = defaultExtras();
  return byPilot[k];
}

// Appends a custom item with the next id; an empty name adds nothing. Returns the item or null.
function addCustomItem(settlement, pilotId, name, amountEur) {
  var trimmed = String(name === undefined || name === null ? '' : name).trim();
  if (!trimmed || pilotId === null || pilotId === undefined) return null;
  var extras = pilotExtras(settlement, pilotId, true);
  var item = { id: nextCounterValue(settlement, 'nextCustomItemId'), name: trimmed, amount: amountEur };
  extras.customItems.push(item);
  return item;
}

// ---- Totals (euros, unrounded) ---------------------------------------------------------------

function extrasTotal(extras) {
  if (!isObject(extras)) return 0;
  var custom = 0;
  (Array.isArray(extras.customItems) ? extras.customItems : []).forEach(function (item) {
    if (isObject(item)) custom += numberOrZero(item.amount);
  });
  return numberOrZero(extras.tirePricePerSet) * numberOrZero(extras.tireSetsUsed) +
    numberOrZero(extras.engineRebuildAmount) + custom;
}

// The pilot's used parts in ascending part id, each with its catalogue part; parts no longer in
// the catalogue are left out.
function pilotUsedParts(pilotId) {
  var s = state.settlement;
  var usage = pilotMap(s, 'usage', pilotId, false);
  return Object.keys(usage).map(Number).filter(Number.isFinite).sort(function (a, b) { return a - b; })
    .map(function (id) {
      var part = findPart(s.catalog, id);
      var count = countIn(usage, id);
      return part && count > 0 ? { part: part, count: count, amount: numberOrZero(part.sellPrice) * count } : null;
    })
    .filter(Boolean);
}

function pilotPartsTotal(pilotId) {
  return pilotUsedParts(pilotId).reduce(function (sum, row) { return sum + row.amount; }, 0);
}

function pilotSettlementTotal(pilotId) {
  return pilotPartsTotal(pilotId) + extrasTotal(pilotExtras(state.settlement, pilotId, false));
}

function pilotQuoteLines(pilotId) {
  var lines = state.quote && Array.isArray(state.quote.lines) ? state.quote.lines : [];
  return lines.filter(function (line) { return line && Number(line.pilotId) === Number(pilotId); });
}

function pilotQuoteTotal(pilotId) {
  return pilotQuoteLines(pilotId).reduce(function (sum, line) { return sum + computeLine(line).total; }, 0);
}

function pilotWeekendTotal(pilotId) {
  if (pilotId === null || pilotId === undefined) return 0;
  return pilotQuoteTotal(pilotId) + pilotSettlementTotal(pilotId);
}

// The admin panel's per-pilot summary: null when there is nothing to sum (no pilots, or no quote
// lines and no used parts at all); else the rows in pilot order and the team's grand total.
function combinedSummary() {
  var pilots = Array.isArray(state.pilots) ? state.pilots : [];
  var anyLines = state.quote && Array.isArray(state.quote.lines) && state.quote.lines.length > 0;
  var anyParts = pilots.some(function (p) {
    var usage = pilotMap(state.settlement, 'usage', p.id, false);
    return Object.keys(usage).some(function (k) { return countIn(usage, k) > 0; });
  });
  if (!pilots.length || (!anyLines && !anyParts)) return null;
  var grand = 0;
  var rows = pilots.map(function (p) {
    var quote = pilotQuoteTotal(p.id);
    var settlement = pilotSettlementTotal(p.id);
    grand += quote + settlement;
    return { pilot: p, quote: quote, settlement: settlement, together: quote + settlement };
  });
  return { rows: rows, grand: grand };
}

// ---- Parts list ------------------------------------------------------------------------------

// The part tag: "No. " and the id padded to at least three digits.
function partTag(id) {
  var s = String(id);
  while (s.length < 3) s = '0' + s;
  return 'No. ' + s;
}

function isLowStock(stock) {
  return numberOrZero(stock) <= LOW_STOCK_LIMIT;
}

// The catalogue parts of the category whose lower-cased name holds the search text.
function partsCandidates(catalog, category, searchText) {
  var needle = String(searchText || '').trim().toLowerCase();
  return (Array.isArray(catalog) ? catalog : []).filter(function (part) {
    if (!isObject(part)) return false;
    var name = String(part.name === undefined || part.name === null ? '' : part.name);
    if (category && category !== 'all' && categorizePart(name) !== category) return false;
    return !needle || name.toLowerCase().indexOf(needle) >= 0;
  });
}

// ---- Settlement print summary ----------------------------------------------------------------

// Everything the printed settlement shows for a pilot, in euros; names as stored (escaped by the
// code that puts them into markup).
function settlementSummaryData(pilotId) {
  var pilot = null;
  (state.pilots || []).forEach(function (p) { if (!pilot && p && Number(p.id) === Number(pilotId)) pilot = p; });
  var id = pilot ? pilot.id : null;
  var quoteLines = id === null ? [] : pilotQuoteLines(id).map(function (line) {
    var track = null;
    (state.tracks || []).forEach(function (tr) { if (!track && tr && Number(tr.id) === Number(line.trackId)) track = tr; });
    return { name: track ? track.name : null, total: computeLine(line).total };
  });
  var parts = id === null ? [] : pilotUsedParts(id).map(function (row) {
    return { name: row.part.name, count: row.count, amount: row.amount };
  });
  var extras = pilotExtras(state.settlement, id, false);
  var sets = numberOrZero(extras.tireSetsUsed);
  var perSet = numberOrZero(extras.tirePricePerSet);
  var engineAmount = numberOrZero(extras.engineRebuildAmount);
  var custom = (Array.isArray(extras.customItems) ? extras.customItems : []).filter(isObject).map(function (item) {
    return { name: item.name, amount: numberOrZero(item.amount) };
  });
  var sum = function (list, key) { return list.reduce(function (a, x) { return a + x[key]; }, 0); };
  var teamName = String(state.team && state.team.name ? state.team.name : '').trim();
  return {
    pilotName: pilot ? pilot.name : null,
    teamName: teamName,
    quoteLines: quoteLines,
    parts: parts,
    tires: sets > 0 ? { sets: sets, pricePerSet: perSet, total: sets * perSet } : null,
    engine: engineAmount > 0 ? { note: String(extras.engineRebuildNote || ''), amount: engineAmount } : null,
    custom: custom,
    grand: sum(quoteLines, 'total') + sum(parts, 'amount') + perSet * sets + engineAmount + sum(custom, 'amount')
  };
}
