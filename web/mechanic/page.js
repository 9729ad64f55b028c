// The mechanic's phone page: pick the pilot, find the part, tap plus or minus. Every tap
// shows its count at once and sends the change (never the count) to the backend; a refused
// tap takes its own change back. The page keeps nothing in local storage.
(function () {
  'use strict';

  var logic = window.zeveveMechanicView;
  var LOAD_ERROR = 'Nem sikerült betölteni az adatokat.';
  var TAP_ERROR = 'Nem sikerült rögzíteni. Próbáld újra.';
  var TOAST_MS = 1800;

  var els = {
    main: document.getElementById('mechanicMain'),
    title: document.getElementById('pageTitle'),
    signOut: document.getElementById('signOutLink'),
    pilotRow: document.getElementById('pilotRow'),
    categoryRow: document.getElementById('categoryRow'),
    search: document.getElementById('partSearch'),
    list: document.getElementById('partsList'),
    hint: document.getElementById('pilotHint'),
    toast: document.getElementById('toast')
  };

  var view = null;             // the last view loaded; null until the first successful load
  var activePilotId = null;
  var activeCategory = 'all';
  var countCells = {};         // part id (text) → its count element in the drawn list

  // Taps in flight, and a counter of taps sent: a view loaded while taps were under way may
  // predate them, so it is not taken; the view is loaded again once they have settled.
  var tapsInFlight = 0;
  var tapsSent = 0;
  var loading = false;
  var loadAgain = false;
  var reloadWhenSettled = false;

  function backend() { return window.zeveveSupabase; }

  // ---- toast ----------------------------------------------------------------------------

  var toastTimer = null;
  function showError(message) {
    els.toast.textContent = message;
    els.toast.className = 'toast error show';
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { els.toast.classList.remove('show'); }, TOAST_MS);
  }

  // ---- drawing --------------------------------------------------------------------------

  function chip(className, label, pressed, onTap) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'chip ' + className;
    button.textContent = label;
    button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
    button.addEventListener('click', onTap);
    return button;
  }

  function renderPilotRow() {
    els.title.textContent = logic.pageTitle(view);
    els.pilotRow.textContent = '';
    if (!view || view.pilots.length < 2) {
      els.pilotRow.hidden = true;
      return;
    }
    els.pilotRow.hidden = false;
    view.pilots.forEach(function (pilot) {
      els.pilotRow.appendChild(chip('pilot-chip', pilot.name, pilot.id === activePilotId, function () {
        activePilotId = pilot.id;
        renderPilotRow();
        renderPartsList();
      }));
    });
  }

  function renderCategoryRow() {
    els.categoryRow.textContent = '';
    logic.MECHANIC_CATEGORIES.forEach(function (category) {
      els.categoryRow.appendChild(chip('category-chip', category.label, category.key === activeCategory, function () {
        activeCategory = category.key;
        renderCategoryRow();
        renderPartsList();
      }));
    });
  }

  function stepButton(className, symbol, label, partId, delta) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'step ' + className;
    button.textContent = symbol;
    button.setAttribute('aria-label', label);
    button.dataset.partId = String(partId);
    button.dataset.delta = String(delta);
    return button;
  }

  function renderPartsList() {
    els.list.textContent = '';
    countCells = {};
    if (!view) return;
    if (activePilotId === null) {
      els.hint.hidden = false;
      return;
    }
    els.hint.hidden = true;
    var fragment = document.createDocumentFragment();
    logic.visibleParts(view, activeCategory, els.search.value).forEach(function (part) {
      var row = document.createElement('li');
      row.className = 'part-row';
      var name = document.createElement('span');
      name.className = 'part-name';
      name.textContent = part.name;
      var count = document.createElement('span');
      count.className = 'count';
      count.textContent = String(logic.countOf(view, activePilotId, part.id));
      var stepper = document.createElement('div');
      stepper.className = 'stepper';
      stepper.appendChild(stepButton('minus', '−', 'Egy darabbal kevesebb: ' + part.name, part.id, -1));
      stepper.appendChild(count);
      stepper.appendChild(stepButton('plus', '+', 'Egy darabbal több: ' + part.name, part.id, 1));
      row.appendChild(name);
      row.appendChild(stepper);
      fragment.appendChild(row);
      countCells[String(part.id)] = count;
    });
    els.list.appendChild(fragment);
  }

  function renderAll() {
    renderPilotRow();
    renderCategoryRow();
    renderPartsList();
  }

  // ---- loading the view -----------------------------------------------------------------

  function takeView(raw) {
    view = logic.normaliseView(raw);
    var listed = view.pilots.some(function (p) { return p.id === activePilotId; });
    // A pilot the view no longer lists (removed by the leader, or the mechanic moved to
    // another pilot) cannot be recorded for: the first listed pilot takes its place.
    if (!listed) activePilotId = view.pilots.length ? view.pilots[0].id : null;
    renderAll();
  }

  async function loadView() {
    if (loading) { loadAgain = true; return; }
    loading = true;
    els.main.setAttribute('aria-busy', 'true');
    var sentBefore = tapsSent;
    try {
      var result = await backend().rpc('get_mechanic_view');
      if (result.error) throw result.error;
      if (tapsInFlight > 0 || tapsSent !== sentBefore) reloadWhenSettled = true;
      else takeView(result.data);
    } catch (err) {
      console.warn('Mechanic view not loaded', err);
      showError(LOAD_ERROR);
    } finally {
      loading = false;
      els.main.removeAttribute('aria-busy');
      if (loadAgain) {
        loadAgain = false;
        loadView();
      } else if (reloadWhenSettled && tapsInFlight === 0) {
        reloadWhenSettled = false;
        loadView();
      }
    }
  }

  // ---- taps -----------------------------------------------------------------------------

  function showCount(pilotId, partId) {
    var cell = countCells[String(partId)];
    if (cell && pilotId === activePilotId) cell.textContent = String(logic.countOf(view, pilotId, partId));
  }

  async function recordTap(partId, delta) {
    if (!view || activePilotId === null) return;
    var pilotId = activePilotId;
    var before = logic.countOf(view, pilotId, partId);
    var after = Math.max(0, before + delta);
    logic.setCount(view, pilotId, partId, after);
    showCount(pilotId, partId);

    tapsInFlight += 1;
    tapsSent += 1;
    try {
      var result = await backend().rpc('record_part_usage', { p_pilot_id: pilotId, p_part_id: partId, p_delta: delta });
      if (result.error) throw result.error;
    } catch (err) {
      // Only this tap's own change is taken back: other taps of the same part may be in
      // flight and will count on the server.
      console.warn('Part usage not recorded', err);
      var current = logic.countOf(view, pilotId, partId);
      logic.setCount(view, pilotId, partId, Math.max(0, current - (after - before)));
      showCount(pilotId, partId);
      showError(TAP_ERROR);
    } finally {
      tapsInFlight -= 1;
      if (tapsInFlight === 0 && reloadWhenSettled && !loading) {
        reloadWhenSettled = false;
        loadView();
      }
    }
  }

  els.list.addEventListener('click', function (event) {
    var button = event.target.closest('button.step');
    if (!button || !els.list.contains(button)) return;
    recordTap(Number(button.dataset.partId), Number(button.dataset.delta));
  });

  els.search.addEventListener('input', renderPartsList);

  // ---- signing out ----------------------------------------------------------------------

  var leaving = false;
  els.signOut.addEventListener('click', async function (event) {
    event.preventDefault();
    if (leaving) return;
    if (!(await window.appConfirm('Biztosan kijelentkezel?'))) return;
    leaving = true;
    await window.zeveveEndSession(backend().auth);
    window.location.replace('login.html');
  });

  // ---- start ----------------------------------------------------------------------------

  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible' && window.zeveveAccess) loadView();
  });
  // A page brought back from the browser's back-forward cache counts as a return as well.
  window.addEventListener('pageshow', function (event) {
    if (event.persisted && window.zeveveAccess) loadView();
  });

  Promise.resolve(window.zeveveGateReady).then(function (access) {
    if (access) loadView();
  });

  if ('serviceWorker' in navigator) {
    window.addEventListener('load', function () {
      navigator.serviceWorker.register('sw.js').catch(function () { /* installability only */ });
    });
  }
})();
