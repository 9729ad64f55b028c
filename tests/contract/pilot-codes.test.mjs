// The life of a pilot code: made by the leader, redeemed once by a mechanic,
// replaced, expired, guessed at; and the member list it fills.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import {
  startServer, newUser, newTeam, sampleDocument, call, refused, saveDocument, signOutAll,
} from './fixture.mjs';
import { waitFor } from '../lib/server.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });
// Everybody's failed redemptions are limited per minute: each test starts in a fresh minute.
beforeEach(() => server.psql('delete from app_private.pilot_code_failure_minutes'));

const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

// Every refused code reads the same, so that no answer tells a guesser a code exists.
const refusal = 'Érvénytelen szerelő-kód. Ellenőrizd, hogy jól írtad-e be, vagy kérj új kódot a csapatvezetőtől.';
const otherCode = (code) => String((Number(code) + 1) % 1000000).padStart(6, '0');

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
  assert.equal(await refused(second, 'join_team_via_pilot_code', { p_code: code1 }), refusal);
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
  assert.equal(await refused(mechanic, 'join_team_via_pilot_code', { p_code: old }), refusal);

  await server.psql(`update app_private.pilot_codes set expires_at = now() - interval '1 second'
                      where leader_id = ${sqlText(leader.id)} and used_at is null`);
  assert.equal(await refused(mechanic, 'join_team_via_pilot_code', { p_code: replacement }), refusal);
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
  assert.equal(messages.filter((m) => m === refusal).length, 5);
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
  assert.equal(await refused(leader, 'join_team_via_pilot_code', { p_code: code }), refusal);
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

test('every kind of refused code reads alike and counts as a failed attempt', async () => {
  const leader = await newUser(server, 'leader');
  const guesser = await newUser(server, 'guesser');
  await saveDocument(leader, sampleDocument());
  const used = await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });
  await call(guesser, 'join_team_via_pilot_code', { p_code: used }); // the guesser is now a mechanic
  const removedPilot = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  await saveDocument(leader, { ...sampleDocument(), pilots: [{ id: 2, name: 'Tóth Béla' }] });
  const expired = await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });
  await server.psql(`update app_private.pilot_codes set expires_at = now() - interval '1 second'
                      where leader_id = ${sqlText(leader.id)} and pilot_id = 2 and used_at is null`);
  const own = await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });

  const cases = [
    ['a live code whose pilot was removed', guesser, removedPilot],
    ['a used code', guesser, used],
    ['an expired code', guesser, expired],
    ['an unknown code', guesser, otherCode(own)],
  ];
  for (const [what, who, code] of cases) {
    assert.equal(await refused(who, 'join_team_via_pilot_code', { p_code: code }), refusal, what);
  }
  // The leader's own code is refused alike, and each refusal counted: the sixth attempt waits.
  for (let i = 0; i < 5; i++) {
    assert.equal(await refused(leader, 'join_team_via_pilot_code', { p_code: own }), refusal);
  }
  assert.match(await refused(leader, 'join_team_via_pilot_code', { p_code: own }), /Túl sok sikertelen/);
  // The guesser's four refusals counted too: one more, and even a live code must wait.
  assert.equal(await refused(guesser, 'join_team_via_pilot_code', { p_code: otherCode(used) }), refusal);
  assert.match(await refused(guesser, 'join_team_via_pilot_code', { p_code: own }), /Túl sok sikertelen/);
  await signOutAll(leader, guesser);
});

// The count of everybody's failed redemptions in this minute and the next two (a test may
// cross into the next minute).
const setMinuteFailures = (n) => server.psql(`
  delete from app_private.pilot_code_failure_minutes;
  insert into app_private.pilot_code_failure_minutes (minute, failures)
  select date_trunc('minute', now()) + make_interval(mins => m), ${n} from generate_series(0, 2) m`);

