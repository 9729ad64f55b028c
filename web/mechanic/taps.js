// The mechanic page's taps on their way to the backend. Coverage at a track comes and goes, so
// a tap is never dropped for want of an answer: each one gets an id on the phone, waits in
// memory in the order made, and is sent (with the same id) until the backend either applies it
// or refuses it for good. The backend applies an id at most once, so sending again after a lost
// answer cannot count twice. Nothing here is kept in local storage: the page's own leave-page
// prompt guards the taps still waiting.
//
// No page elements here; the page draws what the queue tells it.
(function (global) {
  'use strict';

  var RETRY_FIRST_MS = 1000;
  var RETRY_MAX_MS = 30000;

  // A version 4 UUID. randomUUID exists only on secure pages (https, localhost); a phone that
  // opens the site over the local network gets one from getRandomValues.
  function newTapId(cryptoObject) {
    var c = cryptoObject || global.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    var b = c.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var hex = Array.prototype.map.call(b, function (x) { return (x < 16 ? '0' : '') + x.toString(16); }).join('');
    return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' + hex.slice(16, 20) + '-' + hex.slice(20);
  }

  // Whether a call that failed with this HTTP status may succeed when sent again: no answer at
  // all (0), an expired session (the backend library renews it), a timeout, too many requests
  // or a fault of the server. Any other refusal is the backend's answer to this very tap (the
  // member was removed, the pilot is no longer theirs, the part is gone) and stays the same.
  function mayRetry(status) {
    return !status || status === 401 || status === 408 || status === 425 || status === 429 || status >= 500;
  }

  // The pause before the n-th retry: 1 s doubling up to 30 s, spread by a quarter either way
  // so that the phones of a paddock coming back into coverage do not call all at once.
  function retryDelay(attempt, random) {
    var base = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * Math.pow(2, Math.max(0, attempt - 1)));
    return Math.round(base * (0.75 + 0.5 * (random === undefined ? Math.random() : random)));
  }

  // A count as it will stand once the waiting taps of that pilot and part have been applied in
  // order, as the backend applies them: never below 0.
  function countWithTaps(serverCount, taps, pilotId, partId) {
    return taps.reduce(function (count, tap) {
      return tap.pilotId === pilotId && tap.partId === partId ? Math.max(0, count + tap.delta) : count;
    }, serverCount);
  }

  // The queue. `send(tap)` calls the backend and resolves to { ok: true, count } or
  // { ok: false, status }; the callbacks tell the page what to redraw:
  //   applied(tap, count)  the backend applied the tap (or had already); count is its answer
  //   refused(tap)         the backend refused the tap for good; it has left the queue
  //   changed()            the number of waiting taps changed
  function createTapQueue(options) {
    var send = options.send;
    var timers = options.timers || {
      set: function (fn, ms) { return global.setTimeout(fn, ms); },
      clear: function (id) { global.clearTimeout(id); }
    };
    var taps = [];
    var sending = false;
    var retryTimer = null;
    var attempts = 0;
    // Counts every call made, so that a reader can tell whether one was made meanwhile.
    var callsStarted = 0;

    function add(pilotId, partId, delta) {
      var tap = { id: newTapId(options.crypto), pilotId: pilotId, partId: partId, delta: delta, tried: false };
      taps.push(tap);
      options.changed();
      pump();
      return tap;
    }

    function pump() {
      if (sending || retryTimer !== null || !taps.length) return;
      var tap = taps[0];
      sending = true;
      tap.tried = true;
      callsStarted += 1;
      Promise.resolve()
        .then(function () { return send(tap); })
        .catch(function (err) { return { ok: false, status: 0, error: err }; })
        .then(function (outcome) {
          sending = false;
          if (outcome.ok) {
            attempts = 0;
            taps.shift();
            options.applied(tap, outcome.count);
            options.changed();
            pump();
          } else if (mayRetry(outcome.status)) {
            attempts += 1;
            retryTimer = timers.set(function () {
              retryTimer = null;
              pump();
            }, retryDelay(attempts));
          } else {
            attempts = 0;
            taps.shift();
            options.refused(tap, outcome);
            options.changed();
            pump();
          }
        });
    }

    // Sends now what waits for its next try: the network is back or the page is shown again.
    function wake() {
      if (retryTimer !== null) {
        timers.clear(retryTimer);
        retryTimer = null;
      }
      pump();
    }

    return {
      add: add,
      wake: wake,
      waiting: function () { return taps.length; },
      countWithTaps: function (serverCount, pilotId, partId) { return countWithTaps(serverCount, taps, pilotId, partId); },
      // Whether a tap has reached the backend without an answer that tells whether it was
      // applied (a call under way, or one whose answer was lost or that failed): counts read
      // from the backend meanwhile may or may not hold it.
      unsettled: function () { return sending || taps.some(function (tap) { return tap.tried; }); },
      callsStarted: function () { return callsStarted; }
    };
  }

  global.zeveveMechanicTaps = {
    newTapId: newTapId,
    mayRetry: mayRetry,
    retryDelay: retryDelay,
    countWithTaps: countWithTaps,
    createTapQueue: createTapQueue
  };
})(window);
