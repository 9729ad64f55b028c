// Client configuration: the backend project's address and publishable key.
//
// This file is part of the deployment, not of the code: fill in the two values for your
// backend project and publish the file unchanged beside the pages.
//
// The publishable key is meant to be exposed in front-end code. It only identifies the
// project; all access control is done by the backend's row-level security policies on its
// tables and procedures, not by keeping this key secret.
window.ZEVEVE_CONFIG = {
  SUPABASE_URL: 'https://YOUR-PROJECT-REF.supabase.co',
  SUPABASE_ANON_KEY: 'YOUR-PUBLISHABLE-KEY'
};
