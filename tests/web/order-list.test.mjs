// Minimum stock and the order list: what to order and what it costs, the minimum carried by the
// single add, the pasted list's optional column after the stock, document intake and the merge.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

const ctx = loadWorkspaceLogic({
  scripts: [...LOGIC_SCRIPTS, 'logic/quote.js', 'logic/settlement.js', 'logic/merge.js', 'logic/order-list.js'],
});
const plain = (v) => JSON.parse(JSON.stringify(v));

const part = (id, name, stock, minStock, buyPrice = 2) =>
  (minStock === undefined ? { id, name, buyPrice, sellPrice: buyPrice * 2, stock } : { id, name, buyPrice, sellPrice: buyPrice * 2, stock, minStock });

describe('order list', () => {
  test('parts below their minimum, filled up to it, sorted by category then name', () => {
    ctx.state = { lang: 'hu' };
    const catalog = [
      part(1, 'Washer 8 mm', 0),                  // no minimum: never ordered
      part(2, 'Chain 219', 3, 3),                 // at the minimum
      part(3, 'Sprocket Z10', 9, 2),              // above
      part(4, 'Zsírzó', 1, 4, 2.5),               // below: 3 × 2.5
      part(5, 'Brake pad BS7', 0, 2, 12),         // below, brake before misc: 2 × 12
      part(6, 'Axle key 8 x 7', 1.5, 3, 1),       // a fractional stock orders whole units: 2 × 1
      part(7, 'Ásó', 0, 1, 4),                    // Hungarian collation: Á right after A, before Z
      part(8, 'Nut M8', 0, 0, 1),                 // a minimum of 0 is never below
      { id: 9, name: 'Old', stock: 0, minStock: null, buyPrice: 1 }, // an unreadable minimum counts as none
    ];
    const rows = ctx.orderListRows(catalog);
    assert.deepEqual(plain(rows.map((r) => [r.name, r.category, r.stock, r.minStock, r.quantity, r.lineCost])), [
      ['Axle key 8 x 7', 'axle', 1.5, 3, 2, 2],
      ['Brake pad BS7', 'brake', 0, 2, 2, 24],
      ['Ásó', 'misc', 0, 1, 1, 4],
      ['Zsírzó', 'misc', 1, 4, 3, 7.5],
    ]);
    assert.equal(ctx.orderListTotal(rows), 2 + 24 + 4 + 7.5);
    assert.deepEqual(plain(catalog.map((p) => ctx.isBelowMinimum(p))), [false, false, false, true, true, true, true, false, false]);
    assert.deepEqual(plain(ctx.orderListRows([])), []);
  });
});

describe('minimum stock in the catalogue', () => {
  test('intake keeps a whole number of 0 or more and drops anything else', () => {
    const cases = [[3, 3], [0, 0], [2.5, 3], ['4', 4], [-1, undefined], [null, undefined], ['', undefined],
      ['abc', undefined], [true, undefined], [{}, undefined]];
    const doc = ctx.intakeDocument({
      kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
      settlement: { catalog: cases.map(([raw], i) => ({ id: i + 1, name: 'P' + i, stock: 0, minStock: raw })).concat([{ id: 99, name: 'None', stock: 0 }]) },
    });
    assert.deepEqual(doc.settlement.catalog.map((p) => p.minStock), [...cases.map(([, kept]) => kept), undefined]);
    assert.deepEqual(doc.settlement.catalog.map((p) => 'minStock' in p), [...cases.map(([, kept]) => kept !== undefined), false]);
  });

  test('the pasted list reads the minimum from the column after the stock; shorter lines have none', () => {
    const { items, skipped } = ctx.parseBulkImportText([
      'Axle D50 x 1030 mm;156;190;3',
      'Axle D50 x 1030 mm;156;190;3;5',
      'Brake pad\t26,50\t32\t\t2',
      'Chain,12,15,1,-1',
      'Bolt;1;2;3;x',
      'Spring;1;2;3;2.5;ignored',
    ].join('\n'));
    assert.equal(skipped, 0);
    assert.deepEqual(plain(items), [
      { name: 'Axle D50 x 1030 mm', buyPrice: 156, sellPrice: 190, stock: 3 },
      { name: 'Axle D50 x 1030 mm', buyPrice: 156, sellPrice: 190, stock: 3, minStock: 5 },
      { name: 'Brake pad', buyPrice: 26.5, sellPrice: 32, stock: 0, minStock: 2 },
      { name: 'Chain', buyPrice: 12, sellPrice: 15, stock: 1 },
      { name: 'Bolt', buyPrice: 1, sellPrice: 2, stock: 3 },
      { name: 'Spring', buyPrice: 1, sellPrice: 2, stock: 3, minStock: 3 },
    ]);
  });

  test('a paste or an add without a minimum keeps the part\'s minimum; one with a minimum replaces it', () => {
    const s = { nextPartId: 2, catalog: [part(1, 'Chain 219', 1, 4)] };
    const apply = (text) => ctx.applyBulkImport(s, ctx.parseBulkImportText(text).items, (v) => v);
    apply('chain 219;10;20;2');
    assert.deepEqual(plain(s.catalog[0]), { id: 1, name: 'Chain 219', buyPrice: 10, sellPrice: 20, stock: 3, minStock: 4 });
    apply('CHAIN 219;10;20;0;6\nNew part;1;1');
    assert.equal(s.catalog[0].minStock, 6);
    assert.deepEqual(plain(s.catalog[1]), { id: 2, name: 'New part', buyPrice: 1, sellPrice: 1, stock: 0 });
    ctx.addOrRestockPart(s, 'new part', 1, 1, 1, 0);
    ctx.addOrRestockPart(s, 'Chain 219', 10, 20, 1);
    ctx.addOrRestockPart(s, 'Third', 1, 1, 0, 2);
    assert.deepEqual(plain(s.catalog.map((p) => [p.name, p.stock, p.minStock ?? null])), [['Chain 219', 4, 6], ['New part', 1, 0], ['Third', 0, 2]]);
  });

  test('the merge takes the minimum as a value, not as a count', () => {
    const doc = (min, stock) => ({ settlement: { catalog: [min === undefined ? { id: 1, name: 'P', stock } : { id: 1, name: 'P', stock, minStock: min }] } });
    const merged = (b, l, r) => plain(ctx.mergeDocuments(b, l, r).settlement.catalog[0]);
    // Both raised the minimum from 2: the leader's own edit wins; the stock changes still add up.
    assert.deepEqual(merged(doc(2, 5), doc(4, 4), doc(6, 3)), { id: 1, name: 'P', stock: 2, minStock: 4 });
    // The same new minimum on both sides is one change.
    assert.deepEqual(merged(doc(2, 5), doc(4, 5), doc(4, 5)), { id: 1, name: 'P', stock: 5, minStock: 4 });
    // Set on one side only: taken; cleared here while the other side only tapped: stays cleared.
    assert.deepEqual(merged(doc(undefined, 5), doc(undefined, 5), doc(3, 4)), { id: 1, name: 'P', stock: 4, minStock: 3 });
    assert.deepEqual(merged(doc(3, 5), doc(undefined, 5), doc(3, 4)), { id: 1, name: 'P', stock: 4 });
  });
});
