// Who may read and write what: the leader's row, the roles, and every procedure
// called from the wrong side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, newClient, newUser, newTeam, sampleDocument, call, refused, saveDocument, readRow, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

test('an account becomes a leader by saving, a mechanic by a code, and nobody again when removed', async () => {
  const leader = await newUser(server, 'leader');
  const mechanic = await newUser(server, 'mechanic');
  const role = async (u) => (await call(u, 'get_access_info')).role ?? null;

  assert.equal(await role(leader), null);
  await saveDocument(leader, sampleDocument());
  assert.equal(await role(leader), 'leader');

  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });
  assert.equal(await role(mechanic), null);
  await call(mechanic, 'join_team_via_pilot_code', { p_code: code });
  const info = await call(mechanic, 'get_access_info');
  assert.equal(info.role, 'mechanic');
  assert.equal(info.teamLeaderId, leader.id);
  assert.equal(info.pilotId, 2);

  const [member] = await call(leader, 'list_team_members');
  await call(leader, 'remove_team_member', { p_member_id: member.memberId });
  assert.equal(await role(mechanic), null);
  assert.equal(await role(leader), 'leader');
  await signOutAll(leader, mechanic);
});

test('the leader row is stored as sent and only its owner can read or write it', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const doc = { ...sampleDocument(), unknownFutureField: { nested: [1, 'két', null, true] }, note: '<b>&"\'</b>' };
  const at = await saveDocument(leader, doc, '2026-09-08T22:00:00.000Z');
  const row = await readRow(leader);
  assert.deepEqual(row.data, doc);
  assert.equal(new Date(row.updated_at).getTime(), Date.parse(at));

  const anon = { client: newClient(server) };
  for (const other of [mechanic, stranger, anon]) {
    const { data } = await other.client.from('team_data').select('data').eq('user_id', leader.id);
    assert.ok(!data || data.length === 0, 'another user read the leader row');

    const upsert = await other.client.from('team_data').upsert({ user_id: leader.id, data: { pilots: [] }, updated_at: new Date().toISOString() });
    assert.ok(upsert.error, 'another user overwrote the leader row');
    await other.client.from('team_data').update({ data: { pilots: [] } }).eq('user_id', leader.id);
    await other.client.from('team_data').delete().eq('user_id', leader.id);
  }
  const after = await readRow(leader);
  assert.deepEqual(after.data, doc, 'the leader row changed through another account');
  await signOutAll(leader, mechanic, stranger);
});

test('a document that is not a JSON object is refused and the stored one stays', async () => {
  const leader = await newUser(server, 'leader');
  await saveDocument(leader, sampleDocument());
  for (const bad of [null, [1, 2], 'text', 42]) {
    const { error } = await leader.client.from('team_data').upsert({ user_id: leader.id, data: bad, updated_at: new Date().toISOString() });
    assert.ok(error, `document ${JSON.stringify(bad)} was accepted`);
  }
  assert.deepEqual((await readRow(leader)).data, sampleDocument());
  await signOutAll(leader);
});

test('no procedure answers an anonymous caller', async () => {
  const anon = { client: newClient(server) };
  const calls = [
    ['get_access_info', undefined],
    ['join_team_via_pilot_code', { p_code: '123456' }],
    ['list_team_members', undefined],
    ['remove_team_member', { p_member_id: '00000000-0000-4000-8000-000000000000' }],
    ['generate_pilot_code', { p_pilot_id: 1 }],
    ['get_mechanic_view', undefined],
    ['record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 }],
  ];
  for (const [fn, args] of calls) await refused(anon, fn, args);
});

test('a stranger reaches nothing of another team', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  // A stranger with a team of their own, whose document lacks the leader's pilot 2.
  const rival = await newUser(server, 'rival');
  await saveDocument(rival, { ...sampleDocument(), pilots: [{ id: 1, name: 'Saját' }] });
  const [member] = await call(leader, 'list_team_members');

  const cases = [
    [stranger, 'list_team_members', undefined],
    [stranger, 'generate_pilot_code', { p_pilot_id: 1 }],
    [stranger, 'remove_team_member', { p_member_id: member.memberId }],
    [stranger, 'get_mechanic_view', undefined],
    [stranger, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 }],
    [rival, 'remove_team_member', { p_member_id: member.memberId }],
    [rival, 'generate_pilot_code', { p_pilot_id: 2 }],
    [mechanic, 'remove_team_member', { p_member_id: member.memberId }],
    [mechanic, 'generate_pilot_code', { p_pilot_id: 1 }],
  ];
  for (const [who, fn, args] of cases) await refused(who, fn, args);

  assert.deepEqual(await call(rival, 'list_team_members'), []);
  assert.deepEqual((await call(leader, 'list_team_members')).map((m) => m.memberId), [member.memberId]);
  assert.equal((await call(mechanic, 'get_access_info')).role, 'mechanic');
  await signOutAll(leader, mechanic, stranger, rival);
});

test('the membership and code tables are closed to the API roles', async () => {
  for (const role of ['anon', 'authenticated']) {
    for (const table of ['team_members', 'pilot_codes', 'pilot_code_failures']) {
      await assert.rejects(
        server.psql(`begin; set local role ${role}; select count(*) from app_private.${table}; commit;`),
        /permission denied/,
        `${role} could read app_private.${table}`,
      );
    }
  }
});
