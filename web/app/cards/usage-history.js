// The settlement tab's history card: every change of the active pilot's counts in time order,
// read from the backend's usage_history (the mechanics' taps, the leader's own changes and
// resets), with who made it and when, filterable by part. Shown once the gate has let a signed-in
// user in; the list is loaded when the card is opened and follows changes of the counts.
//
// The leader's reset of a pilot's parts leaves a mark in the document (settlement.usageResetAt),
// which the backend records as the reset it is rather than as counts lowered one by one.

var USAGE_HISTORY_LIMIT = 500;
// A change of the counts on the page reaches the backend with the next push (1.5 s later), so
// the open list is read again a little after the last change, and while changes keep coming
// (mechanics tapping) at least every 10 s.
var USAGE_HISTORY_RELOAD_MS = 2500;
var USAGE_HISTORY_RELOAD_MAX_MS = 10000;

var usageHistory = {
  open: false,
  pilotId: null,      // the pilot whose rows are held
  rows: null,         // the rows read, oldest first; null until read, or after a failed read
  truncated: false,
  loading: false,
  failed: false,
  partFilter: '',     // part id as text, or '' for every part
  reloadTimer: null,
  changedSince: null, // when the first change not yet read again was drawn
  drawnLang: null,    // the language the list was drawn in
  request: 0,         // numbers the reads, so that only the latest one is taken
  gateHooked: false
};

function usageHistoryAvailable() {
  return !!(window.zeveveAccess && window.zeveveSession && window.zeveveSession.user && window.zeveveSupabase);
}

// The card, built once after the parts card; texts are set by renderUsageHistory.
function buildUsageHistoryCard() {
  var parts = byId('partsCard');
  if (!parts || byId('usageHistoryCard')) return;
  var card = newEl('section', 'card no-print');
  card.id = 'usageHistoryCard';
  card.hidden = true;
  card.appendChild(newEl('div', 'eyebrow'));
  card.lastChild.id = 'usageHistoryEyebrow';
  var hint = newEl('div', 'card-hint');
  hint.id = 'usageHistoryHint';
  card.appendChild(hint);

  var bar = newEl('div', 'toolbar usage-history-bar');
  var toggle = newEl('button', 'btn-small');
  toggle.type = 'button';
  toggle.id = 'usageHistoryToggleBtn';
  toggle.setAttribute('aria-expanded', 'false');
  toggle.setAttribute('aria-controls', 'usageHistoryBody');
  toggle.addEventListener('click', toggleUsageHistory);
  bar.appendChild(toggle);
  card.appendChild(bar);

  var body = newEl('div');
  body.id = 'usageHistoryBody';
  body.hidden = true;
  var tools = newEl('div', 'toolbar');
  var label = newEl('label', 'field');
  label.appendChild(newEl('span', 'field-label'));
  label.lastChild.id = 'usageHistoryPartLabel';
  var select = newEl('select');
  select.id = 'usageHistoryPartFilter';
  select.addEventListener('change', function () {
    usageHistory.partFilter = select.value;
    renderUsageHistoryList();
  });
  label.appendChild(select);
  tools.appendChild(label);
  tools.appendChild(newEl('span', 'toolbar-spacer'));
  var refresh = newEl('button', 'btn-small');
  refresh.type = 'button';
  refresh.id = 'usageHistoryRefreshBtn';
  refresh.addEventListener('click', function () { loadUsageHistory(); });
  tools.appendChild(refresh);
  body.appendChild(tools);
  var status = newEl('div', 'manage-empty');
  status.id = 'usageHistoryStatus';
  status.setAttribute('role', 'status');
  body.appendChild(status);
  var list = newEl('ol', 'summary-list usage-history-list');
  list.id = 'usageHistoryList';
  list.style.listStyle = 'none';
  list.style.padding = '0';
  body.appendChild(list);
  card.appendChild(body);
  parts.insertAdjacentElement('afterend', card);
}

function toggleUsageHistory() {
  usageHistory.open = !usageHistory.open;
  // Opened, the list is read afresh (as for another pilot).
  if (usageHistory.open) usageHistory.pilotId = null;
  renderUsageHistory();
}

