// The mechanic's side: the view of the team, and recording used parts into the
// leader's document with the leader's own stock accounting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, newTeam, sampleDocument, call, refused, saveDocument, readRow, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const record = (mechanic, pilot, part, delta) =>
  call(mechanic, 'record_part_usage', { p_pilot_id: pilot, p_part_id: part, p_delta: delta });

// The sample document with pilot 1's usage and sourced maps and the catalogue
// stocks replaced: what the whole row must hold after a change.
function expectedDocument(usage1, sourced1, stocks, base = sampleDocument()) {
  const doc = structuredClone(base);
  doc.settlement.usage['1'] = usage1;
  doc.settlement.stockSourced['1'] = sourced1;
  stocks.forEach((stock, i) => { doc.settlement.catalog[i].stock = stock; });
  return doc;
}

test('the mechanic view lists the bound pilot, part names without prices and that pilot\'s usage', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  await record(mechanic, 1, 2, 1);

  const view = await call(mechanic, 'get_mechanic_view');
  assert.deepEqual(view, {
    pilots: [{ id: 1, name: 'Kovács Anna' }],
    parts: [
      { id: 1, name: 'Axle D50 x 1030 mm' },
      { id: 2, name: 'Brake pad set' },
      { id: 3, name: 'Nassau panel, M11' },
    ],
    usage: { 1: { 2: 1 } },
  });

  // A membership bound to no pilot (made before pilots were bound) sees them all.
  await server.psql(`update app_private.team_members set pilot_id = null where member_id = '${mechanic.id}'`);
  const all = await call(mechanic, 'get_mechanic_view');
  assert.deepEqual(all.pilots.map((p) => p.id), [1, 2]);
  assert.deepEqual(all.usage, { 1: { 2: 1 }, 2: { 3: 4 } });
  await signOutAll(leader, mechanic, stranger);
});

test('counts move stock as the leader\'s own change does (stock 2: three up, four down; stock 0: up and down)', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const steps = [
    // part, delta, pilot 1's usage, pilot 1's stock-sourced units, stock of parts 1, 2, 3
    [1, +1, { 1: 1 }, { 1: 1 }, [1, 0, 7]],
    [1, +1, { 1: 2 }, { 1: 2 }, [0, 0, 7]],
    [1, +1, { 1: 3 }, { 1: 2 }, [0, 0, 7]],
    [1, -1, { 1: 2 }, { 1: 1 }, [1, 0, 7]],
    [1, -1, { 1: 1 }, {}, [2, 0, 7]],
    [1, -1, {}, {}, [2, 0, 7]],
    [1, -1, {}, {}, [2, 0, 7]], // already 0: accepted, nothing but the time changes
    [2, +1, { 2: 1 }, {}, [2, 0, 7]],
    [2, -1, {}, {}, [2, 0, 7]],
  ];
  let previous = await readRow(leader);
  for (const [i, [part, delta, usage1, sourced1, stocks]] of steps.entries()) {
    await record(mechanic, 1, part, delta);
    const row = await readRow(leader);
    assert.deepEqual(row.data, expectedDocument(usage1, sourced1, stocks), `after step ${i + 1}`);
    assert.ok(Date.parse(row.updated_at) > Date.parse(previous.updated_at), `step ${i + 1} did not advance updated_at`);
    previous = row;
  }
  await signOutAll(leader, mechanic, stranger);
});

test('lowering a count returns at most one unit even when more were recorded as taken from stock', async () => {
  const base = sampleDocument();
  base.settlement.usage['1'] = { 3: 1 };
  base.settlement.stockSourced['1'] = { 3: 3 };
  const { leader, mechanic, stranger } = await newTeam(server, base);
  await record(mechanic, 1, 3, -1);
  assert.deepEqual((await readRow(leader)).data, expectedDocument({}, {}, [2, 0, 8], base));
  await signOutAll(leader, mechanic, stranger);
});

