// Accounts and sessions through the backend library, as the pages use them.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newClient, signUp, readMails, waitFor } from '../lib/server.mjs';

let n = 0;
const uniqueEmail = (tag) => `${tag}-${process.pid}-${++n}@example.com`;

describe('accounts without e-mail confirmation', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  test('sign-up returns a session for the normalised address and the user can be read back', async () => {
    const client = newClient(server);
    const email = uniqueEmail('Mixed');
    const { data, error } = await client.auth.signUp({ email: `  ${email.toUpperCase()} `, password: 'secret-1' });
    assert.equal(error, null);
    assert.ok(data.session?.access_token);
    assert.equal(data.user.email, email.toLowerCase());
    const { data: got, error: getErr } = await client.auth.getUser();
    assert.equal(getErr, null);
    assert.equal(got.user.id, data.user.id);
    const [row] = await server.psql(`select encrypted_password from auth.users where id = '${data.user.id}'`);
    assert.match(row.encrypted_password, /^\$argon2id\$/);
  });

  test('bad sign-up input is refused with the service error and writes nothing', async () => {
    const client = newClient(server);
    const taken = uniqueEmail('taken');
    await signUp(client, taken, 'secret-1');
    const cases = [
      { email: taken, password: 'other-pw-1', status: 422, code: 'user_already_exists', message: 'User already registered' },
      { email: uniqueEmail('short'), password: '12345', status: 422, code: 'weak_password', message: 'Password should be at least 6 characters.' },
      { email: 'not-an-address', password: 'secret-1', status: 400, code: 'validation_failed', message: /invalid format/ },
      { email: 'a b@example.com', password: 'secret-1', status: 400, code: 'validation_failed', message: /invalid format/ },
    ];
    for (const c of cases) {
      const { data, error } = await newClient(server).auth.signUp({ email: c.email, password: c.password });
      assert.ok(error, `expected an error for ${c.email}`);
      assert.equal(error.status, c.status, c.email);
      assert.equal(error.code, c.code, c.email);
      assert.match(error.message, c.message instanceof RegExp ? c.message : new RegExp(`^${c.message.replace(/\./g, '\\.')}$`));
      assert.equal(data.session, null);
    }
    const rows = await server.psql(`select count(*) as n from auth.users where email like 'short-%'`);
    assert.equal(rows[0].n, '0');
  });

  test('password sign-in: right password, wrong password, unknown address', async () => {
    const email = uniqueEmail('signin');
    await signUp(newClient(server), email, 'right-pw-1');
    const client = newClient(server);
    const wrong = await client.auth.signInWithPassword({ email, password: 'wrong-pw-1' });
    assert.equal(wrong.error.message, 'Invalid login credentials');
    assert.equal(wrong.error.status, 400);
    const unknown = await client.auth.signInWithPassword({ email: uniqueEmail('nobody'), password: 'right-pw-1' });
    assert.equal(unknown.error.message, 'Invalid login credentials');
    const ok = await client.auth.signInWithPassword({ email: email.toUpperCase(), password: 'right-pw-1' });
    assert.equal(ok.error, null);
    assert.equal(ok.data.user.email, email);
    const { data: { session } } = await client.auth.getSession();
    assert.equal(session.user.id, ok.data.user.id);
  });

  test('sign-out ends the session: its refresh token and user lookup stop working', async () => {
    const client = newClient(server);
    const { session } = await signUp(client, uniqueEmail('out'), 'secret-1');
    const { error } = await client.auth.signOut();
    assert.equal(error, null);
    assert.equal((await client.auth.getSession()).data.session, null);
    const other = newClient(server);
    const refreshed = await other.auth.refreshSession({ refresh_token: session.refresh_token });
    assert.equal(refreshed.error?.message, 'Invalid Refresh Token: Refresh Token Not Found');
    const res = await fetch(`${server.url}/auth/v1/user`, {
      headers: { apikey: server.anonKey, Authorization: `Bearer ${session.access_token}` },
    });
    assert.equal(res.status, 403);
    assert.equal((await res.json()).code, 'session_not_found');
  });

  test('a password change takes effect for the next sign-in', async () => {
    const email = uniqueEmail('change');
    const client = newClient(server);
    await signUp(client, email, 'first-pw-1');
    const same = await client.auth.updateUser({ password: 'first-pw-1' });
    assert.equal(same.error?.code, 'same_password');
    const short = await client.auth.updateUser({ password: 'abc' });
    assert.equal(short.error?.code, 'weak_password');
    const changed = await client.auth.updateUser({ password: 'second-pw-2' });
    assert.equal(changed.error, null);
    const fresh = newClient(server);
    assert.ok((await fresh.auth.signInWithPassword({ email, password: 'first-pw-1' })).error);
    assert.equal((await fresh.auth.signInWithPassword({ email, password: 'second-pw-2' })).error, null);
  });
});

