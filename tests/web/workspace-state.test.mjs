// The workspace state document: intake repairs, page-start sources, the earlier tools' merge,
// the seed catalogue, saving and the import file check.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, MemoryStorage } from './load-scripts.mjs';

// Copies a value out of the VM realm so that deepStrictEqual compares plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

function intake(doc, storage) {
  const ctx = loadWorkspaceLogic({ storage });
  return { ctx, doc: plain(ctx.intakeDocument(structuredClone(doc))) };
}

const ALL_FLAGS = { kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true };

describe('normalisation', () => {
  const cases = [
    ['team without toll and logo gets 0 and null',
      { team: { name: 'X' } }, (d) => [d.team.tollPrice, d.team.logo], [0, null]],
    ['team keeps its own toll and logo',
      { team: { tollPrice: 35, logo: 'data:image/png;base64,AA' } }, (d) => [d.team.tollPrice, d.team.logo], [35, 'data:image/png;base64,AA']],
    ['missing currency becomes EUR', {}, (d) => d.currency, 'EUR'],
    ['a currency is kept', { currency: 'GBP' }, (d) => d.currency, 'GBP'],
    ['empty rates are replaced', { exchangeRates: null }, (d) => d.exchangeRates, { HUF: null, GBP: null }],
    ['rates are kept', { exchangeRates: { HUF: 390, GBP: 0.85, RON: 4.97 } }, (d) => d.exchangeRates, { HUF: 390, GBP: 0.85, RON: 4.97 }],
    ['missing rate date becomes null', {}, (d) => d.lastRateDate, null],
    ['missing print settings get all columns',
      {}, (d) => d.printSettings,
      { scope: 'team', pilotId: null, cols: { base: true, mechanic: true, accomFood: true, rental: true, entry: true, travel: true } }],
    ['print settings without columns get all six, scope kept',
      { printSettings: { scope: 'pilot', pilotId: 4, cols: null } }, (d) => [d.printSettings.scope, d.printSettings.cols],
      ['pilot', { base: true, mechanic: true, accomFood: true, rental: true, entry: true, travel: true }]],
    ['former tireEntry false becomes entry false',
      { printSettings: { scope: 'team', pilotId: null, cols: { base: true, mechanic: false, accomFood: true, rental: true, tireEntry: false, travel: true } } },
      (d) => d.printSettings.cols, { base: true, mechanic: false, accomFood: true, rental: true, entry: false, travel: true }],
    ['columns without entry or tireEntry get entry true',
      { printSettings: { scope: 'team', pilotId: null, cols: { base: false } } }, (d) => d.printSettings.cols, { base: false, entry: true }],
    ['quote line loses tireCost and gains the later fields',
      { quote: { client: 'C', date: '2025-05-01', lines: [{ id: 1, pilotId: 1, trackId: 1, days: 2, mechanicRate: 80, tireCost: 120 }] } },
      (d) => d.quote.lines[0],
      { id: 1, pilotId: 1, trackId: 1, days: 2, mechanicRate: 80, entryFee: 0, shareTravelOn: false, travelShareManual: null }],
    ['quote line keeps its own later fields',
      { quote: { client: '', date: '', lines: [{ id: 2, entryFee: 90, shareTravelOn: true, travelShareManual: 3 }] } },
      (d) => d.quote.lines[0], { id: 2, entryFee: 90, shareTravelOn: true, travelShareManual: 3 }],
    ['settlement maps and custom item counter are filled',
      { ...ALL_FLAGS, settlement: { admin: { username: '' }, nextPartId: 1, catalog: [], activePilotId: null, usage: {}, stockSourced: 0, extras: false, nextCustomItemId: 0 } },
      (d) => [d.settlement.stockSourced, d.settlement.extras, d.settlement.nextCustomItemId], [{}, {}, 1]],
    ['an empty clear password is just removed',
      { ...ALL_FLAGS, settlement: { admin: { username: 'boss', password: '' }, catalog: [], nextPartId: 1 } },
      (d) => d.settlement.admin, { username: 'boss' }],
  ];
  for (const [name, input, pick, expected] of cases) {
    test(name, () => {
      const { doc } = intake(input);
      assert.deepEqual(pick(doc), expected);
    });
  }

  test('a clear admin password becomes salt and hash and still opens admin mode', () => {
    const { ctx, doc } = intake({ ...ALL_FLAGS, settlement: { admin: { username: 'boss', password: 'titok 1' }, catalog: [], nextPartId: 1 } });
    const admin = doc.settlement.admin;
    assert.equal('password' in admin, false);
    assert.match(admin.passwordSalt, /^[A-Za-z0-9+/]{22}==$/);
    assert.match(admin.passwordHash, /^pbkdf2-sha256\$210000\$[A-Za-z0-9+/]{43}=$/);
    assert.equal(JSON.stringify(doc).includes('titok'), false);
    assert.equal(ctx.checkAdminLogin(admin, '  boss ', 'titok 1'), true);
    assert.equal(ctx.checkAdminLogin(admin, 'boss', 'titok 1 '), false);
    assert.equal(ctx.checkAdminLogin(admin, 'Boss', 'titok 1'), false);
  });
});

