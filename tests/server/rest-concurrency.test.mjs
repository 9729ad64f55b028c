// Many REST requests at once on a small pool of database connections: each caller gets its
// own answer, with its own claims, and large arguments and results travel whole. Once on the
// embedded database (a local socket) and once on a database reached over TLS, where one read
// of the connection can leave whole records of an answer waiting in the socket.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startServer, newClient, signUp, makeTempDir } from '../lib/server.mjs';

const FUNCTIONS = `
  create function public.echo_caller(p_n integer) returns json
    language sql stable as $$ select json_build_object('n', p_n, 'uid', auth.uid()) $$;
  create function public.slow_echo(p_n integer) returns integer
    language sql volatile as $$ select p_n from pg_sleep(0.02) $$;
  create function public.text_stats(p_text text) returns json
    language sql stable as $$ select json_build_object('chars', length(p_text), 'md5', md5(p_text)) $$;
  create function public.long_text(p_n integer) returns text
    language sql stable as $$ select repeat('é', p_n) $$;
  create function public.nap() returns integer
    language sql volatile as $$ select 1 from pg_sleep(0.25) $$;
  grant execute on all functions in schema public to anon, authenticated;`;
// Two database connections per I/O thread at most: most of the calls below wait for one.
// (The calls stay well under the server's 256 connections per client address.)
const SMALL_POOL = ['--db-pool-size', '1', '--io-threads', '2'];

const bin = '/usr/lib/postgresql/15/bin';
const isRoot = process.getuid() === 0;
// PostgreSQL refuses to run as root: run its tools as the postgres user then.
function pg(tool, args) {
  const cmd = isRoot ? ['runuser', ['-u', 'postgres', '--', path.join(bin, tool), ...args]] : [path.join(bin, tool), args];
  return execFileSync(cmd[0], cmd[1], { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH, LANG: 'C.UTF-8' } });
}
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

async function embedded() {
  const server = await startServer({ extraArgs: SMALL_POOL });
  await server.psql(FUNCTIONS);
  return { server, stop: () => server.stop() };
}

