// Bounds that keep one client from holding the server: slow request heads, connections per
// address, silent or idle WebSockets, a flood of changes, long statements, a second server
// on the same data folder, odd notifications on the server's own channel.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer, newClient, signUp, waitFor, root } from '../lib/server.mjs';

const require = createRequire(path.join(root, 'package.json'));
const { WebSocket } = require('ws');

let server;
before(async () => {
  server = await startServer({
    extraArgs: [
      '--header-timeout', '1',
      '--max-connections-per-address', '6',
      '--websocket-join-timeout', '1',
      '--websocket-idle-timeout', '2',
      '--realtime-queue-size', '4',
      '--statement-timeout', '500',
    ],
  });
  await server.psql(`
    create table public.lim_rows (id int primary key, body text);
    alter table public.lim_rows enable row level security;
    create policy lim_rows_read on public.lim_rows for select to anon, authenticated using (true);
    grant select on public.lim_rows to anon, authenticated;
    alter publication supabase_realtime add table public.lim_rows;
    insert into public.lim_rows select g, 'row ' || g from generate_series(1, 5) g;
    create function public.lim_slow() returns int language sql as $$ select pg_sleep(3); select 1 $$;
    grant execute on function public.lim_slow() to anon, authenticated;`);
});
after(async () => { await server?.stop(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function connect() {
  return new Promise((resolve, reject) => {
    const s = net.connect(server.port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
    s.closedAt = null;
    s.on('close', () => { s.closedAt = Date.now(); });
  });
}

describe('connections', () => {
  test('a request head sent a line at a time is cut off after the head timeout', async () => {
    const s = await connect();
    const started = Date.now();
    s.write('GET / HTTP/1.1\r\nHost: x\r\n');
    for (let i = 0; i < 40 && !s.closedAt; i++) {
      s.write(`X-Slow-${i}: a\r\n`);
      await sleep(100);
    }
    assert.ok(s.closedAt, 'the connection was still open after 4 s');
    assert.ok(s.closedAt - started < 3000, `closed only after ${s.closedAt - started} ms`);
    s.destroy();
  });

  test('one address holds at most its share of connections; a closed one frees a place', async () => {
    // Other connections of this process (the library's keep-alive ones) count too.
    const sockets = [];
    for (let i = 0; i < 10; i++) sockets.push(await connect());
    await sleep(300);
    const open = sockets.filter((s) => !s.closedAt).length;
    assert.ok(open <= 6 && open >= 1, `${open} of 10 connections stayed open`);
    assert.ok(!sockets[0].closedAt, 'the first connection was closed');
    for (const s of sockets) s.destroy();
    await sleep(100);
    const res = await fetch(`${server.url}/auth/v1/health`, { headers: { apikey: server.anonKey } });
    assert.equal(res.status, 200);
  });

  test('a WebSocket that joins no channel is closed', async () => {
    const ws = new WebSocket(`${server.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${server.anonKey}&vsn=2.0.0`);
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
    const code = await Promise.race([
      new Promise((resolve) => ws.on('close', (c) => resolve(c))),
      sleep(5000).then(() => 'still open'),
    ]);
    assert.equal(code, 1000);
  });

  test('a joined WebSocket that answers no ping is closed; one that answers stays', async () => {
    const open = async (autoPong) => {
      const ws = new WebSocket(`${server.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${server.anonKey}&vsn=2.0.0`, { autoPong });
      await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
      ws.closedAt = null;
      ws.on('close', () => { ws.closedAt = Date.now(); });
      ws.send(JSON.stringify(['1', '1', 'realtime:idle', 'phx_join', {
        config: { postgres_changes: [{ event: '*', schema: 'public', table: 'lim_rows' }] }, access_token: server.anonKey,
      }]));
      return ws;
    };
    const silent = await open(false);
    const polite = await open(true);
    await sleep(4500);
    assert.ok(silent.closedAt, 'the socket that answered no ping is still open');
    assert.equal(polite.closedAt, null);
    polite.close();
  });
});

describe('connection caps', () => {
  let capped;
  before(async () => {
    capped = await startServer({
      extraArgs: ['--header-timeout', '10', '--max-connections-per-address', '4', '--max-websockets-per-address', '3',
        '--max-websockets-per-user', '2'],
    });
  });
  after(async () => { await capped?.stop(); });

  const connectTo = (port) => new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
    s.closedAt = null;
    s.on('close', () => { s.closedAt = Date.now(); });
  });
  // An open socket, or the status of the refused upgrade.
  const openSocket = () => new Promise((resolve, reject) => {
    const ws = new WebSocket(`${capped.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${capped.anonKey}&vsn=2.0.0`);
    ws.on('open', () => resolve(ws));
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
    ws.on('error', reject);
  });
  // The status of a join's reply.
  const join = (ws, topic, token) => new Promise((resolve) => {
    ws.on('message', (d) => {
      const [, ref, , event, payload] = JSON.parse(d.toString());
      if (event === 'phx_reply' && ref === topic) resolve(payload);
    });
    ws.send(JSON.stringify([topic, topic, `realtime:${topic}`, 'phx_join', {
      config: { postgres_changes: [{ event: '*', schema: 'public', table: 'team_data' }] }, access_token: token,
    }]));
  });
  // A request on a connection of its own: the answer's status, or null when none came.
  const health = async () => {
    const s = await connectTo(capped.port);
    let text = '';
    s.on('data', (d) => { text += d.toString(); });
    s.write(`GET /auth/v1/health HTTP/1.1\r\nHost: x\r\napikey: ${capped.anonKey}\r\nConnection: close\r\n\r\n`);
    await new Promise((resolve) => s.on('close', resolve));
    return Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1]) || null;
  };

  test('connections that send half a request head make room for others instead of keeping them out', async () => {
    const halves = [];
    for (let i = 0; i < 4; i++) {
      const s = await connectTo(capped.port);
      s.write('GET / HTTP/1.1\r\nHost: x\r\n');
      halves.push(s);
    }
    await sleep(1200);
    assert.deepEqual(await Promise.all([health(), health()]), [200, 200]);
    await sleep(100);
    assert.ok(halves.filter((s) => s.closedAt).length >= 2, 'the half-sent heads were not closed to make room');
    for (const s of halves) s.destroy();
  });

  test('WebSockets have caps of their own, per address and per user, and leave HTTP available', async () => {
    const anon = [];
    for (let i = 0; i < 3; i++) {
      const ws = await openSocket();
      assert.equal(typeof ws, 'object', `socket ${i} was refused with ${ws}`);
      assert.equal((await join(ws, `anon${i}`, capped.anonKey)).status, 'ok');
      anon.push(ws);
    }
    assert.equal(await openSocket(), 503, 'a fourth socket from the address');
    // The HTTP connections of the address are all still there.
    assert.deepEqual(await Promise.all(Array.from({ length: 4 }, health)), [200, 200, 200, 200]);
    for (const ws of anon) ws.close();
    await sleep(200);

    const { session } = await signUp(newClient(capped), `sockets-${process.pid}@example.com`, 'secret-1');
    const mine = [];
    for (let i = 0; i < 3; i++) mine.push(await openSocket());
    assert.equal((await join(mine[0], 'a', session.access_token)).status, 'ok');
    assert.equal((await join(mine[0], 'b', session.access_token)).status, 'ok', 'another channel on the same socket');
    assert.equal((await join(mine[1], 'c', session.access_token)).status, 'ok');
    const third = await join(mine[2], 'd', session.access_token);
    assert.equal(third.status, 'error');
    assert.match(third.response.reason, /too many channels or connections for this user/);
    assert.equal((await join(mine[2], 'e', capped.anonKey)).status, 'ok', 'the socket may still listen anonymously');
    mine[1].close();
    await sleep(200);
    assert.equal((await join(mine[2], 'f', session.access_token)).status, 'ok', 'a closed socket gives its place back');
    for (const ws of mine) ws.close();
  });
});

