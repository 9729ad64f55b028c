// A procedure call through /rest/v1/rpc against the same SQL sent straight to PostgreSQL
// with pgbench (extended protocol, like the server), with 1 and 32 concurrent clients.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, newClient, signUp } from '../tests/lib/server.mjs';
import { wrk, run, tmpDir, summary, ratioLine } from './lib.mjs';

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
  for (const clients of [1, 32]) {
    const ours = await wrk(`${server.url}/rest/v1/rpc/bench_next`, { connections: clients, seconds, script: lua });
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
  }
} finally {
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
