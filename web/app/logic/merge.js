// Three-way merge of workspace documents. The page merges when another writer's document (a
// mechanic's recorded usage, another device of the leader) arrives while the page holds changes
// of its own that the backend has not seen yet. `base` is the last document both sides shared,
// `local` the page's document, `remote` the other writer's.
//
// Rules, applied from the top of the document down:
// - A value changed on one side only takes that side's value.
// - Record lists (entries with an `id`) are matched by id. A record added on one side is kept;
//   records added on both sides under the same id that differ are both kept, one of them taking
//   the next free id (with every reference to it). Pilots and parts are known to the backend by
//   id (pilot codes, memberships, the mechanics' taps), and the other writer's document is the
//   backend's row: there this page's new record is the one renumbered. Other records keep this
//   page's id and the other writer's one moves. A record deleted on this page is gone; a record
//   deleted elsewhere stays gone unless this page changed it meanwhile.
// - Counts and stock figures (a pilot's used and stock-sourced counts, a part's stock, a
//   pilot's used tyre sets) add both sides' changes: base + (local − base) + (remote − base).
// - Id counters (`nextPilotId`, …) take the larger value.
// - Any other value changed on both sides takes this page's (the leader's own) edit.
//   A part's minimum stock (`minStock`) is such a value: a setting, not a count.
// - Afterwards the usage of a pilot deleted by the merge is dropped; usage of a deleted part is
//   dropped; no count is left below zero and no pilot holds more stock-sourced units than used
//   ones. Then each part's stock is worked out from what is conserved: stock plus the units
//   sourced from it changes only by restocks, imports and edits of the stock figure (each
//   side's change of that sum is added), never by usage. Units that both sides took from the
//   same last stock are taken once: the excess counts as bought on site, this page's first.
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

