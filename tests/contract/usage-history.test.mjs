// Tap ids and the usage history: a tap sent again with its id counts once and is answered as
// the first time; every change of a count is a history row that the team's leader and the
// member who made it can read, and nobody can write.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  startServer, newTeam, newUser, sampleDocument, call, refused, saveDocument, readRow, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const tap = (mechanic, part, delta, tapId) =>
  call(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: part, p_delta: delta, ...(tapId ? { p_tap_id: tapId } : {}) });

async function history(user, filter = {}) {
  let query = user.client.from('usage_history')
    .select('leader_id, pilot_id, part_id, delta, count_after, kind, member_id, member_email, tap_id, recorded_at')
    .order('recorded_at').order('pilot_id').order('id');
  for (const [column, value] of Object.entries(filter)) query = query.eq(column, value);
  const { data, error } = await query;
  assert.equal(error, null, `history not read: ${error?.message}`);
  return data;
}

// The fields that tell what happened, without the ids and times.
const brief = (rows) => rows.map((r) => [r.kind, r.pilot_id, r.part_id, Number(r.delta), Number(r.count_after), r.member_email]);

test('a tap id counts once and is answered as the first time; other ids and calls without one each count', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const first = randomUUID();
  const a = await tap(mechanic, 1, 1, first);
  const rowAfterFirst = await readRow(leader);
  assert.deepEqual(a, { count: 1 });

  // Sent again (the answer was lost), also after another tap of the same part moved the count.
  assert.deepEqual(await tap(mechanic, 1, 1, first), a);
  assert.deepEqual(await readRow(leader), rowAfterFirst, 'a repeated id changes nothing, not even the time');
  assert.deepEqual(await tap(mechanic, 1, 1, randomUUID()), { count: 2 });
  assert.deepEqual(await tap(mechanic, 1, 1), { count: 3 }, 'a call without an id still counts');
  assert.deepEqual(await tap(mechanic, 1, 1, first), { count: 1 }, 'still the first answer');

  // A minus at 0 applied once; its repeat does not write the row again either.
  const minus = randomUUID();
  assert.deepEqual(await tap(mechanic, 2, -1, minus), { count: 0 });
  const rowAfterMinus = await readRow(leader);
  assert.deepEqual(await tap(mechanic, 2, -1, minus), { count: 0 });
  assert.equal((await readRow(leader)).updated_at, rowAfterMinus.updated_at);

  const doc = (await readRow(leader)).data;
  assert.deepEqual(doc.settlement.usage['1'], { 1: 3 });
  assert.deepEqual(doc.settlement.stockSourced['1'], { 1: 2 }, 'stock moved once per applied tap');
  assert.equal(doc.settlement.catalog[0].stock, 0);

  // An id already used for another tap, or by another member, is refused and changes nothing.
  assert.match(await refused(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 3, p_delta: 1, p_tap_id: first }), /másik koppintás/);
  const second = await newUser(server, 'second-mechanic');
  await call(second, 'join_team_via_pilot_code', { p_code: await call(leader, 'generate_pilot_code', { p_pilot_id: 1 }) });
  await refused(second, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1, p_tap_id: first });
  assert.deepEqual((await readRow(leader)).data.settlement.usage['1'], { 1: 3 });

  // Only the applied changes are history rows: one per tap that moved a count, with its id.
  const rows = await history(leader, { pilot_id: 1 });
  assert.deepEqual(brief(rows), [1, 2, 3].map((n) => ['tap', 1, 1, 1, n, mechanic.email]));
  assert.equal(rows[0].tap_id, first);
  assert.equal(rows[2].tap_id, null);
  assert.equal(rows[0].member_id, mechanic.id);
  await signOutAll(leader, mechanic, stranger, second);
});

test('the same tap sent many times at once counts once', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const id = randomUUID();
  const answers = await Promise.all(Array.from({ length: 8 }, () => tap(mechanic, 3, 1, id)));
  assert.deepEqual(answers, Array(8).fill({ count: 1 }));
  assert.deepEqual((await readRow(leader)).data.settlement.usage['1'], { 3: 1 });
  assert.equal((await history(leader)).length, 1);
  await signOutAll(leader, mechanic, stranger);
});

test('an applied tap is answered again after the member was removed; a new one is refused', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const id = randomUUID();
  await tap(mechanic, 1, 1, id);
  const [member] = await call(leader, 'list_team_members');
  await call(leader, 'remove_team_member', { p_member_id: member.memberId });
  assert.deepEqual(await tap(mechanic, 1, 1, id), { count: 1 });
  await refused(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1, p_tap_id: randomUUID() });
  assert.deepEqual((await readRow(leader)).data.settlement.usage['1'], { 1: 1 });
  // The former member still reads their own rows.
  assert.equal((await history(mechanic)).length, 1);
  await signOutAll(leader, mechanic, stranger);
});

test('tap ids are kept for days and then pruned by later taps', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const [old, recent] = [randomUUID(), randomUUID()];
  await tap(mechanic, 3, 1, old);
  await tap(mechanic, 3, 1, recent);
  await server.psql(`update app_private.usage_taps set applied_at = now() - interval '15 days' where tap_id = '${old}';
                     update app_private.usage_taps set applied_at = now() - interval '13 days' where tap_id = '${recent}'`);
  await tap(mechanic, 3, 1, randomUUID());
  const kept = await server.psql(`select tap_id from app_private.usage_taps where tap_id in ('${old}', '${recent}')`);
  assert.deepEqual(kept.map((r) => r.tap_id), [recent]);
  assert.deepEqual(await tap(mechanic, 3, 1, recent), { count: 2 }, 'a 13-day-old id is still recognised');
  await signOutAll(leader, mechanic, stranger);
});

