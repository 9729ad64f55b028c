// Documents shared by the benchmarks.
//
//   roadDocument()          the large workspace document with real-looking road routes, each as the
//                           routing service answers it (every node of the road)
//   storedDocument(doc)     the same document as the workspace stores it (routes at the map's
//                           resolution, by the workspace's own intake)
//   straightLineDocument()  the earlier benchmark document: 30 routes of 5 000 points on straight
//                           lines (about 2.6 MB), kept for the same-run comparison
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const round5 = (x) => Math.round(x * 1e5) / 1e5;
const webDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'web');

// A small seeded random source (mulberry32), so that every run builds the same document.
function randomSource(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.between = (lo, hi) => lo + (hi - lo) * next();
  next.normal = () => Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next());
  return next;
}

const EARTH_M = 6371000;
const RAD = Math.PI / 180;

function bearingDeg(a, b) {
  const y = Math.sin((b.lon - a.lon) * RAD) * Math.cos(b.lat * RAD);
  const x = Math.cos(a.lat * RAD) * Math.sin(b.lat * RAD) - Math.sin(a.lat * RAD) * Math.cos(b.lat * RAD) * Math.cos((b.lon - a.lon) * RAD);
  return Math.atan2(y, x) / RAD;
}

function distanceM(a, b) {
  const dLat = (b.lat - a.lat) * RAD, dLon = (b.lon - a.lon) * RAD;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * RAD) * Math.cos(b.lat * RAD) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_M * Math.asin(Math.min(1, Math.sqrt(h)));
}

// The point `m` metres from `p` on the bearing `deg`.
function stepFrom(p, deg, m) {
  return {
    lat: p.lat + (m * Math.cos(deg * RAD)) / EARTH_M / RAD,
    lon: p.lon + (m * Math.sin(deg * RAD)) / (EARTH_M * Math.cos(p.lat * RAD)) / RAD,
  };
}

const wrapDeg = (d) => ((((d + 180) % 360) + 360) % 360) - 180;

// How each kind of road is laid out and mapped: lengths of the straight stretches (m), radii and
// turning angles of the curves between them, node spacing on straights (m) and the angle that one
// node of a curve turns (degrees), as road maps trace them.
const ROAD_KINDS = {
  motorway: { straight: [300, 4000], radius: [900, 8000], turn: [2, 25], spacing: [15, 90], nodeTurn: [1, 4] },
  rural: { straight: [150, 2500], radius: [120, 1500], turn: [5, 60], spacing: [10, 60], nodeTurn: [2, 6] },
  town: { straight: [40, 500], radius: [10, 150], turn: [20, 95], spacing: [5, 40], nodeTurn: [3, 9] },
};

// A drive from `from` to `to` as a routing service draws it with every node of the road: straight
// stretches and curves of the road's kind, town streets at both ends, rural roads to and from the
// motorway, and a course that wanders across the country on its way (waypoints off the straight
// line), so that the route bends at every scale from a few metres to a hundred kilometres. Nodes
// carry a little tracing noise and are rounded to 5 decimals. Returns [latitude, longitude] pairs
// and the length in metres.
export function roadRoute(from, to, seed) {
  const rnd = randomSource(seed);
  const total = distanceM(from, to);
  // The course: waypoints a fifth to a third of the way apart, up to 20 % of the distance aside.
  const waypoints = [];
  for (let f = rnd.between(0.15, 0.3); f < 0.85; f += rnd.between(0.18, 0.33)) {
    const along = { lat: from.lat + (to.lat - from.lat) * f, lon: from.lon + (to.lon - from.lon) * f };
    waypoints.push(stepFrom(along, bearingDeg(from, to) + 90, rnd.between(-0.2, 0.2) * total));
  }
  waypoints.push(to);
  const points = [];
  let at = { ...from };
  let heading = bearingDeg(from, waypoints[0]);
  let length = 0;
  const emit = (p, jitter) => {
    const q = jitter ? stepFrom(p, heading + 90, rnd.normal() * jitter) : p;
    points.push([round5(q.lat), round5(q.lon)]);
  };
  emit(at, 0);
  const kindAt = (done, left) => {
    if (done < 3000 || left < 3000) return 'town';
    if (done < 25000 || left < 30000) return 'rural';
    return 'motorway';
  };
  let target = 0;
  for (let guard = 0; guard < 200000; guard++) {
    if (target < waypoints.length - 1 && distanceM(at, waypoints[target]) < 15000) target++;
    const goal = waypoints[target];
    const left = distanceM(at, to);
    if (left < 150) break;
    const kind = ROAD_KINDS[kindAt(length, left)];
    // A straight stretch, towards the goal's side.
    const straight = Math.min(rnd.between(...kind.straight), Math.max(50, left - 100));
    for (let run = 0; run < straight;) {
      const step = Math.min(rnd.between(...kind.spacing), straight - run);
      at = stepFrom(at, heading, step);
      run += step;
      length += step;
      emit(at, 0.6);
    }
    // A curve: mostly turning towards the goal, now and then away from it.
    const err = wrapDeg(bearingDeg(at, goal) - heading);
    const towards = Math.abs(err) > 20 || rnd() < 0.5 + 0.5 * Math.tanh(err / 8);
    let turn = rnd.between(...kind.turn);
    if (towards && Math.abs(err) < turn) turn = Math.abs(err) * rnd.between(0.6, 1);
    if (distanceM(at, to) < 2000 && towards) turn = Math.abs(err);
    const sign = (towards ? Math.sign(err) : -Math.sign(err)) || 1;
    const radius = rnd.between(...kind.radius);
    for (let turned = 0; turned < turn;) {
      const dTurn = Math.min(rnd.between(...kind.nodeTurn), kind.spacing[1] / radius / RAD, turn - turned);
      const chord = 2 * radius * Math.sin((dTurn * RAD) / 2);
      heading += (sign * dTurn) / 2;
      at = stepFrom(at, heading, chord);
      heading += (sign * dTurn) / 2;
      turned += dTurn;
      length += chord;
      emit(at, 0.3);
    }
  }
  at = { ...to };
  length += distanceM({ lat: points.at(-1)[0], lon: points.at(-1)[1] }, to);
  emit(at, 0);
  return { points, length };
}

