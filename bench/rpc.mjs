// A procedure call through /rest/v1/rpc against the same SQL sent straight to PostgreSQL
// with pgbench (extended protocol, like the server), with 1 and 32 concurrent clients, and
// against the floor of a procedure call: the same server's HTTP round trip for a tiny static
// file plus pgbench's SQL round trip (latencies add; at 32 clients the floor's throughput is
// that of the slower of the two).
import fs from 'node:fs';
import path from 'node:path';
import { startServer, newClient, signUp } from '../tests/lib/server.mjs';
import { wrk, run, tmpDir, summary, ratioLine, fmt } from './lib.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 5);
const server = await startServer();
const work = tmpDir('korvana-bench-rpc-');
try {
  await server.psql(`
    create or replace function public.bench_next(p_n int) returns int language sql stable as $$ select p_n + 1 $$;
    grant execute on function public.bench_next(int) to anon, authenticated;`);
  const { session } = await signUp(newClient(server), `bench-${process.pid}@example.com`, 'pw-aaaaaa');
  const lua = path.join(work, 'rpc.lua');
  fs.writeFileSync(lua, `
wrk.method = "POST"
wrk.body = '{"p_n":1}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["apikey"] = "${server.anonKey}"
wrk.headers["Authorization"] = "Bearer ${session.access_token}"
`);
  const sql = path.join(work, 'rpc.sql');
  fs.writeFileSync(sql, 'SELECT public.bench_next(1);\n');

  console.log(`rpc: POST /rest/v1/rpc/bench_next vs pgbench "SELECT public.bench_next(1)" (${seconds} s each)`);
  console.log('  floor: GET /manifest.json from the same server (wrk) + the pgbench round trip');
  const verdicts = [];
  for (const clients of [1, 32]) {
    const ours = await wrk(`${server.url}/rest/v1/rpc/bench_next`, { connections: clients, seconds, script: lua });
    const http = await wrk(`${server.url}/manifest.json`, { connections: clients, seconds });
    const logDir = tmpDir('korvana-bench-pgbench-');
    const out = await run('pgbench', ['-n', '-h', path.join(server.dataDir, 'run'), '-U', 'postgres', '-M', 'extended',
      '-f', sql, '-c', String(clients), '-j', String(Math.min(clients, 2)), '-T', String(seconds), '-l', '--log-prefix', path.join(logDir, 'log'), 'postgres']);
    const latencies = [];
    for (const f of fs.readdirSync(logDir)) {
      for (const line of fs.readFileSync(path.join(logDir, f), 'utf8').split('\n')) {
        const us = Number(line.split(' ')[2]);
        if (Number.isFinite(us) && line) latencies.push(us / 1000);
      }
    }
    fs.rmSync(logDir, { recursive: true, force: true });
    const tps = Number((out.match(/tps = ([\d.]+) \(without initial connection time\)/) || [])[1]);
    const base = summary(latencies);
    console.log(ratioLine(`  ${clients} client(s): p50 latency`, ours.p50, base.p50, 'ms', true));
    console.log(ratioLine(`  ${clients} client(s): p99 latency`, ours.p99, base.p99, 'ms', true));
    console.log(ratioLine(`  ${clients} client(s): requests/s`, ours.rps, tps, '/s', false));
    const floor = { p50: http.p50 + base.p50, p99: http.p99 + base.p99, rps: Math.min(http.rps, tps) };
    console.log(ratioLine(`  ${clients} client(s): p50 latency vs floor`, ours.p50, floor.p50, 'ms', true));
    console.log(ratioLine(`  ${clients} client(s): p99 latency vs floor`, ours.p99, floor.p99, 'ms', true));
    console.log(ratioLine(`  ${clients} client(s): requests/s vs floor`, ours.rps, floor.rps, '/s', false));
    console.log(`  ${clients} client(s): static file alone: p50 ${fmt(http.p50, 3)} ms, p99 ${fmt(http.p99, 3)} ms, ${fmt(http.rps, 0)}/s`);
    if (clients === 1) {
      const r = ours.p50 / floor.p50;
      verdicts.push(`  budget: p50 at 1 client ≤ 1.3× the floor: ${fmt(r, 2)}× (${r <= 1.3 ? 'met' : 'NOT met'})`);
    } else {
      const r = ours.rps / tps;
      verdicts.push(`  budget: requests/s at 32 clients ≥ 0.5× pgbench's: ${fmt(r, 2)}× (${r >= 0.5 ? 'met' : 'NOT met'})`);
    }
  }
  for (const line of verdicts) console.log(line);
} finally {
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
