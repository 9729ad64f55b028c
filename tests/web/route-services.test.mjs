// The route lookups' requests against the web-service fakes: the daily fuel price cache, the
// one-time rate of a fuel price currency, the home base cache and the route's country samples.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS, run } from './load-scripts.mjs';
import { startFakeWebServices, FAKE_FUEL, FAKE_RATES } from '../fakes/web-services.mjs';

let fake;
before(async () => { fake = await startFakeWebServices(); });
after(() => fake.stop());

const today = () => new Date().toISOString().slice(0, 10);

// The scripts in a context with the page's fetch and timers, every service at the fake.
function page(doc = {}) {
  const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/quote.js', 'logic/route.js', 'services/routing.js'] });
  Object.assign(ctx, { fetch, setTimeout, clearTimeout, Promise, console: { ...console, warn() {} } });
  ctx.window = { ZEVEVE_CONFIG: Object.fromEntries(['GEOCODING_URL', 'ROUTING_URL', 'FUEL_PRICE_URL', 'EXCHANGE_RATE_URL']
    .map((k) => [k, fake.url + '/'])) };
  ctx.window.ZEVEVE_CONFIG.SITE_HOST = 'korvana.example.com';
  ctx.state = { lang: 'hu', exchangeRates: { HUF: 400, GBP: null }, team: { hq: 'Budapest' }, ...doc };
  ctx.saves = 0;
  run(ctx, 'saveState = function () { saves += 1; }');
  return ctx;
}

const count = (service) => fake.requests(service).length;

describe('fuel prices and rates', () => {
  test('the price list is fetched once a day; failures keep what is cached', async () => {
    const ctx = page();
    const before = count('fuel');
    await ctx.fetchFuelPricesIfNeeded();
    assert.equal(count('fuel'), before + 1);
    assert.equal(fake.requests('fuel').at(-1).params.source, 'korvana.example.com');
    assert.deepEqual(JSON.parse(JSON.stringify(ctx.state.fuelPrices)), FAKE_FUEL);
    assert.equal(ctx.state.lastFuelPriceDate, today());
    await ctx.fetchFuelPricesIfNeeded();
    assert.equal(count('fuel'), before + 1, 'no second request the same day');

    // An old cache is refreshed; a failing or unreachable service leaves it as it was.
    for (const how of [503, 'network']) {
      ctx.state.lastFuelPriceDate = '2020-01-01';
      fake.fail('fuel', how);
      try {
        await ctx.fetchFuelPricesIfNeeded();
      } finally {
        fake.heal('fuel');
      }
      assert.equal(ctx.state.lastFuelPriceDate, '2020-01-01', String(how));
      assert.equal(ctx.state.fuelPrices.IT.prices.gasoline, 1.86, String(how));
    }
  });

  test('a fuel price currency is asked for once and kept with the other rates', async () => {
    const ctx = page();
    const before = count('rates');
    assert.equal(await ctx.eurRateFor('EUR'), 1);
    assert.equal(await ctx.eurRateFor(''), 1);
    assert.equal(await ctx.eurRateFor('HUF'), 400);
    assert.equal(count('rates'), before);
    assert.equal(await ctx.eurRateFor('CZK'), FAKE_RATES.CZK);
    assert.equal(fake.requests('rates').at(-1).query, '?from=EUR&to=CZK');
    assert.equal(await ctx.eurRateFor('CZK'), FAKE_RATES.CZK);
    assert.equal(count('rates'), before + 1);
    assert.deepEqual({ ...ctx.state.exchangeRates }, { HUF: 400, GBP: null, CZK: FAKE_RATES.CZK });
    // No rate to be had: null, nothing stored.
    assert.equal(await ctx.eurRateFor('XXX'), null);
    fake.fail('rates', 'network');
    try {
      assert.equal(await ctx.eurRateFor('PLN'), null);
    } finally {
      fake.heal('rates');
    }
    assert.equal('PLN' in ctx.state.exchangeRates, false);
  });

  test('the averaged route price converts each currency and skips countries without petrol', async () => {
    const ctx = page({ fuelPrices: FAKE_FUEL });
    const price = await ctx.averagedRouteFuelPriceEur(['HU', 'SI', 'IT', 'CZ']);
    const expected = (612 / 400 + 1.86 + 38.9 / FAKE_RATES.CZK) / 3;
    assert.ok(Math.abs(price - expected) < 1e-12, `${price} vs ${expected}`);
    assert.equal(await ctx.averagedRouteFuelPriceEur(['SI']), null);
    assert.equal(await page().averagedRouteFuelPriceEur(['IT']), null, 'no cached prices');
  });
});

