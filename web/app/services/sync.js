// Cloud sync: the leader's document lives in their `team_data` row and follows every writer
// (the leader's other devices, the mechanics' recorded usage).
//
// - At start (after the gate) the row is fetched. With no changes of its own waiting, the page
//   takes the row's document; with changes waiting it merges (logic/merge.js) against the last
//   document both sides shared, which is kept in local storage across reloads. A device that has
//   never shared a document with the row (a new device, after signing out, another user) counts
//   the document it started from as shared: what was typed since is merged into the row, and the
//   seed catalogue it started with is not added a second time.
// - Every saveState schedules a push CLOUD_PUSH_DELAY_MS after the last change. A push is a
//   conditional write: it replaces the row only while the row's `updated_at` is still the one
//   this page last saw (the first upload creates the row only when there is none). When the row
//   has moved on, the page fetches it, merges and writes the merge.
// - Every write carries a write id of its own, kept in local storage together with the document
//   it sends before the request leaves. The row keeps the ids of recent writes (`write_ids`; each
//   page writes the list it saw with its own id in front, other writers leave it alone), so a row
//   tells whether a write whose answer never came has landed, whatever was written after it and
//   whether the page was reloaded meanwhile. A landed write is merged from as the shared document;
//   one that cannot land any more is forgotten and its changes go out with the next write. A
//   write can only be told apart while the row still holds its id: after WRITE_ID_RING_SIZE other
//   pages have written, a write whose answer was lost counts as one that never landed.
// - The stored record belongs to the document stored with it (both are written together) and to
//   one user: a document found beside another user's record is not this user's.
// - A failed push is tried again with growing pauses until it lands, fetching the row first;
//   being conditional, it never writes an older document over a newer row.
// - Change notifications, the fetch on return to the page and the fetch after every rejoin of the
//   change channel go through the same intake.
// Every step that reads or writes the row runs alone (syncExclusive), in the order asked for.

var CLOUD_PUSH_DELAY_MS = 1500;
var CLOUD_RETRY_FIRST_MS = 2000;
var CLOUD_RETRY_MAX_MS = 60000;
var CLOUD_CONFLICT_ROUNDS = 5;
var SYNC_RECORD_KEY = 'zeveve_cloud_sync_v1';
// How many write ids the row keeps: one per page (each page load has its own prefix and keeps
// only its latest id), so a write is forgotten only after this many other pages have written.
var WRITE_ID_RING_SIZE = 50;
// Unanswered writes kept at most (each with the document it sent); beyond that the newest of them
// is sent again instead of a new one.
var MAX_PENDING_WRITES = 8;

// Called once a write of this page has created the row (the account has just become a leader).
var onCloudRowCreated = null;

var cloudSyncReady = false;
var cloudPushTimer = null;
var lastKnownUpdatedAt = null;
var cloudRealtimeChannel = null;

var cloudSession = null;
// The last document both this page and the row held (a private copy); {} once the page knows the
// row did not exist; before the session is known, null.
var syncBase = null;
// The row's write ids as of lastKnownUpdatedAt, or null when not known (then the row is fetched
// before the next write, which must carry them along).
var knownWriteIds = null;
// Whether the document holds changes that the row has not received.
var hasUnsyncedChanges = false;
// Counts the page's own saves, so that a push can tell whether changes came in while it ran.
var localChangeCount = 0;
var cloudRetryTimer = null;
var cloudRetryDelay = 0;
// Whether the last write failed (the badge says so until a write lands).
var writesFailing = false;
// Whether the row must be read before the next write (a write's answer was lost).
var fetchBeforeWrite = false;
var syncChain = Promise.resolve();
var syncStatus = 'idle';
var lastSyncedAt = null;
// Whether the stored sync record must be written again with the document. Every save of the page
// makes it so: the record refers to the document's routes by track, and a second tab of the
// workspace writes the same two entries, so a document written without its record could be read
// back beside another tab's (and merged against a shared document it has already moved past).
var syncRecordStale = false;
// The record read at page start, adopted once the session's user is known.
var storedSyncRecord = null;
// The document as the page started, before any change of its own: the shared document of a
// device that has never shared one with the row.
var startDocument = null;
// Writes whose outcome is not known yet: { id, at, cond, ring, sent, changes }. `cond` is the
// `updated_at` the write was conditional on (null: created only where no row was), `ring` the
// write ids it wrote, `changes` the save count it sent (-1 after a reload).
var pendingWrites = [];
// This page's pilots that a merge gave new ids (old id as text -> new id).
var pilotRenames = {};
var writeIdPrefix = null;
var writeSerial = 0;

