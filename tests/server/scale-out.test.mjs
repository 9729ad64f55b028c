// Two korvana-server instances on one PostgreSQL, with one secret and one key, behave as
// one service: accounts, sessions, change notifications and rate limits are shared.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { startServer, newClient, signUp, waitFor } from '../lib/server.mjs';
import { startPostgres } from '../lib/postgres.mjs';

let pg;
let a;
let b;

before(async () => {
  pg = await startPostgres();
  const shared = [
    '--database-url', pg.url,
    '--jwt-secret', randomBytes(32).toString('hex'),
    '--publishable-key', `korvana-test-${randomUUID()}`,
    '--refresh-reuse-interval', '0',
    '--rate-limit-sign-in-email', '3',
  ];
  a = await startServer({ rateLimits: true, extraArgs: shared });
  b = await startServer({ rateLimits: true, extraArgs: shared });
});

after(async () => {
  await Promise.all([a?.stop(), b?.stop()]);
  await pg?.remove();
});

const email = () => `scale-${randomUUID().slice(0, 8)}@example.com`;

function token(server, grant, body) {
  return fetch(`${server.url}/auth/v1/token?grant_type=${grant}`, {
    method: 'POST',
    headers: { apikey: server.anonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

test('a user signed up on one server signs in on the other', async () => {
  const address = email();
  await signUp(newClient(a), address, 'secret-pass-1');
  const { data, error } = await newClient(b).auth.signInWithPassword({ email: address, password: 'secret-pass-1' });
  assert.equal(error, null);
  assert.equal(data.user.email, address);
});

test('a refresh token rotated on one server is refused as reused on the other', async () => {
  const address = email();
  await signUp(newClient(a), address, 'secret-pass-1');
  const first = await (await token(a, 'password', { email: address, password: 'secret-pass-1' })).json();
  const rotated = await token(a, 'refresh_token', { refresh_token: first.refresh_token });
  assert.equal(rotated.status, 200);
  const next = (await rotated.json()).refresh_token;

  await new Promise((r) => setTimeout(r, 1100));
  const reused = await token(b, 'refresh_token', { refresh_token: first.refresh_token });
  assert.equal(reused.status, 400);
  assert.equal((await reused.json()).code, 'refresh_token_already_used');
  assert.equal((await token(a, 'refresh_token', { refresh_token: next })).status, 400, 'the session ended on both');
});

test('a change written through one server reaches a subscriber on the other', async () => {
  const address = email();
  const writer = newClient(a);
  const { user } = await signUp(writer, address, 'secret-pass-1');
  const watcher = newClient(b);
  assert.equal((await watcher.auth.signInWithPassword({ email: address, password: 'secret-pass-1' })).error, null);
  assert.equal((await writer.from('team_data').upsert({ user_id: user.id, data: { n: 0 } })).error, null);

  const received = [];
  const channel = watcher.channel(`team_data_${user.id}`)
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${user.id}` },
      (payload) => received.push(payload.new.data.n));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('subscription not confirmed within 30 s')), 30000);
    channel.subscribe((status) => { if (status === 'SUBSCRIBED') { clearTimeout(timer); resolve(); } });
  });
  assert.equal((await writer.from('team_data').update({ data: { n: 1 } }).eq('user_id', user.id)).error, null);
  await waitFor(() => received.includes(1), { what: 'the change on the other server' });
  watcher.realtime.disconnect();
});

test('rate limits hold across both servers', async () => {
  const address = email();
  await signUp(newClient(a), address, 'secret-pass-1');
  const statuses = [];
  for (const server of [a, b, a, b]) {
    statuses.push((await token(server, 'password', { email: address, password: 'wrong-pass' })).status);
  }
  assert.deepEqual(statuses, [400, 400, 400, 429], 'the fourth failure waits, whichever server it reaches');
});
