// The account bar's sign-out: ask, end the backend session, forget the local document, and
// replace the page with the login page.
document.getElementById('accountLogoutBtn').addEventListener('click', async function () {
  if (!(await appConfirm(t('logoutConfirm')))) return;
  // Changes not yet in the backend are pushed first; the local copy goes away with the sign-out.
  if (typeof pushBeforeSignOut === 'function' && !(await pushBeforeSignOutWithin(SIGN_OUT_PUSH_WAIT_MS))) {
    if (!(await appConfirm(t('logoutUnsyncedConfirm')))) return;
  }
  if (typeof stopCloudSync === 'function') stopCloudSync();
  if (window.zeveveSupabase) await window.zeveveEndSession(window.zeveveSupabase.auth);
  try {
    localStorage.removeItem(STATE_KEY);
  } catch (e) {
    // storage blocked: there is nothing to remove
  }
  // Nothing may write the document back while the page unloads.
  storageAvailable = false;
  location.replace('login.html');
});

var SIGN_OUT_PUSH_WAIT_MS = 10000;

// Resolves to whether the backend holds every change, giving up after `ms`.
function pushBeforeSignOutWithin(ms) {
  return Promise.race([
    pushBeforeSignOut().catch(function () { return false; }),
    new Promise(function (resolve) { setTimeout(function () { resolve(false); }, ms); })
  ]);
}
