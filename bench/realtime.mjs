// Change-notification latency, from the writing statement to a subscriber's socket, with 1
// and 200 subscribers of one leader's row, against plain LISTEN/NOTIFY on the same database
// with as many listening connections. Each latency is the receiver's clock minus the
// clock_timestamp() that the writing statement put into the row or the payload.
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer, newClient, signUp, waitFor, root } from '../tests/lib/server.mjs';
import { PgWire, summary, nowMs, ratioLine } from './lib.mjs';

const require = createRequire(path.join(root, 'package.json'));
const { WebSocket } = require('ws');
const rounds = Number(process.env.BENCH_ROUNDS || 200);

// 200 sockets of one user from one address: above the caps a public server keeps.
const server = await startServer({ extraArgs: ['--postgres-option', 'max_connections=400', '--max-websockets-per-address', '1000',
  '--max-websockets-per-user', '1000'] });
const sockDir = path.join(server.dataDir, 'run');
const stamp = '(extract(epoch from clock_timestamp()) * 1000)';

async function subscriber(uid, token, samples) {
  const ws = new WebSocket(`${server.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${server.anonKey}&vsn=2.0.0`);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  let joined;
  const ready = new Promise((resolve) => { joined = resolve; });
  ws.on('message', (d) => {
    const at = nowMs();
    const [, , , event, payload] = JSON.parse(d.toString());
    if (event === 'phx_reply' && payload.status === 'ok') joined();
    if (event === 'postgres_changes') samples.push(at - payload.data.record.data.t);
  });
  ws.send(JSON.stringify(['1', '1', `realtime:team_data_${uid}`, 'phx_join', {
    config: { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${uid}` }] },
    access_token: token,
  }]));
  await ready;
  return ws;
}

async function measureOurs(count, uid, token, writer) {
  const samples = [];
  const sockets = [];
  for (let i = 0; i < count; i++) sockets.push(await subscriber(uid, token, samples));
  for (let r = 1; r <= rounds; r++) {
    await writer.query(`update public.team_data set data = jsonb_build_object('t', ${stamp}) where user_id = '${uid}'`);
    await waitFor(() => samples.length >= r * count, { what: `round ${r} at ${count} subscribers`, intervalMs: 1 });
  }
  for (const ws of sockets) ws.close();
  return summary(samples);
}

async function measureBaseline(count, writer) {
  const samples = [];
  const listeners = [];
  for (let i = 0; i < count; i++) {
    const c = await PgWire.connect(sockDir);
    c.onNotify = (payload) => samples.push(nowMs() - Number(payload));
    await c.query('LISTEN bench');
    listeners.push(c);
  }
  for (let r = 1; r <= rounds; r++) {
    await writer.query(`select pg_notify('bench', ${stamp}::text)`);
    await waitFor(() => samples.length >= r * count, { what: `NOTIFY round ${r}`, intervalMs: 1 });
  }
  for (const c of listeners) c.close();
  return summary(samples);
}

try {
  const client = newClient(server);
  const { session } = await signUp(client, `bench-rt-${process.pid}@example.com`, 'pw-aaaaaa');
  const uid = session.user.id;
  const writer = await PgWire.connect(sockDir);
  await writer.query(`insert into public.team_data values ('${uid}', '{"t":0}', now())`);
  console.log(`realtime: commit to subscriber socket vs plain LISTEN/NOTIFY (${rounds} changes each)`);
  for (const count of [1, 200]) {
    const ours = await measureOurs(count, uid, session.access_token, writer);
    const base = await measureBaseline(count, writer);
    console.log(ratioLine(`  ${count} subscriber(s): p50 latency`, ours.p50, base.p50, 'ms', true));
    console.log(ratioLine(`  ${count} subscriber(s): p99 latency`, ours.p99, base.p99, 'ms', true));
  }
  writer.close();
} finally {
  await server.stop();
}