// Records by id: those both sides know in this page's order, then what only the other writer
// added (it reached the backend first), in its order, then what only this page added.
function mergeRecordLists(base, local, remote, path) {
  var baseById = indexById(base), remoteById = indexById(remote), localById = indexById(local);
  var out = [], added = [];
  local.forEach(function (l) {
    var key = idKey(l);
    var b = baseById.has(key) ? baseById.get(key) : MERGE_ABSENT;
    var r = remoteById.has(key) ? remoteById.get(key) : MERGE_ABSENT;
    if (r === MERGE_ABSENT) {
      // Deleted elsewhere: gone, unless changed here since.
      if (b !== MERGE_ABSENT && deepEqualValues(b, l)) return;
      (b === MERGE_ABSENT ? added : out).push(l);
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
  return out.concat(added);
}

// ---- Records added on both sides under one id ------------------------------------------------

// Each kind of record: where its list is, its counter, where other records refer to it, and
// whether the backend knows its ids (then the backend's record keeps its id in a clash).
var MERGE_RECORD_KINDS = [
  { name: 'pilots', backendIds: true, lists: function (d) { return [d.pilots]; }, counter: [null, 'nextPilotId'], refs: renumberPilotRefs },
  { name: 'countries', lists: function (d) { return [d.countries]; }, counter: [null, 'nextCountryId'], refs: function (d, from, to) {
    (Array.isArray(d.tracks) ? d.tracks : []).forEach(function (t) { if (mergeIsRecord(t) && String(t.countryId) === from) t.countryId = to; });
  } },
  { name: 'tracks', lists: function (d) { return [d.tracks]; }, counter: [null, 'nextTrackId'], refs: function (d, from, to) {
    quoteLines(d).forEach(function (line) { if (String(line.trackId) === from) line.trackId = to; });
  } },
  { name: 'lines', lists: function (d) { return [mergeIsRecord(d.quote) ? d.quote.lines : null]; }, counter: [null, 'nextLineId'], refs: function () {} },
  { name: 'parts', backendIds: true, lists: function (d) { return [settlementOf(d).catalog]; }, counter: ['settlement', 'nextPartId'], refs: function (d, from, to) {
    var s = settlementOf(d);
    ['usage', 'stockSourced'].forEach(function (mapName) {
      var map = s[mapName];
      if (!mergeIsRecord(map)) return;
      Object.keys(map).forEach(function (pilotKey) { renameKey(map[pilotKey], from, String(to)); });
    });
  } },
  { name: 'customItems', lists: function (d) {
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
  ['usage', 'stockSourced', 'extras', 'usageResetAt'].forEach(function (mapName) { renameKey(s[mapName], from, String(to)); });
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

// Gives one side's records that clash with the other side's new records new ids, in a copy of
// that side's document. Returns { local, remote, renamed }: the documents to merge (an input
// that needed no change is returned as it is) and, per kind, this page's ids that moved
// (old id as text -> new id).
function separateClashingRecords(base, local, remote) {
  var docs = { local: local, remote: remote };
  var copied = { local: false, remote: false };
  var renamed = {};
  MERGE_RECORD_KINDS.forEach(function (kind) {
    var baseIds = new Set(recordsOfKind(kind, base).map(idKey));
    var moving = kind.backendIds ? 'local' : 'remote';
    var staying = kind.backendIds ? 'remote' : 'local';
    var stayingById = new Map();
    recordsOfKind(kind, docs[staying]).forEach(function (r) { stayingById.set(idKey(r), r); });
    var clashKeys = new Set();
    recordsOfKind(kind, docs[moving]).forEach(function (r) {
      var key = idKey(r);
      if (!baseIds.has(key) && stayingById.has(key) && !deepEqualValues(stayingById.get(key), r)) clashKeys.add(key);
    });
    if (!clashKeys.size) return;
    if (!copied[moving]) {
      docs[moving] = cloneDocument(docs[moving]);
      copied[moving] = true;
    }
    var doc = docs[moving];
    var next = 1;
    [base, docs.local, docs.remote].forEach(function (d) {
      recordsOfKind(kind, d).forEach(function (r) { next = Math.max(next, countOf(r.id) + 1); });
      next = Math.max(next, countOf(counterHolder(d, kind.counter)[kind.counter[1]]));
    });
    recordsOfKind(kind, doc).forEach(function (r) {
      var from = idKey(r);
      if (!clashKeys.has(from)) return;
      clashKeys.delete(from); // one record per id
      var to = next++;
      r.id = to;
      kind.refs(doc, from, to);
      if (moving === 'local') {
        renamed[kind.name] = renamed[kind.name] || {};
        renamed[kind.name][from] = to;
      }
    });
    var holder = counterHolder(doc, kind.counter);
    if (holder === doc || mergeIsRecord(doc.settlement)) holder[kind.counter[1]] = next;
  });
  return { local: docs.local, remote: docs.remote, renamed: renamed };
}

// ---- After the merge -------------------------------------------------------------------------

function pilotCountMap(settlement, name, pilotKey) {
  var map = settlement[name];
  return mergeIsRecord(map) && mergeIsRecord(map[pilotKey]) ? map[pilotKey] : null;
}

// What each part holds in a document: stock plus every unit sourced from it (part id as text ->
// number). Parts whose stock is not a number are left out.
function stockHeld(doc) {
  var s = settlementOf(doc);
  var held = new Map();
  (Array.isArray(s.catalog) ? s.catalog : []).forEach(function (p) {
    if (mergeIsRecord(p) && typeof p.stock === 'number' && Number.isFinite(p.stock)) held.set(idKey(p), p.stock);
  });
  if (mergeIsRecord(s.stockSourced)) {
    Object.keys(s.stockSourced).forEach(function (pilotKey) {
      var counts = s.stockSourced[pilotKey];
      if (!mergeIsRecord(counts)) return;
      Object.keys(counts).forEach(function (partKey) {
        if (held.has(partKey)) held.set(partKey, held.get(partKey) + countOf(counts[partKey]));
      });
    });
  }
  return held;
}

function repairSettlementAfterMerge(base, local, remote, merged, addsCounts) {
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

  // Pilots deleted by the merge: their entries go (their sourced units go back to stock below).
  [usage, sourced, s.extras].forEach(function (map) {
    if (!mergeIsRecord(map)) return;
    Object.keys(map).forEach(function (pilotKey) {
      if (!pilotIds.has(pilotKey) && basePilotIds.has(pilotKey)) delete map[pilotKey];
    });
  });

  // Counts of deleted parts go; no count below 1 is kept; sourced within 0 .. used.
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
  if (sourced) {
    Object.keys(sourced).forEach(function (pilotKey) {
      var counts = sourced[pilotKey];
      if (!mergeIsRecord(counts)) return;
      var used = usage && mergeIsRecord(usage[pilotKey]) ? usage[pilotKey] : {};
      Object.keys(counts).forEach(function (partKey) {
        var cap = countOf(used[partKey]);
        if (typeof counts[partKey] === 'number' && counts[partKey] > cap) {
          if (cap > 0) counts[partKey] = cap;
          else delete counts[partKey];
        }
      });
    });
  }

  // Stock from what is conserved.
  var heldBase = stockHeld(base), heldLocal = stockHeld(local), heldRemote = stockHeld(remote);
  var sourcedNow = stockHeld({ settlement: { catalog: catalog.filter(mergeIsRecord).map(function (p) { return { id: p.id, stock: 0 }; }), stockSourced: sourced } });
  catalog.forEach(function (p) {
    if (!mergeIsRecord(p) || typeof p.stock !== 'number' || !Number.isFinite(p.stock)) return;
    var key = idKey(p);
    var held;
    if (addsCounts && heldBase.has(key)) {
      var b = heldBase.get(key);
      held = b + (heldLocal.has(key) ? heldLocal.get(key) - b : 0) + (heldRemote.has(key) ? heldRemote.get(key) - b : 0);
    } else if (heldLocal.has(key)) {
      held = heldLocal.get(key);
    } else if (heldRemote.has(key)) {
      held = heldRemote.get(key);
    } else {
      held = p.stock + countOf(sourcedNow.get(key));
    }
    held = Math.max(0, held);
    var stock = held - countOf(sourcedNow.get(key));
    if (stock < 0) takeBackSourced(key, -stock);
    p.stock = Math.max(0, stock);
  });

  // More units sourced from a part than it held: the latest ones were bought on site. This
  // page's new sourced units give way first (the other side's reached the backend first), then
  // the other writer's, then any.
  function takeBackSourced(partKey, excess) {
    var rounds = [
      function (pilotKey) { return grownBy(local, pilotKey, partKey); },
      function (pilotKey) { return grownBy(remote, pilotKey, partKey); },
      function () { return Infinity; }
    ];
    rounds.forEach(function (allowance) {
      Object.keys(sourced || {}).forEach(function (pilotKey) {
        var counts = sourced[pilotKey];
        if (excess <= 0 || !mergeIsRecord(counts) || typeof counts[partKey] !== 'number') return;
        var n = Math.min(excess, counts[partKey], allowance(pilotKey));
        if (n <= 0) return;
        counts[partKey] -= n;
        excess -= n;
        if (counts[partKey] <= 0) delete counts[partKey];
      });
    });
  }

  function grownBy(side, pilotKey, partKey) {
    var was = pilotCountMap(baseS, 'stockSourced', pilotKey);
    var now = pilotCountMap(settlementOf(side), 'stockSourced', pilotKey);
    return Math.max(0, countOf(now && now[partKey]) - countOf(was && was[partKey]));
  }

  if (mergeIsRecord(s.extras)) {
    Object.keys(s.extras).forEach(function (pilotKey) {
      var ex = s.extras[pilotKey];
      if (mergeIsRecord(ex) && typeof ex.tireSetsUsed === 'number' && ex.tireSetsUsed < 0) ex.tireSetsUsed = 0;
    });
  }
}

// Records the merge deleted (the other side deleted them, or this page did) take along what refers
// to them, as deleting them on the page does: a pilot's and a track's quote lines go, a country
// leaves its tracks without one. A line or a track changed on the other side meanwhile would
// otherwise name a record that is gone (a line of a deleted pilot still shares a trip's cost).
function repairReferencesAfterMerge(base, merged) {
  var gone = function (list, baseList) {
    var now = new Set((Array.isArray(list) ? list : []).filter(mergeIsRecord).map(idKey));
    return new Set((Array.isArray(baseList) ? baseList : []).filter(mergeIsRecord).map(idKey)
      .filter(function (key) { return !now.has(key); }));
  };
  var pilotsGone = gone(merged.pilots, base.pilots);
  var tracksGone = gone(merged.tracks, base.tracks);
  var countriesGone = gone(merged.countries, base.countries);
  if (mergeIsRecord(merged.quote) && Array.isArray(merged.quote.lines) && (pilotsGone.size || tracksGone.size)) {
    merged.quote.lines = merged.quote.lines.filter(function (line) {
      return !mergeIsRecord(line) || !(pilotsGone.has(String(line.pilotId)) || tracksGone.has(String(line.trackId)));
    });
  }
  if (Array.isArray(merged.tracks) && countriesGone.size) {
    merged.tracks.forEach(function (track) {
      if (mergeIsRecord(track) && countriesGone.has(String(track.countryId))) track.countryId = null;
    });
  }
}

// The merged document. `base` may be null when the two sides never shared a document; every
// record is then kept. `report`, when given, receives in `renamed` this page's records that
// took new ids, by kind ('pilots', 'parts'): old id as text -> new id.
function mergeDocuments(base, local, remote, report) {
  var b = mergeIsRecord(base) ? base : {};
  var addsCounts = mergeIsRecord(base) && Object.keys(base).length > 0;
  mergeAddsCounts = addsCounts;
  try {
    var sides = separateClashingRecords(b, local, remote);
    var merged = cloneDocument(mergeObjects(b, sides.local, sides.remote, []));
    repairSettlementAfterMerge(b, sides.local, sides.remote, merged, addsCounts);
    repairReferencesAfterMerge(b, merged);
    if (report) report.renamed = sides.renamed;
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
