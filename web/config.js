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
  SUPABASE_ANON_KEY: 'YOUR-PUBLISHABLE-KEY',

  // Public web services the workspace calls from the page (no keys). Point them elsewhere to use
  // a mirror or a local stand-in.
  GEOCODING_URL: 'https://nominatim.openstreetmap.org',   // place search and reverse lookup
  ROUTING_URL: 'https://router.project-osrm.org',         // driving routes
  TILE_URL: 'https://tile.openstreetmap.org',             // map tiles: {z}/{x}/{y}.png below it
  EXCHANGE_RATE_URL: 'https://api.frankfurter.dev',       // euro exchange rates
  // Weekly petrol prices by country, answering GET /api/fuel/prices?source=<site host> with
  // { success: true, data: { AT: { currency, prices: { gasoline } }, ... } }. Empty: the route
  // fuel price is not looked up and quotes use the team's own fuel price.
  FUEL_PRICE_URL: '',
  // The published site's host name, sent to the fuel price service; empty: the page's own host.
  SITE_HOST: ''
};
