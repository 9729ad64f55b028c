// Three-way merge of workspace documents. The page merges when another writer's document (a
// mechanic's recorded usage, another device of the leader) arrives while the page holds changes
// of its own that the backend has not seen yet. `base` is the last document both sides shared,
// `local` the page's document, `remote` the other writer's.
//
// Rules, applied from the top of the document down:
// - A value changed on one side only takes that side's value.
// - Record lists (entries with an `id`) are matched by id. A record added on one side is kept;
//   records added on both sides under the same id that differ are both kept, the other writer's
//   one taking the next free id (with every reference to it). A record deleted on this page is
//   gone; a record deleted elsewhere stays gone unless this page changed it meanwhile.
// - Counts and stock figures (a pilot's used and stock-sourced counts, a part's stock, a
//   pilot's used tyre sets) add both sides' changes: base + (local − base) + (remote − base).
// - Id counters (`nextPilotId`, …) take the larger value.
// - Any other value changed on both sides takes this page's (the leader's own) edit.
//   A part's minimum stock (`minStock`) is such a value: a setting, not a count.
// - Afterwards the usage of a pilot deleted by the merge is dropped and its stock-sourced units
//   go back to stock; usage of a deleted part is dropped; no count is left below zero and no
//   pilot holds more stock-sourced units than used ones.
//
// Pure: no page, no storage. The inputs are not changed; the result shares unchanged parts of
// them.

var MERGE_ID_COUNTERS = ['nextPilotId', 'nextCountryId', 'nextTrackId', 'nextLineId', 'nextPartId', 'nextCustomItemId'];

function mergeIsRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function mergeHas(obj, key) {
  return mergeIsRecord(obj) && Object.prototype.hasOwnProperty.call(obj, key);
}

function deepEqualValues(a, b) {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') {
    return typeof a === 'number' && typeof b === 'number' && Number.isNaN(a) && Number.isNaN(b);
  }
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (!deepEqualValues(a[i], b[i])) return false;
    return true;
  }
  var ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (var j = 0; j < ka.length; j++) {
    if (!Object.prototype.hasOwnProperty.call(b, ka[j])) return false;
    if (!deepEqualValues(a[ka[j]], b[ka[j]])) return false;
  }
  return true;
}

// A copy of a document that shares nothing the page changes in place. Road routes are only ever
// replaced whole, never edited, so they are shared instead of copied (they are most of a large
// document).
function cloneDocument(value, key) {
  if (value === null || typeof value !== 'object') return value;
  if (key === 'routeGeometry' && Array.isArray(value)) return value;
  if (Array.isArray(value)) return value.map(function (v) { return cloneDocument(v); });
  var copy = {};
  Object.keys(value).forEach(function (k) { copy[k] = cloneDocument(value[k], k); });
  return copy;
}

// ---- Where counts live -----------------------------------------------------------------------

// The kind of value at a path (list of keys; record list entries appear as '#'): 'counter' for
// figures merged by adding both sides' changes, 'idCounter' for the id counters.
function mergeValueKind(path) {
  var n = path.length;
  if (n === 1 && MERGE_ID_COUNTERS.indexOf(path[0]) >= 0) return 'idCounter';
  if (path[0] !== 'settlement') return 'plain';
  if (n === 2 && MERGE_ID_COUNTERS.indexOf(path[1]) >= 0) return 'idCounter';
  if (n === 4 && (path[1] === 'usage' || path[1] === 'stockSourced')) return 'counter';
  if (n === 4 && path[1] === 'catalog' && path[3] === 'stock') return 'counter';
  if (n === 4 && path[1] === 'extras' && path[3] === 'tireSetsUsed') return 'counter';
  return 'plain';
}

function countOf(value) {
  var n = Number(value);
  return value === undefined || value === null || !Number.isFinite(n) ? 0 : n;
}

function isCountLike(value) {
  return value === undefined || value === null || (typeof value === 'number' && Number.isFinite(value));
}

// ---- The merge -------------------------------------------------------------------------------

var MERGE_ABSENT = { absent: true };
// Counts add both sides' changes only against a shared document; two documents that never shared
// one (a first upload meeting a row made meanwhile) hold the same counts for the same units.
var mergeAddsCounts = true;

function isRecordList(list) {
  if (!Array.isArray(list)) return false;
  for (var i = 0; i < list.length; i++) {
    if (!mergeIsRecord(list[i]) || list[i].id === undefined || list[i].id === null) return false;
  }
  return true;
}

