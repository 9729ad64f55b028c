// Start and stop of korvana-server with its private cluster: first start creates it, later
// starts reuse it with the data, a killed server leaves a cluster the next start recovers,
// and a failing migration stops the start without leaving half of itself behind.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { startServer, makeTempDir, waitFor, freePort, serverBin, root } from '../lib/server.mjs';

const isRoot = process.getuid() === 0;
// The unprivileged user must be able to read the checkout (a clone in a private folder is not).
const nobodyReadsCheckout = isRoot && spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
  'test', '-r', path.join(root, 'server', 'sql', 'platform.sql')]).status === 0;

describe('private cluster lifecycle', () => {
  test('first start creates the cluster, a second start reuses it with the data', async (t) => {
    const dir = makeTempDir();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const dataDir = path.join(dir, 'data');

    const first = await startServer({ dataDir });
    let firstKey;
    try {
      assert.match(first.output(), /created and started private cluster/);
      const pgdata = fs.statSync(path.join(dataDir, 'pgdata'));
      assert.equal(pgdata.mode & 0o777, 0o700);
      for (const secret of ['jwt-secret', 'publishable-key']) {
        assert.equal(fs.statSync(path.join(dataDir, secret)).mode & 0o777, 0o600, secret);
      }
      if (isRoot) {
        const owner = fs.statSync(path.join(dataDir, 'pgdata', 'PG_VERSION')).uid;
        assert.notEqual(owner, 0, 'as root the cluster belongs to the postgres user');
      }
      await first.psql('create table public.survives (v text); insert into public.survives values ($$kept$$)');
      firstKey = first.anonKey;
    } finally {
      const exit = await first.stop();
      assert.deepEqual(exit, { code: 0, signal: null });
    }
    assert.ok(!fs.existsSync(path.join(dataDir, 'pgdata', 'postmaster.pid')), 'the cluster was stopped');
    assert.doesNotMatch(first.output(), /jwt|secret/i, 'the signing secret is never logged');

    const second = await startServer({ dataDir });
    try {
      assert.match(second.output(), /database: started private cluster/);
      assert.equal(second.anonKey, firstKey);
      assert.deepEqual(await second.psql('select v from public.survives'), [{ v: 'kept' }]);
    } finally {
      await second.stop();
    }
  });

  test('a killed server leaves a cluster that the next start recovers', async (t) => {
    const dir = makeTempDir();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const dataDir = path.join(dir, 'data');
    const first = await startServer({ dataDir });
    await first.psql('create table public.crash (v int); insert into public.crash values (7)');
    first.process.kill('SIGKILL');
    await waitFor(() => first.exited(), { what: 'the server to die' });

    const second = await startServer({ dataDir });
    try {
      assert.deepEqual(await second.psql('select v from public.crash'), [{ v: '7' }]);
    } finally {
      await second.stop();
    }

    // A pid file naming a process that is not PostgreSQL is stale too.
    fs.writeFileSync(path.join(dataDir, 'pgdata', 'postmaster.pid'), `${process.pid}\n${dataDir}/pgdata\n`);
    const third = await startServer({ dataDir });
    await third.stop();
  });
});

describe('shutdown', () => {
  test('SIGTERM lets a request in flight finish, then the server and its cluster stop', async () => {
    const server = await startServer();
    try {
      await server.psql(`create function public.slow_echo(p_v text) returns text
        language sql as $$ select p_v from pg_sleep(1) $$`);
      const call = fetch(`${server.url}/rest/v1/rpc/slow_echo`, {
        method: 'POST',
        headers: { apikey: server.anonKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ p_v: 'finished' }),
      });
      await waitFor(async () => {
        const [row] = await server.psql(
          "select count(*) as n from pg_stat_activity where state = 'active' and query like '%slow_echo%' and pid <> pg_backend_pid()");
        return row.n !== '0';
      }, { what: 'the call to reach the database' });
      server.process.kill('SIGTERM');
      const res = await call;
      assert.equal(res.status, 200);
      assert.equal(await res.json(), 'finished');
      await waitFor(() => server.exited(), { what: 'the server to exit' });
      assert.deepEqual(server.exited(), { code: 0, signal: null });
      assert.ok(!fs.existsSync(path.join(server.dataDir, 'pgdata', 'postmaster.pid')));
    } finally {
      await server.stop();
    }
  });
});

