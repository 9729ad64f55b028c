// Quote cost formulas, the travel-sharing divisor, route arithmetic and the PDF file name.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/quote.js', 'logic/route.js', 'services/routing.js'] });

const close = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} ≠ ${expected}`);

// The worked example: a track 250 km one way with a route fuel price of 1.60 and a country with
// accommodation 50 and food 25; three different pilots have lines at the track.
function workedExample() {
  const line = (id, pilotId, extra = {}) => ({
    id, pilotId, trackId: 1, chassisOn: true, engineOn: false, days: 3, rentalDays: 2,
    mechanicRate: 80, entryFee: 350, shareTravelOn: true, travelShareManual: null, ...extra,
  });
  return {
    lang: 'hu', currency: 'EUR', exchangeRates: {},
    pilots: [{ id: 1, name: 'A' }, { id: 2, name: 'B' }, { id: 3, name: 'C' }],
    countries: [{ id: 7, name: 'Italia', accommodationPrice: 50, foodPrice: 25 }],
    tracks: [
      { id: 1, name: 'Lonato', distanceKm: 250, countryId: 7, routeFuelPrice: 1.6 },
      { id: 2, name: 'Hand', distanceKm: 100, countryId: null },
    ],
    team: { consumption: 12, fuelPrice: 1.9, chassisPrice: 150, enginePrice: 90, baseDailyCost: 200, tollPrice: 30 },
    quote: { lines: [line(1, 1), line(2, 2), line(3, 3)] },
  };
}

describe('computeLine', () => {
  test('the worked example, with and without sharing', () => {
    ctx.state = workedExample();
    const c = ctx.computeLine(ctx.state.quote.lines[0]);
    const expected = {
      distanceRound: 500, rawTravelCost: 126, travelCost: 42, travelShareDivisor: 3, autoDivisor: 3,
      effectiveFuelPrice: 1.6, chassisCost: 300, engineCost: 0, days: 3, rentalDays: 2, mechanicRate: 80,
      mechanicCost: 240, baseCost: 600, accomCost: 150, foodCost: 75, entryFee: 350, total: 1757,
    };
    for (const [k, v] of Object.entries(expected)) close(c[k], v, k);
    assert.equal(c.country.name, 'Italia');

    const unshared = ctx.computeLine({ ...ctx.state.quote.lines[0], shareTravelOn: false });
    close(unshared.travelCost, 126, 'travel');
    assert.equal(unshared.travelShareDivisor, 1);
    close(unshared.total, 1841, 'total');
  });

  test('edge cases of the inputs', () => {
    const cases = [
      // [what, change of the document, line fields, expected fields]
      ['missing track counts 0 km and no country', null, { trackId: 99 }, { distanceRound: 0, rawTravelCost: 30, accomCost: 0, foodCost: 0, country: null, fuelPriceMissing: false }],
      ['no route fuel price uses the team fuel price', null, { trackId: 2, shareTravelOn: false }, { effectiveFuelPrice: 1.9, rawTravelCost: 200 * 0.12 * 1.9 + 30, fuelPriceMissing: false }],
      ['no fuel price at all: the toll alone, and said so', (d) => { d.team.fuelPrice = null; }, { trackId: 2, shareTravelOn: false },
        { travelCost: 30, fuelPriceMissing: true, consumptionMissing: false }],
      ['a team fuel price of 0 is no price', (d) => { d.team.fuelPrice = 0; }, { trackId: 2 }, { fuelPriceMissing: true }],
      ['the route price stands in for a missing team price', (d) => { d.team.fuelPrice = null; }, {}, { fuelPriceMissing: false, rawTravelCost: 126 }],
      ['no consumption: no fuel counted, and said so', (d) => { d.team.consumption = null; }, { shareTravelOn: false }, { travelCost: 30, consumptionMissing: true, fuelPriceMissing: false }],
      ['a track of 0 km needs no fuel', (d) => { d.team.fuelPrice = null; d.team.consumption = null; d.tracks[1].distanceKm = 0; }, { trackId: 2 },
        { fuelPriceMissing: false, consumptionMissing: false }],
      ['null team settings count 0', (d) => { d.team = { consumption: null, fuelPrice: null, chassisPrice: null, enginePrice: null, baseDailyCost: null, tollPrice: null }; },
        { shareTravelOn: false, mechanicRate: 0, entryFee: 0 }, { total: 150 + 75 }],
      ['0 days counts 1', null, { days: 0 }, { days: 1, baseCost: 200 }],
      ['2.5 days counts 3', null, { days: 2.5 }, { days: 3 }],
      ['days that are not a number count 1', null, { days: 'x' }, { days: 1 }],
      ['rental days beyond the event are charged in full', null, { rentalDays: 5 }, { rentalDays: 5, chassisCost: 750 }],
      ['rental days 0 fall back to the days', null, { rentalDays: 0 }, { rentalDays: 3, chassisCost: 450 }],
      ['rentals off: nothing charged whatever rentalDays holds', null, { chassisOn: false, engineOn: false, rentalDays: 9 }, { chassisCost: 0, engineCost: 0 }],
      ['engine on', null, { engineOn: true }, { engineCost: 180 }],
      ['track without a country', null, { trackId: 2 }, { country: null, accomCost: 0, foodCost: 0 }],
      ['manual divisor 2 beats automatic 3', null, { travelShareManual: 2 }, { travelShareDivisor: 2, autoDivisor: 3, travelCost: 63 }],
      ['manual divisor 1.5 divides by 1.5', null, { travelShareManual: 1.5 }, { travelCost: 84 }],
      ['manual divisor 0 is automatic', null, { travelShareManual: 0 }, { travelShareDivisor: 3 }],
      ['non-numeric amounts count 0', null, { mechanicRate: 'abc', entryFee: null }, { mechanicCost: 0, entryFee: 0 }],
    ];
    for (const [what, change, fields, expected] of cases) {
      ctx.state = workedExample();
      if (change) change(ctx.state);
      const line = { ...ctx.state.quote.lines[0], ...fields };
      const c = ctx.computeLine(line);
      for (const [k, v] of Object.entries(expected)) {
        if (typeof v === 'number') close(c[k], v, `${what} / ${k}`);
        else assert.equal(c[k], v, `${what} / ${k}`);
      }
    }
  });

  test('three sharing pilots at one track pay exactly one round trip together', () => {
    ctx.state = workedExample();
    ctx.state.team.consumption = 7.3;
    ctx.state.tracks[0].distanceKm = 311.7;
    const sum = ctx.state.quote.lines.reduce((s, l) => s + ctx.computeLine(l).travelCost, 0);
    close(sum, ctx.computeLine({ ...ctx.state.quote.lines[0], shareTravelOn: false }).travelCost, 'shared sum');
  });

  test('the category sums add up unrounded amounts', () => {
    ctx.state = workedExample();
    ctx.state.team = { consumption: 0, tollPrice: 0 };
    ctx.state.quote.lines = [1, 2, 3].map((id) => ({ id, pilotId: id, trackId: 2, days: 1, entryFee: 1 / 3, mechanicRate: 0 }));
    const sums = ctx.quoteTotals();
    close(sums.total, 1, 'total');
    assert.equal(sums.linesWithoutFuel, 3, 'no consumption: the three trips lack their fuel');
    assert.match(ctx.formatEur(ctx.computeLine(ctx.state.quote.lines[0]).total), /^0,33\s/);
    assert.match(ctx.formatEur(sums.total), /^1,00\s/);
  });
});

describe('autoTravelShareDivisor', () => {
  const cases = [
    // [what, lines as [pilotId, trackId], index of the line asked, expected]
    ['three pilots at a track', [[1, 1], [2, 1], [3, 1]], 0, 3],
    ['pilots are counted, not lines', [[1, 1], [1, 1], [2, 1]], 0, 2],
    ['lines at other tracks do not count', [[1, 1], [2, 2], [3, 2]], 0, 1],
    ['a line without a track', [[1, null], [2, null]], 0, 1],
  ];
  for (const [what, lines, index, expected] of cases) {
    test(what, () => {
      ctx.state = { quote: { lines: lines.map(([pilotId, trackId], i) => ({ id: i + 1, pilotId, trackId, shareTravelOn: i === 0 })) } };
      assert.equal(ctx.autoTravelShareDivisor(ctx.state.quote.lines[index]), expected);
    });
  }

  test('only one of three pilots shares: that line pays a third, the others the full trip', () => {
    ctx.state = workedExample();
    ctx.state.quote.lines[1].shareTravelOn = false;
    ctx.state.quote.lines[2].shareTravelOn = false;
    const travel = ctx.state.quote.lines.map((l) => ctx.computeLine(l).travelCost);
    assert.deepEqual(travel, [42, 126, 126]);
  });
});

describe('route arithmetic', () => {
  test('straight-line distance and its road estimate', () => {
    // 100 km due north along a meridian: 100 / (6371 · π / 180) degrees.
    const a = { lat: 47, lon: 19 };
    const b = { lat: 47 + 100 / (6371 * Math.PI / 180), lon: 19 };
    close(ctx.haversineKm(a, b), 100, 'haversine');
    close(ctx.straightLineEstimateKm(a, b), 130, 'estimate');
    close(ctx.haversineKm(a, a), 0, 'same point');
    // Budapest to Vienna, about 214 km as the crow flies.
    assert.ok(Math.abs(ctx.haversineKm({ lat: 47.4979, lon: 19.0402 }, { lat: 48.2082, lon: 16.3738 }) - 214) < 2);
  });

  test('route sample indices', () => {
    const cases = [[0, []], [1, []], [2, [0, 0, 1, 1, 1]], [5, [0, 1, 2, 3, 4]], [101, [0, 25, 50, 75, 100]], [10, [0, 2, 5, 7, 9]]];
    for (const [n, expected] of cases) assert.deepEqual([...ctx.routeSampleIndices(n)], expected, `n=${n}`);
  });

  test('averaged route fuel price', () => {
    const prices = {
      AT: { currency: 'EUR', prices: { gasoline: 1.6, diesel: 1.5 } },
      SI: { currency: 'EUR', prices: { diesel: 1.4 } },
      HU: { currency: 'HUF', prices: { gasoline: 720 } },
      CH: { currency: 'CHF', prices: { gasoline: 1.9 } },
    };
    const rates = { EUR: 1, HUF: 400 };
    const rateFor = (cur) => rates[cur] ?? null;
    const cases = [
      ['three countries, one without petrol, one needing a rate', ['AT', 'SI', 'HU'], (1.6 + 1.8) / 2],
      ['one country in EUR gives exactly its price', ['AT'], 1.6],
      ['a currency without a rate is left out', ['AT', 'CH'], 1.6],
      ['no usable price', ['SI', 'CH', 'XX'], null],
      ['no codes', [], null],
    ];
    for (const [what, codes, expected] of cases) {
      const got = ctx.averageFuelPriceEur(codes, prices, rateFor);
      if (expected === null) assert.equal(got, null, what);
      else close(got, expected, what);
    }
    assert.equal(ctx.averageFuelPriceEur(['AT'], null, rateFor), null, 'no cached prices');
  });
});

test('PDF file names', () => {
  const cases = [
    ['Kart-Team 1_ajanlat', 'Kart-Team_1_ajanlat.pdf'],
    ['', 'Korvana.pdf'],
    [null, 'Korvana.pdf'],
    ['Gyors Kölyök Motorsport_ajanlat', 'Gyors_K_ly_k_Motorsport_ajanlat.pdf'],
    ['Száguldó   csapat_elszamolas', 'Sz_guld_csapat_elszamolas.pdf'],
    [' A/B\\C..D ', '_A_B_C_D_.pdf'],
  ];
  for (const [base, expected] of cases) assert.equal(ctx.pdfFileName(base), expected, String(base));
});
