// The workspace frame: the full redraw, static texts, language and currency switches, daily
// exchange rates, the mode switch, the admin lock, the update notice, the storage warning and
// the JSON export and import.

// Session values: held in the page only, never in the state document.
var isAdmin = false;
var searchTerm = '';
var partsShowAll = false;
var activeCategoryFilter = 'all';
var versionAtLoad = null;

var UPDATE_CHECK_INTERVAL_MS = 600000;
var DEFAULT_EXCHANGE_RATE_URL = 'https://api.frankfurter.dev';

function byId(id) {
  return document.getElementById(id);
}

// Runs a step that another card's script defines, when that script is loaded. The frame itself
// calls every card's step directly.
function callIfPresent(name) {
  var fn = window[name];
  if (typeof fn === 'function') return fn.apply(null, Array.prototype.slice.call(arguments, 1));
  return undefined;
}

// Sets an input's value unless the user is typing in it.
function setValuePreserveFocus(id, value) {
  var el = byId(id);
  if (!el || document.activeElement === el) return;
  el.value = value === null || value === undefined ? '' : value;
}

// ---- Full redraw -----------------------------------------------------------------------------

// Redraws the whole page from the state document. Each card's script defines its step; every
// card is on the page, so a missing step fails loudly instead of leaving its card stale.
function renderAll() {
  applyStaticText();
  renderCurrencySwitch();
  // Team, travel and quote-header inputs, logo, pilots
  fillTeamInputs();
  renderTeamLogoPreview();
  renderPilotsManage();
  // Quote print settings
  syncPrintSettingsUI();
  // Countries and tracks
  renderCountriesManage();
  renderTracksManage();
  // Quote lines and totals (the totals also refresh both print summaries' figures)
  renderLines();
  renderGrandTotal();
  // Map
  updateMap();
  // Settlement tab, which starts with the admin status line
  renderSettlementTab();
  // Admin panel's per-pilot summary
  renderCombinedSummary();
  // Team management: member list (when loaded) and pilot codes
  renderTeamMembers();
  renderPilotCodes();
  renderStorageWarning();
}

function renderStorageWarning() {
  byId('storageWarning').hidden = storageAvailable;
}

// ---- Texts, language, currency ---------------------------------------------------------------

var STATIC_TEXT_BY_ID = [
  ['resetQtyBtn', 'resetQtyBtn'],
  ['totalLabelText', 'totalLabel'],
  ['weekendTotalLabelText', 'weekendTotalLabel'],
  ['storageWarning', 'storageWarningText'],
  ['hintFooter', 'hintFooterText'],
  ['loginTitleText', 'loginTitle'],
  ['loginSubtitleText', 'loginSubtitle'],
  ['loginUserLabelText', 'loginUserLabel'],
  ['loginPassLabelText', 'loginPassLabel'],
  ['loginCancelBtn', 'loginCancel'],
  ['loginSubmitBtn', 'loginSubmit']
];

function applyStaticText() {
  document.documentElement.lang = currentLang();
  document.querySelectorAll('[data-i18n]').forEach(function (el) {
    el.textContent = t(el.getAttribute('data-i18n'));
  });
  document.querySelectorAll('[data-i18n-placeholder]').forEach(function (el) {
    el.placeholder = t(el.getAttribute('data-i18n-placeholder'));
  });
  STATIC_TEXT_BY_ID.forEach(function (pair) {
    var el = byId(pair[0]);
    if (el) el.textContent = t(pair[1]);
  });
  var search = byId('searchInput');
  if (search) search.placeholder = t('searchPh');
  byId('langHuBtn').classList.toggle('active', state.lang === 'hu');
  byId('langEnBtn').classList.toggle('active', state.lang === 'en');
  document.querySelectorAll('[data-gen-pilot-code]').forEach(function (btn) {
    btn.textContent = t('teamPilotCodeGenBtn', btn.getAttribute('data-pilot-name') || '');
  });
}

function setLang(lang) {
  state.lang = lang;
  document.documentElement.lang = lang;
  saveState();
  renderAll();
}

function setCurrency(cur) {
  state.currency = cur;
  saveState();
  renderAll();
}