describe('intake', () => {
  test('missing or empty language becomes Hungarian, English stays', () => {
    assert.equal(intake({}).doc.lang, 'hu');
    assert.equal(intake({ lang: '' }).doc.lang, 'hu');
    assert.equal(intake({ lang: 'en' }).doc.lang, 'en');
  });

  test('a document lacking whole sections is completed so the page can show it', () => {
    const { doc } = intake({ lang: 'en', pilots: [{ id: 7, name: 'Ann' }], quote: { client: 'C' } });
    for (const key of ['team', 'quote', 'printSettings', 'settlement']) assert.equal(typeof doc[key], 'object', key);
    assert.deepEqual([doc.countries, doc.tracks, doc.quote.lines], [[], [], []]);
    assert.equal(doc.quote.client, 'C');
    // counters continue after the ids in use, so no id is handed out twice
    assert.equal(doc.nextPilotId, 8);
    assert.equal(doc.settlement.catalog.length, 293);
  });

  test('entries that are not records and columns that are not an object are left out or replaced', () => {
    const { doc } = intake({
      ...ALL_FLAGS,
      pilots: [null, { id: 2, name: 'B' }, 5], countries: 'x', tracks: [[1]],
      quote: { client: '', date: '2025-01-01', lines: [false, { id: 1 }] },
      printSettings: { scope: 'team', pilotId: null, cols: true },
      settlement: { catalog: [null, { id: 1, name: 'P', buyPrice: 1, sellPrice: 2, stock: 0 }], nextPartId: 2 },
    });
    assert.deepEqual([doc.pilots, doc.countries, doc.tracks], [[{ id: 2, name: 'B' }], [], []]);
    assert.deepEqual(doc.quote.lines.map((l) => l.id), [1]);
    assert.deepEqual(doc.settlement.catalog.map((p) => p.name), ['P']);
    assert.equal(doc.printSettings.cols.entry, true);
  });

  test('counters above the ids in use and references are taken as they are', () => {
    const { doc } = intake({ ...ALL_FLAGS, nextPilotId: 30, pilots: [{ id: 9, name: 'A' }], settlement: { nextPartId: 50, catalog: [], activePilotId: 12 } });
    assert.equal(doc.nextPilotId, 30);
    assert.equal(doc.settlement.nextPartId, 50);
    assert.equal(doc.settlement.activePilotId, 12);
  });

  test('a counter at or below an id in use is raised past it, so no id is handed out twice', () => {
    const { doc } = intake({
      ...ALL_FLAGS,
      nextPilotId: 3, pilots: [{ id: 9, name: 'A' }],
      nextCountryId: 0, countries: [{ id: 4, name: 'C' }],
      nextTrackId: 2, tracks: [{ id: 2, name: 'T' }],
      nextLineId: 1, quote: { client: '', date: '2025-01-01', lines: [{ id: 6 }] },
      settlement: {
        nextPartId: 1, catalog: [{ id: 5, name: 'P', buyPrice: 1, sellPrice: 1, stock: 0 }],
        extras: { 1: { customItems: [{ id: 7, name: 'x', amount: 1 }] }, 2: { customItems: [{ id: 3, name: 'y', amount: 1 }] } },
      },
    });
    assert.deepEqual(
      [doc.nextPilotId, doc.nextCountryId, doc.nextTrackId, doc.nextLineId, doc.settlement.nextPartId],
      [10, 5, 3, 7, 6]);
    // missing, 0 and too low alike
    for (const counter of [undefined, 0, 1, 7]) {
      const settlement = { extras: { 1: { customItems: [{ id: 7, name: 'x', amount: 1 }] } } };
      if (counter !== undefined) settlement.nextCustomItemId = counter;
      assert.equal(intake({ ...ALL_FLAGS, settlement }).doc.settlement.nextCustomItemId, 8, String(counter));
    }
  });
});

