// Every table operation and procedure against every kind of caller, as one table:
// what each caller may do to one team, checked against the running server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, newClient, newUser, newTeam, sampleDocument, call, saveDocument, readRow, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// ok: the call succeeds (and `check` may look at its answer); no: it is refused or
// reaches nothing of the team.
const OK = 'ok';
const NO = 'no';
const ACTORS = ['anon', 'leader', 'otherLeader', 'mechanic', 'otherMechanic', 'removedMechanic'];

function otherDocument() {
  const doc = sampleDocument();
  return {
    ...doc,
    pilots: [{ id: 7, name: 'Másik' }],
    settlement: { ...doc.settlement, catalog: [{ id: 9, name: 'Idegen alkatrész', buyPrice: 1, sellPrice: 2, stock: 1 }], usage: {}, stockSourced: {} },
  };
}

async function world() {
  const { leader, mechanic, stranger } = await newTeam(server);
  // Another team whose pilot 7 is the only one, with a mechanic bound to it.
  const otherLeader = await newUser(server, 'other-leader');
  await saveDocument(otherLeader, otherDocument());
  const otherMechanic = await newUser(server, 'other-mechanic');
  await call(otherMechanic, 'join_team_via_pilot_code', { p_code: await call(otherLeader, 'generate_pilot_code', { p_pilot_id: 7 }) });

  // A mechanic who joined this team and was removed again.
  const removedMechanic = stranger;
  await call(removedMechanic, 'join_team_via_pilot_code', { p_code: await call(leader, 'generate_pilot_code', { p_pilot_id: 2 }) });
  const members = await call(leader, 'list_team_members');
  const removed = members.find((m) => m.pilotId === 2);
  await call(leader, 'remove_team_member', { p_member_id: removed.memberId });

  return {
    leader, otherLeader, mechanic, otherMechanic, removedMechanic,
    anon: { client: newClient(server) },
    mechanicMemberId: members.find((m) => m.pilotId === 1).memberId,
  };
}

async function outcome(promise) {
  const { data, error } = await promise;
  return error ? { refused: true, error } : { refused: false, data };
}

