// Accounts under attack: guessed passwords and pilot codes, stolen sessions, replayed
// refresh tokens, many password changes; and the client address behind a trusted proxy.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startServer, newClient, signUp } from '../lib/server.mjs';

const uniqueEmail = (tag) => `${tag}-${randomUUID().slice(0, 8)}@example.com`;

// A client whose requests come, through the trusted proxy, from `address`.
const clientFrom = (server, address, options = {}) =>
  newClient(server, { ...options, global: { headers: { 'X-Forwarded-For': address } } });

function authCall(server, path, { body, token, address, method = 'POST' } = {}) {
  return fetch(`${server.url}/auth/v1${path}`, {
    method,
    headers: {
      apikey: server.anonKey,
      'Content-Type': 'application/json',
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(address ? { 'X-Forwarded-For': address } : {}),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

const signIn = (server, email, password, address) =>
  authCall(server, '/token?grant_type=password', { body: { email, password }, address });
const refresh = (server, token) => authCall(server, '/token?grant_type=refresh_token', { body: { refresh_token: token } });

describe('behind a trusted proxy, with rate limits', () => {
  let server;
  before(async () => {
    server = await startServer({
      rateLimits: true,
      extraArgs: ['--trusted-proxy', '127.0.0.1', '--rate-limit-sign-in-email', '3', '--rate-limit-sign-up', '4',
        '--rate-limit-password-change', '2', '--rate-limit-refused-calls', '3'],
    });
  });
  after(async () => { await server?.stop(); });

  test('failed sign-ins slow down that address and e-mail step by step; the owner elsewhere signs in', async () => {
    const email = uniqueEmail('victim');
    await signUp(clientFrom(server, '10.0.0.1'), email, 'right-pass-1');

    // Parallel guesses are counted as they come: three pass, the rest wait.
    const guesses = await Promise.all(Array.from({ length: 8 }, () => signIn(server, email, 'wrong-pass', '10.0.0.2')));
    const statuses = guesses.map((r) => r.status).sort();
    assert.deepEqual(statuses, [400, 400, 400, 429, 429, 429, 429, 429]);
    const waited = guesses.find((r) => r.status === 429);
    assert.equal(waited.headers.get('retry-after'), '1');
    assert.match((await waited.json()).msg, /Too many sign-in attempts/);

    const owner = await signIn(server, email, 'right-pass-1', '10.0.0.3');
    assert.equal(owner.status, 200, 'the owner at another address is not locked out');

    // After the wait, one more guess; then the wait doubles.
    await new Promise((r) => setTimeout(r, 1100));
    assert.equal((await signIn(server, email, 'wrong-pass', '10.0.0.2')).status, 400);
    const longer = await signIn(server, email, 'wrong-pass', '10.0.0.2');
    assert.equal(longer.status, 429);
    assert.equal(longer.headers.get('retry-after'), '2');
  });

  test('the proxy\'s X-Forwarded-For names the client: each address has its own sign-up budget', async () => {
    const from = (address) => authCall(server, '/signup', { body: { email: uniqueEmail('budget'), password: 'secret-pass-1' }, address });
    // The right-most entry is the proxy's: what the client wrote before it changes nothing.
    for (const forged of ['1.1.1.1, 10.1.0.1', '2.2.2.2, 10.1.0.1', '10.1.0.1', '3.3.3.3,10.1.0.1']) {
      assert.equal((await from(forged)).status, 200);
    }
    assert.equal((await from('9.9.9.9, 10.1.0.1')).status, 429);
    assert.equal((await from('10.1.0.2')).status, 200);
  });

  test('a password change ends every other session, and password changes are limited', async () => {
    const email = uniqueEmail('changer');
    await signUp(newClient(server), email, 'first-pass-1');
    const mine = await (await signIn(server, email, 'first-pass-1', '10.3.0.1')).json();
    const stolen = await (await signIn(server, email, 'first-pass-1', '10.3.0.2')).json();

    const change = (password) => authCall(server, '/user', { method: 'PUT', token: mine.access_token, body: { password } });
    assert.equal((await change('second-pass-2')).status, 200);
    const gone = await refresh(server, stolen.refresh_token);
    assert.equal(gone.status, 400, 'the other session\'s refresh token stopped working');
    assert.equal((await authCall(server, '/user', { method: 'GET', token: stolen.access_token })).status, 403);
    assert.equal((await refresh(server, mine.refresh_token)).status, 200, 'the changing session goes on');

    assert.equal((await change('third-pass-3')).status, 200);
    const limited = await change('fourth-pass-4');
    assert.equal(limited.status, 429);
    assert.ok(Number(limited.headers.get('retry-after')) > 0);
    assert.equal((await signIn(server, email, 'third-pass-3', '10.3.0.3')).status, 200);
  });

  test('wrong pilot codes from one address close the procedure there, whatever the account', async () => {
    const leader = newClient(server);
    const { user } = await signUp(leader, uniqueEmail('leader'), 'secret-pass-1');
    assert.equal((await leader.from('team_data').upsert({ user_id: user.id, data: { pilots: [{ id: 1, name: 'Kovács Anna' }] } })).error, null);
    const { data: code } = await leader.rpc('generate_pilot_code', { p_pilot_id: 1 });
    const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');

    const account = async (address) => {
      const client = clientFrom(server, address);
      await signUp(client, uniqueEmail('guesser'), 'secret-pass-1');
      return client;
    };
    for (let i = 0; i < 3; i++) {
      const { error } = await (await account('10.4.0.1')).rpc('join_team_via_pilot_code', { p_code: wrong });
      assert.match(error.message, /Érvénytelen szerelő-kód/);
    }
    const { error } = await (await account('10.4.0.1')).rpc('join_team_via_pilot_code', { p_code: code });
    assert.match(error.message, /Túl sok sikertelen próbálkozás/, 'a new account at that address is refused even the right code');
    const { data, error: elsewhere } = await (await account('10.4.0.2')).rpc('join_team_via_pilot_code', { p_code: code });
    assert.equal(elsewhere, null);
    assert.equal(data.role, 'mechanic');
  });
});

describe('refused procedure calls, behind a trusted proxy', () => {
  let server;
  let code;
  let wrong;
  let signUps = 0;
  before(async () => {
    server = await startServer({ rateLimits: true, extraArgs: ['--trusted-proxy', '127.0.0.1', '--rate-limit-refused-calls', '3'] });
    const leader = newClient(server);
    const { user } = await signUp(leader, uniqueEmail('leader'), 'secret-pass-1');
    assert.equal((await leader.from('team_data').upsert({ user_id: user.id, data: { pilots: [{ id: 1, name: 'Kovács Anna' }] } })).error, null);
    ({ data: code } = await leader.rpc('generate_pilot_code', { p_pilot_id: 1 }));
    wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');
  });
  after(async () => { await server?.stop(); });

  // A fresh account, signed up from an address of its own (sign-ups have a budget per address).
  const account = async () => {
    signUps += 1;
    const r = await authCall(server, '/signup', { body: { email: uniqueEmail('caller'), password: 'secret-pass-1' }, address: `10.200.${signUps >> 8}.${signUps & 255}` });
    assert.equal(r.status, 200);
    return (await r.json()).access_token;
  };
  const rpc = (path, { token, address, body = { p_code: wrong } }) => fetch(`${server.url}/rest/v1/rpc/${path}`, {
    method: 'POST',
    headers: {
      apikey: server.anonKey,
      'Content-Type': 'application/json',
      'X-Forwarded-For': address,
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify(body),
  });
  const refusedCallKeys = async () => Number((await server.psql("select count(*) as n from korvana.attempts where key like 'refused-call:%'"))[0].n);

  test('are counted under the procedure however its name is spelled in the path', async () => {
    const spellings = ['join%5Fteam_via_pilot_code', '%6Aoin_team_via_pilot_code', 'join_team_via_pilot_cod%65'];
    for (const path of spellings) {
      const r = await rpc(path, { token: await account(), address: '10.5.0.1' });
      assert.equal(r.status, 400, path);
    }
    for (const path of ['join_team_via_pilot_code', 'join_team_via%5fpilot_code']) {
      const r = await rpc(path, { token: await account(), address: '10.5.0.1', body: { p_code: code } });
      assert.equal(r.status, 429, `${path}: the right code from that address must wait`);
    }
  });

  test('are counted per account, from whatever address, and per IPv6 /64', async () => {
    const token = await account();
    for (const address of ['10.6.0.1', '10.6.0.2', '10.6.0.3']) {
      assert.equal((await rpc('join_team_via_pilot_code', { token, address })).status, 400, address);
    }
    assert.equal((await rpc('join_team_via_pilot_code', { token, address: '10.6.0.4' })).status, 429);

    for (const address of ['2001:db8:6:1::1', '2001:db8:6:1::ffff', '2001:db8:6:1:abcd::9']) {
      assert.equal((await rpc('join_team_via_pilot_code', { token: await account(), address })).status, 400, address);
    }
    assert.equal((await rpc('join_team_via_pilot_code', { token: await account(), address: '2001:db8:6:1:ffff::1' })).status, 429);
    assert.equal((await rpc('join_team_via_pilot_code', { token: await account(), address: '2001:db8:6:2::1' })).status, 400);
  });

  test('only a refusal of a procedure that ran is counted: a caller has a few keys at most', async () => {
    const before = await refusedCallKeys();
    const anonymous = [];
    for (let i = 0; i < 40; i++) {
      anonymous.push(rpc(`no_such_procedure_${i}`, { address: `10.7.0.${i}` }));
      anonymous.push(rpc(i % 2 ? 'join_team_via_pilot_code' : `join_team_via_pilot_%63ode${'%20'.repeat(i)}`, { address: `10.7.1.${i}` }));
      anonymous.push(rpc('get_access_info', { address: `10.7.2.${i}`, body: '{"not": json' }));
    }
    const statuses = new Set((await Promise.all(anonymous)).map((r) => r.status));
    assert.ok(![...statuses].some((s) => s === 200 || s === 429), [...statuses].join(', '));
    assert.equal(await refusedCallKeys(), before, 'refusals before any procedure ran were counted');

    const token = await account();
    const spelled = ['join_team_via_pilot_code', 'join%5Fteam_via_pilot_code', '%6Aoin_team_via_pilot_code'];
    for (const path of spelled) await rpc(path, { token, address: '10.7.3.1' });
    assert.equal(await refusedCallKeys(), before + 2, 'one key for the address and one for the account');
  });
});

describe('sessions', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test('replays of one refresh token within the reuse window get the same successor', async () => {
    const { session } = await signUp(newClient(server), uniqueEmail('tabs'), 'secret-pass-1');
    const answers = await Promise.all(Array.from({ length: 8 }, () => refresh(server, session.refresh_token)));
    const tokens = await Promise.all(answers.map(async (r) => {
      assert.equal(r.status, 200);
      return (await r.json()).refresh_token;
    }));
    assert.equal(new Set(tokens).size, 1, 'one successor, no forked branches');
    const [{ n }] = await server.psql(`select count(*) as n from auth.refresh_tokens t join auth.users u on u.id = t.user_id
                                       where u.email = '${session.user.email}'`);
    assert.equal(Number(n), 2);
    assert.equal((await refresh(server, tokens[0])).status, 200);
  });

  test('a session ends past its lifetime or after long disuse', async () => {
    const cases = [
      ['signed in 31 days ago, refreshed today', "created_at = now() - interval '31 days', refreshed_at = now()", 400],
      ['unused for 15 days', "created_at = now() - interval '15 days', refreshed_at = null", 400],
      ['signed in 20 days ago, refreshed yesterday', "created_at = now() - interval '20 days', refreshed_at = now() - interval '1 day'", 200],
    ];
    for (const [what, set, status] of cases) {
      const { session } = await signUp(newClient(server), uniqueEmail('aging'), 'secret-pass-1');
      await server.psql(`update auth.sessions set ${set} where user_id = '${session.user.id}'`);
      const r = await refresh(server, session.refresh_token);
      assert.equal(r.status, status, what);
      if (status === 400) {
        assert.equal((await r.json()).code, 'session_expired', what);
        assert.equal((await refresh(server, session.refresh_token)).status, 400, `${what}: the session is gone`);
      }
    }
  });

  test('e-mail addresses are one account whatever their letter case, beyond ASCII too', async () => {
    await signUp(newClient(server), 'ÁRVÍZTŰRŐ.Tükörfúrógép@Példa.HU', 'secret-pass-1');
    const again = await newClient(server).auth.signUp({ email: 'árvíztűrő.tükörfúrógép@példa.hu', password: 'secret-pass-2' });
    assert.equal(again.error?.code, 'user_already_exists');
    const { data, error } = await newClient(server).auth.signInWithPassword({ email: 'Árvíztűrő.TÜKÖRFÚRÓGÉP@példa.hu', password: 'secret-pass-1' });
    assert.equal(error, null);
    assert.equal(data.user.email, 'árvíztűrő.tükörfúrógép@példa.hu');
  });
});

describe('password hashing on its own threads', () => {
  let server;
  before(async () => {
    server = await startServer({ extraArgs: ['--password-hashing', 'interactive', '--worker-threads', '1', '--hash-threads', '1'] });
  });
  after(async () => { await server?.stop(); });

  test('a REST call is not queued behind password hashing', async () => {
    const email = uniqueEmail('busy');
    const { session } = await signUp(newClient(server), email, 'secret-pass-1');
    const order = [];
    const signIns = Array.from({ length: 6 }, (_, i) =>
      signIn(server, email, 'wrong-pass').then(() => order.push(`sign-in ${i}`)));
    await new Promise((r) => setTimeout(r, 50)); // the sign-ins are queued on the server
    const rest = fetch(`${server.url}/rest/v1/team_data?select=user_id`, {
      headers: { apikey: server.anonKey, Authorization: `Bearer ${session.access_token}` },
    })
      .then((r) => { assert.equal(r.status, 200); order.push('rest'); });
    await Promise.all([...signIns, rest]);
    assert.ok(order.indexOf('rest') < order.length - 1, `REST answered only after every sign-in: ${order.join(', ')}`);
  });
});