const HQ = { lat: 47.4979, lon: 19.0402 };

// The large workspace document with realistic road routes: 12 pilots, 8 countries, 30 tracks
// 500 to 900 km by road from Budapest in every direction, 50 quote lines, 300 parts. Each route
// as the routing service answers it (about 9 000 to 16 000 points).
export function roadDocument() {
  const rnd = randomSource(2026);
  const doc = straightLineDocument();
  doc.team.hqCoords = { lat: HQ.lat, lon: HQ.lon, country: 'Magyarország' };
  doc.team.hqGeocodedFor = doc.team.hq;
  doc.tracks = doc.tracks.map((track, i) => {
    // Tracks lie to the west, north and south (east of Budapest the plains hold few).
    const bearing = -150 + (i * 270) / 30 + rnd.between(-4, 4);
    const wanted = rnd.between(500, 870) * 1000;
    // Roads run about a fifth longer than the straight line; the track is moved nearer or further
    // until the drive is within 3 % of the length wanted.
    let crow = wanted / 1.18;
    for (;;) {
      const end = stepFrom(HQ, bearing, crow);
      const coords = { lat: round5(end.lat), lon: round5(end.lon) };
      const { points, length } = roadRoute(HQ, coords, 1000 + i);
      if (Math.abs(length - wanted) < 0.03 * wanted) {
        return { ...track, distanceKm: Math.round(length / 1000), coords, routeGeometry: points };
      }
      crow *= wanted / length;
    }
  });
  return doc;
}

// The document as the workspace keeps it: taken through the workspace's own simplification of
// stored routes (web/app/logic/simplify.js), on a copy.
export function storedDocument(doc) {
  const context = vm.createContext({});
  vm.runInContext(fs.readFileSync(path.join(webDir, 'app', 'logic', 'simplify.js'), 'utf8'), context);
  const copy = JSON.parse(JSON.stringify(doc));
  context.simplifyStoredRoutes(copy);
  return JSON.parse(JSON.stringify(copy));
}

// What a document's road routes hold: number of routes and points, smallest and largest route.
export function routeFigures(doc) {
  const counts = doc.tracks.map((t) => (Array.isArray(t.routeGeometry) ? t.routeGeometry.length : 0));
  return {
    routes: counts.length,
    points: counts.reduce((a, b) => a + b, 0),
    min: Math.min(...counts),
    max: Math.max(...counts),
    bytes: Buffer.byteLength(JSON.stringify(doc)),
  };
}

// The earlier large workspace document: 300 parts, 50 quote lines, 30 tracks each with a
// 5 000-point route along a straight line (about 2.6 MB of JSON).
export function straightLineDocument() {
  const pilots = Array.from({ length: 12 }, (_, i) => ({ id: i + 1, name: `Pilot ${i + 1}` }));
  const countries = Array.from({ length: 8 }, (_, i) => ({ id: i + 1, name: `Country ${i + 1}`, accommodationPrice: 60 + i, foodPrice: 25 + i }));
  const tracks = Array.from({ length: 30 }, (_, i) => ({
    id: i + 1,
    name: `Track ${i + 1}`,
    distanceKm: 300 + i * 37,
    countryId: (i % 8) + 1,
    coords: { lat: 45 + i * 0.1, lon: 10 + i * 0.1 },
    // OSRM answers with coordinates of 5 decimals
    routeGeometry: Array.from({ length: 5000 }, (_, k) => [round5(47.5 - k * 0.0005 - i * 0.01), round5(19.04 - k * 0.0017)]),
    distanceSource: 'road',
    routeFuelPrice: 1.71 + i * 0.001,
    routeFuelCountries: ['HU', 'SI', 'IT'],
  }));
  const lines = Array.from({ length: 50 }, (_, i) => ({
    id: i + 1, pilotId: (i % 12) + 1, trackId: (i % 30) + 1, chassisOn: i % 2 === 0, engineOn: i % 3 === 0,
    days: 3, rentalDays: 2, mechanicRate: 120, entryFee: 250, shareTravelOn: i % 4 === 0, travelShareManual: null,
  }));
  const catalog = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, name: `Brake part ${i + 1}`, buyPrice: 10 + i, sellPrice: 14 + i, stock: i % 7 }));
  const usage = {};
  for (const p of pilots) usage[String(p.id)] = { 1: 2, 5: 1, 40: 3 };
  return {
    lang: 'hu', currency: 'HUF', exchangeRates: { HUF: 392.85, GBP: 0.84 }, lastRateDate: new Date().toISOString().slice(0, 10),
    nextPilotId: 13, pilots, nextCountryId: 9, countries, nextTrackId: 31, tracks, nextLineId: 51,
    team: { name: 'Bench Racing', hq: 'Budapest', consumption: 12, fuelPrice: 1.7, chassisPrice: 150, enginePrice: 200, baseDailyCost: 200, tollPrice: 40, logo: null },
    quote: { client: 'Client', date: '2026-05-01', lines },
    printSettings: { scope: 'team', pilotId: null, cols: { base: true, mechanic: true, accomFood: true, rental: true, entry: true, travel: true } },
    settlement: { admin: { username: '' }, nextPartId: 301, catalog, activePilotId: 1, usage, stockSourced: {}, extras: {}, nextCustomItemId: 1 },
    kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
  };
}