test('a document without a sourced map gets one only when stock is taken', async () => {
  const base = sampleDocument();
  delete base.settlement.stockSourced;
  delete base.settlement.usage;
  const { leader, mechanic, stranger } = await newTeam(server, base);
  await record(mechanic, 1, 2, +1);
  let { data } = await readRow(leader);
  assert.deepEqual(data.settlement.usage, { 1: { 2: 1 } });
  assert.equal('stockSourced' in data.settlement, false);
  await record(mechanic, 1, 1, +1);
  ({ data } = await readRow(leader));
  assert.deepEqual(data.settlement.stockSourced, { 1: { 1: 1 } });
  assert.equal(data.settlement.catalog[0].stock, 1);
  await signOutAll(leader, mechanic, stranger);
});

test('ten parallel taps all count, and stock runs out cleanly', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const results = await Promise.all(Array.from({ length: 10 }, () =>
    mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 3, p_delta: 1 })));
  for (const r of results) assert.equal(r.error, null, r.error?.message);
  assert.deepEqual((await readRow(leader)).data, expectedDocument({ 3: 10 }, { 3: 7 }, [2, 0, 0]));
  await signOutAll(leader, mechanic, stranger);
});

test('refused recordings leave the row untouched', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const cases = [
    ['another pilot than the bound one', 2, 1, 1],
    ['a pilot not in the document', 99, 1, 1],
    ['a part not in the catalogue', 1, 99, 1],
    ['a delta of 2', 1, 1, 2],
    ['a delta of 0', 1, 1, 0],
    ['a delta of -2', 1, 1, -2],
    ['no delta', 1, 1, null],
    ['no pilot', null, 1, 1],
  ];
  const before = await readRow(leader);
  for (const [what, pilot, part, delta] of cases) {
    const message = await refused(mechanic, 'record_part_usage', { p_pilot_id: pilot, p_part_id: part, p_delta: delta });
    assert.ok(message.length > 0, what);
  }
  assert.deepEqual(await readRow(leader), before);

  // The leader removed the bound pilot from the document since the code was redeemed.
  const withoutPilot = { ...sampleDocument(), pilots: [{ id: 2, name: 'Tóth Béla' }] };
  const at = await saveDocument(leader, withoutPilot);
  await refused(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
  assert.deepEqual((await call(mechanic, 'get_mechanic_view')).pilots, []);

  // A document without a settlement: a clear error, nothing written.
  const { settlement, ...noSettlement } = sampleDocument();
  await saveDocument(leader, noSettlement, at);
  assert.match(await refused(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 }), /elszámolás/);
  const row = await readRow(leader);
  assert.deepEqual(row.data, noSettlement);
  assert.equal(Date.parse(row.updated_at), Date.parse(at));
  assert.deepEqual(await call(mechanic, 'get_mechanic_view'), { pilots: [{ id: 1, name: 'Kovács Anna' }], parts: [], usage: {} });
  await signOutAll(leader, mechanic, stranger);
});

test('the leader\'s open subscription receives the mechanic\'s change', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const received = [];
  let notify;
  const channel = leader.client
    .channel(`team_data_${leader.id}`)
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${leader.id}` },
      (payload) => { received.push(payload.new); notify?.(); });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('subscription not confirmed within 20 s')), 20000);
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') { clearTimeout(timer); resolve(); }
      if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') { clearTimeout(timer); reject(err ?? new Error(status)); }
    });
  });

  await record(mechanic, 1, 1, +1);
  const row = await readRow(leader);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no change notification within 20 s')), 20000);
    notify = () => { if (received.length) { clearTimeout(timer); resolve(); } };
    notify();
  });
  assert.deepEqual(received[0].data.settlement.usage['1'], { 1: 1 });
  assert.equal(Date.parse(received[0].updated_at), Date.parse(row.updated_at));
  await leader.client.removeChannel(channel);
  await signOutAll(leader, mechanic, stranger);
});
