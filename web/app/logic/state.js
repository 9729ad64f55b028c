// The workspace state document: its shape, where it is found at page start, the repairs every
// incoming document passes (intake), the seed catalogue, and saving to local storage.
// No page elements are touched here; storage is reached through the global `localStorage`.

var STATE_KEY = 'zeveve_combined_state_v2';
var PREVIOUS_STATE_KEY = 'zeveve_combined_state_v1';
var OLD_QUOTE_KEY = 'zeveve_quote_state_v1';
var OLD_PARTS_KEY = 'zeveve_calc_state_v4';
var STORAGE_TEST_KEY = '__zeveve_combined_test__';

// The one current document of the page. Code that resumes after waiting reads it through this
// name again, because the document may have been replaced meanwhile.
var state = null;
// Whether local storage works; false after a failed test write or a failed save.
var storageAvailable = false;

function todayIso() {
  return new Date().toISOString().slice(0, 10);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function defaultPrintSettings() {
  return {
    scope: 'team',
    pilotId: null,
    cols: { base: true, mechanic: true, accomFood: true, rental: true, entry: true, travel: true }
  };
}

function defaultState() {
  return {
    lang: 'hu',
    currency: 'EUR',
    exchangeRates: { HUF: null, GBP: null },
    lastRateDate: null,
    nextPilotId: 1,
    pilots: [],
    nextCountryId: 1,
    countries: [],
    nextTrackId: 1,
    tracks: [],
    nextLineId: 1,
    team: {
      name: '',
      hq: '',
      consumption: null,
      fuelPrice: null,
      chassisPrice: null,
      enginePrice: null,
      baseDailyCost: null,
      tollPrice: null,
      logo: null
    },
    quote: { client: '', date: todayIso(), lines: [] },
    printSettings: defaultPrintSettings(),
    settlement: {
      admin: { username: '' },
      nextPartId: 1,
      catalog: [],
      activePilotId: null,
      usage: {},
      stockSourced: {},
      extras: {},
      nextCustomItemId: 1
    }
  };
}

// ---- Reading storage -------------------------------------------------------------------------

// The parsed JSON object stored under `key`, or null when the entry is missing, unreadable or
// not a JSON object.
function readStoredObject(key) {
  try {
    var text = localStorage.getItem(key);
    if (text === null || text === undefined) return null;
    var value = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch (e) {
    return null;
  }
}

// Parses a document given as text (an import file); null unless it is a JSON object.
function parseDocumentText(text) {
  try {
    var value = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch (e) {
    return null;
  }
}

// ---- The earlier separate tools --------------------------------------------------------------

function mergeFailure(what) {
  throw new Error('earlier tool document: ' + what);
}

function listOrEmpty(value, what) {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) mergeFailure(what + ' is not a list');
  return value;
}

function entryOrFail(value, what) {
  if (!isObject(value)) mergeFailure(what + ' is not an object');
  return value;
}

function copyFields(entry) {
  var copy = {};
  for (var k in entry) if (Object.prototype.hasOwnProperty.call(entry, k)) copy[k] = entry[k];
  return copy;
}

function counterOr(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function valueOr(value, fallback) {
  return value === undefined || value === null ? fallback : value;
}

// Merges the quote tool's and the parts tool's documents into a new document, or returns null
// when neither exists or reading them fails anywhere.
function migrateFromOldApps() {
  var quoteDoc = readStoredObject(OLD_QUOTE_KEY);
  var partsDoc = readStoredObject(OLD_PARTS_KEY);
  if (!quoteDoc && !partsDoc) return null;
  try {
    return mergeOldDocuments(quoteDoc, partsDoc);
  } catch (e) {
    return null;
  }
}

function mergeOldDocuments(quoteDoc, partsDoc) {
  var doc = defaultState();
  var pilotIdByKey = {};

  // The pilot id for a name, creating the pilot on first sight; null for a blank name.
  function mergePilot(name) {
    if (typeof name !== 'string') mergeFailure('pilot without a name');
    var key = name.trim().toLowerCase();
    if (!key) return null;
    if (!Object.prototype.hasOwnProperty.call(pilotIdByKey, key)) {
      var id = doc.nextPilotId++;
      doc.pilots.push({ id: id, name: name.trim() });
      pilotIdByKey[key] = id;
    }
    return pilotIdByKey[key];
  }

  if (quoteDoc) {
    if (quoteDoc.team !== undefined && quoteDoc.team !== null) {
      var team = entryOrFail(quoteDoc.team, 'team');
      // tollPrice and logo are left to normalisation (0 and null).
      doc.team = {
        name: valueOr(team.name, ''),
        hq: valueOr(team.hq, ''),
        consumption: valueOr(team.consumption, 12),
        fuelPrice: valueOr(team.fuelPrice, 1.7),
        chassisPrice: valueOr(team.chassisPrice, 150),
        enginePrice: valueOr(team.enginePrice, 200),
        baseDailyCost: valueOr(team.baseDailyCost, 200)
      };
      if ('hqCoords' in team) doc.team.hqCoords = team.hqCoords;
      if ('hqGeocodedFor' in team) doc.team.hqGeocodedFor = team.hqGeocodedFor;
    }
    var oldPilots = listOrEmpty(quoteDoc.pilots, 'pilots');
    oldPilots.forEach(function (p) { mergePilot(entryOrFail(p, 'pilot').name); });

    doc.countries = listOrEmpty(quoteDoc.countries, 'countries').map(function (c) {
      return copyFields(entryOrFail(c, 'country'));
    });
    doc.nextCountryId = counterOr(quoteDoc.nextCountryId, doc.countries.length + 1);
    doc.tracks = listOrEmpty(quoteDoc.tracks, 'tracks').map(function (t) {
      return copyFields(entryOrFail(t, 'track'));
    });
    doc.nextTrackId = counterOr(quoteDoc.nextTrackId, doc.tracks.length + 1);

    var quote = quoteDoc.quote === undefined || quoteDoc.quote === null ? {} : entryOrFail(quoteDoc.quote, 'quote');
    doc.quote.client = valueOr(quote.client, '');
    doc.quote.date = valueOr(quote.date, todayIso());
    listOrEmpty(quote.lines, 'quote lines').forEach(function (oldLine) {
      var line = copyFields(entryOrFail(oldLine, 'quote line'));
      line.id = doc.nextLineId++;
      var oldPilot = null;
      for (var i = 0; i < oldPilots.length; i++) {
        if (Number(oldPilots[i].id) === Number(oldLine.pilotId)) { oldPilot = oldPilots[i]; break; }
      }
      if (!oldPilot) return; // dropped; its id stays spent
      var pilotId = mergePilot(oldPilot.name);
      if (pilotId === null) return;
      line.pilotId = pilotId;
      doc.quote.lines.push(line);
    });
  }

  if (partsDoc) {
    if (partsDoc.admin !== undefined && partsDoc.admin !== null) {
      doc.settlement.admin = copyFields(entryOrFail(partsDoc.admin, 'admin'));
    }
    doc.settlement.catalog = listOrEmpty(partsDoc.catalog, 'catalog').map(function (p) {
      return copyFields(entryOrFail(p, 'part'));
    });
    doc.settlement.nextPartId = counterOr(partsDoc.nextPartId, doc.settlement.catalog.length + 1);
    listOrEmpty(partsDoc.pilots, 'parts pilots').forEach(function (p) {
      var entry = entryOrFail(p, 'parts pilot');
      var pilotId = mergePilot(entry.name);
      var usage = entry.usage === undefined || entry.usage === null ? {} : entryOrFail(entry.usage, 'usage');
      if (pilotId === null) return;
      var target = doc.settlement.usage[String(pilotId)] || {};
      Object.keys(usage).forEach(function (partId) {
        var qty = Number(usage[partId]);
        if (!Number.isFinite(qty) || qty <= 0) return;
        target[partId] = (target[partId] || 0) + qty;
      });
      if (Object.keys(target).length) doc.settlement.usage[String(pilotId)] = target;
    });
  }

  doc.settlement.activePilotId = doc.pilots.length ? doc.pilots[0].id : null;
  return doc;
}

// ---- Intake ----------------------------------------------------------------------------------

// A part's minimum stock (`minStock`) as stored: a whole number of 0 or more (halves rounded up),
// or null for "no minimum" (absent, empty, negative or not a number).
function minStockValue(raw) {
  if (typeof raw !== 'number' && typeof raw !== 'string') return null;
  if (typeof raw === 'string' && raw.trim() === '') return null;
  var n = Number(raw);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n + 0.5) : null;
}

function isEmptyValue(value) {
  return value === undefined || value === null || value === false || value === 0 || value === '' ||
    (typeof value === 'number' && Number.isNaN(value));
}

// Repairs and upgrades a document written by any earlier version, in place.
function normalizeState(doc) {
  if (isObject(doc.team)) {
    if (!('tollPrice' in doc.team)) doc.team.tollPrice = 0;
    if (!('logo' in doc.team)) doc.team.logo = null;
  }
  if (!('currency' in doc)) doc.currency = 'EUR';
  if (isEmptyValue(doc.exchangeRates)) doc.exchangeRates = { HUF: null, GBP: null };
  if (!('lastRateDate' in doc)) doc.lastRateDate = null;

  if (isEmptyValue(doc.printSettings)) {
    doc.printSettings = defaultPrintSettings();
  } else if (isObject(doc.printSettings)) {
    var ps = doc.printSettings;
    if (isEmptyValue(ps.cols)) {
      ps.cols = defaultPrintSettings().cols;
    } else if (isObject(ps.cols) && !('entry' in ps.cols)) {
      ps.cols.entry = 'tireEntry' in ps.cols ? ps.cols.tireEntry : true;
      delete ps.cols.tireEntry;
    }
  }

  if (isObject(doc.quote) && Array.isArray(doc.quote.lines)) {
    doc.quote.lines.forEach(function (line) {
      if (!isObject(line)) return;
      delete line.tireCost;
      if (!('entryFee' in line)) line.entryFee = 0;
      if (!('shareTravelOn' in line)) line.shareTravelOn = false;
      if (!('travelShareManual' in line)) line.travelShareManual = null;
    });
  }

  if (isObject(doc.settlement)) {
    var s = doc.settlement;
    if (isEmptyValue(s.stockSourced)) s.stockSourced = {};
    if (isEmptyValue(s.extras)) s.extras = {};
    if (isEmptyValue(s.nextCustomItemId)) s.nextCustomItemId = 1;
    // A minimum stock is kept only as a whole number of 0 or more; anything else means none.
    if (Array.isArray(s.catalog)) {
      s.catalog.forEach(function (part) {
        if (!isObject(part) || !('minStock' in part)) return;
        var min = minStockValue(part.minStock);
        if (min === null) delete part.minStock;
        else part.minStock = min;
      });
    }
    if (isObject(s.admin) && 'password' in s.admin) {
      var clear = s.admin.password;
      if (clear !== null && clear !== undefined && String(clear) !== '') {
        var salt = newPasswordSalt();
        s.admin.passwordSalt = salt;
        s.admin.passwordHash = hashAdminPassword(String(clear), salt);
      }
      delete s.admin.password;
    }
  }
}

function maxId(list) {
  var max = 0;
  list.forEach(function (item) {
    var id = isObject(item) ? Number(item.id) : NaN;
    if (Number.isFinite(id) && id > max) max = id;
  });
  return max;
}

// A counter must hand out an id above every id in use, whatever the document says: a missing,
// unreadable or too low counter is raised to the highest id in use plus one.
function fillCounter(holder, key, list) {
  var v = holder[key];
  var floor = maxId(list) + 1;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < floor) holder[key] = floor;
}

// The entries of a record list that are records; anything else in their place (null, a number)
// cannot be shown or referred to and is left out.
function recordsOnly(list) {
  return Array.isArray(list) ? list.filter(isObject) : [];
}

// Completes a document that lacks whole sections the workspace needs (an old export, a hand-made
// file, a damaged cloud row) from a new document, so that the page can always show it. Sections
// that are present keep their content; counters continue after the highest id in use.
function completeDocument(doc) {
  var fresh = defaultState();
  ['team', 'quote', 'printSettings', 'settlement'].forEach(function (key) {
    if (!isObject(doc[key])) doc[key] = fresh[key];
  });
  ['pilots', 'countries', 'tracks'].forEach(function (key) {
    doc[key] = recordsOnly(doc[key]);
  });
  if (!isObject(doc.exchangeRates)) doc.exchangeRates = fresh.exchangeRates;
  if (!isObject(doc.printSettings.cols)) doc.printSettings.cols = fresh.printSettings.cols;
  doc.quote.lines = recordsOnly(doc.quote.lines);
  var s = doc.settlement;
  s.catalog = recordsOnly(s.catalog);
  ['usage', 'stockSourced', 'extras'].forEach(function (key) {
    if (!isObject(s[key])) s[key] = {};
  });
  if (!isObject(s.admin)) s.admin = { username: '' };
  if (!('activePilotId' in s)) s.activePilotId = null;
  fillCounter(doc, 'nextPilotId', doc.pilots);
  fillCounter(doc, 'nextCountryId', doc.countries);
  fillCounter(doc, 'nextTrackId', doc.tracks);
  fillCounter(doc, 'nextLineId', doc.quote.lines);
  fillCounter(s, 'nextPartId', s.catalog);
  var customItems = [];
  Object.keys(s.extras).forEach(function (pilotId) {
    var ex = s.extras[pilotId];
    if (isObject(ex) && Array.isArray(ex.customItems)) customItems = customItems.concat(ex.customItems);
  });
  fillCounter(s, 'nextCustomItemId', customItems);
}

// Merges every seed batch the document has not had yet into its catalogue.
function importKartshopPartsIfNeeded(doc) {
  if (!isObject(doc.settlement)) return;
  var s = doc.settlement;
  if (!Array.isArray(s.catalog)) s.catalog = [];
  SEED_CATALOGUE_BATCHES.forEach(function (rows, index) {
    var flag = 'kartshopImportV' + (index + 1) + 'Done';
    if (doc[flag] === true) return;
    var byName = new Map();
    s.catalog.forEach(function (part) {
      if (!isObject(part)) return;
      var key = String(part.name).toLowerCase();
      if (!byName.has(key)) byName.set(key, part);
    });
    rows.forEach(function (row) {
      var name = row[0], price = row[1];
      var existing = byName.get(name.toLowerCase());
      if (existing) {
        existing.buyPrice = price;
        return;
      }
      var part = { id: s.nextPartId, name: name, buyPrice: price, sellPrice: price, stock: 0 };
      s.nextPartId = Number(s.nextPartId) + 1;
      s.catalog.push(part);
      byName.set(name.toLowerCase(), part);
    });
    doc[flag] = true;
  });
}

// How many road routes the last intake brought down to the map's resolution (routes that the
// document held in full): such a document differs from where it came from.
var routesShrunkAtIntake = 0;

// The steps every document passes before it becomes the current one. Road routes are kept at the
// map's resolution (logic/simplify.js); one equal to the current document's keeps its array.
function intakeDocument(doc) {
  if (!doc.lang) doc.lang = 'hu';
  normalizeState(doc);
  completeDocument(doc);
  importKartshopPartsIfNeeded(doc);
  routesShrunkAtIntake = simplifyStoredRoutes(doc, state);
  return doc;
}

// ---- Page start and saving -------------------------------------------------------------------

// Writes and removes a test entry; local storage counts as available only when both work.
function testLocalStorage() {
  try {
    localStorage.setItem(STORAGE_TEST_KEY, '1');
    localStorage.removeItem(STORAGE_TEST_KEY);
    storageAvailable = true;
  } catch (e) {
    storageAvailable = false;
  }
  return storageAvailable;
}

// The document to start with: the current key, the previous key, the earlier tools, or new.
// A source whose document cannot pass intake counts as absent, like an unreadable one.
function loadState() {
  var sources = [
    function () { return readStoredObject(STATE_KEY); },
    function () { return readStoredObject(PREVIOUS_STATE_KEY); },
    migrateFromOldApps
  ];
  for (var i = 0; i < sources.length; i++) {
    var doc = sources[i]();
    if (!doc) continue;
    try {
      return intakeDocument(doc);
    } catch (e) {
      console.warn('Stored workspace document skipped', e);
    }
  }
  return intakeDocument(defaultState());
}

// Serialising the road routes dominates a save of a large document, and routes never change
// once their track exists. Each route array is therefore serialised once and its text reused;
// the cached text is used only while the array still has its length and its end points.
var routeJsonCache = new WeakMap();
var routeTokenPrefix = '\u0001route:' + Math.random().toString(36).slice(2) + ':';

function routeJson(route) {
  var first = route[0], last = route[route.length - 1];
  var hit = routeJsonCache.get(route);
  if (hit && hit.length === route.length && hit.first === first && hit.last === last) return hit.json;
  var json = JSON.stringify(route);
  routeJsonCache.set(route, { json: json, length: route.length, first: first, last: last });
  return json;
}

// The document as compact JSON, the same text JSON.stringify gives.
function serializeDocument(doc) {
  var routes = [];
  var json = JSON.stringify(doc, function (key, value) {
    if (key === 'routeGeometry' && Array.isArray(value) && value.length > 0) {
      routes.push(routeJson(value));
      return routeTokenPrefix + (routes.length - 1);
    }
    return value;
  });
  if (!routes.length) return json;
  // A control character is written escaped as \u0001, so only the tokens above can match.
  var token = new RegExp('"' + JSON.stringify(routeTokenPrefix).slice(1, -1).replace(/\\/g, '\\\\') + '(\\d+)"', 'g');
  return json.replace(token, function (whole, index) { return routes[Number(index)]; });
}

// Writing a large document takes tens of milliseconds, too long for every keystroke. Saves are
// therefore gathered: the document is written once the changes pause for LOCAL_SAVE_DELAY_MS,
// and at the latest LOCAL_SAVE_MAX_WAIT_MS after the first unwritten change. Leaving or hiding
// the page, an export, a sign-out and a cloud push write at once (flushLocalSave).
var LOCAL_SAVE_DELAY_MS = 300;
var LOCAL_SAVE_MAX_WAIT_MS = 2000;
var localSaveTimer = null;
var localSaveFirstPendingAt = 0;
var localSavePending = false;
// Further entries written in the same moment as the document (cloud sync's record of the last
// shared document), so that the two always match in storage. Each is a function taking no
// arguments; it may throw when storage refuses the write.
var localSaveCompanions = [];
// Set by cloud sync: runs after every saveState (not after localSaveState).
var saveStateHook = null;

function writeStateNow() {
  if (!storageAvailable) return;
  try {
    localStorage.setItem(STATE_KEY, serializeDocument(state));
    localSaveCompanions.forEach(function (write) { write(); });
  } catch (e) {
    // Quota used up or storage withdrawn: work from memory and show the warning.
    storageAvailable = false;
    if (typeof renderStorageWarning === 'function') renderStorageWarning();
  }
}

// Writes a gathered save now; nothing when nothing is waiting.
function flushLocalSave() {
  if (localSaveTimer !== null) {
    clearTimeout(localSaveTimer);
    localSaveTimer = null;
  }
  if (!localSavePending) return;
  localSavePending = false;
  writeStateNow();
}

// The plain local save: the document reaches local storage shortly (at once where the page has no
// timers). Taking a document from the cloud uses this one, so that it is not pushed back.
function localSaveState() {
  var now = Date.now();
  if (!localSavePending) localSaveFirstPendingAt = now;
  localSavePending = true;
  if (typeof setTimeout !== 'function') {
    flushLocalSave();
    return;
  }
  if (localSaveTimer !== null) clearTimeout(localSaveTimer);
  var wait = Math.max(0, Math.min(LOCAL_SAVE_DELAY_MS, localSaveFirstPendingAt + LOCAL_SAVE_MAX_WAIT_MS - now));
  localSaveTimer = setTimeout(function () {
    localSaveTimer = null;
    flushLocalSave();
  }, wait);
}

// Every change to the document is followed by this save.
function saveState() {
  localSaveState();
  if (typeof saveStateHook === 'function') saveStateHook();
}

// Nothing waiting may be lost when the tab is closed or put away.
function installLocalSaveFlush(win, doc) {
  win.addEventListener('pagehide', flushLocalSave);
  doc.addEventListener('visibilitychange', function () {
    if (doc.visibilityState === 'hidden') flushLocalSave();
  });
}

// Page start for the document: test storage, load, and store the result under the current key.
function initState() {
  testLocalStorage();
  state = loadState();
  localSaveState();
  flushLocalSave();
  if (typeof window !== 'undefined' && typeof document !== 'undefined' && window.addEventListener) {
    installLocalSaveFlush(window, document);
  }
  return state;
}

// The JSON export: the whole document, two-space indent, and its file name.
function exportFileName() {
  return 'zeveve_csapat_adatok_' + todayIso() + '.json';
}

function exportDocumentText() {
  return JSON.stringify(state, null, 2);
}
