// Three-way merge of workspace documents: what survives when this page and another writer (a
// mechanic, another device) changed the same shared document.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/merge.js'] });
const plain = (v) => JSON.parse(JSON.stringify(v));

// A small shared document: two pilots, two parts with stock, pilot 1 has used part 10 twice
// (one unit from stock), one quote line.
function baseDoc() {
  return {
    lang: 'hu',
    nextPilotId: 3,
    pilots: [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }],
    nextCountryId: 2,
    countries: [{ id: 1, name: 'Magyarország', accommodationPrice: 60, foodPrice: 25 }],
    nextTrackId: 2,
    tracks: [{ id: 1, name: 'Kakucs', distanceKm: 50, countryId: 1, routeGeometry: [[47.1, 19.1], [47.2, 19.2]] }],
    nextLineId: 2,
    team: { name: 'Csapat', hq: 'Budapest', consumption: 12 },
    quote: { client: 'Ügyfél', date: '2026-05-01', lines: [{ id: 1, pilotId: 1, trackId: 1, days: 2, entryFee: 100 }] },
    settlement: {
      nextPartId: 12,
      catalog: [{ id: 10, name: 'Fékbetét', sellPrice: 20, stock: 5 }, { id: 11, name: 'Lánc', sellPrice: 30, stock: 0 }],
      usage: { 1: { 10: 2 } },
      stockSourced: { 1: { 10: 1 } },
      extras: { 1: { tireSetsUsed: 1, engineRebuildNote: '' } },
      nextCustomItemId: 1,
    },
  };
}

const part = (doc, id) => doc.settlement.catalog.find((p) => p.id === id);

// A mechanic's +1 on part `partId` for `pilot`, as the backend procedure writes it.
function mechanicTap(doc, pilot, partId) {
  const s = doc.settlement;
  const p = part(doc, partId);
  s.usage[pilot] = { ...(s.usage[pilot] || {}) };
  s.usage[pilot][partId] = (s.usage[pilot][partId] || 0) + 1;
  if (p.stock >= 1) {
    p.stock -= 1;
    s.stockSourced[pilot] = { ...(s.stockSourced[pilot] || {}) };
    s.stockSourced[pilot][partId] = (s.stockSourced[pilot][partId] || 0) + 1;
  }
}

// Stock plus the units sourced from it: what usage never changes.
const held = (doc, id) => part(doc, id).stock +
  Object.values(doc.settlement.stockSourced).reduce((n, m) => n + ((m || {})[id] || 0), 0);

function merge(editLocal, editRemote, prepare = () => {}) {
  const base = baseDoc(), local = baseDoc(), remote = baseDoc();
  [base, local, remote].forEach(prepare);
  editLocal(local);
  editRemote(remote);
  const before = { local: JSON.stringify(local), remote: JSON.stringify(remote) };
  const merged = plain(ctx.mergeDocuments(base, local, remote));
  assert.equal(JSON.stringify(local), before.local, 'the page document is not changed');
  assert.equal(JSON.stringify(remote), before.remote, 'the incoming document is not changed');
  return merged;
}