// Whether counts may live at or below a path: there, the same change made on both sides is two
// changes (a mechanic's +1 and the leader's +1), not one.
function mayHoldCounts(path) {
  if (!mergeAddsCounts) return false;
  if (path.length === 0) return true;
  if (path[0] !== 'settlement') return false;
  return path.length === 1 || ['usage', 'stockSourced', 'catalog', 'extras'].indexOf(path[1]) >= 0;
}

function mergeValues(base, local, remote, path) {
  if (local === remote && (typeof local === 'object' || !mayHoldCounts(path))) return local;
  if (deepEqualValues(base, local)) return remote;
  if (deepEqualValues(base, remote)) return local;
  // Changed on both sides.
  if (!mayHoldCounts(path) && deepEqualValues(local, remote)) return local;
  var kind = mergeValueKind(path);
  var b = base === MERGE_ABSENT ? undefined : base;
  var l = local === MERGE_ABSENT ? undefined : local;
  var r = remote === MERGE_ABSENT ? undefined : remote;
  if (kind === 'counter' && mergeAddsCounts && isCountLike(b) && isCountLike(l) && isCountLike(r)) {
    var sum = countOf(l) + countOf(r) - countOf(b);
    return sum;
  }
  if (kind === 'idCounter' && typeof l === 'number' && typeof r === 'number') return Math.max(l, r);
  if (local === MERGE_ABSENT || remote === MERGE_ABSENT) {
    // Deleted on one side and changed on the other. Usage maps drop zero counts, so a count
    // that one side removed is still a count to add to.
    if (path[0] === 'settlement' && (path[1] === 'usage' || path[1] === 'stockSourced') && path.length === 3) {
      return mergeObjects(mergeIsRecord(b) ? b : {}, mergeIsRecord(l) ? l : {}, mergeIsRecord(r) ? r : {}, path);
    }
    return local;
  }
  if (isRecordList(l) && isRecordList(r) && (b === undefined || isRecordList(b))) {
    return mergeRecordLists(b || [], l, r, path);
  }
  if (mergeIsRecord(l) && mergeIsRecord(r)) {
    return mergeObjects(mergeIsRecord(b) ? b : {}, l, r, path);
  }
  return local;
}

function mergeObjects(base, local, remote, path) {
  var out = {};
  var keys = Object.keys(local);
  Object.keys(remote).forEach(function (k) { if (!mergeHas(local, k)) keys.push(k); });
  keys.forEach(function (k) {
    var b = mergeHas(base, k) ? base[k] : MERGE_ABSENT;
    var l = mergeHas(local, k) ? local[k] : MERGE_ABSENT;
    var r = mergeHas(remote, k) ? remote[k] : MERGE_ABSENT;
    var v = mergeValues(b, l, r, path.concat(k));
    if (v !== MERGE_ABSENT && v !== undefined) out[k] = v;
  });
  return out;
}

function idKey(record) {
  return String(record.id);
}

function indexById(list) {
  var map = new Map();
  list.forEach(function (record) { map.set(idKey(record), record); });
  return map;
}

// Records by id: this page's order first, then what only the other writer added, in its order.
function mergeRecordLists(base, local, remote, path) {
  var baseById = indexById(base), remoteById = indexById(remote), localById = indexById(local);
  var out = [];
  local.forEach(function (l) {
    var key = idKey(l);
    var b = baseById.has(key) ? baseById.get(key) : MERGE_ABSENT;
    var r = remoteById.has(key) ? remoteById.get(key) : MERGE_ABSENT;
    if (r === MERGE_ABSENT) {
      // Deleted elsewhere: gone, unless changed here since.
      if (b !== MERGE_ABSENT && deepEqualValues(b, l)) return;
      out.push(l);
      return;
    }
    out.push(mergeValues(b, l, r, path.concat('#')));
  });
  remote.forEach(function (r) {
    var key = idKey(r);
    if (localById.has(key)) return;
    if (baseById.has(key)) {
      // Deleted here: gone.
      return;
    }
    out.push(r);
  });
  return out;
}

// ---- Records added on both sides under one id ------------------------------------------------