// ---- Time ------------------------------------------------------------------------------------

function instantOf(text) {
  if (!text) return NaN;
  var ms = Date.parse(text);
  if (!Number.isFinite(ms)) return NaN;
  // Date.parse keeps milliseconds only; the backend writes whole milliseconds.
  return ms;
}

function sameInstant(a, b) {
  var x = instantOf(a), y = instantOf(b);
  return Number.isFinite(x) && x === y;
}

// Whether the instant `a` comes strictly after `b` (false when either is unreadable).
function laterInstant(a, b) {
  var x = instantOf(a), y = instantOf(b);
  return Number.isFinite(x) && Number.isFinite(y) && x > y;
}

// The time of a new write: now, but always after the write this page last saw, so that every
// writer's values keep increasing even when clocks disagree.
function nextWriteTime() {
  var now = Date.now();
  var last = instantOf(lastKnownUpdatedAt);
  if (Number.isFinite(last) && now <= last) now = last + 1;
  return new Date(now).toISOString();
}

// ---- Write ids -------------------------------------------------------------------------------

function randomToken(length) {
  var alphabet = '0123456789abcdefghijklmnopqrstuvwxyz';
  var bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  var out = '';
  for (var i = 0; i < length; i++) out += alphabet[bytes[i] % alphabet.length];
  return out;
}

function newWriteId() {
  if (!writeIdPrefix) writeIdPrefix = randomToken(12);
  writeSerial++;
  return writeIdPrefix + '.' + writeSerial;
}

function writeIdPage(id) {
  return String(id).split('.')[0];
}

// The write ids of a row (a list of texts; anything else counts as none).
function rowWriteIds(row) {
  var ids = row && row.write_ids;
  return Array.isArray(ids) ? ids.filter(function (id) { return typeof id === 'string'; }) : [];
}

// The ids a new write leaves in the row: its own first, then the row's, without this page's
// earlier ones (each of those has landed and been seen, or can no longer land).
function nextWriteIds(id, ring) {
  var page = writeIdPage(id);
  return [id].concat((ring || []).filter(function (other) { return writeIdPage(other) !== page; }))
    .slice(0, WRITE_ID_RING_SIZE);
}

// ---- The stored record of the shared document ------------------------------------------------

// The shared document as text. Road routes that the current document holds in the very same array
// are written as a reference to its track, so that the record stays small next to the document.
function encodeSyncBase(base, current) {
  var routeOwner = new Map();
  (Array.isArray(current.tracks) ? current.tracks : []).forEach(function (track) {
    if (isObject(track) && Array.isArray(track.routeGeometry)) routeOwner.set(track.routeGeometry, track.id);
  });
  return JSON.stringify(base, function (key, value) {
    if (key === 'routeGeometry' && Array.isArray(value) && routeOwner.has(value)) {
      return { sameRouteAsTrack: routeOwner.get(value) };
    }
    return value;
  });
}

function decodeSyncBase(text, current) {
  var routes = new Map();
  (Array.isArray(current.tracks) ? current.tracks : []).forEach(function (track) {
    if (isObject(track) && Array.isArray(track.routeGeometry)) routes.set(String(track.id), track.routeGeometry);
  });
  var missing = false;
  var base = JSON.parse(text, function (key, value) {
    if (key === 'routeGeometry' && isObject(value) && 'sameRouteAsTrack' in value) {
      var route = routes.get(String(value.sameRouteAsTrack));
      if (!route) missing = true;
      return route || null;
    }
    return value;
  });
  return missing || !isObject(base) ? null : base;
}