describe('ordinary user', () => {
  // The server runs the cluster as itself when it is not root (as root it hands it to postgres);
  // as its systemd unit runs it, with no capability and no way to gain one.
  test('an unprivileged user can create and run the cluster', { skip: (!isRoot && 'needs root to switch users') || (!nobodyReadsCheckout && 'the checkout is not readable by other users') }, async (t) => {
    const dir = makeTempDir();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const dataDir = path.join(dir, 'data');
    fs.mkdirSync(dataDir);
    fs.chownSync(dataDir, 65534, 65534);
    const port = await freePort();
    const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '--no-new-privs',
      '--bounding-set=-all', '--inh-caps=-all', serverBin,
      '--listen', `127.0.0.1:${port}`, '--data-dir', dataDir, '--password-hashing', 'fast'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH, HOME: dir } });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    t.after(() => child.kill('SIGKILL'));
    await waitFor(() => /Korvana is running|korvana-server:/.test(output), { timeoutMs: 120000, what: 'start' });
    assert.match(output, /Korvana is running/, output);
    assert.equal(fs.statSync(path.join(dataDir, 'pgdata', 'PG_VERSION')).uid, 65534);
    const key = fs.readFileSync(path.join(dataDir, 'publishable-key'), 'utf8').trim();
    const res = await fetch(`http://127.0.0.1:${port}/auth/v1/health`, { headers: { apikey: key } });
    assert.equal(res.status, 200);
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
  });
});

test('the systemd unit runs the server sandboxed', async () => {
  const text = fs.readFileSync(path.join(root, 'packaging', 'korvana-server.service'), 'utf8');
  const unit = new Map(text.split('\n').map((l) => /^(\w+)=(.*)$/.exec(l.trim())).filter(Boolean).map((m) => [m[1], m[2]]));
  const wanted = {
    SystemCallFilter: '@system-service', SystemCallArchitectures: 'native', RestrictNamespaces: 'yes',
    CapabilityBoundingSet: '', ProtectKernelLogs: 'yes', ProtectClock: 'yes', ProtectHostname: 'yes',
    ProtectProc: 'invisible', RemoveIPC: 'yes', NoNewPrivileges: 'yes', ProtectSystem: 'strict',
  };
  for (const [key, value] of Object.entries(wanted)) assert.equal(unit.get(key), value, key);
  const analyze = spawnSync('systemd-analyze', ['--version']);
  if (analyze.status !== 0) return;
  // As systemd rates it, with the program where this build put it.
  const dir = makeTempDir('korvana-unit-');
  try {
    const copy = path.join(dir, 'korvana-server.service');
    fs.writeFileSync(copy, text.replace('ExecStart=/usr/bin/korvana-server', `ExecStart=${serverBin}`));
    const rated = spawnSync('systemd-analyze', ['security', '--offline=true', '--threshold=20', copy], { encoding: 'utf8' });
    assert.equal(rated.status, 0, rated.stdout.split('\n').filter((l) => /Overall|✗/.test(l)).join('\n'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

describe('migrations', () => {
  test('each applies once in name order; a failing one stops the start and leaves nothing of itself', async (t) => {
    const dir = makeTempDir('korvana-migrations-');
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const migrations = path.join(dir, 'migrations');
    const dataDir = path.join(dir, 'data');
    fs.mkdirSync(migrations);
    fs.writeFileSync(path.join(migrations, '0002_second.sql'), 'insert into public.mig_log values (2);');
    fs.writeFileSync(path.join(migrations, '0001_first.sql'), 'create table public.mig_log (n int); insert into public.mig_log values (1);');
    fs.writeFileSync(path.join(migrations, '0003_broken.sql'), 'create table public.half (n int);\nselect 1/0;');
    fs.writeFileSync(path.join(migrations, 'notes.txt'), 'not a migration');
    const args = { dataDir, extraArgs: ['--migrations-dir', migrations] };

    await assert.rejects(startServer(args), (err) => {
      assert.match(err.message, /0003_broken\.sql: division by zero/);
      return true;
    });
    assert.deepEqual(await psqlWhenUp(dataDir, args), [{ n: '1' }, { n: '2' }]);

    fs.writeFileSync(path.join(migrations, '0003_broken.sql'), 'create table public.half (n int);');
    const fixed = await startServer(args);
    try {
      assert.deepEqual(await fixed.psql('select n from public.mig_log order by n'), [{ n: '1' }, { n: '2' }]);
      const applied = await fixed.psql('select name from korvana.schema_migrations order by name');
      assert.deepEqual(applied.map((r) => r.name), ['0001_first.sql', '0002_second.sql', '0003_broken.sql']);
    } finally {
      await fixed.stop();
    }
  });
});

// After a failed start the cluster is stopped; start a server without the broken file to look.
async function psqlWhenUp(dataDir, args) {
  const broken = path.join(args.extraArgs[1], '0003_broken.sql');
  const saved = fs.readFileSync(broken);
  fs.renameSync(broken, `${broken}.off`);
  const s = await startServer(args);
  try {
    const half = await s.psql("select to_regclass('public.half') is null as gone");
    assert.deepEqual(half, [{ gone: 't' }], 'the failed migration left no table behind');
    return await s.psql('select n from public.mig_log order by n');
  } finally {
    await s.stop();
    fs.renameSync(`${broken}.off`, broken);
    assert.deepEqual(fs.readFileSync(broken), saved);
  }
}
