// Password recovery end to end: the mailed link signs the user in on the login page, the
// library reports PASSWORD_RECOVERY, and the new password replaces the old one.
// The library reads the landing URL only in a browser, so this file gives it the few
// browser globals it looks at (a window with a location, a document).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newClient, signUp, readMails, waitFor } from '../lib/server.mjs';

let server;
const page = { href: 'http://127.0.0.1/', hash: '' };
before(async () => {
  server = await startServer();
  page.href = `${server.url}/login.html`;
  globalThis.window = {
    location: page,
    history: { state: null, replaceState() {} },
    addEventListener() {},
    removeEventListener() {},
  };
  globalThis.document = { visibilityState: 'visible', addEventListener() {}, removeEventListener() {} };
  globalThis.BroadcastChannel = undefined; // one page, no other tabs to tell
});
after(async () => { await server?.stop(); });

function openPage(url) {
  page.href = url;
  page.hash = new URL(url).hash;
  const client = newClient(server);
  const events = [];
  client.auth.onAuthStateChange((event) => { events.push(event); });
  return { client, events };
}

test('recovery link → PASSWORD_RECOVERY on the login page → new password works', async () => {
  const email = `recover-${process.pid}@example.com`;
  const first = openPage(`${server.url}/login.html`);
  await signUp(first.client, email, 'old-pw-1');
  await first.client.auth.signOut();

  const sent = await first.client.auth.resetPasswordForEmail(email, { redirectTo: `${server.url}/login.html` });
  assert.deepEqual(sent, { data: {}, error: null });
  const mail = readMails(server).find((m) => m.to === email);
  assert.ok(mail, 'a recovery mail was written');
  const link = mail.links.find((l) => l.includes('/auth/v1/verify'));
  assert.ok(link.startsWith(`${server.url}/auth/v1/verify?`));

  const res = await fetch(link, { redirect: 'manual' });
  assert.equal(res.status, 303);
  const landing = res.headers.get('location');
  assert.ok(landing.startsWith(`${server.url}/login.html#`));
  assert.match(landing, /type=recovery/);

  const { client, events } = openPage(landing);
  await waitFor(() => events.includes('PASSWORD_RECOVERY'), { what: 'PASSWORD_RECOVERY' });
  assert.equal(page.hash, '', 'the library cleared the tokens from the address');
  const { data: { session } } = await client.auth.getSession();
  assert.equal(session.user.email, email);

  const updated = await client.auth.updateUser({ password: 'new-pw-2' });
  assert.equal(updated.error, null);
  await waitFor(() => events.includes('USER_UPDATED'), { what: 'USER_UPDATED' });
  client.auth.stopAutoRefresh();

  const check = openPage(`${server.url}/login.html`).client;
  assert.ok((await check.auth.signInWithPassword({ email, password: 'old-pw-1' })).error);
  assert.equal((await check.auth.signInWithPassword({ email, password: 'new-pw-2' })).error, null);
  check.auth.stopAutoRefresh();

  const reused = await fetch(link, { redirect: 'manual' });
  assert.match(reused.headers.get('location'), /#error=access_denied&error_code=otp_expired/);
});

test('recovery for an unknown address answers the same and sends nothing; foreign redirects fall back to the site', async () => {
  const { client } = openPage(`${server.url}/login.html`);
  const before = readMails(server).length;
  const unknown = await client.auth.resetPasswordForEmail(`nobody-${process.pid}@example.com`, { redirectTo: `${server.url}/login.html` });
  assert.deepEqual(unknown, { data: {}, error: null });
  assert.equal(readMails(server).length, before);

  const email = `redirect-${process.pid}@example.com`;
  await signUp(client, email, 'old-pw-1');
  await client.auth.resetPasswordForEmail(email, { redirectTo: 'https://evil.example/steal' });
  const link = readMails(server).find((m) => m.to === email).links[0];
  const res = await fetch(link, { redirect: 'manual' });
  assert.ok(res.headers.get('location').startsWith(`${server.url}/#access_token=`));
  client.auth.stopAutoRefresh();
});
