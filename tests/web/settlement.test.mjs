// Settlement logic: reading pasted price lists, add-or-restock, the stock accounting of used
// parts, the reset, clearing the stock, margin revenue and the settlement totals.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/quote.js', 'logic/settlement.js'] });
const plain = (v) => JSON.parse(JSON.stringify(v));
const close = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} ≠ ${expected}`);

describe('parsePriceLike', () => {
  test('reads prices as pasted from spreadsheets and price lists', () => {
    const cases = [
      ['26.50', 26.5], ['26,50', 26.5], ['1.234,50', 1234.5], ['1,234.50', 1.2345],
      ['€ 12', 12], ['12 EUR', 12], ['1 pcs', 1], ['-3', -3], ['2.6', 2.6], [' 7 ', 7], [42, 42],
      ['', null], ['   ', null], [null, null], [undefined, null], ['-', null], ['abc', null], ['1.2.3', null],
    ];
    for (const [raw, expected] of cases) assert.equal(ctx.parsePriceLike(raw), expected, JSON.stringify(raw));
  });
});

describe('parseBulkImportText', () => {
  test('every line form: separators, decimal commas, missing fields, skipped lines', () => {
    const text = [
      'Axle D50 x 1030 mm;156;190;3',
      'Brake pad, 1 pcs, BS7 / SA3\t26.50\t32.00\t10',
      'Chain;12,5',
      'Name alone',
      ';5;6',
      'Sprocket;1.234,50;;2.6',
      '',
      '   ',
      'Comma part,4,5,2,extra',
      'Negative stock;1;2;-4',
      'Half stock;1;2;2.5',
      'Cheap;-1',
      'No price;abc;5',
    ].join('\r\n');
    const { items, skipped } = ctx.parseBulkImportText(text);
    assert.deepEqual(plain(items), [
      { name: 'Axle D50 x 1030 mm', buyPrice: 156, sellPrice: 190, stock: 3 },
      { name: 'Brake pad, 1 pcs, BS7 / SA3', buyPrice: 26.5, sellPrice: 32, stock: 10 },
      { name: 'Chain', buyPrice: 12.5, sellPrice: 12.5, stock: 0 },
      { name: 'Sprocket', buyPrice: 1234.5, sellPrice: 1234.5, stock: 3 },
      { name: 'Comma part', buyPrice: 4, sellPrice: 5, stock: 2 },
      { name: 'Negative stock', buyPrice: 1, sellPrice: 2, stock: 0 },
      { name: 'Half stock', buyPrice: 1, sellPrice: 2, stock: 3 },
      { name: 'Cheap', buyPrice: -1, sellPrice: -1, stock: 0 },
    ]);
    // "Name alone", the empty first field and the unreadable buy price
    assert.equal(skipped, 3);
  });

  test('line breaks of every kind', () => {
    const { items } = ctx.parseBulkImportText('A;1\rB;2\nC;3\r\nD;4');
    assert.deepEqual(plain(items.map((i) => i.name)), ['A', 'B', 'C', 'D']);
  });
});

describe('catalogue changes', () => {
  test('add or restock matches names ignoring case, first part wins, prices are replaced', () => {
    const s = { nextPartId: 7, catalog: [
      { id: 3, name: 'Chain 219', buyPrice: 10, sellPrice: 20, stock: 2 },
      { id: 4, name: 'CHAIN 219', buyPrice: 1, sellPrice: 1, stock: 0 },
    ] };
    ctx.addOrRestockPart(s, 'chain 219', 0, 0, 3);
    ctx.addOrRestockPart(s, 'Új Ékszíj', 5, 8, 1);
    ctx.addOrRestockPart(s, 'ÚJ ÉKSZÍJ', 6, 9, 2);
    assert.deepEqual(plain(s), { nextPartId: 8, catalog: [
      { id: 3, name: 'Chain 219', buyPrice: 0, sellPrice: 0, stock: 5 },
      { id: 4, name: 'CHAIN 219', buyPrice: 1, sellPrice: 1, stock: 0 },
      { id: 7, name: 'Új Ékszíj', buyPrice: 6, sellPrice: 9, stock: 3 },
    ] });
  });

  test('a paste in HUF at 400 stores euros; a name twice in one paste makes one part', () => {
    const s = { nextPartId: 1, catalog: [] };
    const { items } = ctx.parseBulkImportText('Brake pad\t26.50\t32\t10\nbrake PAD\t30\t40\t5');
    assert.equal(ctx.applyBulkImport(s, items, (v) => v / 400), 2);
    assert.equal(s.catalog.length, 1);
    const p = s.catalog[0];
    assert.deepEqual([p.id, p.name, p.stock], [1, 'Brake pad', 15]);
    close(p.buyPrice, 30 / 400, 'buy');
    close(p.sellPrice, 40 / 400, 'sell');
  });

  test('deleting a part drops its counts everywhere; clearing the stock keeps the extras', () => {
    const s = {
      nextPartId: 9,
      catalog: [{ id: 1, name: 'A', stock: 0 }, { id: 2, name: 'B', stock: 1 }],
      usage: { 1: { 1: 2, 2: 1 }, 2: { 2: 3 } },
      stockSourced: { 1: { 2: 1 }, 2: { 2: 3 } },
      extras: { 1: { tireSetsUsed: 2, customItems: [{ id: 1, name: 'x', amount: 5 }] } },
    };
    ctx.deletePartFrom(s, 2);
    assert.deepEqual(plain([s.catalog.map((p) => p.id), s.usage, s.stockSourced]), [[1], { 1: { 1: 2 }, 2: {} }, { 1: {}, 2: {} }]);
    ctx.clearAllStockIn(s);
    assert.deepEqual(plain([s.catalog, s.nextPartId, s.usage, s.stockSourced]), [[], 1, { 1: {}, 2: {} }, { 1: {}, 2: {} }]);
    assert.equal(s.extras[1].customItems.length, 1);
    assert.equal(ctx.addOrRestockPart(s, 'New', 1, 1, 1).id, 1);
  });
});

describe('setUsage stock accounting', () => {
  // Runs the steps on a one-part catalogue and checks [count, stock, sourced] after each;
  // null stands for "no entry".
  const cases = [
    ['stock 2: three + then three −', { stock: 2 }, [
      [1, [1, 1, 1]], [2, [2, 0, 2]], [3, [3, 0, 2]],
      [2, [2, 1, 1]], [1, [1, 2, null]], [0, [null, 2, null]],
    ]],
    ['stock 0: + is an on-site purchase, − returns nothing', { stock: 0 }, [[1, [1, 0, null]], [0, [null, 0, null]]]],
    ['sourced above the count (lowered by the mechanic): − returns at most the fall', { stock: 0, count: 1, sourced: 3 }, [[0, [null, 1, null]]]],
    ['a jump up takes what stock there is', { stock: 3 }, [[5, [5, 0, 3]], [4, [4, 1, 2]]]],
    ['lowering a count of 0 changes nothing', { stock: 4 }, [[-1, [null, 4, null]]]],
    ['typed values: text counts 0, halves round up', { stock: 10 }, [['2.5', [3, 7, 3]], ['abc', [null, 10, null]], ['', [null, 10, null]]]],
  ];
  for (const [what, start, steps] of cases) {
    test(what, () => {
      const s = {
        catalog: [{ id: 5, name: 'P', sellPrice: 1, buyPrice: 1, stock: start.stock }],
        usage: start.count ? { 1: { 5: start.count } } : {},
        stockSourced: start.sourced ? { 1: { 5: start.sourced } } : {},
      };
      steps.forEach(([value, [count, stock, sourced]], i) => {
        assert.ok(ctx.applyUsageCount(s, 1, 5, value), `step ${i}`);
        assert.deepEqual([s.usage[1][5] ?? null, s.catalog[0].stock, s.stockSourced[1][5] ?? null], [count, stock, sourced], `${what}, step ${i}`);
      });
    });
  }

  test('a part not in the catalogue, or no pilot, changes nothing', () => {
    const s = { catalog: [{ id: 5, name: 'P', stock: 1 }], usage: {}, stockSourced: {} };
    assert.equal(ctx.applyUsageCount(s, 1, 6, 1), null);
    assert.equal(ctx.applyUsageCount(s, null, 5, 1), null);
    assert.deepEqual(plain(s), { catalog: [{ id: 5, name: 'P', stock: 1 }], usage: {}, stockSourced: {} });
  });

  test('reset returns the whole sourced value, not the on-site units, and skips deleted parts', () => {
    const s = {
      catalog: [{ id: 5, name: 'P', stock: 0 }, { id: 6, name: 'Q', stock: 1 }],
      usage: { 1: { 5: 1, 6: 4, 9: 2 }, 2: { 5: 1 } },
      stockSourced: { 1: { 5: 3, 6: 1, 9: 2 }, 2: { 5: 1 } },
    };
    ctx.returnPilotUsageToStock(s, 1);
    assert.deepEqual(plain(s), {
      catalog: [{ id: 5, name: 'P', stock: 3 }, { id: 6, name: 'Q', stock: 2 }],
      usage: { 1: {}, 2: { 5: 1 } },
      stockSourced: { 1: {}, 2: { 5: 1 } },
    });
  });
});

describe('totals', () => {
  function teamDocument() {
    return {
      lang: 'hu', currency: 'EUR', exchangeRates: {},
      pilots: [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }],
      tracks: [{ id: 1, name: 'Lonato', distanceKm: 0, countryId: null }],
      countries: [],
      team: { name: ' Győr Kart ', baseDailyCost: 100 },
      quote: { lines: [
        { id: 1, pilotId: 1, trackId: 1, days: 2 },
        { id: 2, pilotId: 1, trackId: 99, days: 1 },
        { id: 3, pilotId: 2, trackId: 1, days: 1 },
      ] },
      settlement: {
        catalog: [
          { id: 3, name: 'Chain', buyPrice: 20, sellPrice: 30, stock: 0 },
          { id: 12, name: 'Sprocket', buyPrice: 5, sellPrice: 8, stock: 0 },
        ],
        usage: { 1: { 12: 2, 3: 1, 77: 4 }, 2: { 3: 3 } },
        stockSourced: {},
        extras: { 1: { tirePricePerSet: 120, tireSetsUsed: 2, engineRebuildAmount: 0, engineRebuildNote: 'x', customItems: [] } },
      },
    };
  }

  test('margin revenue, extras, parts, quote and weekend totals; deleted parts add nothing', () => {
    ctx.state = teamDocument();
    close(ctx.calcTotalRevenue(), 2 * 3 + 10 + 3 * 10, 'revenue');
    close(ctx.extrasTotal({ tirePricePerSet: '120', tireSetsUsed: 2, engineRebuildAmount: 'x', customItems: [{ amount: 5 }, { amount: null }] }), 245, 'extras');
    close(ctx.pilotPartsTotal(1), 16 + 30, 'parts');
    close(ctx.pilotSettlementTotal(1), 46 + 240, 'settlement');
    close(ctx.pilotQuoteTotal(1), 300, 'quote');
    close(ctx.pilotWeekendTotal(1), 586, 'weekend');
    close(ctx.pilotWeekendTotal(2), 100 + 90, 'weekend, default extras');
    assert.equal(ctx.pilotWeekendTotal(null), 0);
    const summary = ctx.combinedSummary();
    assert.deepEqual(summary.rows.map((r) => [r.pilot.name, r.quote, r.settlement, r.together]), [['Anna', 300, 286, 586], ['Bence', 100, 90, 190]]);
    close(summary.grand, 776, 'grand');
  });

  test('the per-pilot summary is empty without quote lines and used parts, whatever the extras', () => {
    ctx.state = teamDocument();
    ctx.state.quote.lines = [];
    ctx.state.settlement.usage = { 1: {} };
    assert.equal(ctx.combinedSummary(), null);
    ctx.state.pilots = [];
    assert.equal(ctx.combinedSummary(), null);
  });

  test('the print summary of a pilot: parts by id, tyre line, sections without lines, grand = weekend', () => {
    ctx.state = teamDocument();
    const d = ctx.settlementSummaryData(1);
    assert.equal(d.teamName, 'Győr Kart');
    assert.equal(d.pilotName, 'Anna');
    assert.deepEqual(plain(d.quoteLines), [{ name: 'Lonato', total: 200 }, { name: null, total: 100 }]);
    assert.deepEqual(plain(d.parts), [{ name: 'Chain', count: 1, amount: 30 }, { name: 'Sprocket', count: 2, amount: 16 }]);
    assert.deepEqual(plain(d.tires), { sets: 2, pricePerSet: 120, total: 240 });
    assert.equal(d.engine, null);
    assert.deepEqual(plain(d.custom), []);
    close(d.grand, ctx.pilotWeekendTotal(1), 'grand');

    ctx.state.settlement.extras[1].engineRebuildAmount = 50;
    ctx.state.settlement.extras[1].engineRebuildNote = '';
    assert.deepEqual(plain(ctx.settlementSummaryData(1).engine), { note: '', amount: 50 });

    const none = ctx.settlementSummaryData(null);
    assert.deepEqual([none.pilotName, none.quoteLines.length, none.parts.length, none.tires, none.engine, none.grand], [null, 0, 0, null, null, 0]);
  });

  test('custom items take the one counter for all pilots; empty names add nothing', () => {
    const s = { nextCustomItemId: 4, extras: {} };
    assert.equal(ctx.addCustomItem(s, 1, '  ', 5), null);
    assert.equal(ctx.addCustomItem(s, 1, ' Fuel ', 5).id, 4);
    assert.equal(ctx.addCustomItem(s, 2, 'Tow', 0).id, 5);
    assert.deepEqual(plain(s.extras[1].customItems), [{ id: 4, name: 'Fuel', amount: 5 }]);
    assert.equal(s.nextCustomItemId, 6);
  });
});

describe('parts list helpers', () => {
  test('tags, low stock and candidates by category and search', () => {
    assert.deepEqual([5, 42, 1234].map((id) => ctx.partTag(id)), ['No. 005', 'No. 042', 'No. 1234']);
    assert.deepEqual([3, 4, 0].map((n) => ctx.isLowStock(n)), [true, false, true]);
    const catalog = [{ id: 1, name: 'Brake pad' }, { id: 2, name: 'Axle D50' }, { id: 3, name: 'Brake disc' }];
    assert.deepEqual(ctx.partsCandidates(catalog, 'brake', '').map((p) => p.id), [1, 3]);
    assert.deepEqual(ctx.partsCandidates(catalog, 'all', ' DISC ').map((p) => p.id), [3]);
    assert.deepEqual(ctx.partsCandidates(catalog, 'axle', 'pad').map((p) => p.id), []);
  });
});

describe('hashing of the admin password', () => {
  test('SHA-256, HMAC and PBKDF2 give OpenSSL\'s bytes across block boundaries and key lengths', async () => {
    const crypto = await import('node:crypto');
    const bytes = (n, seed = 1) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);
    const hex = (u8) => Buffer.from(u8).toString('hex');
    for (const n of [0, 55, 56, 63, 64, 65, 1000]) {
      assert.equal(hex(ctx.zeveveSha256.sha256(bytes(n))), crypto.createHash('sha256').update(bytes(n)).digest('hex'), `sha256 of ${n} bytes`);
    }
    for (const keyLength of [0, 32, 64, 65, 200]) {
      const key = bytes(keyLength, 7), msg = bytes(100, 3);
      assert.equal(hex(ctx.zeveveSha256.hmac(key, msg)), crypto.createHmac('sha256', key).update(msg).digest('hex'), `hmac, ${keyLength}-byte key`);
    }
    // two output blocks (RFC 7914's vector) and a long password
    assert.equal(hex(ctx.zeveveSha256.pbkdf2(new TextEncoder().encode('passwd'), new TextEncoder().encode('salt'), 1, 64)),
      '55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783');
    assert.equal(hex(ctx.zeveveSha256.pbkdf2(bytes(100), bytes(16), 5, 40)), crypto.pbkdf2Sync(bytes(100), bytes(16), 5, 40, 'sha256').toString('hex'));
  });
});
