// The team roster row that an open workspace follows to see joins and removals, and the expiry
// of a pilot's code as stored: who may read them, when the roster moves, and its notification.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, newClient, newUser, newTeam, sampleDocument, call, refused, saveDocument, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

// The roster rows a caller reads of one team: none for anybody but its leader (an anonymous
// caller is refused outright).
async function rosterAs(user, leaderId) {
  const { data, error } = await user.client.from('team_roster').select('leader_id, changed_at').eq('leader_id', leaderId);
  if (error) return [];
  return data;
}

async function rosterTime(leader) {
  const rows = await rosterAs(leader, leader.id);
  assert.equal(rows.length, 1, 'the leader reads their roster row');
  return Date.parse(rows[0].changed_at);
}

async function moved(leader, before) {
  const after = await rosterTime(leader);
  assert.ok(after > before, `roster time ${after} after ${before}`);
  return after;
}

test('the roster moves with every join, move and removal, and only its leader reads it', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const otherLeader = await newUser(server, 'other-leader');
  await saveDocument(otherLeader, { ...sampleDocument(), pilots: [{ id: 7, name: 'Másik' }] });
  const anon = { client: newClient(server) };

  let at = await rosterTime(leader);
  for (const reader of [mechanic, stranger, otherLeader, anon]) {
    assert.deepEqual(await rosterAs(reader, leader.id), [], 'another caller reads nothing of the roster');
  }
  // Nobody writes the roster but the memberships.
  for (const writer of [leader, mechanic, anon]) {
    const insert = await writer.client.from('team_roster').upsert({ leader_id: leader.id, changed_at: '2000-01-01T00:00:00Z' });
    assert.notEqual(insert.error, null, 'a direct write is refused');
  }
  assert.equal(await rosterTime(leader), at);

  // A second member joins; the first one is removed.
  await call(stranger, 'join_team_via_pilot_code', { p_code: await call(leader, 'generate_pilot_code', { p_pilot_id: 2 }) });
  at = await moved(leader, at);
  const members = await call(leader, 'list_team_members');
  await call(leader, 'remove_team_member', { p_member_id: members.find((m) => m.pilotId === 1).memberId });
  at = await moved(leader, at);

  // The second member moves to another team: both rosters move.
  assert.deepEqual(await rosterAs(otherLeader, otherLeader.id), []);
  await call(stranger, 'join_team_via_pilot_code', { p_code: await call(otherLeader, 'generate_pilot_code', { p_pilot_id: 7 }) });
  at = await moved(leader, at);
  const otherAt = await rosterTime(otherLeader);

  // A member's account deleted ends the membership and moves the roster; a leader's account
  // deleted takes the team, its memberships and its roster along without failing.
  await server.psql(`delete from auth.users where id = ${sqlText(stranger.id)}`);
  await moved(otherLeader, otherAt);
  await server.psql(`delete from auth.users where id = ${sqlText(leader.id)}`);
  assert.deepEqual(await server.psql(`select count(*) as n from public.team_roster where leader_id = ${sqlText(leader.id)}`), [{ n: '0' }]);
  await signOutAll(mechanic, otherLeader);
});

test('a join reaches the leader\'s subscription to the roster, and no one else\'s', async () => {
  const leader = await newUser(server, 'leader');
  const mechanic = await newUser(server, 'mechanic');
  const otherLeader = await newUser(server, 'other-leader');
  await saveDocument(leader, sampleDocument());
  await saveDocument(otherLeader, sampleDocument());

  const subscribe = async (user) => {
    const received = [];
    const channel = user.client.channel(`team_roster_${user.id}`)
      .on('postgres_changes', { event: '*', schema: 'public', table: 'team_roster' }, (payload) => received.push(payload));
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('subscription not confirmed within 20 s')), 20000);
      channel.subscribe((status, err) => {
        if (status === 'SUBSCRIBED') { clearTimeout(timer); resolve(); }
        if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') { clearTimeout(timer); reject(err ?? new Error(status)); }
      });
    });
    return received;
  };
  const [leaderEvents, otherEvents] = await Promise.all([subscribe(leader), subscribe(otherLeader)]);

  await call(mechanic, 'join_team_via_pilot_code', { p_code: await call(leader, 'generate_pilot_code', { p_pilot_id: 1 }) });
  const end = Date.now() + 20000;
  while (!leaderEvents.length && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.equal(leaderEvents.length, 1, 'the leader hears of the join');
  assert.equal(leaderEvents[0].new.leader_id, leader.id);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(otherEvents, [], 'another leader hears nothing');
  await signOutAll(leader, mechanic, otherLeader);
});

test('a code\'s expiry is read as stored, only by its own leader, and is gone once the code is used', async () => {
  const leader = await newUser(server, 'leader');
  const mechanic = await newUser(server, 'mechanic');
  const otherLeader = await newUser(server, 'other-leader');
  await saveDocument(leader, sampleDocument());
  await saveDocument(otherLeader, sampleDocument());

  assert.equal(await call(leader, 'pilot_code_expires_at', { p_pilot_id: 1 }), null);
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  const [{ at: stored }] = await server.psql(`select to_json(expires_at) #>> '{}' as at from app_private.pilot_codes
                                              where leader_id = ${sqlText(leader.id)} and pilot_id = 1 and used_at is null`);
  const expires = await call(leader, 'pilot_code_expires_at', { p_pilot_id: 1 });
  assert.equal(Date.parse(expires), Date.parse(stored));
  assert.ok(Date.parse(expires) > Date.now(), 'a new code is valid from now on');

  // Another leader's pilot 1, a mechanic and an anonymous caller learn nothing of it.
  assert.equal(await call(otherLeader, 'pilot_code_expires_at', { p_pilot_id: 1 }), null);
  assert.equal(await call(mechanic, 'pilot_code_expires_at', { p_pilot_id: 1 }), null);
  await refused({ client: newClient(server) }, 'pilot_code_expires_at', { p_pilot_id: 1 });

  await call(mechanic, 'join_team_via_pilot_code', { p_code: code });
  assert.equal(await call(leader, 'pilot_code_expires_at', { p_pilot_id: 1 }), null);
  await signOutAll(leader, mechanic, otherLeader);
});