describe('geocoding and routes', () => {
  test('the home base is geocoded again only when its text changed', async () => {
    const ctx = page();
    const before = count('search');
    const first = await ctx.geocodeHqIfNeeded();
    assert.deepEqual({ ...first }, { lat: 47.4979, lon: 19.0402, country: 'Magyarország' });
    assert.equal(ctx.state.team.hqGeocodedFor, 'Budapest');
    await ctx.geocodeHqIfNeeded();
    assert.equal(count('search'), before + 1);
    ctx.state.team.hq = 'Győr';
    assert.equal((await ctx.geocodeHqIfNeeded()).lon, 17.6504);
    assert.equal(count('search'), before + 2);
    // Not found: the stored coordinates stay as they were.
    ctx.state.team.hq = 'Atlantisz';
    assert.equal(await ctx.geocodeHqIfNeeded(), null);
    assert.equal(ctx.state.team.hqGeocodedFor, 'Győr');
    // An unsuccessful answer is raised to the caller.
    fake.fail('search', 500);
    try {
      await assert.rejects(ctx.geocodePlace('Lonato'));
    } finally {
      fake.heal('search');
    }
  });

  test('a route without "Ok" is no route; an unsuccessful status is raised', async () => {
    const ctx = page();
    const a = { lat: 47.4979, lon: 19.0402 }, b = { lat: 45.4613, lon: 10.4815 };
    const route = await ctx.fetchRoute(a, b);
    // The route as stored is at the map's resolution (tests/web/simplify.test.mjs): fewer points, the same ends.
    assert.ok(route.geometry.length > 2 && route.geometry.length < 60, String(route.geometry.length));
    assert.deepEqual([...route.geometry[0]], [47.4979, 19.0402], '[latitude, longitude]');
    assert.deepEqual([...route.geometry.at(-1)], [45.4613, 10.4815]);
    assert.equal(fake.requests('route').at(-1).path, '/route/v1/driving/19.0402,47.4979;10.4815,45.4613');
    assert.equal(fake.requests('route').at(-1).query, '?overview=full&geometries=geojson');
    fake.fail('route', 'noroute');
    assert.equal(await ctx.fetchRoute(a, b), null);
    fake.fail('route', 502);
    try {
      await assert.rejects(ctx.fetchRoute(a, b));
    } finally {
      fake.heal('route');
    }
  });

  test('five route samples 1.1 s apart give the distinct countries in route order', async () => {
    const ctx = page();
    const geometry = Array.from({ length: 101 }, (_, i) => [47.5 - i * 0.02, 19.04 - i * 0.0856]);
    const before = fake.requests('reverse').length;
    const started = Date.now();
    assert.deepEqual([...await ctx.detectRouteCountryCodes(geometry)], ['HU', 'SI', 'IT']);
    const sent = fake.requests('reverse').slice(before);
    assert.equal(sent.length, 5);
    assert.ok(Date.now() - started >= 4400, 'four pauses of 1.1 s');
    assert.deepEqual(sent.map((r) => Number(r.params.lon).toFixed(4)),
      [0, 25, 50, 75, 100].map((i) => geometry[i][1].toFixed(4)));
    assert.deepEqual([...await ctx.detectRouteCountryCodes([[47, 19]])], [], 'one point: no samples');
  });
});
