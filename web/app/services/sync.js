// Cloud sync: the leader's document lives in their `team_data` row and follows every writer
// (the leader's other devices, the mechanics' recorded usage).
//
// - At start (after the gate) the row is fetched. With no changes of its own waiting, the page
//   takes the row's document; with changes waiting it merges (logic/merge.js) against the last
//   document both sides shared, which is kept in local storage across reloads.
// - Every saveState schedules a push CLOUD_PUSH_DELAY_MS after the last change. A push is a
//   conditional write: it replaces the row only while the row's `updated_at` is still the one
//   this page last saw (the first upload creates the row only when there is none). When the row
//   has moved on, the page fetches it, merges and writes the merge.
// - A failed push is tried again with growing pauses until it lands; being conditional, it never
//   writes an older document over a newer row.
// - Change notifications and the fetch on return to the page go through the same intake.
// Every step that reads or writes the row runs alone (syncExclusive), in the order asked for.

var CLOUD_PUSH_DELAY_MS = 1500;
var CLOUD_RETRY_FIRST_MS = 2000;
var CLOUD_RETRY_MAX_MS = 60000;
var CLOUD_CONFLICT_ROUNDS = 5;
var SYNC_RECORD_KEY = 'zeveve_cloud_sync_v1';

var cloudSyncReady = false;
var cloudPushTimer = null;
var lastKnownUpdatedAt = null;
var cloudRealtimeChannel = null;

var cloudSession = null;
// The last document both this page and the row held (a private copy), or {} once the page knows
// the row did not exist, or null when nothing is shared yet.
var syncBase = null;
// Whether the document holds changes that the row has not received.
var hasUnsyncedChanges = false;
// Counts the page's own saves, so that a push can tell whether changes came in while it ran.
var localChangeCount = 0;
var cloudRetryTimer = null;
var cloudRetryDelay = 0;
var syncChain = Promise.resolve();
var syncStatus = 'idle';
var lastSyncedAt = null;
// What the stored sync record holds: whether it must be written again at the next save.
var syncRecordStale = false;
// The record read at page start, adopted once the session's user is known.
var storedSyncRecord = null;
// Writes whose answer never came (the connection broke): { at, sent, changes }. Such a write may
// have landed; a row carrying its time is then recognised as this page's own.
var unconfirmedWrites = [];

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

// The time of a new write: now, but always after the write this page last saw, so that every
// writer's values keep increasing even when clocks disagree.
function nextWriteTime() {
  var now = Date.now();
  var last = instantOf(lastKnownUpdatedAt);
  if (Number.isFinite(last) && now <= last) now = last + 1;
  return new Date(now).toISOString();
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
    unsynced: hasUnsyncedChanges
  };
  if (hasUnsyncedChanges) record.base = syncBase ? encodeSyncBase(syncBase, state) : null;
  try {
    localStorage.setItem(SYNC_RECORD_KEY, JSON.stringify(record));
  } catch (e) {
    // No room for the shared document beside the document itself: keep the mark that changes
    // wait, so that the next start merges keeping every record of both sides.
    if (!record.base) throw e;
    record.base = null;
    localStorage.setItem(SYNC_RECORD_KEY, JSON.stringify(record));
  }
  syncRecordStale = false;
}