function writeSyncRecord() {
  if (!cloudSession || !syncRecordStale) return;
  var record = {
    userId: cloudSession.user.id,
    updatedAt: lastKnownUpdatedAt,
    writeIds: knownWriteIds,
    unsynced: hasUnsyncedChanges
  };
  // Without changes waiting the stored document is the shared one, except on a device that has
  // shared nothing with the row yet.
  var keepBase = hasUnsyncedChanges || !lastKnownUpdatedAt;
  if (keepBase) record.base = syncBase ? encodeSyncBase(syncBase, state) : null;
  record.pending = pendingWrites.map(function (w) {
    return { id: w.id, at: w.at, cond: w.cond, ring: w.ring, sent: encodeSyncBase(w.sent, state) };
  });
  try {
    localStorage.setItem(SYNC_RECORD_KEY, JSON.stringify(record));
  } catch (e) {
    // No room for the record beside the document: storage counts as full (the page says so, and
    // works on from memory), and an older record must not outlive the document it belongs to.
    // Without a shared document a merge could tell neither the page's changes nor its records
    // from the row's (a renamed pilot would come back twice, with its counts).
    forgetSyncRecord();
    throw e;
  }
  syncRecordStale = false;
}

function readSyncRecord() {
  var record = readStoredObject(SYNC_RECORD_KEY);
  if (!record || typeof record.userId !== 'string') return null;
  var out = {
    userId: record.userId,
    updatedAt: record.updatedAt || null,
    writeIds: Array.isArray(record.writeIds) ? record.writeIds.filter(function (id) { return typeof id === 'string'; }) : null,
    unsynced: record.unsynced === true,
    base: null,
    pending: []
  };
  var decode = function (text) {
    try {
      return typeof text === 'string' ? decodeSyncBase(text, state) : null;
    } catch (e) {
      return null;
    }
  };
  if (typeof record.base === 'string') out.base = decode(record.base);
  else if (!out.unsynced) out.base = cloneDocument(state); // nothing was waiting: the stored document is the shared one
  (Array.isArray(record.pending) ? record.pending : []).forEach(function (w) {
    if (!isObject(w) || typeof w.id !== 'string' || typeof w.at !== 'string') return;
    var sent = decode(w.sent);
    if (!sent) return;
    out.pending.push({
      id: w.id, at: w.at, cond: typeof w.cond === 'string' ? w.cond : null,
      ring: Array.isArray(w.ring) ? w.ring : [w.id], sent: sent, changes: -1
    });
  });
  if (out.pending.length) out.unsynced = true;
  return out;
}

function forgetSyncRecord() {
  try {
    localStorage.removeItem(SYNC_RECORD_KEY);
  } catch (e) {
    // storage blocked: nothing stored
  }
}

function markSyncRecordStale() {
  syncRecordStale = true;
  localSaveState();
}

// Writes the record (and the document with it, when a save is waiting) before a request leaves.
function storeSyncRecordNow() {
  syncRecordStale = true;
  if (localSavePending) {
    flushLocalSave();
  } else if (storageAvailable) {
    try {
      writeSyncRecord();
    } catch (e) {
      storageAvailable = false;
      if (typeof renderStorageWarning === 'function') renderStorageWarning();
    }
  }
  // Storage that no longer takes the record keeps an older one, which this write makes wrong: its
  // unanswered writes leave the row's write ids with this one, and would then look as if they had
  // never landed. Without a record the next start takes the row as it is.
  if (!storageAvailable) forgetSyncRecord();
}

// ---- Status in the header --------------------------------------------------------------------

function setSyncStatus(status) {
  syncStatus = status;
  renderSyncStatus();
}

function renderSyncStatus() {
  var el = document.getElementById('syncStatus');
  if (!el) return;
  if (syncStatus === 'idle') {
    el.hidden = true;
    return;
  }
  var key = syncStatus === 'offline' ? 'syncStatusOffline' : syncStatus === 'saving' ? 'syncStatusSaving' : 'syncStatusSaved';
  el.hidden = false;
  el.className = 'sync-status sync-' + syncStatus;
  el.textContent = t(key);
  el.title = lastSyncedAt ? t('syncStatusLastTitle', lastSyncedAt.toLocaleString(currentLang() === 'en' ? 'en-GB' : 'hu-HU')) : t('syncStatusNeverTitle');
}

// "Mentve" only while the row holds every change; "Offline" while writes fail.
function settledStatus() {
  if (writesFailing) return 'offline';
  return hasUnsyncedChanges ? 'saving' : 'saved';
}

// ---- Running the steps one at a time ---------------------------------------------------------

function syncExclusive(step) {
  var run = syncChain.then(step);
  syncChain = run.catch(function () {});
  return run;
}

function backendClient() {
  return window.zeveveSupabase || null;
}

// ---- Taking in a row -------------------------------------------------------------------------