describe('three-way merge', () => {
  const cases = [
    ['disjoint edits keep both',
      (d) => { d.team.name = 'Új név'; },
      (d) => mechanicTap(d, 2, 11),
      (m) => [m.team.name, m.settlement.usage['2']],
      ['Új név', { 11: 1 }]],
    ['the same count raised on both sides adds both, stock follows',
      (d) => mechanicTap(d, 1, 10),
      (d) => mechanicTap(d, 1, 10),
      (m) => [m.settlement.usage['1']['10'], m.settlement.stockSourced['1']['10'], part(m, 10).stock],
      [4, 3, 3]],
    ['a first use recorded on both sides counts twice',
      (d) => mechanicTap(d, 2, 11),
      (d) => mechanicTap(d, 2, 11),
      (m) => m.settlement.usage['2'],
      { 11: 2 }],
    ['a count lowered here and raised elsewhere cancel out',
      (d) => { d.settlement.usage['1']['10'] = 1; d.settlement.stockSourced['1']['10'] = 0; part(d, 10).stock = 6; },
      (d) => mechanicTap(d, 1, 10),
      (m) => [m.settlement.usage['1']['10'], m.settlement.stockSourced['1']['10'], part(m, 10).stock],
      [2, 1, 5]],
    ['a pilot deleted here while usage is recorded elsewhere: the pilot stays deleted and every stock unit comes back',
      (d) => {
        d.pilots = d.pilots.filter((p) => p.id !== 1);
        d.quote.lines = [];
        part(d, 10).stock += d.settlement.stockSourced['1']['10'];
        delete d.settlement.usage['1']; delete d.settlement.stockSourced['1']; delete d.settlement.extras['1'];
      },
      (d) => mechanicTap(d, 1, 10),
      (m) => [m.pilots.map((p) => p.id), m.settlement.usage, m.settlement.stockSourced, m.settlement.extras, part(m, 10).stock],
      [[2], {}, {}, {}, 6]],
    ["a pilot's parts reset here keep the usage recorded elsewhere meanwhile",
      (d) => { part(d, 10).stock += 1; delete d.settlement.usage['1']; delete d.settlement.stockSourced['1']; },
      (d) => mechanicTap(d, 1, 10),
      (m) => [m.settlement.usage['1'], m.settlement.stockSourced['1'], part(m, 10).stock],
      [{ 10: 1 }, { 10: 1 }, 5]],
    // The other side is the backend's row: its pilots and parts keep their ids (pilot codes and the
    // mechanics' taps name them); this page's new one moves, with everything that refers to it.
    ['a part added on both sides under one id keeps both, this page\'s one renumbered with its usage',
      (d) => {
        d.settlement.catalog.push({ id: 12, name: 'Gyertya', sellPrice: 5, stock: 1 }); d.settlement.nextPartId = 13;
        d.settlement.usage['1'][12] = 1;
      },
      (d) => {
        d.settlement.catalog.push({ id: 12, name: 'Kuplung', sellPrice: 50, stock: 0 }); d.settlement.nextPartId = 13;
        d.settlement.usage['2'] = { 12: 1 };
      },
      (m) => [m.settlement.catalog.map((p) => [p.id, p.name]), m.settlement.usage, m.settlement.nextPartId],
      [[[10, 'Fékbetét'], [11, 'Lánc'], [12, 'Kuplung'], [13, 'Gyertya']], { 1: { 10: 2, 13: 1 }, 2: { 12: 1 } }, 14]],
    ['a pilot added on both sides under one id keeps both; this page\'s pilot moves with its quote line and settlement',
      (d) => {
        d.pilots.push({ id: 3, name: 'Csaba' }); d.nextPilotId = 4;
        d.quote.lines.push({ id: 2, pilotId: 3, trackId: 1 }); d.nextLineId = 3;
        d.settlement.activePilotId = 3; d.settlement.extras['3'] = { tireSetsUsed: 2 };
      },
      (d) => { d.pilots.push({ id: 3, name: 'Dóra' }); d.nextPilotId = 4; mechanicTap(d, 3, 11); },
      (m) => [m.pilots.map((p) => [p.id, p.name]), m.quote.lines.map((l) => [l.id, l.pilotId]), m.nextPilotId,
        m.settlement.activePilotId, Object.keys(m.settlement.extras), m.settlement.usage['3']],
      [[[1, 'Anna'], [2, 'Bence'], [3, 'Dóra'], [4, 'Csaba']], [[1, 1], [2, 4]], 5, 4, ['1', '4'], { 11: 1 }]],
    ['the same record added identically on both sides is kept once',
      (d) => { d.pilots.push({ id: 3, name: 'Csaba' }); d.nextPilotId = 4; },
      (d) => { d.pilots.push({ id: 3, name: 'Csaba' }); d.nextPilotId = 4; },
      (m) => [m.pilots.length, m.nextPilotId],
      [3, 4]],
    ["a field edited on both sides takes this page's edit; other fields of the record merge",
      (d) => { d.quote.lines[0].entryFee = 150; d.team.name = 'Helyi'; },
      (d) => { d.quote.lines[0].entryFee = 120; d.quote.lines[0].days = 3; d.team.name = 'Távoli'; },
      (m) => [m.quote.lines[0].entryFee, m.quote.lines[0].days, m.team.name],
      [150, 3, 'Helyi']],
    ['a record deleted elsewhere stays deleted unless changed here',
      (d) => { d.countries[0].foodPrice = 30; },
      (d) => { d.tracks = []; d.countries = []; },
      (m) => [m.tracks.length, m.countries.map((c) => c.foodPrice)],
      [0, [30]]],
    ["records added on each side are all kept, the other side's at the end",
      (d) => { d.tracks.push({ id: 2, name: 'Hungaroring', distanceKm: 20, countryId: 1 }); d.nextTrackId = 3; },
      (d) => { d.countries.push({ id: 2, name: 'Ausztria', accommodationPrice: 80, foodPrice: 30 }); d.nextCountryId = 3; },
      (m) => [m.tracks.map((t) => t.id), m.countries.map((c) => c.id), m.nextTrackId, m.nextCountryId],
      [[1, 2], [1, 2], 3, 3]],
    ['tyre sets counted on both sides add up',
      (d) => { d.settlement.extras['1'].tireSetsUsed = 2; },
      (d) => { d.settlement.extras['1'].tireSetsUsed = 3; },
      (m) => m.settlement.extras['1'].tireSetsUsed,
      4],
    ['stock never goes below zero',
      (d) => { part(d, 10).stock = 0; },
      (d) => { part(d, 10).stock = 1; },
      (m) => part(m, 10).stock,
      0],
    // Conservation: usage moves units between the shelf and the pilots on both sides; only the
    // stock figure's own changes (restocks, counts) change stock plus sourced.
    ['both take the last unit: one came from stock, this page\'s counts as bought on site',
      (d) => mechanicTap(d, 1, 10),
      (d) => mechanicTap(d, 2, 10),
      (m) => [m.settlement.usage['1'], m.settlement.stockSourced['1'], m.settlement.usage['2'], m.settlement.stockSourced['2'], part(m, 10).stock, held(m, 10)],
      [{ 10: 3 }, { 10: 1 }, { 10: 1 }, { 10: 1 }, 0, 2],
      (d) => { part(d, 10).stock = 1; }],
    ['the same unit returned on both sides goes back once',
      (d) => { d.settlement.usage['1']['10'] = 1; delete d.settlement.stockSourced['1']['10']; part(d, 10).stock = 6; },
      (d) => { d.settlement.usage['1']['10'] = 1; delete d.settlement.stockSourced['1']['10']; part(d, 10).stock = 6; },
      (m) => [m.settlement.usage['1'], m.settlement.stockSourced['1'], part(m, 10).stock, held(m, 10)],
      [{}, {}, 6, 6]],
    ['a pilot deleted elsewhere while used here: the pilot stays deleted and its stock units come back',
      (d) => mechanicTap(d, 1, 10),
      (d) => {
        d.pilots = d.pilots.filter((p) => p.id !== 1);
        d.quote.lines = [];
        part(d, 10).stock += d.settlement.stockSourced['1']['10'];
        delete d.settlement.usage['1']; delete d.settlement.stockSourced['1']; delete d.settlement.extras['1'];
      },
      (m) => [m.pilots.map((p) => p.id), m.settlement.usage, m.settlement.stockSourced, part(m, 10).stock, held(m, 10)],
      [[2], {}, {}, 6, 6]],
    ['a restock here and a tap elsewhere: both count',
      (d) => { part(d, 10).stock = 8; },
      (d) => mechanicTap(d, 2, 10),
      (m) => [part(m, 10).stock, held(m, 10)],
      [7, 9]],
    ['stock counted down to nothing here while a tap took a unit elsewhere: that unit was bought on site',
      (d) => { part(d, 10).stock = 0; },
      (d) => mechanicTap(d, 2, 10),
      (m) => [m.settlement.usage['2'], m.settlement.stockSourced['2'], part(m, 10).stock, held(m, 10)],
      [{ 10: 1 }, {}, 0, 1]],
    ['a part deleted here drops the usage recorded for it elsewhere',
      (d) => { d.settlement.catalog = d.settlement.catalog.filter((p) => p.id !== 11); },
      (d) => mechanicTap(d, 2, 11),
      (m) => [m.settlement.catalog.map((p) => p.id), m.settlement.usage['2']],
      [[10], {}]],
  ];
  for (const [name, editLocal, editRemote, pick, expected, prepare] of cases) {
    test(name, () => assert.deepEqual(plain(pick(merge(editLocal, editRemote, prepare))), expected));
  }

  test("the page's records that took new ids are reported", () => {
    const base = baseDoc(), local = baseDoc(), remote = baseDoc();
    local.pilots.push({ id: 3, name: 'Csaba' });
    remote.pilots.push({ id: 3, name: 'Dóra' });
    const report = {};
    ctx.mergeDocuments(base, local, remote, report);
    assert.deepEqual(plain(report.renamed), { pilots: { 3: 4 } });
  });

  test('without a shared document nothing of either side is dropped', () => {
    const local = baseDoc(), remote = baseDoc();
    remote.pilots.push({ id: 3, name: 'Dóra' });
    remote.nextPilotId = 4;
    local.team.name = 'Helyi';
    const merged = plain(ctx.mergeDocuments(null, local, remote));
    assert.deepEqual(merged.pilots.map((p) => p.name), ['Anna', 'Bence', 'Dóra']);
    assert.equal(merged.team.name, 'Helyi');
    assert.equal(merged.settlement.usage['1']['10'], 2, 'equal counts are not doubled');
  });

  test('the merge shares no record with its inputs, only road routes', () => {
    const base = baseDoc(), local = baseDoc(), remote = baseDoc();
    local.team.name = 'X';
    remote.settlement.usage['1']['10'] = 3;
    const merged = ctx.mergeDocuments(base, local, remote);
    merged.team.hq = 'changed';
    merged.settlement.usage['1']['10'] = 9;
    assert.equal(local.team.hq, 'Budapest');
    assert.equal(remote.settlement.usage['1']['10'], 3);
    assert.ok([local, remote].some((d) => d.tracks[0].routeGeometry === merged.tracks[0].routeGeometry));
  });
});

