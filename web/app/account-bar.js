// The account bar's sign-out: ask, end the backend session, forget the local document, and
// replace the page with the login page.
document.getElementById('accountLogoutBtn').addEventListener('click', async function () {
  if (!(await appConfirm(t('logoutConfirm')))) return;
  if (window.zeveveSupabase) {
    try {
      await window.zeveveSupabase.auth.signOut();
    } catch (e) {
      console.warn('Sign-out failed', e);
    }
  }
  try {
    localStorage.removeItem(STATE_KEY);
  } catch (e) {
    // storage blocked: there is nothing to remove
  }
  // Nothing may write the document back while the page unloads.
  storageAvailable = false;
  location.replace('login.html');
});