// Redraws the card: run with every redraw of the totals (a tap, a live change, a pilot switch, a
// language switch). An open card whose pilot changed is read again at once; one whose counts
// changed, a little later.
function renderUsageHistory() {
  buildUsageHistoryCard();
  var card = byId('usageHistoryCard');
  if (!card || !state) return;
  if (!usageHistory.gateHooked && window.zeveveGateReady && typeof window.zeveveGateReady.then === 'function') {
    // Shown once the gate has let the user in, which no redraw may follow.
    usageHistory.gateHooked = true;
    window.zeveveGateReady.then(function () { renderUsageHistory(); });
  }
  var pilotId = activePilotId();
  card.hidden = !usageHistoryAvailable() || pilotId === null;
  byId('usageHistoryEyebrow').textContent = t('usageHistoryEyebrow');
  byId('usageHistoryHint').textContent = t('usageHistoryHint');
  byId('usageHistoryPartLabel').textContent = t('usageHistoryPartLabel');
  byId('usageHistoryRefreshBtn').textContent = t('usageHistoryRefreshBtn');
  var toggle = byId('usageHistoryToggleBtn');
  toggle.textContent = t(usageHistory.open ? 'usageHistoryHideBtn' : 'usageHistoryShowBtn');
  toggle.setAttribute('aria-expanded', usageHistory.open ? 'true' : 'false');
  byId('usageHistoryBody').hidden = !usageHistory.open;
  if (card.hidden || !usageHistory.open) return;
  if (String(pilotId) !== String(usageHistory.pilotId)) {
    usageHistory.partFilter = '';
    loadUsageHistory();
    return;
  }
  scheduleUsageHistoryReload();
  // The list itself is drawn again only for a new language: a tap on a stepper redraws the
  // totals, and with them this card, and must stay cheap.
  if (usageHistory.drawnLang !== currentLang()) renderUsageHistoryList();
}

function scheduleUsageHistoryReload() {
  var now = Date.now();
  if (usageHistory.changedSince === null) usageHistory.changedSince = now;
  var wait = Math.min(USAGE_HISTORY_RELOAD_MS, usageHistory.changedSince + USAGE_HISTORY_RELOAD_MAX_MS - now);
  if (usageHistory.reloadTimer !== null) clearTimeout(usageHistory.reloadTimer);
  usageHistory.reloadTimer = setTimeout(function () {
    usageHistory.reloadTimer = null;
    usageHistory.changedSince = null;
    if (usageHistory.open) loadUsageHistory();
  }, Math.max(0, wait));
}

async function loadUsageHistory() {
  var pilotId = activePilotId();
  if (!usageHistoryAvailable() || pilotId === null) return;
  var request = ++usageHistory.request;
  if (String(pilotId) !== String(usageHistory.pilotId)) usageHistory.rows = null;
  usageHistory.pilotId = pilotId;
  usageHistory.loading = true;
  usageHistory.failed = false;
  renderUsageHistoryList();
  var rows = null;
  try {
    var res = await window.zeveveSupabase.from('usage_history')
      .select('id, part_id, delta, count_after, kind, member_email, recorded_at')
      .eq('leader_id', window.zeveveSession.user.id)
      .eq('pilot_id', Number(pilotId))
      .order('recorded_at', { ascending: false })
      .order('id', { ascending: false })
      .limit(USAGE_HISTORY_LIMIT);
    if (res.error) throw res.error;
    rows = Array.isArray(res.data) ? res.data.filter(isObject) : [];
  } catch (e) {
    console.warn('Usage history could not be loaded', e);
  }
  if (request !== usageHistory.request) return;
  usageHistory.loading = false;
  if (rows) {
    usageHistory.truncated = rows.length >= USAGE_HISTORY_LIMIT;
    usageHistory.rows = rows.reverse();
  } else {
    usageHistory.failed = true;
  }
  renderUsageHistoryList();
}

// ---- Drawing the list ------------------------------------------------------------------------

function usageHistoryPartName(partId) {
  var part = findPart(state.settlement.catalog, partId);
  return part ? String(part.name) : partTag(partId);
}

function usageHistoryTime(text) {
  var date = new Date(text);
  if (!isFinite(date.getTime())) return String(text);
  return date.toLocaleString(currentLang() === 'en' ? 'en-GB' : 'hu-HU', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit'
  });
}