describe('change delivery', () => {
  test('changes lost to a full queue are reported to the channels that listen, which join again', async () => {
    const client = newClient(server);
    const statuses = [];
    const systems = [];
    const ch = client.channel('lim-rows')
      .on('postgres_changes', { event: '*', schema: 'public', table: 'lim_rows' }, () => {})
      .on('system', {}, (m) => systems.push(m));
    await new Promise((resolve) => ch.subscribe((s) => { statuses.push(s); if (s === 'SUBSCRIBED') resolve(); }));
    // The library may have joined once before it read its session (refused, then joined again):
    // only what comes after the subscription counts.
    const subscribed = statuses.length;
    const error = () => statuses.indexOf('CHANNEL_ERROR', subscribed);

    await server.psql('insert into public.lim_rows select g, \'flood\' from generate_series(100, 199) g');
    await waitFor(() => error() >= 0, { timeoutMs: 10000, what: 'the channel to be told' });
    assert.ok(systems.some((m) => m.status === 'error' && /not delivered/.test(m.message)), JSON.stringify(systems));
    await waitFor(() => statuses.lastIndexOf('SUBSCRIBED') > error(), { timeoutMs: 10000, what: 'the rejoin' });
    await client.removeAllChannels();
  });

  test('notifications on the server\'s channel that are not its own are ignored', async () => {
    const payloads = ['{"ddl":"yes"}', '{"ddl":1}', '[1]', 'x', '{"schema":"public","table":"lim_rows","type":"UPDATE","key":{"id":7}}',
      '{"schema":"public","table":"lim_rows","type":"UPDATE","key":' + '['.repeat(3000) + ']'.repeat(3000) + '}'];
    for (const p of payloads) await server.psql(`select pg_notify('korvana_realtime', '${p.replace(/'/g, "''")}')`);

    const client = newClient(server);
    const events = [];
    const ch = client.channel('lim-after').on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'lim_rows', filter: 'id=eq.1' }, (p) => events.push(p));
    await new Promise((resolve) => ch.subscribe((s) => { if (s === 'SUBSCRIBED') resolve(); }));
    await server.psql("update public.lim_rows set body = 'after' where id = 1");
    await waitFor(() => events.length === 1, { what: 'a change after the odd notifications' });
    assert.equal(events[0].new.body, 'after');
    assert.equal(server.exited(), null);
    await client.removeAllChannels();
  });
});