describe('seed catalogue', () => {
  test('a first start stores the 293-part document with flags, no credentials and today', () => {
    const storage = new MemoryStorage();
    const ctx = loadWorkspaceLogic({ storage });
    ctx.initState();
    const stored = JSON.parse(storage.getItem('zeveve_combined_state_v2'));
    const catalog = stored.settlement.catalog;
    assert.equal(catalog.length, 293);
    assert.deepEqual(catalog.map((p) => p.id), Array.from({ length: 293 }, (_, i) => i + 1));
    assert.ok(catalog.every((p) => p.stock === 0 && p.buyPrice === p.sellPrice));
    assert.equal(stored.settlement.nextPartId, 294);
    for (let i = 1; i <= 4; i++) assert.equal(stored[`kartshopImportV${i}Done`], true);
    assert.equal(ctx.adminCredentialsSet(stored.settlement.admin), false);
    assert.equal(stored.quote.date, new Date().toISOString().slice(0, 10));
    assert.equal(storage.getItem('__zeveve_combined_test__'), null);

    const price = (name) => catalog.find((p) => p.name === name)?.sellPrice;
    assert.deepEqual(
      ['Axle D50 x 1030 mm', 'Nassau panel, M11', 'Brake caliper, Front, BWZ, Left', 'Washer, 5 x 11 x 1 mm', 'Spring washer D8'].map(price),
      [156, 232, 520, 0.02, 0.07]);

    const totals = {};
    for (const p of catalog) totals[ctx.categorizePart(p.name)] = (totals[ctx.categorizePart(p.name)] || 0) + 1;
    assert.deepEqual(plain(totals), { axle: 43, brake: 112, engine: 22, body: 20, misc: 96 });
  });

  test('batches have their sizes and the last repeats 15 earlier names', () => {
    const ctx = loadWorkspaceLogic();
    const batches = plain(ctx.SEED_CATALOGUE_BATCHES);
    assert.deepEqual(batches.map((b) => b.length), [108, 31, 16, 153]);
    const earlier = new Set(batches.slice(0, 3).flat().map(([n]) => n.toLowerCase()));
    assert.equal(batches[3].filter(([n]) => earlier.has(n.toLowerCase())).length, 15);
    assert.ok(batches[1].some(([n]) => n === 'Spring washer D8') && batches[3].some(([n]) => n === 'Spring washer D8'));
  });

  test('an existing part named like a seed row in other case keeps its sell price and stock', () => {
    const part = { id: 1, name: 'AXLE d50 X 1030 MM', buyPrice: 100, sellPrice: 199, stock: 3 };
    const { doc } = intake({ settlement: { nextPartId: 2, catalog: [part] } });
    const matches = doc.settlement.catalog.filter((p) => p.name.toLowerCase() === 'axle d50 x 1030 mm');
    assert.deepEqual(matches, [{ id: 1, name: 'AXLE d50 X 1030 MM', buyPrice: 156, sellPrice: 199, stock: 3 }]);
    assert.equal(doc.settlement.catalog.length, 293);
  });

  test('set flags keep an empty catalogue empty; a lost flag brings only its batch back', () => {
    assert.equal(intake({ ...ALL_FLAGS, settlement: { nextPartId: 1, catalog: [] } }).doc.settlement.catalog.length, 0);
    const { doc } = intake({ ...ALL_FLAGS, kartshopImportV3Done: undefined, settlement: { nextPartId: 1, catalog: [] } });
    assert.equal(doc.settlement.catalog.length, 16);
    assert.equal(doc.kartshopImportV3Done, true);
  });

  test('no settlement: the seed step itself does nothing', () => {
    const ctx = loadWorkspaceLogic();
    const doc = { lang: 'hu' };
    ctx.importKartshopPartsIfNeeded(doc);
    assert.deepEqual(doc, { lang: 'hu' });
  });
});

