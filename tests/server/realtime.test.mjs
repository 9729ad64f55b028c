// Change notifications through the backend library, as the workspace and the mechanic page
// use them: a leader's row followed on channel "team_data_<uid>".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer, newClient, signUp, waitFor, root } from '../lib/server.mjs';
import { newTeam } from '../contract/fixture.mjs';

const require = createRequire(path.join(root, 'package.json'));
const { WebSocket } = require('ws');

let server;
let n = 0;
const email = (tag) => `rt-${tag}-${process.pid}-${++n}@example.com`;

before(async () => {
  server = await startServer();
  await server.psql(`
    create table public.rt_notes (id int primary key, body text);
    alter table public.rt_notes enable row level security;
    create policy rt_notes_read on public.rt_notes for select to anon, authenticated using (true);
    grant select on public.rt_notes to anon, authenticated;
    alter publication supabase_realtime add table public.rt_notes;
    create function public.rt_set_note(p_note text) returns void language sql as $$
      update public.team_data set data = data || jsonb_build_object('note', p_note), updated_at = now()
       where user_id = auth.uid() $$;
    grant execute on function public.rt_set_note(text) to authenticated;`);
});
after(async () => { await server?.stop(); });

async function leader(srv = server) {
  const client = newClient(srv);
  const { session } = await signUp(client, email('leader'), 'pw-aaaaaa');
  const uid = session.user.id;
  const { error } = await client.from('team_data').upsert({ user_id: uid, data: { v: 0 }, updated_at: new Date().toISOString() });
  assert.equal(error, null);
  return { client, uid, session };
}

// Subscribes the way the workspace does; resolves once the library reports SUBSCRIBED.
async function follow(client, uid, { channel = `team_data_${uid}`, table = 'team_data', filter = `user_id=eq.${uid}`, event = 'UPDATE' } = {}) {
  const events = [];
  const statuses = [];
  const ch = client.channel(channel).on('postgres_changes', { event, schema: 'public', table, ...(filter ? { filter } : {}) }, (p) => events.push(p));
  await new Promise((resolve, reject) => {
    ch.subscribe((status, err) => {
      statuses.push(status);
      if (status === 'SUBSCRIBED') resolve();
      if (status === 'CLOSED') reject(new Error(`channel closed: ${err?.message}`));
    });
  });
  return { ch, events, statuses };
}

const sqlText = (s) => `'${String(s).replace(/'/g, "''")}'`;

test('an update of the row reaches the subscriber whoever writes it: REST, rpc, SQL', async () => {
  const a = await leader();
  const sub = await follow(a.client, a.uid);

  const stamp = new Date().toISOString();
  const { error } = await a.client.from('team_data').upsert({ user_id: a.uid, data: { v: 1, names: ['a', 'b'] }, updated_at: stamp });
  assert.equal(error, null);
  await waitFor(() => sub.events.length === 1, { what: 'the REST write' });
  const p = sub.events[0];
  assert.equal(p.eventType, 'UPDATE');
  assert.equal(p.schema, 'public');
  assert.equal(p.table, 'team_data');
  assert.deepEqual(p.new.data, { v: 1, names: ['a', 'b'] });
  assert.equal(new Date(p.new.updated_at).getTime(), new Date(stamp).getTime());
  assert.equal(p.new.user_id, a.uid);
  assert.ok(!Number.isNaN(Date.parse(p.commit_timestamp)));

  const rpc = await a.client.rpc('rt_set_note', { p_note: 'from rpc' });
  assert.equal(rpc.error, null);
  await waitFor(() => sub.events.length === 2, { what: 'the rpc write' });
  assert.equal(sub.events[1].new.data.note, 'from rpc');

  await server.psql(`update public.team_data set data = '{"v":3,"s":"\\"quoted\\" é"}' where user_id = ${sqlText(a.uid)}`);
  await waitFor(() => sub.events.length === 3, { what: 'the SQL write' });
  assert.deepEqual(sub.events[2].new.data, { v: 3, s: '"quoted" é' });
  await a.client.removeAllChannels();
});