test('the leader\'s own changes and resets are history rows; a tap\'s write is not recorded twice', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  await tap(mechanic, 1, 1, randomUUID());

  // The leader raises part 3 of pilot 1 and lowers pilot 2's part 3 (4 → 1) in one write.
  let doc = (await readRow(leader)).data;
  doc.settlement.usage['1']['3'] = 2;
  doc.settlement.usage['2']['3'] = 1;
  doc.team.name = 'Más név';
  await saveDocument(leader, doc);
  // A write that changes no count adds nothing.
  doc.quote.client = 'Valaki';
  await saveDocument(leader, doc);

  // The reset of pilot 1, then a new count of part 2 made before the same write.
  doc = (await readRow(leader)).data;
  doc.settlement.usage['1'] = { 2: 1 };
  doc.settlement.stockSourced['1'] = {};
  doc.settlement.usageResetAt = { 1: '2026-03-08T10:00:00.000Z' };
  await saveDocument(leader, doc);
  // Lowering a count to nothing without the mark is a change, not a reset.
  doc.settlement.usage['1'] = {};
  await saveDocument(leader, doc);

  const rows = await history(leader);
  assert.deepEqual(brief(rows), [
    ['tap', 1, 1, 1, 1, mechanic.email],
    ['leader', 1, 3, 2, 2, leader.email],
    ['leader', 2, 3, -3, 1, leader.email],
    ['reset', 1, 1, -1, 0, leader.email],
    ['reset', 1, 3, -2, 0, leader.email],
    ['leader', 1, 2, 1, 1, leader.email],
    ['leader', 1, 2, -1, 0, leader.email],
  ]);
  assert.ok(rows.every((r, i) => i === 0 || r.recorded_at >= rows[i - 1].recorded_at), 'in time order');
  assert.deepEqual(brief(await history(leader, { pilot_id: 2 })), [['leader', 2, 3, -3, 1, leader.email]]);
  await signOutAll(leader, mechanic, stranger);
});

test('the history is read by the team\'s leader and by its own member only, and written by nobody', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const other = await newTeam(server);
  await tap(mechanic, 1, 1, randomUUID());
  await tap(other.mechanic, 2, 1, randomUUID());
  // A second mechanic of the first team (bound to pilot 2).
  const second = await newUser(server, 'second-mechanic');
  await call(second, 'join_team_via_pilot_code', { p_code: await call(leader, 'generate_pilot_code', { p_pilot_id: 2 }) });
  await call(second, 'record_part_usage', { p_pilot_id: 2, p_part_id: 3, p_delta: 1, p_tap_id: randomUUID() });

  const seen = async (user) => (await history(user)).map((r) => [r.member_email, r.part_id]);
  const cases = [
    // reader, the rows they see
    [leader, [[mechanic.email, 1], [second.email, 3]]],
    [mechanic, [[mechanic.email, 1]]],
    [second, [[second.email, 3]]],
    [other.leader, [[other.mechanic.email, 2]]],
    [other.mechanic, [[other.mechanic.email, 2]]],
    [stranger, []],
  ];
  for (const [reader, rows] of cases) assert.deepEqual(await seen(reader), rows, reader.email);

  // Asking for another team's rows by name yields nothing.
  assert.deepEqual(await history(mechanic, { leader_id: leader.id, member_id: second.id }), []);
  assert.deepEqual(await history(other.leader, { leader_id: leader.id }), []);

  // Nobody writes, changes or removes rows through the API, not even the leader.
  const row = {
    leader_id: leader.id, pilot_id: 1, part_id: 1, delta: 5, count_after: 5, kind: 'tap',
    member_id: mechanic.id, member_email: mechanic.email, recorded_at: new Date().toISOString(),
  };
  for (const writer of [mechanic, leader, other.mechanic]) {
    const inserted = await writer.client.from('usage_history').insert(row);
    assert.ok(inserted.error, `${writer.email} inserted a history row`);
    const updated = await writer.client.from('usage_history').update({ delta: 9 }).eq('leader_id', leader.id).select();
    assert.ok(updated.error || updated.data.length === 0, `${writer.email} changed a history row`);
    const deleted = await writer.client.from('usage_history').delete().eq('leader_id', leader.id).select();
    assert.ok(deleted.error || deleted.data.length === 0, `${writer.email} removed a history row`);
  }
  assert.deepEqual(await seen(leader), [[mechanic.email, 1], [second.email, 3]]);
  await assert.rejects(server.psql(`begin; set local role authenticated; select count(*) from app_private.usage_taps; commit;`),
    /permission denied/);
  await signOutAll(leader, mechanic, stranger, second, other.leader, other.mechanic, other.stranger);
});

test('a damaged usage map in the leader\'s write is saved and leaves the history alone', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const doc = sampleDocument();
  doc.settlement.usage = { 1: 'sok', x: { 1: 2 }, 2: { 3: 'négy', y: 1 } };
  await saveDocument(leader, doc);
  assert.deepEqual((await readRow(leader)).data.settlement.usage, doc.settlement.usage);
  // Pilot 2's part 3 went from 4 to an unreadable value: read as 0.
  assert.deepEqual(brief(await history(leader)), [['leader', 2, 3, -4, 0, leader.email]]);
  await signOutAll(leader, mechanic, stranger);
});
