// Route distance and fuel price along a route: the outside services' addresses and the requests
// to geocoding, routing, fuel prices and fuel-currency rates. The arithmetic on their answers is
// in logic/route.js; no page element is touched here (the lookup button and the map are in
// cards/map.js).

var REVERSE_GEOCODE_PAUSE_MS = 1100;
var REVERSE_GEOCODE_ZOOM = 3;

var SERVICE_DEFAULTS = {
  GEOCODING_URL: 'https://nominatim.openstreetmap.org',
  ROUTING_URL: 'https://router.project-osrm.org',
  FUEL_PRICE_URL: '',
  EXCHANGE_RATE_URL: 'https://api.frankfurter.dev'
};

// The base address of an outside service from config.js, without a trailing slash; '' when unset.
function serviceUrl(key) {
  var cfg = (typeof window !== 'undefined' && window.ZEVEVE_CONFIG) || {};
  var value = cfg[key] !== undefined && cfg[key] !== null ? cfg[key] : SERVICE_DEFAULTS[key];
  return String(value || '').replace(/\/+$/, '');
}

function delay(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

async function fetchJson(url, headers) {
  var res = await fetch(url, headers ? { headers: headers } : undefined);
  if (!res.ok) throw new Error('HTTP ' + res.status + ' from ' + url.split('?')[0]);
  return res.json();
}

// { lat, lon, country } of the first match, or null when the query is blank or nothing matches.
// An unsuccessful answer or a network failure is raised.
async function geocodePlace(query) {
  var q = String(query || '').trim();
  if (!q) return null;
  var url = serviceUrl('GEOCODING_URL') + '/search?format=json&limit=1&addressdetails=1&q=' + encodeURIComponent(q);
  var data = await fetchJson(url, { 'Accept-Language': currentLang() });
  if (!Array.isArray(data) || !data.length || !isObject(data[0])) return null;
  var lat = Number(data[0].lat), lon = Number(data[0].lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  var address = isObject(data[0].address) ? data[0].address : {};
  return { lat: lat, lon: lon, country: typeof address.country === 'string' && address.country ? address.country : null };
}

// The home base's coordinates, geocoded again only when its text changed since the last time.
async function geocodeHqIfNeeded() {
  var team = state.team;
  if (isObject(team.hqCoords) && team.hqGeocodedFor === team.hq) return team.hqCoords;
  var hq = team.hq;
  var found = await geocodePlace(hq);
  if (!found) return null;
  // The document may have been replaced while waiting: write into the current one.
  state.team.hqCoords = found;
  state.team.hqGeocodedFor = hq;
  saveState();
  return found;
}

// The full answer behind each route that fetchRoute handed out, until its countries are detected:
// the stored route is at the map's resolution, the samples come from the road as answered.
var fullRouteAnswers = typeof WeakMap === 'function' ? new WeakMap() : null;

// { km, geometry: [[lat, lon], ...] } of the driving route, or null when none was found. The
// geometry is the route at the map's resolution (logic/simplify.js), as the track stores it; the
// distance is the service's, of the full route.
async function fetchRoute(a, b) {
  var url = serviceUrl('ROUTING_URL') + '/route/v1/driving/' + a.lon + ',' + a.lat + ';' + b.lon + ',' + b.lat +
    '?overview=full&geometries=geojson';
  var data = await fetchJson(url);
  if (!isObject(data) || data.code !== 'Ok' || !Array.isArray(data.routes) || !data.routes.length) return null;
  var route = data.routes[0];
  if (!isObject(route) || typeof route.distance !== 'number') return null;
  var coords = isObject(route.geometry) && Array.isArray(route.geometry.coordinates) ? route.geometry.coordinates : [];
  var full = coords.map(function (p) { return [p[1], p[0]]; });
  var stored = mapResolutionRoute(full);
  if (stored !== full && fullRouteAnswers) fullRouteAnswers.set(stored, full);
  return { km: route.distance / 1000, geometry: stored };
}

// The fuel price list, fetched at most once per UTC day; failures keep what is cached.
async function fetchFuelPricesIfNeeded() {
  if (state.lastFuelPriceDate === todayIso() && isObject(state.fuelPrices)) return;
  var base = serviceUrl('FUEL_PRICE_URL');
  if (!base) return;
  var cfg = (typeof window !== 'undefined' && window.ZEVEVE_CONFIG) || {};
  var source = cfg.SITE_HOST || (typeof location !== 'undefined' ? location.hostname : '');
  try {
    var res = await fetch(base + '/api/fuel/prices?source=' + encodeURIComponent(source));
    if (!res.ok) return;
    var data = await res.json();
    if (!isObject(data) || data.success !== true || !isObject(data.data)) return;
    state.fuelPrices = data.data;
    state.lastFuelPriceDate = todayIso();
    saveState();
  } catch (e) {
    console.warn('Fuel price fetch failed', e);
  }
}

// Units of a fuel price currency per euro: 1 for EUR, a stored rate, or one rate fetched and kept.
async function eurRateFor(currency) {
  if (!currency || currency === 'EUR') return 1;
  var stored = isObject(state.exchangeRates) ? state.exchangeRates[currency] : null;
  if (typeof stored === 'number' && Number.isFinite(stored) && stored !== 0) return stored;
  try {
    var res = await fetch(serviceUrl('EXCHANGE_RATE_URL') + '/v1/latest?from=EUR&to=' + encodeURIComponent(currency));
    if (!res.ok) return null;
    var data = await res.json();
    var rate = isObject(data) && isObject(data.rates) ? data.rates[currency] : null;
    if (typeof rate !== 'number' || !Number.isFinite(rate) || rate <= 0) return null;
    if (!isObject(state.exchangeRates)) state.exchangeRates = {};
    state.exchangeRates[currency] = rate;
    saveState();
    return rate;
  } catch (e) {
    return null;
  }
}

// The upper-case country codes along a route, from five reverse-geocoded samples 1.1 s apart.
// For a route from fetchRoute the samples are taken from the full answer.
async function detectRouteCountryCodes(route) {
  if (!Array.isArray(route)) return [];
  var geometry = (fullRouteAnswers && fullRouteAnswers.get(route)) || route;
  if (fullRouteAnswers) fullRouteAnswers.delete(route);
  var indices = routeSampleIndices(geometry.length);
  var codes = [];
  for (var i = 0; i < indices.length; i++) {
    var point = geometry[indices[i]];
    try {
      var url = serviceUrl('GEOCODING_URL') + '/reverse?format=json&lat=' + encodeURIComponent(point[0]) +
        '&lon=' + encodeURIComponent(point[1]) + '&zoom=' + REVERSE_GEOCODE_ZOOM;
      var res = await fetch(url, { headers: { 'Accept-Language': 'en' } });
      if (res.ok) {
        var data = await res.json();
        var code = isObject(data) && isObject(data.address) ? data.address.country_code : null;
        if (typeof code === 'string' && code) codes.push(code.toUpperCase());
      }
    } catch (e) {
      // A failed sample is skipped.
    }
    if (i < indices.length - 1) await delay(REVERSE_GEOCODE_PAUSE_MS);
  }
  return distinctInOrder(codes);
}

// The mean petrol price along the route in EUR per litre, or null.
async function averagedRouteFuelPriceEur(codes) {
  var prices = state.fuelPrices;
  if (!isObject(prices) || !Array.isArray(codes) || !codes.length) return null;
  var rates = {};
  for (var i = 0; i < codes.length; i++) {
    var entry = prices[codes[i]];
    if (!isObject(entry) || !isObject(entry.prices) || typeof entry.prices.gasoline !== 'number') continue;
    var cur = entry.currency;
    if (!(cur in rates)) rates[cur] = await eurRateFor(cur);
  }
  return averageFuelPriceEur(codes, prices, function (cur) { return rates[cur]; });
}