describe('page start sources', () => {
  const v2 = JSON.stringify({ ...ALL_FLAGS, lang: 'en', team: { name: 'Current' } });
  const v1 = JSON.stringify({ ...ALL_FLAGS, lang: 'en', team: { name: 'Previous' } });
  const oldQuote = JSON.stringify({ team: { name: 'Old tools' }, pilots: [] });
  const cases = [
    ['the current key wins', { zeveve_combined_state_v2: v2, zeveve_combined_state_v1: v1 }, 'Current'],
    ['an unreadable current entry falls back to the previous key', { zeveve_combined_state_v2: '{oops', zeveve_combined_state_v1: v1 }, 'Previous'],
    ['a current entry that is not an object counts as absent', { zeveve_combined_state_v2: '[1,2]', zeveve_combined_state_v1: v1 }, 'Previous'],
    ['then the earlier tools', { zeveve_combined_state_v2: 'null', zeveve_quote_state_v1: oldQuote }, 'Old tools'],
    ['then a new document', { zeveve_combined_state_v2: '42' }, ''],
  ];
  for (const [name, entries, teamName] of cases) {
    test(name, () => {
      const storage = new MemoryStorage(entries);
      const ctx = loadWorkspaceLogic({ storage });
      ctx.initState();
      assert.equal(ctx.state.team.name, teamName);
      // the start saves under the current key, and the older keys are only read
      assert.equal(JSON.parse(storage.getItem('zeveve_combined_state_v2')).team.name, teamName);
      for (const [k, v] of Object.entries(entries)) if (k !== 'zeveve_combined_state_v2') assert.equal(storage.getItem(k), v);
    });
  }
});

describe('earlier tools merge', () => {
  const quoteTool = {
    team: { name: 'Old Team', hq: 'Győr', consumption: null, chassisPrice: 140 },
    pilots: [{ id: 1, name: '  Kiss Ádám ' }, { id: 2, name: 'Nagy Éva' }, { id: 3, name: '   ' }],
    countries: [{ id: 1, name: 'Italy', accommodationPrice: 70, foodPrice: 30 }],
    tracks: [{ id: 4, name: 'Lonato', distanceKm: 800, countryId: 1 }],
    nextTrackId: 9,
    quote: {
      client: 'Client', date: '2024-04-01',
      lines: [
        { id: 10, pilotId: 2, trackId: 4, days: 3, legacy: 'kept' },
        { id: 11, pilotId: 99, trackId: 4 },
        { id: 12, pilotId: 3, trackId: 4 },
        { id: 13, pilotId: 1, trackId: 4, tireCost: 50 },
      ],
    },
  };
  const partsTool = {
    admin: { username: 'boss', password: 'pw' },
    catalog: [{ id: 5, name: 'Own part', buyPrice: 1, sellPrice: 2, stock: 4 }],
    pilots: [
      { name: 'KISS ádám', usage: { 5: 2 } },
      { name: 'Tóth Béla', usage: { 5: 1 } },
      { name: 'kiss ádám  ', usage: { 5: 3, 7: 1 } },
    ],
  };

  function migrate(entries) {
    const storage = new MemoryStorage(Object.fromEntries(Object.entries(entries).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)])));
    const ctx = loadWorkspaceLogic({ storage });
    ctx.initState();
    return { ctx, doc: plain(ctx.state) };
  }

  test('pilots merge ignoring case and blanks; usage adds up; lines are renumbered', () => {
    const { ctx, doc } = migrate({ zeveve_quote_state_v1: quoteTool, zeveve_calc_state_v4: partsTool });
    assert.deepEqual(doc.pilots, [{ id: 1, name: 'Kiss Ádám' }, { id: 2, name: 'Nagy Éva' }, { id: 3, name: 'Tóth Béla' }]);
    assert.equal(doc.nextPilotId, 4);
    assert.deepEqual(doc.settlement.usage, { 1: { 5: 5, 7: 1 }, 3: { 5: 1 } });
    assert.deepEqual(doc.settlement.stockSourced, {});
    assert.equal(doc.settlement.activePilotId, 1);
    // line 11 (unknown pilot) and line 12 (blank pilot) are dropped, their ids spent
    assert.deepEqual(doc.quote.lines.map((l) => [l.id, l.pilotId]), [[1, 2], [4, 1]]);
    assert.equal(doc.quote.lines[0].legacy, 'kept');
    assert.equal('tireCost' in doc.quote.lines[1], false);
    assert.equal(doc.nextLineId, 5);
    assert.deepEqual([doc.quote.client, doc.quote.date], ['Client', '2024-04-01']);
    assert.deepEqual(
      [doc.team.consumption, doc.team.fuelPrice, doc.team.chassisPrice, doc.team.enginePrice, doc.team.baseDailyCost, doc.team.tollPrice, doc.team.logo],
      [12, 1.7, 140, 200, 200, 0, null]);
    assert.deepEqual([doc.nextCountryId, doc.nextTrackId], [2, 9]);
    // the tool's own part keeps its id; the seed continues after it and no id repeats
    assert.equal(doc.settlement.catalog[0].name, 'Own part');
    assert.equal(doc.settlement.catalog[1].id, 6);
    const ids = doc.settlement.catalog.map((p) => p.id);
    assert.equal(new Set(ids).size, ids.length);
    assert.equal(ctx.checkAdminLogin(doc.settlement.admin, 'boss', 'pw'), true);
  });

  test('only the parts tool: a new quote, the parts tool pilots', () => {
    const { doc } = migrate({ zeveve_calc_state_v4: partsTool });
    assert.deepEqual(doc.pilots.map((p) => p.name), ['KISS ádám', 'Tóth Béla']);
    assert.equal(doc.quote.date, new Date().toISOString().slice(0, 10));
  });

  const malformed = [
    ['a parts pilot without a name', { zeveve_calc_state_v4: { pilots: [{ usage: { 1: 1 } }] } }],
    ['a quote pilot that is not an object', { zeveve_quote_state_v1: { pilots: [5] } }],
    ['lines that are not a list', { zeveve_quote_state_v1: { quote: { lines: 'x' } } }],
  ];
  for (const [name, entries] of malformed) {
    test(`${name} abandons the merge for a new document`, () => {
      const { doc } = migrate({ ...entries, zeveve_quote_state_v1: entries.zeveve_quote_state_v1 ?? quoteTool });
      assert.deepEqual(doc.pilots, []);
      assert.equal(doc.team.name, '');
    });
  }
});

