// The usage history, tap ids and history numbering against callers who mean harm: a leader's
// own document written to make the history's trigger fail or pile up rows, a tap id taken by
// another team at the same moment, and a reader counting other teams' rows through the ids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  startServer, newTeam, newUser, sampleDocument, call, refused, readRow, signOutAll,
} from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

// The sample document with settlement.usage replaced by JSON text as written (numbers that a
// JavaScript client cannot even hold).
function documentText(usageText) {
  return JSON.stringify({ ...sampleDocument(), settlement: { ...sampleDocument().settlement, usage: '@usage@' } })
    .replace('"@usage@"', usageText);
}

// The leader's write of a document given as text: through korvana-server's REST endpoint, or
// as the hosted service's API layer hands a body it accepted to the database (the leader's
// claims, role authenticated, row-level security in force).
const writers = {
  async rest(leader, text) {
    const { data: { session } } = await leader.client.auth.getSession();
    const res = await fetch(`${server.url}/rest/v1/team_data?user_id=eq.${leader.id}`, {
      method: 'PATCH',
      headers: {
        apikey: server.anonKey, authorization: `Bearer ${session.access_token}`,
        'content-type': 'application/json', prefer: 'return=minimal',
      },
      body: `{"data": ${text}, "updated_at": "${new Date().toISOString()}"}`,
    });
    assert.equal(res.status, 204, `the write was refused: ${await res.text()}`);
  },
  async sql(leader, text) {
    await server.psql(`begin;
      select set_config('request.jwt.claims', ${sqlText(JSON.stringify({ sub: leader.id, role: 'authenticated' }))}, true);
      set local role authenticated;
      update public.team_data set data = ${sqlText(text)}::jsonb, updated_at = clock_timestamp() where user_id = ${sqlText(leader.id)};
      commit;`);
  },
};

async function historyRows(leader) {
  return server.psql(`select pilot_id, part_id, delta, count_after, kind,
                             octet_length(delta::text) + octet_length(count_after::text) as digits
                        from public.usage_history where leader_id = ${sqlText(leader.id)}
                       order by recorded_at, pilot_id, id`);
}

// A usage map of one pilot with `n` parts counted once each.
const bigMap = (n) => `{${Array.from({ length: n }, (_, i) => `"${i + 1}": 1`).join(', ')}}`;

test("a leader's crafted counts neither fail the write nor pile up the history", async () => {
  const cases = [
    // name, writer, usage stored first, usage written then, history rows of the second write
    ['a fraction far below a unit reads as none (its difference to 1 would have 16 383 digits)',
      'rest', '{"1": {"1": 1e-16383}}', '{"1": {"1": 1}}',
      [['1', '1', '1', '1', 'leader']]],
    ['counts beyond any real count read as none (their difference overflows a number)',
      'sql', '{"1": {"1": -9e131071, "2": 3}}', '{"1": {"1": 9e131071, "2": 4}}',
      [['1', '2', '1', '4', 'leader']]],
    ['a reset of such counts records the real ones only',
      'sql', '{"1": {"1": 9e131071, "2": 3}}', '{"1": {}}, "usageResetAt": {"1": "2026-03-08T10:00:00.000Z"}',
      [['1', '2', '-3', '0', 'reset']]],
    ['a pilot map larger than one write itemises is left out; the other pilots are recorded',
      'rest', `{"2": {"3": 4}}`, `{"1": ${bigMap(10001)}, "2": {"3": 5}}`,
      [['2', '3', '1', '5', 'leader']]],
    ['maps of more pilots than one write itemises are not itemised at all',
      'rest', `{"2": {"3": 4}}`, `{${Array.from({ length: 10001 }, (_, i) => `"${i + 1}": {"1": 1}`).join(', ')}}`,
      []],
  ];
  const short = (v) => (v.length > 24 ? `${v.slice(0, 12)}…(${v.length} characters)` : v);
  const failures = [];
  for (const [name, via, storedUsage, writtenUsage, expected] of cases) {
    const { leader, mechanic, stranger } = await newTeam(server);
    try {
      await writers[via](leader, documentText(storedUsage));
      const before = (await historyRows(leader)).length;
      await writers[via](leader, documentText(writtenUsage));
      const rows = (await historyRows(leader)).slice(before);
      const got = rows.map((r) => [r.pilot_id, r.part_id, short(r.delta), short(r.count_after), r.kind]);
      if (JSON.stringify(got) !== JSON.stringify(expected)) failures.push(`${name}: ${JSON.stringify(got.slice(0, 4))}${got.length > 4 ? ` and ${got.length - 4} more` : ''}`);
      const longest = Math.max(...(await historyRows(leader)).map((r) => Number(r.digits)));
      if (longest > 50) failures.push(`${name}: a history figure of ${longest} characters`);
    } catch (err) {
      failures.push(`${name}: ${err.message.slice(0, 200)}`);
    }
    await signOutAll(leader, mechanic, stranger);
  }
  assert.deepEqual(failures, []);
});

test("a mechanic's tap on a crafted count keeps the history's figures short", async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  await writers.rest(leader, documentText('{"1": {"1": 1e-16383}}'));
  await call(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1, p_tap_id: randomUUID() });
  const taps = (await historyRows(leader)).filter((r) => r.kind === 'tap');
  assert.deepEqual(taps.map((r) => [r.pilot_id, r.part_id, r.delta, r.count_after, Number(r.digits) < 50]),
    [['1', '1', '1', '1', true]]);
  await signOutAll(leader, mechanic, stranger);
});