function renderCurrencySwitch() {
  document.querySelectorAll('.currency-switch [data-cur]').forEach(function (btn) {
    btn.classList.toggle('active', btn.getAttribute('data-cur') === state.currency);
  });
  var hint = byId('exchangeRateHint');
  var cur = state.currency;
  if (cur !== 'HUF' && cur !== 'GBP') {
    hint.hidden = true;
    hint.textContent = '';
    return;
  }
  var rate = exchangeRateFor(cur);
  hint.textContent = rate
    ? t('exchangeRateHint', formatRate(rate), cur, state.lastRateDate || '')
    : t('exchangeRateUnavailable');
  hint.hidden = false;
}

function exchangeRateBaseUrl() {
  var cfg = window.ZEVEVE_CONFIG || {};
  return String(cfg.EXCHANGE_RATE_URL || DEFAULT_EXCHANGE_RATE_URL).replace(/\/+$/, '');
}

// Refreshes the forint and pound rates once per UTC day; failures keep the cached rates.
async function fetchExchangeRatesIfNeeded() {
  if (state.lastRateDate === todayIso()) return;
  try {
    var res = await fetch(exchangeRateBaseUrl() + '/v1/latest?from=EUR&to=HUF,GBP');
    if (!res.ok) return;
    var data = await res.json();
    if (!data || !isObject(data.rates)) return;
    // The document may have been replaced while waiting: write into the current one.
    var rates = isObject(state.exchangeRates) ? state.exchangeRates : (state.exchangeRates = {});
    ['HUF', 'GBP'].forEach(function (code) {
      var r = data.rates[code];
      rates[code] = typeof r === 'number' && Number.isFinite(r) ? r : null;
    });
    state.lastRateDate = todayIso();
    saveState();
    renderAll();
  } catch (e) {
    console.warn('Exchange rate refresh failed', e);
  }
}

// ---- Mode switch -----------------------------------------------------------------------------

function showMode(mode) {
  document.querySelectorAll('.mode-btn').forEach(function (btn) {
    btn.classList.toggle('active', btn.getAttribute('data-mode') === mode);
    btn.setAttribute('aria-selected', btn.getAttribute('data-mode') === mode ? 'true' : 'false');
  });
  byId('tabQuote').classList.toggle('active', mode === 'quote');
  byId('tabSettlement').classList.toggle('active', mode === 'settlement');
  if (mode === 'quote') {
    // The map cannot be created while its tab is hidden (the map script keeps it in `mapInstance`).
    if (typeof mapInstance !== 'undefined' && mapInstance) {
      setTimeout(function () { mapInstance.invalidateSize(); }, 50);
    } else {
      updateMap();
    }
  }
}

// ---- Admin lock ------------------------------------------------------------------------------

function renderAdminStatus() {
  var box = byId('adminStatus');
  box.textContent = '';
  if (isAdmin) {
    var badge = document.createElement('span');
    badge.className = 'admin-badge';
    badge.id = 'adminModeBadge';
    badge.textContent = t('adminModeBadge');
    var out = document.createElement('button');
    out.type = 'button';
    out.id = 'logoutBtn';
    out.className = 'btn-small';
    out.textContent = t('logoutBtn');
    out.addEventListener('click', function () {
      isAdmin = false;
      redrawSettlementTab();
    });
    box.appendChild(badge);
    box.appendChild(out);
  } else {
    var open = document.createElement('button');
    open.type = 'button';
    open.id = 'openLoginBtn';
    open.className = 'btn-small';
    open.textContent = t('adminLoginBtn');
    open.addEventListener('click', openLoginModal);
    box.appendChild(open);
  }
}

function redrawSettlementTab() {
  renderSettlementTab();
}

function openLoginModal() {
  var settingUp = !adminCredentialsSet(state.settlement.admin);
  var user = byId('loginUsername'), pass = byId('loginPassword');
  user.value = '';
  pass.value = '';
  user.placeholder = settingUp ? t('credUserPh') : '';
  pass.placeholder = settingUp ? t('credPassPh') : '';
  byId('loginError').textContent = '';
  byId('loginModal').classList.add('open');
  user.focus();
}