// What a row says about the writes whose answer never came: one that the row names has landed
// (it becomes the shared document); one the row has moved past without naming can never land.
// Returns whether anything changed.
function settlePendingWrites(row) {
  if (!pendingWrites.length) return false;
  var ids = rowWriteIds(row);
  var landed = null;
  pendingWrites.forEach(function (w) { if (!landed && ids.indexOf(w.id) >= 0) landed = w; });
  if (landed) {
    // Every other unanswered write was conditional on the same row as this one: none can land.
    pendingWrites = [];
    syncBase = landed.sent;
    lastKnownUpdatedAt = landed.at;
    knownWriteIds = landed.ring;
    if (landed.changes === localChangeCount) hasUnsyncedChanges = false;
    else if (landed.changes < 0) hasUnsyncedChanges = !sameJsonValue(state, landed.sent);
    lastSyncedAt = new Date();
    syncRecordStale = true;
    if (!landed.cond && typeof onCloudRowCreated === 'function') setTimeout(onCloudRowCreated, 0);
    return true;
  }
  var before = pendingWrites.length;
  pendingWrites = pendingWrites.filter(function (w) {
    return w.cond !== null && !laterInstant(row.updated_at, w.cond);
  });
  if (pendingWrites.length === before) return false;
  syncRecordStale = true;
  return true;
}

// Takes the row's document in: whole when the page has nothing waiting, merged otherwise.
// Returns whether the document changed hands.
function takeCloudRow(row) {
  if (!row || !isObject(row.data)) return false;
  var settled = settlePendingWrites(row);
  if (lastKnownUpdatedAt && !laterInstant(row.updated_at, lastKnownUpdatedAt)) {
    // The echo of this page's own write, the row already held, or an older write seen late.
    if (settled) {
      markSyncRecordStale();
      setSyncStatus(settledStatus());
    }
    return false;
  }
  var incoming = intakeDocument(row.data);
  // Road routes that the row held in full come in at the map's resolution: the row is written
  // again with them, once, so that it and every later change of it stay small.
  var shrunk = routesShrunkAtIntake > 0;
  var merging = !!(hasUnsyncedChanges && syncBase);
  var next;
  if (merging) {
    var report = {};
    next = intakeDocument(mergeDocuments(syncBase, state, incoming, report));
    notePilotRenames(report.renamed && report.renamed.pilots);
  } else {
    next = incoming;
    hasUnsyncedChanges = shrunk;
  }
  // A mechanic's tap changes counts only: those are taken into the document the page holds and
  // only what shows them is redrawn. Anything else replaces the document and redraws it all.
  // Without changes of its own the page holds the shared document plus what drawing it settled
  // (a default pilot for printing, say), so the row is compared with the shared document; a
  // merge already holds the page's own changes and is compared with the page's document.
  var counts = countsOnlyChange(merging ? state : syncBase, next);
  if (!counts || !takeCounts(state, next)) {
    counts = null;
    state = next;
  }
  syncBase = cloneDocument(incoming);
  lastKnownUpdatedAt = row.updated_at;
  knownWriteIds = rowWriteIds(row);
  lastSyncedAt = new Date();
  markSyncRecordStale();
  if (counts) renderCountsChange(counts.parts);
  else renderAll();
  setSyncStatus(settledStatus());
  return true;
}

function notePilotRenames(renamed) {
  if (!renamed) return;
  Object.keys(renamed).forEach(function (from) { pilotRenames[from] = renamed[from]; });
}

// Redraws what shows the parts' counts and stock, as the page's own tap on a stepper does: the
// parts' rows of the list (and of the admin panel's catalogue table) and the totals.
function renderCountsChange(partIds) {
  var catalog = state.settlement.catalog;
  partIds.forEach(function (id) {
    var part = findPart(catalog, id);
    if (!part) return;
    updatePartRow(part);
    if (isAdmin) updateCatalogRow(part);
  });
  renderTotal();
  if (isAdmin) updateRevenueDisplay();
}

// The row, or null when there is none; throws the backend's error.
async function fetchCloudRow() {
  var res = await backendClient()
    .from('team_data')
    .select('data, updated_at, write_ids')
    .eq('user_id', cloudSession.user.id)
    .maybeSingle();
  if (res.error) throw res.error;
  return res.data && isObject(res.data.data) ? res.data : null;
}