describe('sessions with short-lived access tokens', () => {
  let server;
  before(async () => {
    server = await startServer({ accessTokenTtl: 2, extraArgs: ['--refresh-reuse-interval', '2'] });
  });
  after(async () => { await server?.stop(); });

  test('an expired access token is refused by REST and the library refreshes before using it', async () => {
    const client = newClient(server, { auth: { autoRefreshToken: false } });
    const { session } = await signUp(client, uniqueEmail('expiry'), 'secret-1');
    const rpc = () => fetch(`${server.url}/rest/v1/rpc/nonexistent_fn`, {
      method: 'POST',
      headers: { apikey: server.anonKey, Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    // Accepted while valid (the server then remembers the token)...
    assert.equal((await rpc()).status, 404);
    await waitFor(() => Date.now() / 1000 > session.expires_at + 1, { what: 'the access token to expire' });

    // ...and refused once it has expired.
    const raw = await rpc();
    assert.equal(raw.status, 401);
    assert.equal((await raw.json()).message, 'JWT expired');

    const { data, error } = await client.auth.getSession();
    assert.equal(error, null);
    assert.notEqual(data.session.access_token, session.access_token);
    assert.notEqual(data.session.refresh_token, session.refresh_token);
    const user = await client.auth.getUser();
    assert.equal(user.error, null);
  });

  test('a rotated refresh token works briefly for a second tab, then its reuse ends the session', async () => {
    const client = newClient(server, { auth: { autoRefreshToken: false } });
    const { session } = await signUp(client, uniqueEmail('rotate'), 'secret-1');
    const refresh = (token) => fetch(`${server.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: server.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: token }),
    });
    const [a, b] = await Promise.all([refresh(session.refresh_token), refresh(session.refresh_token)]);
    assert.equal(a.status, 200);
    assert.equal(b.status, 200, 'two tabs refreshing at once both keep their session');
    const next = (await a.json()).refresh_token;

    await new Promise((r) => setTimeout(r, 3100)); // past the reuse interval of 2 s
    const reused = await refresh(session.refresh_token);
    assert.equal(reused.status, 400);
    assert.equal((await reused.json()).code, 'refresh_token_already_used');
    const afterReuse = await refresh(next);
    assert.equal(afterReuse.status, 400, 'reuse of an old token revokes the whole session');
  });
});

describe('accounts with e-mail confirmation', () => {
  let server;
  before(async () => { server = await startServer({ requireEmailConfirmation: true }); });
  after(async () => { await server?.stop(); });

  test('sign-up mails a link instead of a session; the link confirms and signs in', async () => {
    const email = uniqueEmail('confirm');
    const client = newClient(server);
    const { data, error } = await client.auth.signUp({ email, password: 'secret-1' });
    assert.equal(error, null);
    assert.equal(data.session, null);
    assert.equal(data.user.email, email);

    const blocked = await client.auth.signInWithPassword({ email, password: 'secret-1' });
    assert.equal(blocked.error?.message, 'Email not confirmed');

    const mail = readMails(server).find((m) => m.to === email);
    assert.ok(mail, 'a confirmation mail was written');
    const link = mail.links.find((l) => l.includes('/auth/v1/verify'));
    const res = await fetch(link, { redirect: 'manual' });
    assert.equal(res.status, 303);
    const location = new URL(res.headers.get('location'));
    assert.equal(location.origin, server.url);
    const fragment = new URLSearchParams(location.hash.slice(1));
    assert.equal(fragment.get('type'), 'signup');
    assert.ok(fragment.get('access_token'));

    const again = await fetch(link, { redirect: 'manual' });
    assert.match(again.headers.get('location'), /error_code=otp_expired/, 'a link works once');
    assert.equal((await client.auth.signInWithPassword({ email, password: 'secret-1' })).error, null);
  });

  test('signing up with a confirmed address answers as for a new one, and changes nothing', async () => {
    const email = uniqueEmail('taken');
    const fresh = uniqueEmail('fresh');
    const signUpAs = (address) => fetch(`${server.url}/auth/v1/signup`, {
      method: 'POST',
      headers: { apikey: server.anonKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: address, password: 'other-pw-1' }),
    }).then(async (r) => ({ status: r.status, body: await r.json() }));
    await signUp(newClient(server), email, 'secret-1');
    await server.psql(`update auth.users set email_confirmed_at = now() where email = '${email}'`);
    const mails = readMails(server).length;

    const [taken, other] = [await signUpAs(email), await signUpAs(fresh)];
    assert.equal(taken.status, 200, JSON.stringify(taken.body));
    assert.deepEqual(Object.keys(taken.body).sort(), Object.keys(other.body).sort());
    assert.equal(taken.body.email, email);
    assert.equal(taken.body.email_confirmed_at, null);
    const [{ id }] = await server.psql(`select id from auth.users where email = '${email}'`);
    assert.notEqual(taken.body.id, id, 'the answer names the account');
    assert.equal(readMails(server).length, mails + 1, 'only the new address got a mail');
    const { error } = await newClient(server).auth.signInWithPassword({ email, password: 'secret-1' });
    assert.equal(error, null, 'the account and its password are as they were');
  });
});

describe('rate limits', () => {
  let server;
  before(async () => {
    server = await startServer({ rateLimits: true, extraArgs: ['--rate-limit-sign-in-email', '3'] });
  });
  after(async () => { await server?.stop(); });

  test('repeated sign-ins for one address get 429 with a clear message', async () => {
    const email = uniqueEmail('limited');
    const client = newClient(server);
    for (let i = 0; i < 3; i++) {
      const { error } = await client.auth.signInWithPassword({ email, password: 'wrong-pw-1' });
      assert.equal(error.status, 400);
    }
    const { error } = await client.auth.signInWithPassword({ email, password: 'wrong-pw-1' });
    assert.equal(error.status, 429);
    assert.match(error.message, /Too many sign-in attempts/);
    const other = await client.auth.signInWithPassword({ email: uniqueEmail('free'), password: 'wrong-pw-1' });
    assert.equal(other.error.status, 400, 'another address is not limited');
  });
});
