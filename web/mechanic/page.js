// The mechanic's phone page: pick the pilot, find the part, tap plus or minus. Every tap shows
// its count at once and joins the taps waiting to be sent (mechanic/taps.js), which go to the
// backend in order, each with its own id, until the backend has applied or refused them; the
// count shown is the backend's count plus the taps still waiting. A tap refused for good takes
// its own change back. The page keeps nothing in local storage.
(function () {
  'use strict';

  var logic = window.zeveveMechanicView;
  var LOAD_ERROR = 'Nem sikerült betölteni az adatokat.';
  var TAP_ERROR = 'Nem sikerült rögzíteni. Próbáld újra.';
  var TOAST_MS = 1800;
  // A call that has not answered by then counts as lost and is sent again.
  var CALL_TIMEOUT_MS = 15000;

  var els = {
    main: document.getElementById('mechanicMain'),
    title: document.getElementById('pageTitle'),
    signOut: document.getElementById('signOutLink'),
    pilotRow: document.getElementById('pilotRow'),
    categoryRow: document.getElementById('categoryRow'),
    search: document.getElementById('partSearch'),
    list: document.getElementById('partsList'),
    hint: document.getElementById('pilotHint'),
    pending: document.getElementById('pendingTaps'),
    toast: document.getElementById('toast')
  };

  // The last view loaded, null until the first successful load. Its usage holds the backend's
  // counts: those it answered, and those of the latest answered tap of each part.
  var view = null;
  var activePilotId = null;
  var activeCategory = 'all';
  var countCells = {};         // part id (text) → its count element in the drawn list

  var taps = window.zeveveMechanicTaps.createTapQueue({
    send: sendTap,
    applied: function (tap, count) {
      if (view) logic.setCount(view, tap.pilotId, tap.partId, count);
      showCount(tap.pilotId, tap.partId);
      loadIfSettled();
    },
    refused: function (tap) {
      // The refused tap has left the queue: the count shown drops by its change only, as the
      // other taps of the same part still wait.
      showCount(tap.pilotId, tap.partId);
      showError(TAP_ERROR);
      loadIfSettled();
    },
    changed: renderPending
  });

  // A view may predate a tap that reached the backend without a clear answer; such a view is not
  // taken, and the view is loaded again once every tap sent has its answer.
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
      count.textContent = String(shownCount(activePilotId, part.id));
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

  // "n koppintás küldésre vár" while taps wait; hidden once all have arrived.
  function renderPending() {
    var n = taps.waiting();
    els.pending.hidden = n === 0;
    els.pending.textContent = n ? n + ' koppintás küldésre vár' : '';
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
    var callsBefore = taps.callsStarted();
    try {
      var result = await backend().rpc('get_mechanic_view');
      if (result.error) throw result.error;
      if (taps.unsettled() || taps.callsStarted() !== callsBefore) reloadWhenSettled = true;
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
      } else {
        loadIfSettled();
      }
    }
  }

  function loadIfSettled() {
    if (reloadWhenSettled && !loading && !taps.unsettled()) {
      reloadWhenSettled = false;
      loadView();
    }
  }

  // ---- taps -----------------------------------------------------------------------------

  // The count a part shows: the backend's, with the taps still waiting applied in order.
  function shownCount(pilotId, partId) {
    return taps.countWithTaps(logic.countOf(view, pilotId, partId), pilotId, partId);
  }

  function showCount(pilotId, partId) {
    var cell = countCells[String(partId)];
    if (view && cell && pilotId === activePilotId) cell.textContent = String(shownCount(pilotId, partId));
  }

  function recordTap(partId, delta) {
    if (!view || activePilotId === null) return;
    var pilotId = activePilotId;
    taps.add(pilotId, partId, delta);
    showCount(pilotId, partId);
  }

  // One call of record_part_usage for a tap, with its id. Resolves to { ok, count } or
  // { ok: false, status } (status 0: no answer, or none in time).
  async function sendTap(tap) {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, CALL_TIMEOUT_MS) : null;
    try {
      var call = backend().rpc('record_part_usage', {
        p_pilot_id: tap.pilotId, p_part_id: tap.partId, p_delta: tap.delta, p_tap_id: tap.id
      });
      if (controller) call = call.abortSignal(controller.signal);
      var result = await call;
      if (result.error) {
        console.warn('Part usage not recorded', result.status, result.error);
        return { ok: false, status: result.status || 0 };
      }
      var count = result.data && Number(result.data.count);
      if (!isFinite(count) || count < 0) {
        // An answer without the count: the backend's count moved by this tap.
        count = Math.max(0, logic.countOf(view, tap.pilotId, tap.partId) + tap.delta);
      }
      return { ok: true, count: count };
    } catch (err) {
      console.warn('Part usage not sent', err);
      return { ok: false, status: 0 };
    } finally {
      if (timer !== null) clearTimeout(timer);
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
    var waiting = taps.waiting();
    var question = waiting
      ? waiting + ' koppintás még küldésre vár, és kijelentkezéskor elvész. Biztosan kijelentkezel?'
      : 'Biztosan kijelentkezel?';
    if (!(await window.appConfirm(question))) return;
    leaving = true;
    await window.zeveveEndSession(backend().auth);
    window.location.replace('login.html');
  });

  // ---- start ----------------------------------------------------------------------------

  // Returning to the page sends the waiting taps at once and reloads the view; the network
  // coming back sends them at once.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState !== 'visible') return;
    taps.wake();
    if (window.zeveveAccess) loadView();
  });
  // A page brought back from the browser's back-forward cache counts as a return as well.
  window.addEventListener('pageshow', function (event) {
    if (!event.persisted) return;
    taps.wake();
    if (window.zeveveAccess) loadView();
  });
  window.addEventListener('online', function () { taps.wake(); });

  // Taps still waiting are lost with the page: leaving asks first.
  window.addEventListener('beforeunload', function (event) {
    if (leaving || !taps.waiting()) return;
    event.preventDefault();
    event.returnValue = '';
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
