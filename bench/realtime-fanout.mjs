// Change notifications when many accounts write at once: 200 accounts, each subscribed to
// team_data without a filter (row-level security shows each only its own row) and each writing
// its own row once, in quick succession; right after them a write of an unrelated account,
// whose subscriber's notification is timed. The baseline is the same notification with
// nothing else going on. Each latency is the receiver's clock minus the clock_timestamp()
// that the writing statement put into the row.
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer, newClient, signUp, waitFor, root } from '../tests/lib/server.mjs';
import { PgWire, summary, nowMs, ratioLine } from './lib.mjs';

const require = createRequire(path.join(root, 'package.json'));
const { WebSocket } = require('ws');
const accounts = Number(process.env.BENCH_ACCOUNTS || 200);
const rounds = Number(process.env.BENCH_ROUNDS || 20);

const server = await startServer({ extraArgs: ['--postgres-option', 'max_connections=400', '--max-websockets-per-address', '1000'] });
const sockDir = path.join(server.dataDir, 'run');
const stamp = '(extract(epoch from clock_timestamp()) * 1000)';

async function account(tag) {
  const { session } = await signUp(newClient(server), `bench-fan-${tag}-${process.pid}@example.com`, 'pw-aaaaaa');
  return { uid: session.user.id, token: session.access_token };
}

// A socket joined to team_data as `who`; `filter` narrows it to one row.
async function subscribe(who, filter, onChange) {
  const ws = new WebSocket(`${server.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${server.anonKey}&vsn=2.0.0`);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  let joined;
  const ready = new Promise((resolve) => { joined = resolve; });
  ws.on('message', (d) => {
    const at = nowMs();
    const [, , , event, payload] = JSON.parse(d.toString());
    if (event === 'phx_reply' && payload.status === 'ok') joined();
    if (event === 'postgres_changes') onChange(at, payload.data.record);
  });
  ws.send(JSON.stringify(['1', '1', `realtime:team_data_${who.uid}`, 'phx_join', {
    config: { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'team_data', ...(filter ? { filter } : {}) }] },
    access_token: who.token,
  }]));
  await ready;
  return ws;
}

try {
  const writer = await PgWire.connect(sockDir);
  const crowd = [];
  for (let i = 0; i < accounts; i++) crowd.push(await account(`crowd${i}`));
  const quiet = await account('quiet');
  for (const who of [...crowd, quiet]) {
    await writer.query(`insert into public.team_data values ('${who.uid}', '{"t":0}', now())`);
  }
  let crowdSeen = 0;
  const sockets = [];
  for (const who of crowd) sockets.push(await subscribe(who, null, () => { crowdSeen++; }));
  const samples = [];
  sockets.push(await subscribe(quiet, `user_id=eq.${quiet.uid}`, (at, record) => samples.push(at - record.data.t)));

  const quietWrite = `update public.team_data set data = jsonb_build_object('t', ${stamp}) where user_id = '${quiet.uid}'`;
  const measure = async (withCrowd) => {
    samples.length = 0;
    for (let r = 1; r <= rounds; r++) {
      const seen = crowdSeen;
      if (withCrowd) {
        // Each account's own write, a transaction each, as fast as one connection sends them.
        for (const who of crowd) await writer.query(`update public.team_data set data = jsonb_build_object('r', ${r}) where user_id = '${who.uid}'`);
      }
      await writer.query(quietWrite);
      await waitFor(() => samples.length >= r && (!withCrowd || crowdSeen >= seen + crowd.length),
        { what: `round ${r}`, intervalMs: 1, timeoutMs: 120000 });
    }
    return summary(samples);
  };
  const idle = await measure(false);
  const busy = await measure(true);
  console.log(`realtime: an unrelated subscriber's notification right after ${accounts} accounts each wrote their own row (${rounds} rounds), against the same with nothing else going on`);
  console.log(ratioLine('  p50 latency', busy.p50, idle.p50, 'ms', true));
  console.log(ratioLine('  p99 latency', busy.p99, idle.p99, 'ms', true));
  for (const ws of sockets) ws.close();
  writer.close();
} finally {
  await server.stop();
}