function closeLoginModal() {
  byId('loginModal').classList.remove('open');
}

function attemptLogin() {
  var username = byId('loginUsername').value.trim();
  var password = byId('loginPassword').value;
  var admin = state.settlement.admin;
  if (!adminCredentialsSet(admin)) {
    if (!username) { appAlert(t('credEmptyUserAlert')); return; }
    if (!password) { appAlert(t('credEmptyPassAlert')); return; }
    setAdminCredentials(admin, username, password);
    saveState();
    loginSucceeded();
    appAlert(t('credSavedAlert'));
    return;
  }
  if (!checkAdminLogin(admin, username, password)) {
    byId('loginError').textContent = t('loginError');
    return;
  }
  loginSucceeded();
}

function loginSucceeded() {
  isAdmin = true;
  byId('loginPassword').value = '';
  closeLoginModal();
  redrawSettlementTab();
}

// ---- Update notice ---------------------------------------------------------------------------

async function checkForUpdate() {
  try {
    var res = await fetch('version.json?t=' + Date.now(), { cache: 'no-store' });
    if (!res.ok) return;
    var marker = await res.json();
    if (!isObject(marker) || marker.v === undefined || marker.v === null) return;
    if (versionAtLoad === null) {
      versionAtLoad = marker.v;
      return;
    }
    if (marker.v !== versionAtLoad) byId('updateBanner').hidden = false;
  } catch (e) {
    console.warn('Update check failed', e);
  }
}

// ---- JSON export and import ------------------------------------------------------------------

function exportJson() {
  flushLocalSave();
  var blob = new Blob([exportDocumentText()], { type: 'application/json' });
  var url = URL.createObjectURL(blob);
  var a = document.createElement('a');
  a.href = url;
  a.download = exportFileName();
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

async function importJsonFile(file) {
  if (!(await appConfirm(t('jsonImportConfirm')))) return;
  var doc = null;
  try {
    doc = parseDocumentText(await file.text());
    if (doc) intakeDocument(doc);
  } catch (e) {
    doc = null;
  }
  if (!doc) {
    appAlert(t('jsonImportError'));
    return;
  }
  state = doc;
  isAdmin = false;
  searchTerm = '';
  partsShowAll = false;
  activeCategoryFilter = 'all';
  var search = byId('searchInput');
  if (search) search.value = '';
  saveState();
  renderAll();
  appAlert(t('jsonImportSuccess'));
}

// ---- Handlers --------------------------------------------------------------------------------

function attachFrameHandlers() {
  byId('langHuBtn').addEventListener('click', function () { setLang('hu'); });
  byId('langEnBtn').addEventListener('click', function () { setLang('en'); });
  document.querySelectorAll('.currency-switch [data-cur]').forEach(function (btn) {
    btn.addEventListener('click', function () { setCurrency(btn.getAttribute('data-cur')); });
  });
  document.querySelectorAll('.mode-btn').forEach(function (btn) {
    btn.addEventListener('click', function () { showMode(btn.getAttribute('data-mode')); });
  });
  byId('updateBannerReloadBtn').addEventListener('click', function () { location.reload(); });
  byId('updateBannerDismissBtn').addEventListener('click', function () { byId('updateBanner').hidden = true; });

  byId('loginCancelBtn').addEventListener('click', closeLoginModal);
  // The fields sit in a form so that password managers recognise them; the submit button and
  // Enter in the password field submit it, Enter in the user name field does not.
  byId('loginForm').addEventListener('submit', function (e) {
    e.preventDefault();
    attemptLogin();
  });
  byId('loginUsername').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') e.preventDefault();
  });

  byId('exportJsonBtn').addEventListener('click', exportJson);
  var fileInput = byId('importJsonInput');
  byId('importJsonBtn').addEventListener('click', function () { fileInput.click(); });
  fileInput.addEventListener('change', async function () {
    var file = fileInput.files && fileInput.files[0];
    try {
      if (file) await importJsonFile(file);
    } finally {
      fileInput.value = '';
    }
  });
}
