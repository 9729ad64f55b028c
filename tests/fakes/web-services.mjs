// Local stand-in for the public web services the workspace calls: exchange rates, place search
// and reverse lookup, driving routes, fuel prices and map tiles. Answers on loopback with
// recorded-style answers; every request is logged, and each service can be switched to fail.
//
//   const fake = await startFakeWebServices();
//   fake.url                       // http://127.0.0.1:PORT, the host for config.js
//   fake.requests('rates')         // requests seen by that service
//   fake.fail('rates', 503)        // answer with that status from now on ('network' drops the socket)
//   fake.heal('rates')
//   fake.places.set('somewhere', { lat, lon, country: { hu, en }, code })   // more places to find
//   await fake.stop();
//
// Services: 'rates', 'search', 'reverse', 'route', 'fuel', 'tiles'. A route service switched to
// 'noroute' answers successfully without a route.
import http from 'node:http';

// Units per euro as the exchange-rate service answers them.
export const FAKE_RATES = { HUF: 392.8512, GBP: 0.8412, RON: 4.9771, CZK: 25.031, PLN: 4.2718, CHF: 0.9389 };

function ratesAnswer(url) {
  const to = (url.searchParams.get('to') || '').split(',').filter(Boolean);
  const rates = {};
  for (const code of to.length ? to : Object.keys(FAKE_RATES)) {
    if (code in FAKE_RATES) rates[code] = FAKE_RATES[code];
  }
  return { amount: 1.0, base: url.searchParams.get('from') || 'EUR', date: new Date().toISOString().slice(0, 10), rates };
}

// Places the search finds: the first key contained in the lower-cased query wins.
const HU = { hu: 'Magyarország', en: 'Hungary' };
const IT = { hu: 'Olaszország', en: 'Italy' };
export const FAKE_PLACES = [
  ['budapest', { lat: 47.4979, lon: 19.0402, country: HU }],
  ['győr', { lat: 47.6875, lon: 17.6504, country: HU }],
  ['lonato', { lat: 45.4613, lon: 10.4815, country: IT }],
  ['franciacorta', { lat: 45.5652, lon: 9.9466, country: IT }],
  ['kecskemét', { lat: 46.8964, lon: 19.6897, country: HU }],
  // exactly 100 km due north of Budapest along its meridian
  ['north100', { lat: 47.4979 + 100 / (6371 * Math.PI / 180), lon: 19.0402, country: HU }],
];

// Country of a point for the reverse lookup, by longitude bands along the road to Italy.
function countryCodeAt(lat, lon) {
  if (lon >= 16.1) return 'hu';
  if (lon >= 13.6) return 'si';
  return 'it';
}

// Petrol prices per country as the fuel price service lists them: Slovenia has diesel only.
export const FAKE_FUEL = {
  HU: { currency: 'HUF', prices: { gasoline: 612, diesel: 640 } },
  SI: { currency: 'EUR', prices: { diesel: 1.49 } },
  IT: { currency: 'EUR', prices: { gasoline: 1.86, diesel: 1.74 } },
  CZ: { currency: 'CZK', prices: { gasoline: 38.9 } },
};

// The road distance the routing fake gives: the straight line times 1.25.
export const FAKE_ROAD_FACTOR = 1.25;

function haversineKm(a, b) {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad, dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * 6371 * Math.asin(Math.min(1, Math.sqrt(h)));
}

function searchAnswer(url, req, fake) {
  const q = (url.searchParams.get('q') || '').toLowerCase();
  const lang = (req.headers['accept-language'] || 'en').startsWith('hu') ? 'hu' : 'en';
  const hit = [...fake.places].find(([key]) => q.includes(key));
  if (!hit) return [];
  const place = hit[1];
  return [{
    lat: String(place.lat), lon: String(place.lon), display_name: hit[0],
    address: place.country ? { country: place.country[lang], country_code: place.code || 'xx' } : {},
  }];
}

function reverseAnswer(url) {
  const lat = Number(url.searchParams.get('lat')), lon = Number(url.searchParams.get('lon'));
  return { lat: String(lat), lon: String(lon), address: { country_code: countryCodeAt(lat, lon) } };
}

// A straight route of 60 points between the two ends.
function routeAnswer(url, req, fake) {
  if (fake.failures.get('route') === 'noroute') return { code: 'NoRoute', routes: [] };
  const ends = decodeURIComponent(url.pathname.slice('/route/v1/driving/'.length)).split(';')
    .map((p) => p.split(',').map(Number)).map(([lon, lat]) => ({ lat, lon }));
  const [a, b] = ends;
  const coordinates = Array.from({ length: 60 }, (_, i) => {
    const f = i / 59;
    return [a.lon + (b.lon - a.lon) * f, a.lat + (b.lat - a.lat) * f];
  });
  return { code: 'Ok', routes: [{ distance: haversineKm(a, b) * FAKE_ROAD_FACTOR * 1000, duration: 1, geometry: { type: 'LineString', coordinates } }] };
}

function fuelAnswer() {
  return { success: true, data: FAKE_FUEL, updated: '2026-12-14' };
}

// A 1 × 1 grey PNG for every tile.
const TILE_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mN8+PDhfwAI2AOc7GtWHwAAAABJRU5ErkJggg==', 'base64');

// Path → service name and answer.
const ROUTES = [
  { service: 'rates', match: (p) => p === '/v1/latest', answer: ratesAnswer },
  { service: 'search', match: (p) => p === '/search', answer: searchAnswer },
  { service: 'reverse', match: (p) => p === '/reverse', answer: reverseAnswer },
  { service: 'route', match: (p) => p.startsWith('/route/v1/driving/'), answer: routeAnswer },
  { service: 'fuel', match: (p) => p === '/api/fuel/prices', answer: fuelAnswer },
  { service: 'tiles', match: (p) => /^\/\d+\/\d+\/\d+\.png$/.test(p), answer: () => ({ png: TILE_PNG }) },
];

export async function startFakeWebServices() {
  const log = [];
  const failures = new Map();
  const fake = { failures, places: new Map(FAKE_PLACES) };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake.invalid');
    const route = ROUTES.find((r) => r.match(url.pathname));
    const service = route ? route.service : 'unknown';
    log.push({ service, method: req.method, path: url.pathname, query: url.search, params: Object.fromEntries(url.searchParams), language: req.headers['accept-language'] || null });
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...headers, 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': 'GET' });
      res.end();
      return;
    }
    const failure = failures.get(service);
    if (failure === 'network') {
      req.socket.destroy();
      return;
    }
    if (failure && failure !== 'noroute') {
      res.writeHead(failure, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ message: 'switched to fail' }));
      return;
    }
    if (!route) {
      res.writeHead(404, headers);
      res.end();
      return;
    }
    const answer = route.answer(url, req, fake);
    if (answer && Buffer.isBuffer(answer.png)) {
      res.writeHead(200, { ...headers, 'Content-Type': 'image/png' });
      res.end(answer.png);
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    places: fake.places,
    requests: (service) => log.filter((r) => !service || r.service === service),
    fail: (service, how = 503) => failures.set(service, how),
    heal: (service) => failures.delete(service),
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