// Whether the row may differ from what the page holds: asks for its time and write ids only.
async function cloudRowMoved() {
  if (!lastKnownUpdatedAt || pendingWrites.length || knownWriteIds === null) return true;
  var res = await backendClient()
    .from('team_data')
    .select('updated_at')
    .eq('user_id', cloudSession.user.id)
    .maybeSingle();
  if (res.error) throw res.error;
  return !res.data || !sameInstant(res.data.updated_at, lastKnownUpdatedAt);
}

// The row is known to be missing: the page's document is the first upload.
function noCloudRow() {
  lastKnownUpdatedAt = null;
  knownWriteIds = [];
  // Only a first upload can still land where no row is.
  pendingWrites = pendingWrites.filter(function (w) { return w.cond === null; });
  syncBase = {};
  hasUnsyncedChanges = true;
  syncRecordStale = true;
}

// Reads the row and takes it in. Returns true when it was read.
async function readCloudRow() {
  var row = await fetchCloudRow();
  if (!row && lastKnownUpdatedAt) {
    // This page has seen the row, which is never removed: an answer without it comes from a
    // session of another account (signed in meanwhile in another tab of this browser). Taken as
    // "no row", the page would upload its document as a first one and later merge it with the row
    // as if the two had nothing in common, every record changed since coming back twice.
    throw new Error('the row is not visible to this session');
  }
  fetchBeforeWrite = false;
  if (row) takeCloudRow(row);
  else noCloudRow();
  return true;
}

// ---- Fetch -----------------------------------------------------------------------------------

// The fetch at start, on return to the page and after the change channel rejoins. Once the first
// fetch is over, a row that has not moved since the page last saw it is not read again.
async function initCloudSync(session) {
  if (!session || !session.user) return;
  if (!cloudSession) adoptSession(session);
  else cloudSession = session;
  if (!backendClient()) return;
  return syncExclusive(async function () {
    if (!cloudSession) return false;
    var pushNow = false;
    var reached = false;
    try {
      if (!cloudSyncReady || (await cloudRowMoved())) await readCloudRow();
      pushNow = hasUnsyncedChanges;
      reached = true;
    } catch (e) {
      console.error('Cloud sync fetch failed', e);
      setSyncStatus('offline');
      pushNow = hasUnsyncedChanges && !writesFailing;
    }
    cloudSyncReady = true;
    // The backend answered: "Offline" from an earlier failed fetch no longer holds.
    if (reached && !pushNow) setSyncStatus(settledStatus());
    return pushNow;
  }).then(function (pushNow) {
    if (pushNow) return pushStateToCloud();
  });
}

// The first session of the page: the stored record counts only when it is this user's.
function adoptSession(session) {
  cloudSession = session;
  var record = storedSyncRecord;
  storedSyncRecord = null;
  if (record && record.userId === session.user.id) {
    lastKnownUpdatedAt = record.updatedAt;
    knownWriteIds = record.writeIds;
    // A shared document that could not be read back: merge keeping every record of both sides.
    syncBase = record.base || {};
    pendingWrites = record.pending;
    if (record.unsynced) hasUnsyncedChanges = true;
  } else {
    if (record) {
      // The stored document was written beside another user's record: it is that user's (whose
      // session ended without the sign-out), and must neither show here nor become this user's
      // first upload. This user starts from a new document.
      forgetSyncRecord();
      state = intakeDocument(defaultState());
      startDocument = cloneDocument(state);
      hasUnsyncedChanges = false;
      localSaveState();
      if (typeof renderAll === 'function') renderAll();
    }
    // This device shares nothing with the row yet. The document it started from counts as shared,
    // so that the row wins where nothing was typed here.
    lastKnownUpdatedAt = null;
    knownWriteIds = null;
    syncBase = startDocument || cloneDocument(state);
    pendingWrites = [];
  }
  syncRecordStale = true;
  setSyncStatus(hasUnsyncedChanges ? 'saving' : 'saved');
}

// ---- Push ------------------------------------------------------------------------------------

function scheduleCloudPush(delay) {
  if (cloudPushTimer !== null) clearTimeout(cloudPushTimer);
  cloudPushTimer = setTimeout(function () {
    cloudPushTimer = null;
    pushStateToCloud();
  }, delay);
}

