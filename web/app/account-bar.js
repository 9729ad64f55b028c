// The account bar's sign-out: ask, end the backend session, forget the local document, and
// replace the page with the login page.
document.getElementById('accountLogoutBtn').addEventListener('click', async function () {
  if (!(await appConfirm(t('logoutConfirm')))) return;
  // Changes not yet in the backend are pushed first; the local copy goes away with the sign-out.
  if (typeof pushBeforeSignOut === 'function' && !(await pushBeforeSignOutWithin(SIGN_OUT_PUSH_WAIT_MS))) {
    if (!(await appConfirm(t('logoutUnsyncedConfirm')))) return;
  }
  if (typeof stopCloudSync === 'function') stopCloudSync();
  if (window.zeveveSupabase) await endBackendSession(window.zeveveSupabase.auth);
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

// Ends the session everywhere. When the backend cannot be reached the library keeps the session
// in this browser; it is then dropped here at least, so that the login page does not simply
// let the user back in.
async function endBackendSession(auth) {
  var failure = null;
  try {
    var result = await auth.signOut();
    failure = result && result.error;
  } catch (e) {
    failure = e;
  }
  if (!failure) return;
  console.warn('Sign-out failed; ending the session in this browser only', failure);
  try {
    await auth.signOut({ scope: 'local' });
  } catch (e) {
    console.warn('Local sign-out failed', e);
  }
}