describe('a change of counts only, taken in place', () => {
  // Each case edits a copy of the shared document; `parts` is what countsOnlyChange finds (null:
  // something other than counts changed, so the page takes the whole document).
  const cases = [
    { name: 'a tap that takes a unit from stock', edit: (d) => mechanicTap(d, 1, 10), parts: ['10'] },
    { name: 'a tap on a part without stock', edit: (d) => mechanicTap(d, 2, 11), parts: ['11'] },
    { name: 'a count lowered to nothing and its entry removed', edit: (d) => { delete d.settlement.usage[1][10]; delete d.settlement.stockSourced[1]; part(d, 10).stock = 6; }, parts: ['10'] },
    { name: 'an empty usage map of a pilot against none', edit: (d) => { d.settlement.usage[2] = {}; }, parts: [] },
    { name: 'a stock figure where the part had none', edit: (d) => { delete part(d, 11).stock; }, parts: ['11'] },
    { name: 'one point of a road route', edit: (d) => { d.tracks[0].routeGeometry[1][0] = 47.25; }, parts: null },
    { name: 'a point more on a road route', edit: (d) => { d.tracks[0].routeGeometry.push([47.3, 19.3]); }, parts: null },
    { name: 'a part renamed', edit: (d) => { part(d, 11).name = 'Lánc 2'; }, parts: null },
    { name: 'a part added', edit: (d) => { d.settlement.catalog.push({ id: 12, name: 'Gyertya', sellPrice: 5, stock: 1 }); }, parts: null },
    { name: 'two parts swapped', edit: (d) => { d.settlement.catalog.reverse(); }, parts: null },
    { name: 'a tap together with a new tyre count', edit: (d) => { mechanicTap(d, 1, 10); d.settlement.extras[1].tireSetsUsed = 2; }, parts: null },
    { name: 'another active pilot', edit: (d) => { d.settlement.activePilotId = 2; }, parts: null },
    { name: 'a quote line removed', edit: (d) => { d.quote.lines = []; }, parts: null },
    { name: 'a member removed', edit: (d) => { delete d.team; }, parts: null },
    { name: 'a count that is not a number', edit: (d) => { d.settlement.usage[1][10] = '3'; }, parts: null },
    { name: 'a usage map of another shape', edit: (d) => { d.settlement.usage = []; }, parts: null },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const current = baseDoc(), next = baseDoc();
      c.edit(next);
      const found = ctx.countsOnlyChange(current, next);
      assert.deepEqual(found && [...found.parts].sort(), c.parts);
      if (!found) return;
      const parts = current.settlement.catalog.slice();
      assert.equal(ctx.takeCounts(current, next), true);
      assert.deepEqual(plain(current), plain(next), 'the page document now holds the incoming one');
      parts.forEach((p, i) => assert.equal(current.settlement.catalog[i], p, 'the part objects stay in place'));
    });
  }

  test('counts are not taken into a document whose catalogue lists other parts', () => {
    for (const edit of [(d) => d.settlement.catalog.reverse(), (d) => d.settlement.catalog.pop(), (d) => { d.settlement.catalog = null; }]) {
      const current = baseDoc(), next = baseDoc();
      mechanicTap(next, 1, 10);
      edit(current);
      const before = JSON.stringify(current);
      assert.equal(ctx.takeCounts(current, next), false);
      assert.equal(JSON.stringify(current), before);
    }
  });

  test('equal values compare equal, whatever their objects', () => {
    const a = baseDoc();
    a.tracks[0].routeGeometry = Array.from({ length: 2000 }, (_, i) => [47 + i / 1e4, 19 + i / 1e4]);
    const b = plain(a);
    assert.equal(ctx.sameJsonValue(a, b), true);
    assert.equal(ctx.countsOnlyChange(a, b).parts.length, 0);
    b.tracks[0].routeGeometry[1999] = [47.2, { x: 1 }];
    assert.equal(ctx.sameJsonValue(a, b), false);
    assert.equal(ctx.sameJsonValue([[1, { x: [2] }]], [[1, { x: [2] }]]), true);
    assert.equal(ctx.sameJsonValue([[1, 2]], [{ 0: 1, 1: 2 }]), false);
    assert.equal(ctx.sameJsonValue({ a: undefined }, { b: undefined }), false);
  });
});
