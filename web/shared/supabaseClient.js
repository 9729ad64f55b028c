// Creates the page's one backend client from ZEVEVE_CONFIG and publishes it as
// window.zeveveSupabase. Loaded after config.js and the backend library.
(function () {
  'use strict';
  var config = window.ZEVEVE_CONFIG || {};
  var url = config.SUPABASE_URL;
  if (!url || String(url).indexOf('YOUR-PROJECT-REF') !== -1) {
    console.warn('ZEVEVE_CONFIG is not filled in yet — edit web/config.js with your real Supabase project URL and anon key.');
  }
  // Throws when the backend library did not load: zeveveSupabase then stays unset and the
  // gate sends the visitor to the login page.
  window.zeveveSupabase = window.supabase.createClient(url, config.SUPABASE_ANON_KEY);
})();