function scheduleCloudRetry() {
  if (cloudRetryTimer !== null) return;
  cloudRetryDelay = cloudRetryDelay ? Math.min(cloudRetryDelay * 2, CLOUD_RETRY_MAX_MS) : CLOUD_RETRY_FIRST_MS;
  cloudRetryTimer = setTimeout(function () {
    cloudRetryTimer = null;
    pushStateToCloud();
  }, cloudRetryDelay);
}

function clearCloudRetry() {
  if (cloudRetryTimer !== null) clearTimeout(cloudRetryTimer);
  cloudRetryTimer = null;
  cloudRetryDelay = 0;
}

// One conditional write of the current document. Resolves to 'done', 'moved' (the row is not the
// one last seen) or throws the backend's error.
async function writeCloudRowOnce() {
  if (fetchBeforeWrite || knownWriteIds === null) {
    // The outcome of an earlier write, or the row's write ids, are not known: read the row first.
    await readCloudRow();
    if (!hasUnsyncedChanges) return 'done';
  }
  var client = backendClient();
  var write;
  var resent = pendingWrites.length >= MAX_PENDING_WRITES;
  if (resent) {
    // No room for another unanswered write: the newest one is sent again as it was (its id, its
    // document, its condition). It lands at most once, and the row names it if it has.
    write = pendingWrites[pendingWrites.length - 1];
  } else {
    write = {
      id: newWriteId(),
      at: nextWriteTime(),
      cond: lastKnownUpdatedAt,
      sent: cloneDocument(state),
      changes: localChangeCount
    };
    write.ring = nextWriteIds(write.id, knownWriteIds);
    // Kept before the request leaves: a reload while it is under way still knows this write.
    pendingWrites.push(write);
    storeSyncRecordNow();
  }
  var res;
  if (write.cond) {
    res = await client.from('team_data')
      .update({ data: write.sent, updated_at: write.at, write_ids: write.ring })
      .eq('user_id', cloudSession.user.id)
      .eq('updated_at', write.cond)
      .select('updated_at, write_ids');
  } else {
    res = await client.from('team_data')
      .upsert({ user_id: cloudSession.user.id, data: write.sent, updated_at: write.at, write_ids: write.ring },
        { onConflict: 'user_id', ignoreDuplicates: true })
      .select('updated_at, write_ids');
  }
  if (res.error) {
    // The write may have landed (an answer lost on the way back) or not: the row tells.
    fetchBeforeWrite = true;
    throw res.error;
  }
  if (!Array.isArray(res.data) || !res.data.length) {
    // The condition did not hold: this write did not land and never will. (A write sent again
    // may have landed the first time: the row, read next, tells.)
    if (!resent) {
      pendingWrites = pendingWrites.filter(function (w) { return w !== write; });
      syncRecordStale = true;
    }
    return 'moved';
  }
  pendingWrites = [];
  lastKnownUpdatedAt = res.data[0].updated_at || write.at;
  knownWriteIds = Array.isArray(res.data[0].write_ids) ? rowWriteIds(res.data[0]) : write.ring;
  syncBase = write.sent;
  if (write.changes === localChangeCount) hasUnsyncedChanges = false;
  lastSyncedAt = new Date();
  markSyncRecordStale();
  if (!write.cond && typeof onCloudRowCreated === 'function') setTimeout(onCloudRowCreated, 0);
  return 'done';
}

// Writes the document to the row, merging first whenever another writer got there before.
// Resolves to true when the row holds every change of the page.
function pushStateToCloud() {
  if (!cloudSession || !backendClient()) return Promise.resolve(false);
  if (cloudPushTimer !== null) {
    clearTimeout(cloudPushTimer);
    cloudPushTimer = null;
  }
  return syncExclusive(async function () {
    if (!cloudSession) return false;
    if (!hasUnsyncedChanges) {
      clearCloudRetry();
      writesFailing = false;
      setSyncStatus('saved');
      return true;
    }
    flushLocalSave();
    setSyncStatus(writesFailing ? 'offline' : 'saving');
    try {
      for (var round = 0; round < CLOUD_CONFLICT_ROUNDS; round++) {
        if ((await writeCloudRowOnce()) === 'done') {
          clearCloudRetry();
          writesFailing = false;
          setSyncStatus(settledStatus());
          if (hasUnsyncedChanges && cloudPushTimer === null) scheduleCloudPush(CLOUD_PUSH_DELAY_MS);
          return !hasUnsyncedChanges;
        }
        // Another writer came first: take the row in (merged) and write again.
        await readCloudRow();
      }
      throw new Error('the row kept changing while it was written');
    } catch (e) {
      console.error('Cloud sync push failed', e);
      writesFailing = true;
      setSyncStatus('offline');
      scheduleCloudRetry();
      return false;
    }
  });
}