describe('saving', () => {
  test('blocked storage: nothing is written, the page works from memory', () => {
    const storage = new MemoryStorage();
    storage.failWrites = true;
    const ctx = loadWorkspaceLogic({ storage });
    ctx.initState();
    assert.equal(ctx.storageAvailable, false);
    assert.equal(ctx.state.settlement.catalog.length, 293);
    storage.failWrites = false;
    ctx.saveState();
    assert.equal(storage.getItem('zeveve_combined_state_v2'), null);
  });

  test('a failed save stops later writes until the page is opened again', () => {
    const storage = new MemoryStorage();
    const ctx = loadWorkspaceLogic({ storage });
    ctx.initState();
    ctx.state.team.name = 'A';
    storage.failWrites = true;
    ctx.saveState();
    assert.equal(ctx.storageAvailable, false);
    storage.failWrites = false;
    ctx.state.team.name = 'B';
    ctx.saveState();
    assert.equal(JSON.parse(storage.getItem('zeveve_combined_state_v2')).team.name, '');
  });

  test('the saved text equals plain JSON, also after a route changes or a name mimics the route marker', () => {
    const ctx = loadWorkspaceLogic();
    const route = [[47.49812, 19.04001], [45.1, 10.2]];
    const doc = {
      team: { name: '\u0001route:x:0', hq: '\\u0001route:' },
      tracks: [{ id: 1, routeGeometry: route }, { id: 2, routeGeometry: null }, { id: 3, routeGeometry: [] }, { id: 4, routeGeometry: route }],
    };
    assert.equal(ctx.serializeDocument(doc), JSON.stringify(doc));
    route.push([44, 9]);
    route[0] = [1, 2];
    assert.equal(ctx.serializeDocument(doc), JSON.stringify(doc));
    doc.tracks[0].routeGeometry = [[5, 6]];
    assert.equal(ctx.serializeDocument(doc), JSON.stringify(doc));
  });

  test('export text is the whole document with two-space indent, named by the UTC date', () => {
    const ctx = loadWorkspaceLogic();
    ctx.initState();
    const text = ctx.exportDocumentText();
    assert.ok(text.startsWith('{\n  "lang": "hu",'));
    assert.deepEqual(JSON.parse(text), plain(ctx.state));
    assert.equal(ctx.exportFileName(), `zeveve_csapat_adatok_${new Date().toISOString().slice(0, 10)}.json`);
  });

  test('import accepts only a JSON object', () => {
    const ctx = loadWorkspaceLogic();
    for (const text of ['null', '42', '"x"', '[]', '{', '']) assert.equal(ctx.parseDocumentText(text), null, text);
    assert.deepEqual(plain(ctx.parseDocumentText('{"lang":"en"}')), { lang: 'en' });
  });
});