test("a mechanic's recorded usage reaches the leader's open page", async () => {
  const { leader, mechanic } = await newTeam(server);
  const sub = await follow(leader.client, leader.id);
  const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 3, p_delta: 1 });
  assert.equal(error, null);
  await waitFor(() => sub.events.length === 1, { what: 'the recorded usage' });
  assert.equal(sub.events[0].new.data.settlement.usage['1']['3'], 1);
  assert.ok(sub.events[0].new.updated_at);
  for (const u of [leader, mechanic]) await u.client.removeAllChannels();
});

test('nobody else hears of the row: another user with the same filter, a filter on another key', async () => {
  const a = await leader();
  const b = await leader();
  const spy = await follow(b.client, a.uid, { channel: `team_data_${a.uid}` }); // B asks for A's row
  const own = await follow(b.client, b.uid); // B's own row: the barrier
  const notes = await follow(a.client, a.uid, { channel: 'notes', table: 'rt_notes', filter: 'id=eq.1', event: '*' });
  // Nobody signed in: the library joins with the project key after its first join is refused.
  const anon = newClient(server);
  const anonEvents = [];
  await new Promise((resolve) => anon.channel(`team_data_${a.uid}`)
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${a.uid}` }, (p) => anonEvents.push(p))
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'rt_notes', filter: 'id=eq.1' }, (p) => anonEvents.push(p))
    .subscribe((status) => status === 'SUBSCRIBED' && resolve()));

  await a.client.from('team_data').upsert({ user_id: a.uid, data: { secret: true }, updated_at: new Date().toISOString() });
  await server.psql(`insert into public.rt_notes values (2, 'other'); insert into public.rt_notes values (1, 'mine');`);
  await b.client.from('team_data').upsert({ user_id: b.uid, data: { v: 'b' }, updated_at: new Date().toISOString() });

  // Changes reach a connection in the order they were made: once the later ones have
  // arrived, the earlier ones would have too.
  await waitFor(() => own.events.length === 1, { what: "B's own change" });
  await waitFor(() => notes.events.length >= 1, { what: 'the note with id 1' });
  assert.equal(spy.events.length, 0, "B received A's row");
  assert.deepEqual(notes.events.map((e) => [e.eventType, e.new.id]), [['INSERT', 1]]);
  // A deleted row is announced by its key to the listener that names it.
  await server.psql('delete from public.rt_notes');
  await waitFor(() => notes.events.length === 2, { what: 'the deletion of note 1' });
  assert.equal(notes.events[1].eventType, 'DELETE');
  assert.deepEqual(notes.events[1].old, { id: 1 });
  await waitFor(() => anonEvents.length >= 1, { what: 'the note at the anonymous subscriber' });
  assert.deepEqual(anonEvents.map((e) => [e.table, e.eventType]), [['rt_notes', 'INSERT']]);
  await anon.removeAllChannels();
  await a.client.removeAllChannels();
  await b.client.removeAllChannels();
});

test('a 5 MB row arrives whole', async () => {
  const a = await leader();
  const sub = await follow(a.client, a.uid);
  const blob = crypto.randomBytes(3_750_000).toString('base64'); // 5,000,000 characters
  const { error } = await a.client.from('team_data').upsert({ user_id: a.uid, data: { blob, tail: 'end' }, updated_at: new Date().toISOString() });
  assert.equal(error, null);
  await waitFor(() => sub.events.length === 1, { what: 'the large row' });
  assert.equal(sub.events[0].new.data.blob.length, blob.length);
  assert.ok(sub.events[0].new.data.blob === blob, 'the row arrived altered');
  assert.equal(sub.events[0].new.data.tail, 'end');
  await a.client.removeAllChannels();
});

test('a page that subscribes before its stored session is read still gets its changes', async () => {
  const a = await leader();
  // A reload: a new client on the same storage, subscribing right after it is created.
  const storage = new Map();
  const store = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v), removeItem: (k) => storage.delete(k) };
  const first = newClient(server, { auth: { storage: store } });
  const { error } = await first.auth.signInWithPassword({ email: a.session.user.email, password: 'pw-aaaaaa' });
  assert.equal(error, null);
  const reloaded = newClient(server, { auth: { storage: store } });
  const sub = await follow(reloaded, a.uid);
  await a.client.from('team_data').upsert({ user_id: a.uid, data: { after: 'reload' }, updated_at: new Date().toISOString() });
  await waitFor(() => sub.events.length === 1, { what: 'the change after the reload' });
  assert.equal(sub.events[0].new.data.after, 'reload');
  await reloaded.removeAllChannels();
  await first.removeAllChannels();
});

test('the subscription outlives its first token', async () => {
  const short = await startServer({ accessTokenTtl: 3 });
  try {
    const a = await leader(short);
    const firstExpiry = a.session.expires_at;
    const sub = await follow(a.client, a.uid);
    // Let the first token run out, then renew it as the library does.
    await waitFor(() => Date.now() / 1000 > firstExpiry + 1, { what: 'the first token to expire' });
    const { error } = await a.client.auth.refreshSession();
    assert.equal(error, null);
    let v = 0;
    await waitFor(async () => {
      await short.psql(`update public.team_data set data = '{"v":${++v}}' where user_id = ${sqlText(a.uid)}`);
      return sub.events.length > 0;
    }, { what: 'a change after the refresh', intervalMs: 250 });
    assert.ok(sub.events[0].new.data.v >= 1);
    await a.client.removeAllChannels();
  } finally {
    await short.stop();
  }
});

// Raw protocol: what the library never sends.
async function rawSocket(srv, key = srv.anonKey) {
  const ws = new WebSocket(`${srv.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${encodeURIComponent(key)}&vsn=2.0.0`);
  const frames = [];
  ws.on('message', (d) => frames.push(JSON.parse(d.toString())));
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  const opened = await new Promise((resolve) => {
    ws.on('open', () => resolve(true));
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
    ws.on('error', () => {});
  });
  return { ws, frames, closed, opened };
}

test('a changed row arrives as the database writes it as JSON, whatever its column types', async () => {
  await server.psql(`
    create table public.rt_kinds (id int8 primary key, n numeric, at timestamptz, tags text[], doc jsonb, raw json, flag boolean, "odd ""name""" text);
    alter table public.rt_kinds enable row level security;
    create policy rt_kinds_read on public.rt_kinds for select to anon using (true);
    grant select on public.rt_kinds to anon;
    alter publication supabase_realtime add table public.rt_kinds;
    insert into public.rt_kinds (id, doc) values (1, '{}');`);
  const { ws, frames } = await rawSocket(server);
  ws.send(JSON.stringify(['1', '1', 'realtime:kinds', 'phx_join', {
    config: { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'rt_kinds', filter: 'id=eq.1' }] },
    access_token: server.anonKey,
  }]));
  await waitFor(() => frames.some((f) => f[3] === 'phx_reply' && f[4].status === 'ok'), { what: 'the join' });
  // The reference: the row as row_to_json writes it, json/jsonb JSON strings sent as a string
  // holding their JSON text (the library JSON-parses such strings).
  const reference = `select (select row_to_json(r) from (select t.id, t.n, t.at, t.tags,
      case when jsonb_typeof(t.doc) = 'string' then to_jsonb(t.doc::text) else t.doc end as doc,
      case when json_typeof(t.raw) = 'string' then to_json(t.raw::text) else t.raw end as raw,
      t.flag, t."odd ""name""") r)::text as row from public.rt_kinds t where t.id = 1`;
  const updates = [
    `n = 12.50, at = '2026-05-01 12:00:00.456+02', tags = '{a,"b c",NULL}', doc = '{"a": [1, 2.0], "é": "x\\ty"}',
     raw = ' [1,  {"k" : null}] ', flag = true, "odd ""name""" = E'line\\nnext "q" \\\\'`,
    `doc = '"just a string"', raw = ' "s\\"t" ', flag = null, "odd ""name""" = null, tags = '{}'`,
    `doc = 'null', raw = null, n = -0.000001`,
  ];
  for (const set of updates) {
    const seen = frames.length;
    await server.psql(`update public.rt_kinds set ${set} where id = 1`);
    await waitFor(() => frames.slice(seen).some((f) => f[3] === 'postgres_changes'), { what: 'the change' });
    const record = frames.slice(seen).find((f) => f[3] === 'postgres_changes')[4].data.record;
    const [{ row }] = await server.psql(reference);
    assert.deepEqual(record, JSON.parse(row), set);
  }
  ws.close();
});

test('the endpoint refuses a wrong key, and closes on malformed or oversized messages', async () => {
  assert.equal((await rawSocket(server, 'sb_publishable_wrong')).opened, 401);

  const bad = await rawSocket(server);
  bad.ws.send('[1,2');
  assert.equal((await bad.closed).code, 1002);

  const big = await rawSocket(server);
  big.ws.send(JSON.stringify([null, '1', 'phoenix', 'heartbeat', { pad: 'x'.repeat(2 << 20) }]));
  // 1009, or a reset when the server closes with the rest of the message unread.
  assert.ok([1009, 1006].includes((await big.closed).code));

  // The server is still there for everybody else.
  const ok = await rawSocket(server);
  ok.ws.send(JSON.stringify([null, '1', 'phoenix', 'heartbeat', {}]));
  ok.ws.send(JSON.stringify(['2', '3', 'realtime:nowhere', 'broadcast', {}]));
  await waitFor(() => ok.frames.length === 2, { what: 'two replies' });
  assert.deepEqual(ok.frames[0], [null, '1', 'phoenix', 'phx_reply', { status: 'ok', response: {} }]);
  assert.equal(ok.frames[1][4].response.reason, 'unmatched topic');
  ok.ws.close();
});

test('a subscriber that does not read is disconnected; the others are not held up', async () => {
  const a = await leader();
  const sub = await follow(a.client, a.uid);
  const slow = await rawSocket(server);
  slow.ws.send(JSON.stringify(['1', '1', `realtime:team_data_${a.uid}`, 'phx_join', {
    config: { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${a.uid}` }] },
    access_token: a.session.access_token,
  }]));
  await waitFor(() => slow.frames.length >= 1, { what: 'the join reply' });
  slow.ws._socket.pause(); // stop reading

  const rounds = 24; // 96 MB for a reader that takes nothing
  for (let i = 1; i <= rounds; i++) {
    await server.psql(`update public.team_data set data = jsonb_build_object('i', ${i}, 'blob', repeat('y', ${4 << 20})) where user_id = ${sqlText(a.uid)}`);
  }
  await waitFor(() => sub.events.length === rounds, { what: 'every change at the reading subscriber', timeoutMs: 120000 });
  assert.deepEqual(sub.events.map((e) => e.new.data.i), Array.from({ length: rounds }, (_, i) => i + 1));
  slow.ws._socket.resume();
  const { code, reason } = await slow.closed;
  assert.ok(code === 1013 || code === 1006, `close code ${code}`);
  if (code === 1013) assert.match(reason, /too slow/);
  await a.client.removeAllChannels();
});