test('failures of strangers never revoke a code: past the rate of a minute everybody waits, and no code is looked at', async () => {
  const leader = await newUser(server, 'leader');
  const mechanic = await newUser(server, 'mechanic');
  await saveDocument(leader, sampleDocument());
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });

  await setMinuteFailures(9);
  const fresh = await newUser(server, 'fresh');
  assert.equal(await refused(fresh, 'join_team_via_pilot_code', { p_code: otherCode(code) }), refusal, 'the tenth failure of the minute');
  const waits = /Most túl sokan próbálkoznak kóddal\. Próbáld újra \d+ másodperc múlva\./;
  assert.match(await refused(fresh, 'join_team_via_pilot_code', { p_code: otherCode(code) }), waits);
  assert.match(await refused(mechanic, 'join_team_via_pilot_code', { p_code: code }), waits, 'even the right code waits');
  const [{ live }] = await server.psql(`select count(*)::int as live from app_private.pilot_codes
                                         where leader_id = ${sqlText(leader.id)} and used_at is null and expires_at > now()`);
  assert.equal(Number(live), 1, 'the code was revoked');
  // Waiting attempts are not failures: the mechanic's own budget is untouched.
  const [{ n }] = await server.psql(`select count(*)::int as n from app_private.pilot_code_failures where user_id = ${sqlText(mechanic.id)}`);
  assert.equal(Number(n), 0);

  await setMinuteFailures(0); // the next minute
  assert.equal((await call(mechanic, 'join_team_via_pilot_code', { p_code: code })).role, 'mechanic');
  await signOutAll(leader, mechanic, fresh);
});

test('a code is valid for an hour', async () => {
  const leader = await newUser(server, 'leader');
  await saveDocument(leader, sampleDocument());
  await call(leader, 'generate_pilot_code', { p_pilot_id: 2 });
  const [{ minutes }] = await server.psql(`select extract(epoch from expires_at - created_at) / 60 as minutes
                                            from app_private.pilot_codes where leader_id = ${sqlText(leader.id)}`);
  assert.equal(Number(minutes), 60);
  await signOutAll(leader);
});

test('a redemption that reads a document holds up no other user\'s redemption', async () => {
  const leader = await newUser(server, 'leader');
  const mechanic = await newUser(server, 'mechanic');
  const guesser = await newUser(server, 'guesser');
  await saveDocument(leader, sampleDocument());
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });

  // The mechanic's redemption, its transaction kept open (as a redemption that reads a very
  // large document would be) while another user guesses.
  const order = [];
  const held = new Promise((resolve, reject) => {
    execFile('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', path.join(server.dataDir, 'run'), '-U', 'postgres', '-d', 'postgres', '-c',
      `begin; set local role authenticated;
       select set_config('request.jwt.claims', '{"sub":"${mechanic.id}","role":"authenticated"}', true);
       select public.join_team_via_pilot_code('${code}'); select pg_sleep(3) as held_redemption; commit;`],
    (err, _out, stderr) => (err ? reject(new Error(stderr)) : resolve(order.push('held redemption'))));
  });
  await waitFor(async () => Number((await server.psql(`select count(*) as n from pg_stat_activity
    where query like '%pg_sleep(3) as held_redemption%' and state = 'active' and pid <> pg_backend_pid()`))[0].n) === 1,
  { what: 'the redemption to be held' });
  assert.equal(await refused(guesser, 'join_team_via_pilot_code', { p_code: otherCode(code) }), refusal);
  order.push('guess');
  await held;
  assert.deepEqual(order, ['guess', 'held redemption']);
  assert.equal((await call(mechanic, 'get_access_info')).role, 'mechanic');
  await signOutAll(leader, mechanic, guesser);
});

test('a deleted user\'s token is refused as signed out, before any code is looked at', async () => {
  const leader = await newUser(server, 'leader');
  const gone = await newUser(server, 'gone');
  await saveDocument(leader, sampleDocument());
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  await server.psql(`delete from auth.users where id = ${sqlText(gone.id)}`);
  for (const p of [code, otherCode(code)]) {
    assert.equal(await refused(gone, 'join_team_via_pilot_code', { p_code: p }), 'Bejelentkezés szükséges.');
  }
  for (const [fn, args] of [['get_access_info', {}], ['generate_pilot_code', { p_pilot_id: 1 }], ['list_team_members', {}]]) {
    assert.equal(await refused(gone, fn, args), 'Bejelentkezés szükséges.', fn);
  }
  await signOutAll(leader);
});
