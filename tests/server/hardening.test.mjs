// Attacks from the outside that must leave the server running and answering: deeply
// nested JSON, control characters in redirect targets, odd notifications, partial reads.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer, newClient, signUp, root } from '../lib/server.mjs';

const require = createRequire(path.join(root, 'package.json'));
const { WebSocket } = require('ws');

let server;
let alice;
let token;
let uid;

before(async () => {
  server = await startServer();
  alice = newClient(server);
  const data = await signUp(alice, `deep-${process.pid}@example.com`, 'secret-1');
  token = data.session.access_token;
  uid = data.user.id;
});
after(async () => { await server?.stop(); });

const nested = (levels, inner = '1') => '['.repeat(levels) + inner + ']'.repeat(levels);

async function call(path, { method = 'POST', body, headers = {} } = {}) {
  const res = await fetch(`${server.url}${path}`, {
    method,
    headers: { apikey: server.anonKey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...headers },
    body,
  });
  return { status: res.status, headers: res.headers, text: await res.text() };
}

describe('deeply nested JSON', () => {
  test('is refused with a clear 400 wherever a body is read, and the server keeps serving', async () => {
    const deep = nested(50000);
    const cases = [
      ['POST', '/rest/v1/team_data', `{"user_id":"${uid}","data":{"x":${deep}}}`],
      ['PATCH', `/rest/v1/team_data?user_id=eq.${uid}`, `{"data":{"x":${deep}}}`],
      ['POST', '/rest/v1/rpc/no_such_function', `{"p":${deep}}`],
      ['PUT', '/auth/v1/user', `{"data":{"x":${deep}}}`],
    ];
    for (const [method, path, body] of cases) {
      const r = await call(path, { method, body });
      assert.equal(r.status, 400, `${method} ${path}: ${r.text.slice(0, 200)}`);
    }
    const rest = await call('/rest/v1/team_data', { method: 'POST', body: `{"data":${nested(50000, '{}')}}` });
    assert.match(JSON.parse(rest.text).details, /nests arrays and objects more than \d+ levels deep/);
    const alive = await alice.from('team_data').select('user_id');
    assert.equal(alive.error, null);
  });

  test('a document nested as deep as the pages go is stored and read back as sent', async () => {
    let doc = { leaf: 'é "quoted" [not a bracket' };
    for (let i = 0; i < 40; i++) doc = { level: i, next: [doc] };
    const ins = await alice.from('team_data').insert({ user_id: uid, data: doc }).select().single();
    assert.equal(ins.error, null);
    assert.deepEqual(ins.data.data, doc);
    const upd = await alice.from('team_data').update({ data: { again: doc } }).eq('user_id', uid).select().single();
    assert.equal(upd.error, null);
    assert.deepEqual(upd.data.data, { again: doc });
  });

  test('a realtime message nested too deep closes that connection only', async () => {
    const ws = new WebSocket(`${server.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${server.anonKey}&vsn=2.0.0`);
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
    const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    ws.send(`["1","1","phoenix","heartbeat",{"x":${nested(100000)}}]`);
    assert.equal(await closed, 1002);
    const alive = await alice.from('team_data').select('user_id');
    assert.equal(alive.error, null);
  });
});

describe('redirect targets of mailed links', () => {
  test('a redirect_to with line breaks sets no header of its own and lands on the site', async () => {
    const cases = [
      `${server.url}/%0d%0aSet-Cookie:%20stolen=1`,
      `${server.url}/x%0aSet-Cookie:%20stolen=1%0a%0a<script>alert(1)</script>`,
      `${server.url}/%00`,
    ];
    for (const target of cases) {
      const res = await fetch(`${server.url}/auth/v1/verify?type=recovery&token=nope&redirect_to=${encodeURIComponent(decodeURIComponent(target))}`, { redirect: 'manual' });
      assert.equal(res.status, 303);
      assert.equal(res.headers.get('set-cookie'), null, target);
      assert.ok(res.headers.get('location').startsWith(`${server.url}/#error=access_denied`), res.headers.get('location'));
    }
  });

  test('an allowed target keeps its path and query, with odd characters encoded', async () => {
    const res = await fetch(`${server.url}/auth/v1/verify?type=recovery&token=nope&redirect_to=${encodeURIComponent(`${server.url}/login.html?next=a b`)}`, { redirect: 'manual' });
    assert.equal(res.status, 303);
    assert.ok(res.headers.get('location').startsWith(`${server.url}/login.html?next=a%20b#error=access_denied`), res.headers.get('location'));
  });
});
