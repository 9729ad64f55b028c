// The life of a pilot code: made by the leader, redeemed once by a mechanic,
// replaced, expired, guessed at; and the member list it fills.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, newUser, newTeam, sampleDocument, call, refused, saveDocument, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

test('a code is 6 digits, joins once (spaces trimmed) and fills the member list in join order', async () => {
  const leader = await newUser(server, 'leader');
  const first = await newUser(server, 'first');
  const second = await newUser(server, 'second');
  await saveDocument(leader, sampleDocument());

  const code1 = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  const code2 = await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });
  for (const code of [code1, code2]) assert.match(code, /^[0-9]{6}$/);
  assert.notEqual(code1, code2);

  const joined = await call(first, 'join_team_via_pilot_code', { p_code: `  ${code1}\t` });
  assert.equal(joined.role, 'mechanic');
  const reuse = await refused(second, 'join_team_via_pilot_code', { p_code: code1 });
  assert.match(reuse, /már felhasználták/);
  await call(second, 'join_team_via_pilot_code', { p_code: code2 });

  const members = await call(leader, 'list_team_members');
  assert.deepEqual(members.map(({ email, pilotId, pilotName }) => ({ email, pilotId, pilotName })), [
    { email: first.email, pilotId: 1, pilotName: 'Kovács Anna' },
    { email: second.email, pilotId: 2, pilotName: 'Tóth Béla' },
  ]);
  for (const m of members) assert.equal(typeof m.memberId, 'string');

  // A pilot the leader deleted since keeps the membership, without a name.
  await saveDocument(leader, { ...sampleDocument(), pilots: [{ id: 1, name: 'Kovács Anna' }] });
  assert.equal((await call(leader, 'list_team_members'))[1].pilotName, null);
  await signOutAll(leader, first, second);
});

test('a new code replaces the pilot\'s earlier one, and an expired code is refused', async () => {
  const leader = await newUser(server, 'leader');
  const mechanic = await newUser(server, 'mechanic');
  await saveDocument(leader, sampleDocument());

  const old = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  const replacement = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  assert.match(await refused(mechanic, 'join_team_via_pilot_code', { p_code: old }), /Ismeretlen/);

  await server.psql(`update app_private.pilot_codes set expires_at = now() - interval '1 second'
                      where leader_id = ${sqlText(leader.id)} and used_at is null`);
  assert.match(await refused(mechanic, 'join_team_via_pilot_code', { p_code: replacement }), /lejárt/);
  assert.equal((await call(mechanic, 'get_access_info')).role ?? null, null);
  await signOutAll(leader, mechanic);
});

test('after 5 failed attempts in 15 minutes even the right code must wait', async () => {
  const leader = await newUser(server, 'leader');
  const guesser = await newUser(server, 'guesser');
  await saveDocument(leader, sampleDocument());
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');

  // Malformed input is refused outright and does not count as a guess.
  for (const bad of ['12a456', '12345', '1234567', '', '   ', '١٢٣٤٥٦', null]) {
    assert.match(await refused(guesser, 'join_team_via_pilot_code', { p_code: bad }), /6 számjegy/);
  }
  // Parallel guesses cannot slip past the limit.
  const results = await Promise.all(Array.from({ length: 7 }, () => guesser.client.rpc('join_team_via_pilot_code', { p_code: wrong })));
  const messages = results.map((r) => r.error?.message);
  assert.ok(messages.every(Boolean), 'a wrong code was accepted');
  assert.equal(messages.filter((m) => /Ismeretlen/.test(m)).length, 5);
  assert.equal(messages.filter((m) => /Túl sok sikertelen próbálkozás\. Próbáld újra 1[45] perc múlva\./.test(m)).length, 2);

  assert.match(await refused(guesser, 'join_team_via_pilot_code', { p_code: code }), /Próbáld újra/);
  assert.equal((await call(guesser, 'get_access_info')).role ?? null, null);

  // Once the failures are older than the window, the right code works.
  await server.psql(`update app_private.pilot_code_failures set failed_at = failed_at - interval '15 minutes'
                      where user_id = ${sqlText(guesser.id)}`);
  assert.equal((await call(guesser, 'join_team_via_pilot_code', { p_code: code })).role, 'mechanic');
  await signOutAll(leader, guesser);
});

test('a code of another team moves the mechanic; a leader cannot join their own team', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });
  assert.match(await refused(leader, 'join_team_via_pilot_code', { p_code: code }), /saját csapat/);
  assert.equal((await call(leader, 'get_access_info')).role, 'leader');

  const other = await newUser(server, 'other-leader');
  await saveDocument(other, sampleDocument());
  const otherCode = await call(other, 'generate_pilot_code', { p_pilot_id: 2 });
  await call(mechanic, 'join_team_via_pilot_code', { p_code: otherCode });

  assert.deepEqual(await call(leader, 'list_team_members'), []);
  assert.deepEqual((await call(other, 'list_team_members')).map((m) => m.email), [mechanic.email]);
  const info = await call(mechanic, 'get_access_info');
  assert.equal(info.teamLeaderId, other.id);
  assert.equal(info.pilotId, 2);
  await signOutAll(leader, mechanic, stranger, other);
});

test('codes are made only for pilots of the caller\'s own document', async () => {
  const leader = await newUser(server, 'leader');
  const empty = await newUser(server, 'no-settlement');
  await saveDocument(leader, sampleDocument());
  await saveDocument(empty, { lang: 'hu' });
  for (const [who, pilot] of [[leader, 3], [leader, null], [leader, -1], [empty, 1]]) {
    await refused(who, 'generate_pilot_code', { p_pilot_id: pilot });
  }
  const count = await server.psql(`select count(*)::int as n from app_private.pilot_codes where leader_id in (${sqlText(leader.id)}, ${sqlText(empty.id)})`);
  assert.equal(Number(count[0].n), 0);
  await signOutAll(leader, empty);
});

test('a removed member loses the team at once', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  const [member] = await call(leader, 'list_team_members');
  await refused(leader, 'remove_team_member', { p_member_id: 'not-a-uuid' });
  await call(leader, 'remove_team_member', { p_member_id: member.memberId });
  await refused(mechanic, 'get_mechanic_view');
  await refused(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
  await refused(leader, 'remove_team_member', { p_member_id: member.memberId });
  await signOutAll(leader, mechanic, stranger);
});