// The save hook: every saveState after the first redraw marks the document as changed and, once
// the first fetch is over, schedules the push.
function installCloudSaveHook() {
  startDocument = cloneDocument(state);
  storedSyncRecord = readSyncRecord();
  localSaveCompanions.push(writeSyncRecord);
  saveStateHook = function () {
    localChangeCount++;
    hasUnsyncedChanges = true;
    syncRecordStale = true;
    if (!cloudSyncReady) return;
    if (syncStatus !== 'offline') setSyncStatus('saving');
    scheduleCloudPush(CLOUD_PUSH_DELAY_MS);
  };
  window.addEventListener('online', function () {
    if (cloudSyncReady && hasUnsyncedChanges) {
      clearCloudRetry();
      pushStateToCloud();
    }
  });
}

// Before signing out: pushes what is waiting. Resolves to true when the row holds everything.
async function pushBeforeSignOut() {
  if (!hasUnsyncedChanges) return true;
  if (!cloudSession || !backendClient()) return false;
  clearCloudRetry();
  return pushStateToCloud();
}

// The id under which the row holds one of this page's pilots, once every change of the page has
// been pushed (a merge may have given the pilot a new id, when the row's pilot of the same id is
// another one). Null when the row does not hold the pilot yet (no connection) or the pilot is
// gone. Pilot codes are made for this id, so that a code always names the pilot it was made for.
async function pilotIdInCloud(pilotId) {
  if (!cloudSession || !backendClient()) return null;
  await syncExclusive(function () {}); // a fetch under way ends first
  if (hasUnsyncedChanges || pendingWrites.length) {
    clearCloudRetry();
    await pushStateToCloud();
  }
  var key = String(pilotId);
  var seen = new Set();
  while (Object.prototype.hasOwnProperty.call(pilotRenames, key) && !seen.has(key)) {
    seen.add(key);
    key = String(pilotRenames[key]);
  }
  var pilotIn = function (doc) {
    var list = isObject(doc) && Array.isArray(doc.pilots) ? doc.pilots : [];
    for (var i = 0; i < list.length; i++) if (isObject(list[i]) && String(list[i].id) === key) return list[i];
    return null;
  };
  // The shared document is what the row held when the page last wrote or read it; its pilot of
  // that id is this page's pilot when the two are alike (a merge takes alike records as one).
  var mine = pilotIn(state), inRow = lastKnownUpdatedAt ? pilotIn(syncBase) : null;
  return mine && inRow && sameJsonValue(mine, inRow) ? Number(key) : null;
}

// Stops every sync activity and forgets the stored record (the document leaves this browser).
function stopCloudSync() {
  if (cloudPushTimer !== null) clearTimeout(cloudPushTimer);
  cloudPushTimer = null;
  clearCloudRetry();
  cloudSession = null;
  saveStateHook = null;
  forgetSyncRecord();
}

// ---- Change notifications --------------------------------------------------------------------

function subscribeToCloudChanges(session) {
  session = session || window.zeveveSession;
  var client = backendClient();
  if (cloudRealtimeChannel || !session || !session.user || !client) return;
  var userId = session.user.id;
  cloudRealtimeChannel = client
    .channel('team_data_' + userId)
    .on('postgres_changes', {
      event: 'UPDATE', schema: 'public', table: 'team_data', filter: 'user_id=eq.' + userId
    }, function (payload) {
      var row = payload && payload.new;
      if (!row || !isObject(row.data)) return;
      syncExclusive(function () {
        if (!cloudSession) return;
        if (takeCloudRow(row) && hasUnsyncedChanges && cloudPushTimer === null) scheduleCloudPush(CLOUD_PUSH_DELAY_MS);
      });
    })
    .subscribe(function (status) {
      // Joined, or joined again after the connection was away (a network drop, a sleeping
      // laptop, a restarted backend): whatever was written meanwhile was never announced here.
      if (status === 'SUBSCRIBED' && cloudSession) initCloudSync(cloudSession);
    });
}
