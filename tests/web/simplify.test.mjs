// Road routes at the map's resolution: what the simplifier drops and keeps, in metres on the
// ground at any latitude; the drawn line stays within the tolerance of the full answer; a stored
// route is simplified once at intake; the distance and the country samples use the full answer.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS, run } from './load-scripts.mjs';
import { startFakeWebServices } from '../fakes/web-services.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const EARTH_M = 6378137;
const RAD = Math.PI / 180;
const round5 = (x) => Math.round(x * 1e5) / 1e5;

// A winding road: steps of 10 to 60 m, the heading drifting by a few degrees per step, with
// straight runs, hairpins now and then, and coordinates of 5 decimals as a routing service gives.
function windingRoad(n, seed, start = [47.5, 19.04]) {
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  let [lat, lon] = start;
  let heading = rnd() * 360;
  const out = [[lat, lon]];
  for (let i = 1; i < n; i++) {
    const r = rnd();
    if (r < 0.01) heading += 150 * (rnd() < 0.5 ? -1 : 1);
    else if (r < 0.6) heading += (rnd() - 0.5) * 8;
    const step = 10 + rnd() * 50;
    lat += (step * Math.cos(heading * RAD)) / EARTH_M / RAD;
    lon += (step * Math.sin(heading * RAD)) / (EARTH_M * Math.cos(lat * RAD)) / RAD;
    out.push([round5(lat), round5(lon)]);
  }
  return out;
}

// Distance in metres from p to the segment a-b, on a plane tangent at p (the segments compared
// here are short, where the map's projection and this plane agree to far below a centimetre).
function metresToSegment(p, a, b) {
  const k = Math.cos(p[0] * RAD);
  const xy = (q) => [(q[1] - p[1]) * k * EARTH_M * RAD, (q[0] - p[0]) * EARTH_M * RAD];
  const [ax, ay] = xy(a), [bx, by] = xy(b);
  const dx = bx - ax, dy = by - ay;
  const len2 = dx * dx + dy * dy;
  const f = len2 ? Math.max(0, Math.min(1, (-ax * dx - ay * dy) / len2)) : 0;
  return Math.hypot(ax + f * dx, ay + f * dy);
}

describe('the simplifier', () => {
  const ctx = loadWorkspaceLogic();

  test('the tolerance is metres on the ground at every latitude, across and along the way', () => {
    // A 1 km segment with one point in its middle, set aside by the given metres.
    const cases = [];
    for (const lat of [0, 47.5, 65]) {
      const dLat = (m) => m / EARTH_M / RAD;
      const dLon = (m) => m / (EARTH_M * Math.cos(lat * RAD)) / RAD;
      for (const [aside, kept] of [[2.5, false], [3.5, true]]) {
        // east-west segment, point north of it; north-south segment, point east of it
        cases.push([`${lat}°, ${aside} m north of an east-west segment`, [[lat, 10], [lat + dLat(aside), 10 + dLon(500)], [lat, 10 + dLon(1000)]], kept]);
        cases.push([`${lat}°, ${aside} m east of a north-south segment`, [[lat, 10], [lat + dLat(500), 10 + dLon(aside)], [lat + dLat(1000), 10]], kept]);
      }
    }
    for (const [name, route, kept] of cases) {
      assert.equal(ctx.simplifyRoute(route).length, kept ? 3 : 2, name);
    }
    assert.equal(ctx.ROUTE_TOLERANCE_M, 3);
  });

  test('routes it cannot or need not shorten come back as the same array', () => {
    const cases = [
      ['two points', [[47, 19], [46, 18]]],
      ['a sharp zigzag', [[47, 19], [47.01, 19.01], [47, 19.02], [47.01, 19.03]]],
      ['a text coordinate', [[47, 19], [47, '19.5'], [47, 20], [47, 21]]],
      ['a missing point', [[47, 19], null, [47, 20], [47, 21]]],
      ['a single number', [[47, 19], [47], [47, 20], [47, 21]]],
      ['a latitude beyond the map', [[47, 19], [89, 19], [47, 20], [47, 21]]],
      ['not a number', [[47, 19], [NaN, 19], [47, 20], [47, 21]]],
    ];
    for (const [name, route] of cases) assert.equal(ctx.simplifyRoute(route), route, name);
    assert.equal(ctx.simplifyRoute(null), null);
  });

  test('a winding road: the drawn line stays within 3 m of the full one, ends kept, and a second pass keeps all', () => {
    for (const [seed, start] of [[1, [47.5, 19.04]], [7, [60.2, 24.9]], [42, [-33.9, 18.4]]]) {
      const full = windingRoad(4000, seed, start);
      const small = ctx.simplifyRoute(full);
      assert.ok(small.length < full.length / 2, `${small.length} of ${full.length}`);
      assert.equal(small[0], full[0]);
      assert.equal(small.at(-1), full.at(-1));
      // The kept points are the route's own entries, in order; every dropped point lies within
      // 3 m of the segment drawn in its place.
      let worst = 0;
      let k = 0;
      for (let i = 0; i < full.length; i++) {
        if (full[i] === small[k]) {
          k++;
          continue;
        }
        worst = Math.max(worst, metresToSegment(full[i], small[k - 1], small[k]));
      }
      assert.equal(k, small.length, 'a subsequence of the route');
      assert.ok(worst <= 3.001 && worst > 2, `worst ${worst} m`);
      assert.equal(ctx.simplifyRoute(small), small, 'simplified once');
      assert.equal(ctx.simplifyRoute(full.map((p) => [...p])).length, small.length, 'the same points for the same route');
    }
  });
});