describe('reads and statements', () => {
  test('a statement that runs past the timeout is cancelled with a clear error', async () => {
    const client = newClient(server);
    const { error } = await client.rpc('lim_slow');
    assert.equal(error?.code, '57014');
    assert.match(error.message, /statement timeout/);
  });

  test('like filters: never on a json document, and with a short pattern only', async () => {
    const client = newClient(server);
    const { user } = await signUp(client, `like-${process.pid}@example.com`, 'secret-1');
    const big = { notes: 'a'.repeat(1 << 20) };
    assert.equal((await client.from('team_data').insert({ user_id: user.id, data: big })).error, null);
    const slow = `*${'a'.repeat(4000)}b*`;
    const cases = [
      ['team_data', 'data', 'like', slow, '42883'],
      ['team_data', 'data', 'ilike', '*a*', '42883'],
      ['lim_rows', 'body', 'like', slow, 'PGRST100'],
      ['lim_rows', 'body', 'ilike', '*r*o*w*s*x*', 'PGRST100'],
      ['lim_rows', 'body', 'like', '*ow 3', null],
    ];
    for (const [table, column, op, pattern, code] of cases) {
      const { data, error } = await client.from(table).select(column)[op](column, pattern);
      if (code) {
        assert.equal(error?.code, code, `${table}.${column} ${op} ${pattern.slice(0, 20)}`);
      } else {
        assert.equal(error, null);
        assert.deepEqual(data, [{ body: 'row 3' }]);
      }
    }
  });

  test('a Range header selects rows as the service does, or is refused', async () => {
    const get = (range, query = 'order=id') => fetch(`${server.url}/rest/v1/lim_rows?select=id&id=lt.100&${query}`, { headers: { apikey: server.anonKey, Range: range } });
    const cases = [
      ['1-2', 'order=id', 200, [2, 3], '1-2/*'],
      ['3-', 'order=id', 200, [4, 5], '3-4/*'],
      ['0-9', 'order=id&limit=2&offset=1', 200, [2, 3], '1-2/*'],
      ['50-60', 'order=id', 200, [], '*/*'],
      ['2-1', 'order=id', 416, null, '*/*'],
      ['rows', 'order=id', 416, null, '*/*'],
    ];
    for (const [range, query, status, ids, contentRange] of cases) {
      const res = await get(range, query);
      assert.equal(res.status, status, range);
      assert.equal(res.headers.get('content-range'), contentRange, range);
      const body = await res.json();
      if (ids) assert.deepEqual(body.map((r) => r.id), ids, range);
      else assert.equal(body.code, 'PGRST103');
    }
  });
});

test('a second server on the same data folder is refused and the first keeps its database', async () => {
  await assert.rejects(startServer({ dataDir: server.dataDir }), /in use by another korvana-server \(pid \d+\)/);
  const { data, error } = await newClient(server).from('lim_rows').select('id').eq('id', 1);
  assert.equal(error, null);
  assert.deepEqual(data, [{ id: 1 }]);
  assert.deepEqual(await server.psql('select 1 as one'), [{ one: '1' }]);
});
