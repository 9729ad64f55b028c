// The row's write ids: the workspace's conditional write sets them and reads them back through
// the backend library, the change notification carries them, the mechanic's tap and other
// writers that do not name them keep them, and nobody else reads or changes them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newTeam, call, signOutAll } from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

async function rowOf(leader) {
  const { data, error } = await leader.client.from('team_data').select('data, updated_at, write_ids').eq('user_id', leader.id).maybeSingle();
  assert.equal(error, null, error?.message);
  return data;
}

// The workspace's push: conditional on the updated_at it last saw.
function push(leader, cond, doc, ids) {
  return leader.client.from('team_data')
    .update({ data: doc, updated_at: new Date(Date.parse(cond) + 5).toISOString(), write_ids: ids })
    .eq('user_id', leader.id)
    .eq('updated_at', cond)
    .select('updated_at, write_ids');
}

test('a row written without ids has none; a conditional write stores and returns its ids; a stale one changes nothing', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const first = await rowOf(leader);
  assert.deepEqual(first.write_ids, []);

  const landed = await push(leader, first.updated_at, { ...first.data, lang: 'en' }, ['pageA.1']);
  assert.equal(landed.error, null);
  assert.deepEqual(landed.data.map((r) => r.write_ids), [['pageA.1']]);

  const stale = await push(leader, first.updated_at, first.data, ['pageB.1', 'pageA.1']);
  assert.equal(stale.error, null);
  assert.deepEqual(stale.data, []);
  const after = await rowOf(leader);
  assert.deepEqual([after.data.lang, after.write_ids], ['en', ['pageA.1']]);

  // The upsert of an older page (no ids named) keeps them too.
  const { error } = await leader.client.from('team_data').upsert({ user_id: leader.id, data: after.data, updated_at: new Date().toISOString() });
  assert.equal(error, null);
  assert.deepEqual((await rowOf(leader)).write_ids, ['pageA.1']);
  await signOutAll(leader, mechanic, stranger);
});

test("the mechanic's tap keeps the ids, and the change notification carries them", async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const row = await rowOf(leader);
  assert.equal((await push(leader, row.updated_at, row.data, ['pageA.1', 'pageB.3'])).error, null);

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
  await call(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no change notification within 20 s')), 20000);
    notify = () => { if (received.length) { clearTimeout(timer); resolve(); } };
    notify();
  });
  const tapped = await rowOf(leader);
  assert.deepEqual(tapped.data.settlement.usage['1'], { 1: 1 });
  assert.deepEqual(tapped.write_ids, ['pageA.1', 'pageB.3']);
  assert.deepEqual(received[0].write_ids, ['pageA.1', 'pageB.3']);
  await leader.client.removeChannel(channel);
  await signOutAll(leader, mechanic, stranger);
});

test('the list is bounded, and another user neither reads nor changes it', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const row = await rowOf(leader);
  const many = Array.from({ length: 65 }, (_, i) => `page${i}.1`);
  const tooMany = await push(leader, row.updated_at, row.data, many);
  assert.ok(tooMany.error, 'more than 64 ids are refused');
  const withNull = await push(leader, row.updated_at, row.data, ['pageA.1', null]);
  assert.ok(withNull.error, 'an empty entry is refused');

  const { data, error } = await stranger.client.from('team_data').select('write_ids').eq('user_id', leader.id);
  assert.equal(error, null);
  assert.deepEqual(data, []);
  const changed = await stranger.client.from('team_data').update({ write_ids: ['evil.1'] }).eq('user_id', leader.id).select('write_ids');
  assert.deepEqual(changed.data ?? [], []);
  assert.deepEqual((await rowOf(leader)).write_ids, []);
  await signOutAll(leader, mechanic, stranger);
});