describe('stored routes at intake', () => {
  test('a route stored in full is simplified once; one equal to the page\'s keeps the page\'s array', () => {
    const ctx = loadWorkspaceLogic();
    const full = windingRoad(3000, 5);
    const bad = [[47, 19], [47, 'x'], [47, 20]];
    const doc = {
      tracks: [
        { id: 1, name: 'A', routeGeometry: full },
        { id: 2, name: 'B', routeGeometry: null },
        { id: 3, name: 'C', routeGeometry: bad },
        { id: 4, name: 'D' },
      ],
    };
    const taken = ctx.intakeDocument(structuredClone(doc));
    assert.equal(ctx.routesShrunkAtIntake, 1);
    const route = taken.tracks[0].routeGeometry;
    assert.ok(route.length < full.length / 2);
    assert.deepEqual(plain(route), plain(ctx.simplifyRoute(full)));
    assert.ok(route.every((p) => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite)), 'still [latitude, longitude] pairs');
    assert.deepEqual(plain(taken.tracks.slice(1)), plain(doc.tracks.slice(1)));

    // The page holds the taken document; the same document comes back from storage or the cloud.
    run(ctx, 'state = null');
    ctx.state = taken;
    const again = ctx.intakeDocument(JSON.parse(JSON.stringify(taken)));
    assert.equal(ctx.routesShrunkAtIntake, 0);
    assert.equal(again.tracks[0].routeGeometry, route, 'the page\'s own array');
    // The same route under another track, or without a document held: equal, not shared.
    const moved = JSON.parse(JSON.stringify(taken));
    moved.tracks[0].id = 9;
    assert.notEqual(ctx.intakeDocument(moved).tracks[0].routeGeometry, route);
    ctx.state = null;
    const fresh = ctx.intakeDocument(JSON.parse(JSON.stringify(taken)));
    assert.equal(ctx.routesShrunkAtIntake, 0);
    assert.deepEqual(plain(fresh.tracks[0].routeGeometry), plain(route));
  });
});

describe('a route from the routing service', () => {
  let fake;
  before(async () => { fake = await startFakeWebServices(); });
  after(() => fake.stop());

  test('is stored at the map\'s resolution; the distance and the country samples come from the full answer', async () => {
    const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/quote.js', 'logic/route.js', 'services/routing.js'] });
    Object.assign(ctx, { fetch, setTimeout, clearTimeout, Promise, console: { ...console, warn() {} } });
    ctx.window = { ZEVEVE_CONFIG: { GEOCODING_URL: fake.url, ROUTING_URL: fake.url } };
    ctx.state = { lang: 'hu', team: { hq: 'Budapest' } };
    run(ctx, 'REVERSE_GEOCODE_PAUSE_MS = 0');
    const a = { lat: 47.4979, lon: 19.0402 }, b = { lat: 45.4613, lon: 10.4815 };
    const route = await ctx.fetchRoute(a, b);
    // The fake answers 60 points evenly spaced in degrees, a line that bends on the map.
    const full = Array.from({ length: 60 }, (_, i) => [a.lat + (b.lat - a.lat) * (i / 59), a.lon + (b.lon - a.lon) * (i / 59)]);
    assert.ok(route.geometry.length < 60);
    assert.deepEqual(plain(route.geometry), plain(ctx.simplifyRoute(full)));
    const crow = ctx.haversineKm(a, b);
    assert.ok(Math.abs(route.km / crow - 1.25) < 1e-9, 'the service\'s distance');

    const seen = fake.requests('reverse').length;
    assert.deepEqual([...await ctx.detectRouteCountryCodes(route.geometry)], ['HU', 'SI', 'IT']);
    const sampled = fake.requests('reverse').slice(seen).map((r) => Number(r.params.lon).toFixed(6));
    assert.deepEqual(sampled, [0, 15, 30, 44, 59].map((i) => full[i][1].toFixed(6)));
  });
});
