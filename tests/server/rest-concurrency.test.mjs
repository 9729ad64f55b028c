// Many REST requests at once on a small pool of database connections: each caller gets its
// own answer, with its own claims, and large arguments and results travel whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newClient, signUp } from '../lib/server.mjs';

let server;
const users = [];

before(async () => {
  // Two database connections per I/O thread at most: most of the calls below wait for one.
  // (The calls stay well under the server's 256 connections per client address.)
  server = await startServer({ extraArgs: ['--db-pool-size', '1', '--io-threads', '2'] });
  await server.psql(`
    create function public.echo_caller(p_n integer) returns json
      language sql stable as $$ select json_build_object('n', p_n, 'uid', auth.uid()) $$;
    create function public.slow_echo(p_n integer) returns integer
      language sql volatile as $$ select p_n from pg_sleep(0.02) $$;
    create function public.text_stats(p_text text) returns json
      language sql stable as $$ select json_build_object('chars', length(p_text), 'md5', md5(p_text)) $$;
    create function public.long_text(p_n integer) returns text
      language sql stable as $$ select repeat('é', p_n) $$;
    grant execute on all functions in schema public to anon, authenticated;`);
  for (const name of ['a', 'b', 'c']) {
    const client = newClient(server);
    const { session } = await signUp(client, `${name}-${process.pid}@example.com`, 'secret-1');
    users.push({ token: session.access_token, id: session.user.id });
  }
});
after(async () => { await server?.stop(); });

const call = (fn, args, token) =>
  fetch(`${server.url}/rest/v1/rpc/${fn}`, {
    method: 'POST',
    headers: { apikey: server.anonKey, Authorization: `Bearer ${token || server.anonKey}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });

test('concurrent calls of several users each get their own answer, with their own claims', async () => {
  const calls = [];
  for (let n = 0; n < 150; n++) {
    const user = users[n % users.length];
    calls.push(call('echo_caller', { p_n: n }, user.token).then(async (r) => ({ n, user, status: r.status, body: await r.json() })));
  }
  for (const { n, user, status, body } of await Promise.all(calls)) {
    assert.equal(status, 200, JSON.stringify(body));
    assert.deepEqual(body, { n, uid: user.id });
  }
});

test('calls that wait for a connection are all served, in any order, and errors stay with their own call', async () => {
  const calls = [];
  for (let n = 0; n < 40; n++) {
    // Every fifth call names an argument the function lacks: a refusal of its own.
    const args = n % 5 === 4 ? { p_wrong: n } : { p_n: n };
    calls.push(call('slow_echo', args, users[0].token).then(async (r) => ({ n, status: r.status, body: await r.json() })));
  }
  for (const { n, status, body } of await Promise.all(calls)) {
    if (n % 5 === 4) {
      assert.equal(status, 404, JSON.stringify(body));
      assert.equal(body.code, 'PGRST202');
    } else {
      assert.equal(status, 200, JSON.stringify(body));
      assert.equal(body, n);
    }
  }
});

test('a multi-megabyte argument and result travel whole', async () => {
  const text = 'ű'.repeat(1_500_000) + 'vége';
  const [stats, long] = await Promise.all([
    call('text_stats', { p_text: text }, users[1].token).then((r) => r.json()),
    call('long_text', { p_n: 2_000_000 }, users[2].token).then((r) => r.json()),
  ]);
  assert.equal(stats.chars, text.length);
  assert.equal(long.length, 2_000_000);
  assert.ok(/^é+$/.test(long));
});
