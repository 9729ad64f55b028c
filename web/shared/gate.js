// Access gate for pages reserved to one role (window.ZEVEVE_PAGE_ROLE: "leader" or
// "mechanic"). Covers the page with a loading overlay, checks the session and the user's
// access info, sends the user to the page of their role when it is another one, and
// otherwise uncovers the page. window.zeveveGateReady resolves to the access info when the
// page may be used, or to null when the user has been sent away; it never rejects.
(function () {
  'use strict';

  var OVERLAY_ID = 'zeveveGateOverlay';
  var OVERLAY_STYLE = 'position:fixed;inset:0;background:#EEF1F0;z-index:9999;display:flex;' +
    'align-items:center;justify-content:center;font-family:sans-serif;color:#667066;';
  var PAGE_OF_ROLE = { leader: 'app.html', mechanic: 'mechanic.html' };
  // Where a user goes whose access cannot be read or whose role has no page: the join page
  // is not gated and never moves a signed-in user on by itself, so this cannot loop, and it
  // lets the user redeem a code.
  var FALLBACK_PAGE = 'join.html';

  var passed = false;

  function addOverlay() {
    if (passed || !document.body || document.getElementById(OVERLAY_ID)) return;
    var overlay = document.createElement('div');
    overlay.id = OVERLAY_ID;
    overlay.setAttribute('style', OVERLAY_STYLE);
    overlay.textContent = 'Betöltés… / Loading…';
    document.body.appendChild(overlay);
  }

  function removeOverlay() {
    var overlay = document.getElementById(OVERLAY_ID);
    if (overlay) overlay.remove();
  }

  // Replaces the history entry so that the back button does not return to the gated page.
  function leaveFor(page) {
    window.location.replace(page);
    return null;
  }

  async function run() {
    try {
      addOverlay();
      var client = window.zeveveSupabase;
      var sessionAnswer = await client.auth.getSession();
      var session = sessionAnswer.data && sessionAnswer.data.session;
      if (!session) return leaveFor('login.html');

      var access = await client.rpc('get_access_info');
      var info = access.data;
      if (access.error || !info || typeof info !== 'object' || Array.isArray(info)) {
        return leaveFor(FALLBACK_PAGE);
      }

      var pageRole = window.ZEVEVE_PAGE_ROLE;
      if (pageRole) {
        var role = info.role || 'leader';
        if (role !== pageRole) {
          var hasPage = Object.prototype.hasOwnProperty.call(PAGE_OF_ROLE, role);
          return leaveFor(hasPage ? PAGE_OF_ROLE[role] : FALLBACK_PAGE);
        }
      }

      window.zeveveSession = session;
      window.zeveveAccess = info;
      passed = true;
      removeOverlay();
      return info;
    } catch (err) {
      console.error('Gate check failed', err);
      return leaveFor('login.html');
    }
  }

  if (document.body) addOverlay();
  else document.addEventListener('DOMContentLoaded', addOverlay);
  window.zeveveGateReady = run();
})();