// A PostgreSQL of its own that takes TCP connections with TLS only, with a throw-away certificate.
async function overTls() {
  const dir = makeTempDir('korvana-tls-pg-');
  const pgdata = path.join(dir, 'pgdata');
  const sock = path.join(dir, 's');
  fs.mkdirSync(sock);
  const owner = isRoot ? [Number(execFileSync('id', ['-u', 'postgres'])), Number(execFileSync('id', ['-g', 'postgres']))] : null;
  if (owner) for (const p of [dir, sock]) fs.chownSync(p, ...owner);
  pg('initdb', ['-D', pgdata, '-U', 'postgres', '-A', 'trust', '--locale=C.UTF-8', '--no-sync']);
  const key = path.join(pgdata, 'server.key');
  const cert = path.join(pgdata, 'server.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-days', '2',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  fs.chmodSync(key, 0o600);
  if (owner) for (const p of [key, cert]) fs.chownSync(p, ...owner);
  fs.writeFileSync(path.join(pgdata, 'pg_hba.conf'), 'local all all trust\nhostssl all all 127.0.0.1/32 trust\n');
  const port = await freePort();
  pg('pg_ctl', ['-D', pgdata, '-o', `-k ${sock} -p ${port} -c listen_addresses=127.0.0.1 -c ssl=on -c fsync=off`,
    '-l', path.join(dir, 'log'), '-w', 'start']);
  const psql = (sql) => execFileSync('psql', ['-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h', sock, '-p', String(port),
    '-U', 'postgres', '-d', 'postgres', '-c', sql]).toString().trim();
  let server;
  try {
    server = await startServer({
      extraArgs: [...SMALL_POOL, '--database-url', `postgresql://postgres@127.0.0.1:${port}/postgres?sslmode=require`],
    });
    psql(FUNCTIONS);
  } catch (e) {
    await server?.stop();
    pg('pg_ctl', ['-D', pgdata, '-m', 'immediate', '-w', 'stop']);
    throw e;
  }
  return {
    server,
    // Every connection of the server's came over TCP, so every one of them is encrypted.
    encrypted: () => psql(`select count(*) > 0 and bool_and(s.ssl) from pg_stat_ssl s
      join pg_stat_activity a using (pid) where a.client_addr is not null`),
    stop: async () => {
      await server.stop();
      try { pg('pg_ctl', ['-D', pgdata, '-m', 'immediate', '-w', 'stop']); } catch { /* not running */ }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const suites = [['on the embedded database', embedded], ['on a database reached over TLS', overTls]];

for (const [name, start] of suites) {
  describe(name, () => {
    let setup;
    const users = [];
    before(async () => {
      setup = await start();
      for (const who of ['a', 'b', 'c']) {
        const client = newClient(setup.server);
        const { session } = await signUp(client, `${who}-${process.pid}@example.com`, 'secret-1');
        users.push({ token: session.access_token, id: session.user.id });
      }
    });
    after(async () => { await setup?.stop(); });

    const call = (fn, args, token) =>
      fetch(`${setup.server.url}/rest/v1/rpc/${fn}`, {
        method: 'POST',
        headers: { apikey: setup.server.anonKey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });

    test('concurrent calls of several users each get their own answer, with their own claims', async () => {
      const calls = [];
      for (let n = 0; n < 150; n++) {
        const user = users[n % users.length];
        calls.push(call('echo_caller', { p_n: n }, user.token).then(async (r) => ({ n, user, status: r.status, body: await r.json() })));
      }
      for (const { n, user, status, body } of await Promise.all(calls)) {
        assert.equal(status, 200, JSON.stringify(body));
        assert.deepEqual(body, { n, uid: user.id });
      }
    });

    test('calls that wait for a connection are all served, in any order, and errors stay with their own call', async () => {
      const calls = [];
      for (let n = 0; n < 40; n++) {
        // Every fifth call names an argument the function lacks: a refusal of its own.
        const args = n % 5 === 4 ? { p_wrong: n } : { p_n: n };
        calls.push(call('slow_echo', args, users[0].token).then(async (r) => ({ n, status: r.status, body: await r.json() })));
      }
      for (const { n, status, body } of await Promise.all(calls)) {
        if (n % 5 === 4) {
          assert.equal(status, 404, JSON.stringify(body));
          assert.equal(body.code, 'PGRST202');
        } else {
          assert.equal(status, 200, JSON.stringify(body));
          assert.equal(body, n);
        }
      }
    });

    test('one caller\'s slow calls leave connections for the others', async () => {
      const order = [];
      const naps = Array.from({ length: 12 }, (_, i) => call('nap', {}, users[0].token).then((r) => {
        assert.equal(r.status, 200);
        order.push(`nap ${i}`);
      }));
      await new Promise((r) => setTimeout(r, 50)); // the naps wait on the server
      const other = call('echo_caller', { p_n: 1 }, users[1].token).then((r) => {
        assert.equal(r.status, 200);
        order.push('other');
      });
      await Promise.all([...naps, other]);
      assert.ok(order.indexOf('other') < 4, `the other caller waited behind the naps: ${order.join(', ')}`);
    });

    test('a multi-megabyte argument and result travel whole', async () => {
      const text = 'ű'.repeat(1_500_000) + 'vége';
      const [stats, long] = await Promise.all([
        call('text_stats', { p_text: text }, users[1].token).then((r) => r.json()),
        call('long_text', { p_n: 2_000_000 }, users[2].token).then((r) => r.json()),
      ]);
      assert.equal(stats.chars, text.length);
      assert.equal(long.length, 2_000_000);
      assert.ok(/^é+$/.test(long));
      if (setup.encrypted) assert.equal(setup.encrypted(), 't');
    });
  });
}