function signedCount(n) {
  var v = Number(n);
  return (v < 0 ? '−' : '+') + String(Math.abs(v));
}

// The rows as entries: a reset is one entry for all the parts it took to 0 (rows of one write).
function usageHistoryEntries(rows, partFilter) {
  var entries = [];
  rows.forEach(function (row) {
    if (partFilter && String(row.part_id) !== partFilter) return;
    var last = entries[entries.length - 1];
    if (row.kind === 'reset' && last && last.kind === 'reset' && last.at === row.recorded_at) {
      last.rows.push(row);
      return;
    }
    entries.push({ kind: row.kind, at: row.recorded_at, who: row.member_email, rows: [row] });
  });
  return entries;
}

function usageHistoryEntryText(entry) {
  if (entry.kind === 'reset') {
    return t('usageHistoryReset', entry.rows.map(function (row) {
      return usageHistoryPartName(row.part_id) + ' ' + signedCount(row.delta);
    }).join(', '));
  }
  var row = entry.rows[0];
  return usageHistoryPartName(row.part_id) + ' ' + signedCount(row.delta) + ' → ' + Number(row.count_after);
}

function usageHistoryKindLabel(kind) {
  if (kind === 'tap') return t('usageHistoryKindTap');
  if (kind === 'reset') return t('usageHistoryKindReset');
  return t('usageHistoryKindLeader');
}

function renderUsageHistoryFilter(rows) {
  var select = byId('usageHistoryPartFilter');
  var ids = [];
  rows.forEach(function (row) {
    var id = String(row.part_id);
    if (ids.indexOf(id) === -1) ids.push(id);
  });
  if (usageHistory.partFilter && ids.indexOf(usageHistory.partFilter) === -1) ids.push(usageHistory.partFilter);
  select.textContent = '';
  var all = newEl('option', null, t('usageHistoryAllParts'));
  all.value = '';
  select.appendChild(all);
  ids.map(function (id) { return { id: id, name: usageHistoryPartName(id) }; })
    .sort(function (a, b) { return a.name.localeCompare(b.name); })
    .forEach(function (p) {
      var option = newEl('option', null, p.name);
      option.value = p.id;
      select.appendChild(option);
    });
  select.value = usageHistory.partFilter;
}

function renderUsageHistoryList() {
  var list = byId('usageHistoryList');
  var status = byId('usageHistoryStatus');
  if (!list) return;
  usageHistory.drawnLang = currentLang();
  var rows = usageHistory.rows || [];
  renderUsageHistoryFilter(rows);
  list.textContent = '';
  var note = '';
  if (usageHistory.failed) note = t('usageHistoryError');
  else if (!usageHistory.rows) note = usageHistory.loading ? t('usageHistoryLoading') : '';
  else if (!rows.length) note = t('usageHistoryEmpty');
  else if (usageHistory.truncated) note = t('usageHistoryTruncated', USAGE_HISTORY_LIMIT);
  status.textContent = note;
  status.hidden = note === '';

  var fragment = document.createDocumentFragment();
  usageHistoryEntries(rows, usageHistory.partFilter).forEach(function (entry) {
    var item = newEl('li', 'summary-row usage-history-entry');
    item.setAttribute('data-kind', entry.kind);
    var text = newEl('div');
    text.appendChild(newEl('div', 'usage-history-what', usageHistoryEntryText(entry)));
    var who = entry.who === null || entry.who === undefined || entry.who === '' ? t('usageHistoryUnknownWho') : String(entry.who);
    text.appendChild(newEl('div', 'chip-meta usage-history-who', who + ' · ' + usageHistoryKindLabel(entry.kind)));
    item.appendChild(text);
    var time = newEl('time', 'chip-meta usage-history-time', usageHistoryTime(entry.at));
    time.setAttribute('datetime', String(entry.at));
    item.appendChild(time);
    fragment.appendChild(item);
  });
  list.appendChild(fragment);
}

// Marks the pilot's reset in the document, so that the backend records it as a reset.
function noteUsageReset(pilotId) {
  if (pilotId === null || pilotId === undefined) return;
  var s = state.settlement;
  if (!isObject(s.usageResetAt)) s.usageResetAt = {};
  s.usageResetAt[String(pilotId)] = new Date().toISOString();
}

buildUsageHistoryCard();