function readSyncRecord() {
  var record = readStoredObject(SYNC_RECORD_KEY);
  if (!record || typeof record.userId !== 'string') return null;
  var out = { userId: record.userId, updatedAt: record.updatedAt || null, unsynced: record.unsynced === true, base: null };
  if (out.unsynced) {
    try {
      out.base = typeof record.base === 'string' ? decodeSyncBase(record.base, state) : null;
    } catch (e) {
      out.base = null;
    }
  } else {
    // Nothing was waiting: the stored document is the shared one.
    out.base = cloneDocument(state);
  }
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

function settledStatus() {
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

// Takes the row's document in: whole when the page has nothing waiting (or shares nothing with
// the row), merged otherwise. Returns whether the document changed hands.
function takeCloudRow(row) {
  if (!row || !isObject(row.data)) return false;
  if (confirmOwnWrite(row.updated_at)) return false;
  if (lastKnownUpdatedAt) {
    var known = instantOf(lastKnownUpdatedAt), incomingAt = instantOf(row.updated_at);
    // The echo of this page's own write, the row already held, or an older write seen late.
    if (incomingAt === known || (Number.isFinite(known) && Number.isFinite(incomingAt) && incomingAt < known)) return false;
  }
  var incoming = intakeDocument(row.data);
  var merging = !!(hasUnsyncedChanges && syncBase);
  var next;
  if (merging) {
    next = intakeDocument(mergeDocuments(syncBase, state, incoming));
  } else {
    next = incoming;
    hasUnsyncedChanges = false;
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
  lastSyncedAt = new Date();
  markSyncRecordStale();
  if (counts) renderCountsChange(counts.parts);
  else renderAll();
  setSyncStatus(settledStatus());
  return true;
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

// A row written by one of this page's unanswered writes: that write landed after all.
function confirmOwnWrite(updatedAt) {
  for (var i = 0; i < unconfirmedWrites.length; i++) {
    var w = unconfirmedWrites[i];
    if (!sameInstant(w.at, updatedAt)) continue;
    unconfirmedWrites = [];
    lastKnownUpdatedAt = updatedAt;
    syncBase = w.sent;
    if (w.changes === localChangeCount) hasUnsyncedChanges = false;
    lastSyncedAt = new Date();
    markSyncRecordStale();
    setSyncStatus(settledStatus());
    return true;
  }
  return false;
}

async function fetchCloudRow() {
  var res = await backendClient()
    .from('team_data')
    .select('data, updated_at')
    .eq('user_id', cloudSession.user.id)
    .maybeSingle();
  if (res.error) throw res.error;
  return res.data && isObject(res.data.data) ? res.data : null;
}

// ---- Fetch -----------------------------------------------------------------------------------

async function initCloudSync(session) {
  if (!session || !session.user) return;
  if (!cloudSession) adoptSession(session);
  else cloudSession = session;
  if (!backendClient()) return;
  return syncExclusive(async function () {
    var pushNow = false;
    try {
      var row = await fetchCloudRow();
      if (row) {
        takeCloudRow(row);
        pushNow = hasUnsyncedChanges;
      } else {
        // No row: this page's document is the first upload.
        lastKnownUpdatedAt = null;
        syncBase = {};
        hasUnsyncedChanges = true;
        pushNow = true;
      }
    } catch (e) {
      console.error('Cloud sync fetch failed', e);
      setSyncStatus('offline');
      pushNow = hasUnsyncedChanges;
    }
    cloudSyncReady = true;
    if (!pushNow && syncStatus !== 'offline') setSyncStatus(settledStatus());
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
    // A shared document that could not be read back: merge keeping every record of both sides.
    syncBase = record.base || {};
    if (record.unsynced) hasUnsyncedChanges = true;
  } else {
    // Another user's record, or none: nothing is shared with this user's row yet; the row wins.
    syncBase = null;
    hasUnsyncedChanges = false;
    if (record) forgetSyncRecord();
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
  var client = backendClient();
  var changesAtStart = localChangeCount;
  var sent = cloneDocument(state);
  var at = nextWriteTime();
  var res;
  if (lastKnownUpdatedAt) {
    res = await client.from('team_data')
      .update({ data: sent, updated_at: at })
      .eq('user_id', cloudSession.user.id)
      .eq('updated_at', lastKnownUpdatedAt)
      .select('updated_at');
  } else {
    res = await client.from('team_data')
      .upsert({ user_id: cloudSession.user.id, data: sent, updated_at: at }, { onConflict: 'user_id', ignoreDuplicates: true })
      .select('updated_at');
  }
  if (res.error) {
    // No answer from the backend (status 0): the write may still have landed.
    if (!res.status) {
      unconfirmedWrites.push({ at: at, sent: sent, changes: changesAtStart });
      if (unconfirmedWrites.length > 10) unconfirmedWrites.shift();
    }
    throw res.error;
  }
  if (!Array.isArray(res.data) || !res.data.length) return 'moved';
  unconfirmedWrites = [];
  lastKnownUpdatedAt = res.data[0].updated_at || at;
  syncBase = sent;
  if (changesAtStart === localChangeCount) hasUnsyncedChanges = false;
  lastSyncedAt = new Date();
  markSyncRecordStale();
  return 'done';
}

// Writes the document to the row, merging first whenever another writer got there before.
function pushStateToCloud() {
  if (!cloudSession || !backendClient()) return Promise.resolve(false);
  if (cloudPushTimer !== null) {
    clearTimeout(cloudPushTimer);
    cloudPushTimer = null;
  }
  return syncExclusive(async function () {
    if (!hasUnsyncedChanges) {
      clearCloudRetry();
      setSyncStatus('saved');
      return true;
    }
    flushLocalSave();
    setSyncStatus('saving');
    try {
      for (var round = 0; round < CLOUD_CONFLICT_ROUNDS; round++) {
        if ((await writeCloudRowOnce()) === 'done') {
          clearCloudRetry();
          setSyncStatus(settledStatus());
          if (hasUnsyncedChanges && cloudPushTimer === null) scheduleCloudPush(CLOUD_PUSH_DELAY_MS);
          return !hasUnsyncedChanges;
        }
        // Another writer came first: take the row in (merged) and write again.
        var row = await fetchCloudRow();
        if (row) {
          takeCloudRow(row);
        } else {
          lastKnownUpdatedAt = null;
          if (!syncBase) syncBase = {};
        }
      }
      throw new Error('the row kept changing while it was written');
    } catch (e) {
      console.error('Cloud sync push failed', e);
      setSyncStatus('offline');
      scheduleCloudRetry();
      return false;
    }
  });
}

// The save hook: every saveState after the first redraw marks the document as changed and, once
// the first fetch is over, schedules the push.
function installCloudSaveHook() {
  storedSyncRecord = readSyncRecord();
  localSaveCompanions.push(writeSyncRecord);
  saveStateHook = function () {
    localChangeCount++;
    if (!hasUnsyncedChanges) {
      hasUnsyncedChanges = true;
      syncRecordStale = true;
    }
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
    .subscribe();
}