// Each kind of record: where its list is, its counter, and where other records refer to it.
var MERGE_RECORD_KINDS = [
  { lists: function (d) { return [d.pilots]; }, counter: [null, 'nextPilotId'], refs: renumberPilotRefs },
  { lists: function (d) { return [d.countries]; }, counter: [null, 'nextCountryId'], refs: function (d, from, to) {
    (Array.isArray(d.tracks) ? d.tracks : []).forEach(function (t) { if (mergeIsRecord(t) && String(t.countryId) === from) t.countryId = to; });
  } },
  { lists: function (d) { return [d.tracks]; }, counter: [null, 'nextTrackId'], refs: function (d, from, to) {
    quoteLines(d).forEach(function (line) { if (String(line.trackId) === from) line.trackId = to; });
  } },
  { lists: function (d) { return [mergeIsRecord(d.quote) ? d.quote.lines : null]; }, counter: [null, 'nextLineId'], refs: function () {} },
  { lists: function (d) { return [settlementOf(d).catalog]; }, counter: ['settlement', 'nextPartId'], refs: function (d, from, to) {
    var s = settlementOf(d);
    ['usage', 'stockSourced'].forEach(function (mapName) {
      var map = s[mapName];
      if (!mergeIsRecord(map)) return;
      Object.keys(map).forEach(function (pilotKey) { renameKey(map[pilotKey], from, String(to)); });
    });
  } },
  { lists: function (d) {
      var ex = settlementOf(d).extras;
      return mergeIsRecord(ex) ? Object.keys(ex).map(function (k) { return mergeIsRecord(ex[k]) ? ex[k].customItems : null; }) : [];
    }, counter: ['settlement', 'nextCustomItemId'], refs: function () {} }
];

function settlementOf(doc) {
  return mergeIsRecord(doc.settlement) ? doc.settlement : {};
}

function quoteLines(doc) {
  return mergeIsRecord(doc.quote) && Array.isArray(doc.quote.lines) ? doc.quote.lines.filter(mergeIsRecord) : [];
}

function renameKey(obj, from, to) {
  if (!mergeIsRecord(obj) || !mergeHas(obj, from)) return;
  obj[to] = obj[from];
  delete obj[from];
}

function renumberPilotRefs(d, from, to) {
  quoteLines(d).forEach(function (line) { if (String(line.pilotId) === from) line.pilotId = to; });
  if (mergeIsRecord(d.printSettings) && String(d.printSettings.pilotId) === from) d.printSettings.pilotId = to;
  var s = settlementOf(d);
  if (String(s.activePilotId) === from) s.activePilotId = to;
  ['usage', 'stockSourced', 'extras'].forEach(function (mapName) { renameKey(s[mapName], from, String(to)); });
}

function recordsOfKind(kind, doc) {
  var out = [];
  kind.lists(doc).forEach(function (list) {
    if (Array.isArray(list)) list.forEach(function (r) { if (mergeIsRecord(r) && r.id !== undefined && r.id !== null) out.push(r); });
  });
  return out;
}

function counterHolder(doc, counter) {
  return counter[0] ? settlementOf(doc) : doc;
}

// Gives the other writer's records that clash with this page's new records new ids, in a copy of
// the other writer's document (returned; the input stays as it was).
function separateClashingRecords(base, local, remote) {
  var copy = null;
  MERGE_RECORD_KINDS.forEach(function (kind) {
    var baseIds = new Set(recordsOfKind(kind, base).map(idKey));
    var localById = new Map();
    recordsOfKind(kind, local).forEach(function (r) { localById.set(idKey(r), r); });
    var clashes = recordsOfKind(kind, remote).filter(function (r) {
      var key = idKey(r);
      return !baseIds.has(key) && localById.has(key) && !deepEqualValues(localById.get(key), r);
    });
    if (!clashes.length) return;
    if (!copy) copy = cloneDocument(remote);
    var next = 1;
    [base, local, copy].forEach(function (doc) {
      recordsOfKind(kind, doc).forEach(function (r) { next = Math.max(next, countOf(r.id) + 1); });
      next = Math.max(next, countOf(counterHolder(doc, kind.counter)[kind.counter[1]]));
    });
    var clashKeys = new Set(clashes.map(idKey));
    recordsOfKind(kind, copy).forEach(function (r) {
      var from = idKey(r);
      if (!clashKeys.has(from)) return;
      clashKeys.delete(from); // one record per id
      var to = next++;
      r.id = to;
      kind.refs(copy, from, to);
    });
    var holder = counterHolder(copy, kind.counter);
    if (holder === copy || mergeIsRecord(copy.settlement)) holder[kind.counter[1]] = next;
  });
  return copy || remote;
}

// ---- After the merge -------------------------------------------------------------------------

