// Ending the session, for every signed-in page. The session is ended everywhere; when the
// backend cannot be reached the library keeps it in this browser, so it is then dropped here at
// least, and the login page does not simply let the user back in.
window.zeveveEndSession = async function (auth) {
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
};