test('many accounts changing their own rows at once: each subscriber without a filter gets its own changes, in order, and nobody else\'s', async () => {
  const accounts = [];
  for (let i = 0; i < 40; i++) accounts.push(await leader());
  const sockets = await Promise.all(accounts.map(async (a) => {
    const socket = await rawSocket(server);
    socket.ws.send(JSON.stringify(['1', '1', `realtime:all_${a.uid}`, 'phx_join', {
      config: { postgres_changes: [{ event: '*', schema: 'public', table: 'team_data' }] }, access_token: a.session.access_token,
    }]));
    await waitFor(() => socket.frames.some((f) => f[3] === 'phx_reply' && f[4].status === 'ok'), { what: 'a join' });
    return socket;
  }));
  // Each account's row twice, a transaction each, all at once: they arrive in batches. A change
  // is delivered with the row as it is when it is read (two of one row still waiting together
  // go as one), so the first may already carry the second's content.
  await server.psql(accounts.flatMap((a) => [1, 2].map((n) =>
    `begin; update public.team_data set data = '{"n": ${n}}' where user_id = '${a.uid}'; commit;`)).join('\n'));
  const changes = (s) => s.frames.filter((f) => f[3] === 'postgres_changes').map((f) => f[4].data.record);
  await waitFor(() => sockets.every((s) => changes(s).at(-1)?.data.n === 2), { what: 'every account\'s last change' });
  await new Promise((r) => setTimeout(r, 300)); // nothing more may come
  sockets.forEach((s, i) => {
    const got = changes(s);
    assert.ok(got.length >= 1 && got.length <= 2, JSON.stringify(got));
    assert.ok(got.every((r) => r.user_id === accounts[i].uid), `another account's row reached ${accounts[i].uid}`);
    assert.deepEqual(got.map((r) => r.data.n), got.length === 2 && got[0].data.n === 1 ? [1, 2] : got.map(() => 2));
    s.ws.close();
  });
});