function repairSettlementAfterMerge(base, merged) {
  var s = merged.settlement;
  if (!mergeIsRecord(s)) return;
  var pilotIds = new Set((Array.isArray(merged.pilots) ? merged.pilots : []).filter(mergeIsRecord).map(idKey));
  var basePilotIds = new Set((Array.isArray(base.pilots) ? base.pilots : []).filter(mergeIsRecord).map(idKey));
  var catalog = Array.isArray(s.catalog) ? s.catalog : [];
  var partById = new Map();
  catalog.forEach(function (p) { if (mergeIsRecord(p)) partById.set(idKey(p), p); });
  var baseS = settlementOf(base);
  var basePartIds = new Set((Array.isArray(baseS.catalog) ? baseS.catalog : []).filter(mergeIsRecord).map(idKey));
  var usage = mergeIsRecord(s.usage) ? s.usage : null;
  var sourced = mergeIsRecord(s.stockSourced) ? s.stockSourced : null;

  function addStock(partKey, n) {
    var part = partById.get(partKey);
    if (part && n) part.stock = Math.max(0, countOf(part.stock) + n);
  }

  // Pilots deleted by the merge: their stock-sourced units go back to stock, their entries go.
  [usage, sourced, s.extras].forEach(function (map, which) {
    if (!mergeIsRecord(map)) return;
    Object.keys(map).forEach(function (pilotKey) {
      if (pilotIds.has(pilotKey) || !basePilotIds.has(pilotKey)) return;
      if (which === 1 && mergeIsRecord(map[pilotKey])) {
        Object.keys(map[pilotKey]).forEach(function (partKey) { addStock(partKey, countOf(map[pilotKey][partKey])); });
      }
      delete map[pilotKey];
    });
  });

  [usage, sourced].forEach(function (map) {
    if (!map) return;
    Object.keys(map).forEach(function (pilotKey) {
      var counts = map[pilotKey];
      if (!mergeIsRecord(counts)) return;
      Object.keys(counts).forEach(function (partKey) {
        var gone = !partById.has(partKey) && basePartIds.has(partKey);
        if (gone || (typeof counts[partKey] === 'number' && counts[partKey] <= 0)) delete counts[partKey];
      });
    });
  });
  if (usage && sourced) {
    Object.keys(sourced).forEach(function (pilotKey) {
      var counts = sourced[pilotKey];
      if (!mergeIsRecord(counts)) return;
      var used = mergeIsRecord(usage[pilotKey]) ? usage[pilotKey] : {};
      Object.keys(counts).forEach(function (partKey) {
        var cap = countOf(used[partKey]);
        if (typeof counts[partKey] === 'number' && counts[partKey] > cap) {
          addStock(partKey, counts[partKey] - cap);
          if (cap > 0) counts[partKey] = cap;
          else delete counts[partKey];
        }
      });
    });
  }
  catalog.forEach(function (p) {
    if (mergeIsRecord(p) && typeof p.stock === 'number' && p.stock < 0) p.stock = 0;
  });
}

// The merged document. `base` may be null when the two sides never shared a document; every
// record is then kept.
function mergeDocuments(base, local, remote) {
  var b = mergeIsRecord(base) ? base : {};
  mergeAddsCounts = mergeIsRecord(base) && Object.keys(base).length > 0;
  try {
    var other = separateClashingRecords(b, local, remote);
    var merged = cloneDocument(mergeObjects(b, local, other, []));
    repairSettlementAfterMerge(b, merged);
    return merged;
  } finally {
    mergeAddsCounts = true;
  }
}

// ---- Changes of counts only ------------------------------------------------------------------

// Whether two JSON values are equal. Exact, and fast on the long lists of coordinate pairs that
// road routes are (a plain recursive walk spends most of its time on their small arrays).
function sameJsonValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) {
    return typeof a === 'number' && typeof b === 'number' && Number.isNaN(a) && Number.isNaN(b);
  }
  var i, j, x, y;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (i = 0; i < a.length; i++) {
      x = a[i];
      y = b[i];
      if (x === y) continue;
      if (Array.isArray(x) && Array.isArray(y) && x.length === y.length) {
        for (j = 0; j < x.length; j++) {
          if (x[j] !== y[j] && (typeof x[j] !== 'object' || !sameJsonValue(x[j], y[j]))) return false;
        }
        continue;
      }
      if (!sameJsonValue(x, y)) return false;
    }
    return true;
  }
  if (Array.isArray(b)) return false;
  var ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (i = 0; i < ka.length; i++) {
    if (!Object.prototype.hasOwnProperty.call(b, ka[i])) return false;
    x = a[ka[i]];
    y = b[ka[i]];
    if (x !== y && !sameJsonValue(x, y)) return false;
  }
  return true;
}

