// Shared pieces of the benchmarks: percentiles, wrk, pgbench, and a minimal PostgreSQL
// client (trust authentication over the cluster's Unix socket; simple queries, LISTEN).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { p50: percentile(s, 50), p99: percentile(s, 99), n: s.length };
}

export const fmt = (x, digits = 2) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');

export function ratioLine(label, ours, base, unit, betterWhenLower) {
  const r = ours / base;
  return `${label.padEnd(44)} korvana ${fmt(ours).padStart(10)} ${unit}   baseline ${fmt(base).padStart(10)} ${unit}   ratio ${fmt(r)}${betterWhenLower ? ' (lower is better)' : ' (higher is better)'}`;
}

export function run(cmd, args, opts = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { maxBuffer: 64 << 20, ...opts }, (err, stdout, stderr) =>
      (err ? reject(new Error(`${cmd} failed: ${stderr || err.message}`)) : resolve(stdout)));
  });
}

// wrk's --latency report: requests/s and the 50th and 99th percentile in milliseconds.
export async function wrk(url, { connections, threads = Math.min(connections, 2), seconds, script }) {
  const args = ['-t', String(threads), '-c', String(connections), '-d', `${seconds}s`, '--latency', ...(script ? ['-s', script] : []), url];
  const out = await run('wrk', args);
  const toMs = (v, unit) => Number(v) * ({ us: 0.001, ms: 1, s: 1000 }[unit] ?? NaN);
  const pct = (p) => {
    const m = out.match(new RegExp(`^\\s*${p}%\\s+([\\d.]+)(us|ms|s)\\s*$`, 'm'));
    return m ? toMs(m[1], m[2]) : NaN;
  };
  const rps = Number((out.match(/Requests\/sec:\s+([\d.]+)/) || [])[1]);
  const errors = out.match(/Non-2xx or 3xx responses: (\d+)/);
  if (errors) throw new Error(`wrk saw ${errors[1]} failed responses for ${url}`);
  return { rps, p50: pct(50), p99: pct(99) };
}

export function tmpDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o755);
  return dir;
}

// Starts a process that must be stopped with the returned function (SIGTERM, then waited for).
export function child(cmd, args, opts = {}) {
  const p = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  let err = '';
  p.stderr?.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => p.on('exit', resolve));
  return {
    process: p,
    stderr: () => err,
    async stop() {
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
      await exited;
    },
  };
}

export class PgWire {
  static connect(socketDir, { user = 'postgres', database = 'postgres' } = {}) {
    return new Promise((resolve, reject) => {
      const sock = net.connect({ path: path.join(socketDir, '.s.PGSQL.5432') });
      const c = new PgWire(sock);
      sock.once('error', reject);
      c.waiting.push({ resolve: () => resolve(c), reject });
      const params = Buffer.from(`user\0${user}\0database\0${database}\0\0`);
      const head = Buffer.alloc(8);
      head.writeInt32BE(8 + params.length, 0);
      head.writeInt32BE(196608, 4);
      sock.write(Buffer.concat([head, params]));
    });
  }

  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.waiting = [];
    this.error = null;
    this.onNotify = null;
    sock.setNoDelay(true);
    sock.on('data', (d) => this.#data(d));
  }

  #data(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    while (this.buf.length >= 5) {
      const len = this.buf.readInt32BE(1);
      if (this.buf.length < 1 + len) break;
      const type = String.fromCharCode(this.buf[0]);
      const body = this.buf.subarray(5, 1 + len);
      this.buf = this.buf.subarray(1 + len);
      if (type === 'R' && body.readInt32BE(0) !== 0) {
        this.waiting.shift()?.reject(new Error('only trust authentication is supported'));
      } else if (type === 'E') {
        this.error = new Error(body.toString().split('\0').find((f) => f.startsWith('M'))?.slice(1));
      } else if (type === 'Z') {
        const w = this.waiting.shift();
        if (this.error) w?.reject(this.error); else w?.resolve();
        this.error = null;
      } else if (type === 'A' && this.onNotify) {
        const [, payload] = body.subarray(4).toString().split('\0');
        this.onNotify(payload);
      }
    }
  }

  query(sql) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      const q = Buffer.from(`${sql}\0`);
      const head = Buffer.alloc(5);
      head.write('Q');
      head.writeInt32BE(4 + q.length, 1);
      this.sock.write(Buffer.concat([head, q]));
    });
  }

  close() { this.sock.end(); }
}

// Epoch milliseconds with a fraction, on the same clock as PostgreSQL's clock_timestamp().
export const nowMs = () => performance.timeOrigin + performance.now();

// CPU time (user + system, ms) of a process and all its descendants: a map from process id to
// { name, cpu }, the name as /proc/PID/stat gives it (postgres, korvana-server, node, ...), and
// Chromium's processes by kind ("chromium renderer", "chromium gpu-process", "chromium utility
// network", "chromium browser", ...).
export function treeCpuMs(rootPid = process.pid) {
  const stats = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = text.lastIndexOf(')');
      let comm = text.slice(text.indexOf('(') + 1, close);
      const fields = text.slice(close + 2).split(' ');
      if (/^chrom/i.test(comm)) {
        // Chromium rewrites its processes' command lines with blanks between the arguments.
        const args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split(/[\0 ]/);
        const type = args.find((a) => a.startsWith('--type='));
        const sub = args.find((a) => a.startsWith('--utility-sub-type='));
        comm = `chromium ${type ? type.slice(7) : 'browser'}${sub ? ` ${sub.slice(19).split('.').pop()}` : ''}`;
      }
      stats.set(Number(name), { name: comm, ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) * 10 });
    } catch {
      // the process ended while being read
    }
  }
  const children = new Map();
  for (const [pid, s] of stats) {
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(pid);
  }
  const out = new Map();
  const walk = (pid) => {
    const s = stats.get(pid);
    if (s) out.set(pid, { name: s.name, cpu: s.cpu });
    for (const child of children.get(pid) || []) walk(child);
  };
  walk(rootPid);
  return out;
}

// The CPU used between two readings of treeCpuMs, by process name (or by what `label(pid, name)`
// calls it); a process that ended meanwhile is left out, one that started counts whole.
export function cpuBetween(before, after, label = (pid, name) => name) {
  const byName = {};
  for (const [pid, { name, cpu }] of after) {
    const was = before.get(pid);
    const used = was && was.name === name ? cpu - was.cpu : cpu;
    const key = label(pid, name);
    byName[key] = (byName[key] || 0) + used;
  }
  return byName;
}

// The ids of Chromium's renderer processes among the descendants of this process.
export function rendererPids() {
  return new Set([...treeCpuMs()].filter(([, p]) => p.name === 'chromium renderer').map(([pid]) => pid));
}