// One row per operation: how to perform it as a caller, and the expected cell per actor.
const OPERATIONS = [
  {
    name: 'read the leader row',
    run: (w, a) => outcome(a.client.from('team_data').select('data').eq('user_id', w.leader.id)),
    // Row-level security answers others with an empty list rather than an error.
    judge: (r) => (!r.refused && r.data.length === 1 ? OK : NO),
    expect: { anon: NO, leader: OK, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'update the leader row',
    run: async (w, a) => {
      const marker = `edited by ${a.label}`;
      await a.client.from('team_data').update({ data: { ...sampleDocument(), marker } }).eq('user_id', w.leader.id);
      const row = await readRow(w.leader);
      return { changed: row.data.marker === marker };
    },
    judge: (r) => (r.changed ? OK : NO),
    expect: { anon: NO, leader: OK, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'overwrite the leader row by upsert',
    run: async (w, a) => {
      const marker = `upserted by ${a.label}`;
      await a.client.from('team_data').upsert({ user_id: w.leader.id, data: { ...sampleDocument(), marker }, updated_at: new Date().toISOString() });
      return { changed: (await readRow(w.leader)).data.marker === marker };
    },
    judge: (r) => (r.changed ? OK : NO),
    expect: { anon: NO, leader: OK, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'delete the leader row',
    run: async (w, a) => {
      await a.client.from('team_data').delete().eq('user_id', w.leader.id);
      return { gone: (await readRow(w.leader)) === null };
    },
    // Nobody deletes a workspace through the API, not even its owner.
    judge: (r) => (r.gone ? OK : NO),
    expect: { anon: NO, leader: NO, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'get_access_info names the caller\'s own place',
    run: (w, a) => outcome(a.client.rpc('get_access_info')),
    judge: (r, w, a) => {
      if (r.refused) return NO;
      const expected = {
        leader: ['leader', w.leader.id], otherLeader: ['leader', w.otherLeader.id],
        mechanic: ['mechanic', w.leader.id], otherMechanic: ['mechanic', w.otherLeader.id],
        removedMechanic: [null, null],
      }[a.label];
      assert.deepEqual([r.data.role, r.data.teamLeaderId], expected, `get_access_info of ${a.label}`);
      return OK;
    },
    expect: { anon: NO, leader: OK, otherLeader: OK, mechanic: OK, otherMechanic: OK, removedMechanic: OK },
  },
  {
    name: 'list_team_members shows this team\'s mechanic',
    run: (w, a) => outcome(a.client.rpc('list_team_members')),
    judge: (r, w) => (!r.refused && r.data.some((m) => m.memberId === w.mechanicMemberId) ? OK : NO),
    expect: { anon: NO, leader: OK, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'generate_pilot_code for this team\'s pilot 1',
    run: (w, a) => outcome(a.client.rpc('generate_pilot_code', { p_pilot_id: 1 })),
    judge: (r) => (!r.refused && /^\d{6}$/.test(r.data) ? OK : NO),
    expect: { anon: NO, leader: OK, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'get_mechanic_view shows this team\'s parts',
    run: (w, a) => outcome(a.client.rpc('get_mechanic_view')),
    judge: (r) => (!r.refused && r.data.parts.some((p) => p.name === 'Brake pad set') ? OK : NO),
    expect: { anon: NO, leader: NO, otherLeader: NO, mechanic: OK, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'record_part_usage on this team\'s pilot 1',
    run: async (w, a) => {
      const before = (await readRow(w.leader)).data.settlement.usage?.[1]?.[1] ?? 0;
      const r = await outcome(a.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 }));
      const afterCount = (await readRow(w.leader)).data.settlement.usage?.[1]?.[1] ?? 0;
      assert.equal(afterCount - before, r.refused ? 0 : 1, `a ${r.refused ? 'refused' : 'successful'} tap by ${a.label} moved the count by ${afterCount - before}`);
      return r;
    },
    judge: (r) => (r.refused ? NO : OK),
    expect: { anon: NO, leader: NO, otherLeader: NO, mechanic: OK, otherMechanic: NO, removedMechanic: NO },
  },
  {
    name: 'remove_team_member of this team\'s mechanic',
    run: async (w, a) => {
      await a.client.rpc('remove_team_member', { p_member_id: w.mechanicMemberId });
      const members = await call(w.leader, 'list_team_members');
      return { removed: !members.some((m) => m.memberId === w.mechanicMemberId) };
    },
    judge: (r) => (r.removed ? OK : NO),
    expect: { anon: NO, leader: OK, otherLeader: NO, mechanic: NO, otherMechanic: NO, removedMechanic: NO },
    leaderLast: true,
  },
];

test('access matrix: every operation × every caller', async () => {
  const w = await world();
  for (const label of ACTORS) w[label].label = label;
  const failures = [];
  for (const op of OPERATIONS) {
    // The owner goes last, so that a successful change of theirs does not hide
    // whether another caller could have made it.
    const order = [...ACTORS.filter((a) => a !== 'leader'), 'leader'];
    for (const label of order) {
      await saveDocument(w.leader, sampleDocument());
      const got = op.judge(await op.run(w, w[label]), w, w[label]);
      if (got !== op.expect[label]) failures.push(`${op.name} as ${label}: expected ${op.expect[label]}, got ${got}`);
    }
  }
  assert.deepEqual(failures, []);
  // The removed mechanic's membership stays gone, and the other team's row is untouched.
  assert.equal((await call(w.removedMechanic, 'get_access_info')).role, null);
  assert.deepEqual((await readRow(w.otherLeader)).data.pilots, [{ id: 7, name: 'Másik' }]);
  await signOutAll(w.leader, w.otherLeader, w.mechanic, w.otherMechanic, w.removedMechanic);
});