function unionKeys(a, b) {
  var keys = Object.keys(a);
  Object.keys(b).forEach(function (k) { if (!mergeHas(a, k)) keys.push(k); });
  return keys;
}

// The part keys whose count differs between two per-pilot count maps (settlement.usage or
// settlement.stockSourced), added to `parts`; false when either map has a shape other than
// pilot -> part -> count. A pilot missing on one side counts as a pilot with no counts.
function collectCountChanges(a, b, parts) {
  if (a === undefined) a = {};
  if (b === undefined) b = {};
  if (!mergeIsRecord(a) || !mergeIsRecord(b)) return false;
  return unionKeys(a, b).every(function (pilotKey) {
    var pa = mergeHas(a, pilotKey) ? a[pilotKey] : {};
    var pb = mergeHas(b, pilotKey) ? b[pilotKey] : {};
    if (!mergeIsRecord(pa) || !mergeIsRecord(pb)) return false;
    return unionKeys(pa, pb).every(function (partKey) {
      var x = pa[partKey], y = pb[partKey];
      if (x === y) return true;
      if (!isCountLike(x) || !isCountLike(y)) return false;
      parts.add(partKey);
      return true;
    });
  });
}

// What a mechanic's tap changes: the pilots' used and stock-sourced counts and the parts' stock.
// When `next` differs from `current` in nothing else, the ids (as text) of the parts whose count
// or stock differs: { parts: [...] }. Otherwise (any other value, a part added, removed or moved,
// a count map of another shape) null.
function countsOnlyChange(current, next) {
  if (!mergeIsRecord(current) || !mergeIsRecord(next)) return null;
  var cs = current.settlement, ns = next.settlement;
  if (!mergeIsRecord(cs) || !mergeIsRecord(ns)) return null;
  var others = unionKeys(current, next).every(function (k) {
    return k === 'settlement' || (mergeHas(current, k) && mergeHas(next, k) && sameJsonValue(current[k], next[k]));
  }) && unionKeys(cs, ns).every(function (k) {
    if (k === 'usage' || k === 'stockSourced' || k === 'catalog') return true;
    return mergeHas(cs, k) && mergeHas(ns, k) && sameJsonValue(cs[k], ns[k]);
  });
  if (!others) return null;
  var parts = new Set();
  if (!collectCountChanges(cs.usage, ns.usage, parts) || !collectCountChanges(cs.stockSourced, ns.stockSourced, parts)) return null;
  var ca = cs.catalog, na = ns.catalog;
  if (!Array.isArray(ca) || !Array.isArray(na) || ca.length !== na.length) return null;
  for (var i = 0; i < ca.length; i++) {
    var cp = ca[i], np = na[i];
    if (!mergeIsRecord(cp) || !mergeIsRecord(np)) {
      if (!sameJsonValue(cp, np)) return null;
      continue;
    }
    var rest = unionKeys(cp, np).every(function (k) {
      return k === 'stock' || (mergeHas(cp, k) && mergeHas(np, k) && sameJsonValue(cp[k], np[k]));
    });
    if (!rest) return null;
    if (cp.stock !== np.stock) {
      if (!isCountLike(cp.stock) || !isCountLike(np.stock)) return null;
      parts.add(String(cp.id));
    }
  }
  return { parts: Array.from(parts) };
}

// Makes `current` hold `next`'s counts and stock. The objects of `current` stay in place (the
// page's handlers hold some of them); the count maps are taken from `next`. Returns false, and
// changes nothing, when the two catalogues do not list the same parts in the same order.
function takeCounts(current, next) {
  var cs = current.settlement, ns = next.settlement;
  if (!mergeIsRecord(cs) || !mergeIsRecord(ns) || !Array.isArray(cs.catalog) || !Array.isArray(ns.catalog) ||
      cs.catalog.length !== ns.catalog.length) return false;
  var lined = cs.catalog.every(function (part, i) {
    var from = ns.catalog[i];
    return mergeIsRecord(part) ? mergeIsRecord(from) && String(part.id) === String(from.id) : !mergeIsRecord(from);
  });
  if (!lined) return false;
  ['usage', 'stockSourced'].forEach(function (name) {
    if (mergeHas(ns, name)) cs[name] = ns[name];
    else delete cs[name];
  });
  cs.catalog.forEach(function (part, i) {
    var from = ns.catalog[i];
    if (!mergeIsRecord(part) || part.stock === from.stock) return;
    if (mergeHas(from, 'stock')) part.stock = from.stock;
    else delete part.stock;
  });
  return true;
}