test('a tap id another team is applying at the same moment is refused in words, and changes nothing', async () => {
  const a = await newTeam(server);
  const b = await newTeam(server);
  const id = randomUUID();
  // Team A's tap with this id, between its check of the id and its commit (the row locks of two
  // teams do not order their taps).
  const holder = server.psql(`begin;
    insert into app_private.usage_taps (tap_id, member_id, pilot_id, part_id, delta, count_after)
    values (${sqlText(id)}, ${sqlText(a.mechanic.id)}, 1, 1, 1, 1);
    select pg_sleep(1.5) as held;
    commit;`);
  for (;;) {
    const [{ n }] = await server.psql(`select count(*) as n from pg_stat_activity where wait_event = 'PgSleep' and query like '%pg_sleep(1.5) as held%'`);
    if (n === '1') break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const before = await readRow(b.leader);
  const message = await refused(b.mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1, p_tap_id: id });
  await holder;
  assert.match(message, /másik koppintás/);
  assert.deepEqual(await readRow(b.leader), before);
  assert.deepEqual(await historyRows(b.leader), []);
  await signOutAll(a.leader, a.mechanic, a.stranger, b.leader, b.mechanic, b.stranger);
});

test("the history's ids number one pilot's rows, so that no reader counts other teams' or pilots' rows by them", async () => {
  const a = await newTeam(server);
  const b = await newTeam(server);
  const second = await newUser(server, 'second-mechanic');
  await call(second, 'join_team_via_pilot_code', { p_code: await call(a.leader, 'generate_pilot_code', { p_pilot_id: 2 }) });
  const tap = (user, pilot, part) =>
    call(user, 'record_part_usage', { p_pilot_id: pilot, p_part_id: part, p_delta: 1, p_tap_id: randomUUID() });

  await tap(a.mechanic, 1, 1);
  for (let i = 0; i < 3; i++) await tap(b.mechanic, 1, 3);
  await tap(second, 2, 3);
  await tap(second, 2, 1);
  await tap(a.mechanic, 1, 1);
  // The leader's own write: a count raised and one reset, numbered on after the taps.
  const doc = (await readRow(a.leader)).data;
  doc.settlement.usage['1']['3'] = 1;
  doc.settlement.usage['2'] = {};
  doc.settlement.usageResetAt = { 2: '2026-03-08T10:00:00.000Z' };
  const { error } = await a.leader.client.from('team_data').update({ data: doc }).eq('user_id', a.leader.id);
  assert.equal(error, null);

  const ids = async (user) => {
    const { data, error: readError } = await user.client.from('usage_history')
      .select('id, pilot_id, kind').order('pilot_id').order('id');
    assert.equal(readError, null);
    return data.map((r) => [r.pilot_id, r.id, r.kind]);
  };
  assert.deepEqual(await ids(a.leader), [
    [1, 1, 'tap'], [1, 2, 'tap'], [1, 3, 'leader'],
    [2, 1, 'tap'], [2, 2, 'tap'], [2, 3, 'reset'], [2, 4, 'reset'],
  ]);
  assert.deepEqual(await ids(a.mechanic), [[1, 1, 'tap'], [1, 2, 'tap']]);
  assert.deepEqual(await ids(b.leader), [[1, 1, 'tap'], [1, 2, 'tap'], [1, 3, 'tap']]);
  await signOutAll(a.leader, a.mechanic, a.stranger, b.leader, b.mechanic, b.stranger, second);
});

test('two members moving between two teams in opposite directions at once both get through', async () => {
  // Redemptions take turns today, but the roster trigger must not rely on it: each move
  // touches the rosters of both teams.
  const a = await newTeam(server);
  const b = await newTeam(server);
  const waitFor = async (marker, what) => {
    for (;;) {
      const [{ n }] = await server.psql(`select count(*) as n from pg_stat_activity
                                          where wait_event ${what} and query like '%${marker}%' and pid <> pg_backend_pid()`);
      if (n === '1') return;
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const move = (member, to, marker) => server.psql(`update app_private.team_members set leader_id = ${sqlText(to.id)}
                                                     where member_id = ${sqlText(member.id)} and '${marker}' = '${marker}'`);
  // Team A's roster row is busy (a removal in A, say) while the two moves start.
  const busy = server.psql(`begin; select 1 from public.team_roster where leader_id = ${sqlText(a.leader.id)} for update;
                            select pg_sleep(1) as roster_busy; commit;`);
  await waitFor('roster_busy', "= 'PgSleep'");
  const toB = move(a.mechanic, b.leader, 'a_to_b');
  await waitFor('a_to_b', "in ('transactionid', 'tuple')");
  const toA = move(b.mechanic, a.leader, 'b_to_a');
  await waitFor('b_to_a', "in ('transactionid', 'tuple')");
  const outcomes = await Promise.allSettled([busy, toB, toA]);
  assert.deepEqual(outcomes.map((o) => o.reason?.message.split('\n')[0] ?? 'done'), ['done', 'done', 'done']);
  assert.deepEqual((await call(a.mechanic, 'get_access_info')).teamLeaderId, b.leader.id);
  assert.deepEqual((await call(b.mechanic, 'get_access_info')).teamLeaderId, a.leader.id);
  await signOutAll(a.leader, a.mechanic, a.stranger, b.leader, b.mechanic, b.stranger);
});
