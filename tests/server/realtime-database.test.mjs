// Change notifications on a database of its own: several servers on it, and its restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, newClient, signUp, waitFor, makeTempDir } from '../lib/server.mjs';

const bin = '/usr/lib/postgresql/15/bin';
const isRoot = process.getuid() === 0;
let dir, pgdata, sock, server, second;

// PostgreSQL refuses to run as root: run its tools as the postgres user then.
function pg(tool, args) {
  const cmd = isRoot ? ['runuser', ['-u', 'postgres', '--', path.join(bin, tool), ...args]] : [path.join(bin, tool), args];
  return execFileSync(cmd[0], cmd[1], { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH, LANG: 'C.UTF-8' } });
}
const pgOptions = () => `-k ${sock} -c listen_addresses= -c fsync=off -c synchronous_commit=off`;

before(async () => {
  dir = makeTempDir('korvana-rt-pg-');
  pgdata = path.join(dir, 'pgdata');
  sock = path.join(dir, 's');
  fs.mkdirSync(sock);
  if (isRoot) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']));
    const gid = Number(execFileSync('id', ['-g', 'postgres']));
    fs.chownSync(dir, uid, gid);
    fs.chownSync(sock, uid, gid);
  }
  pg('initdb', ['-D', pgdata, '-U', 'postgres', '-A', 'trust', '--locale=C.UTF-8', '--no-sync']);
  pg('pg_ctl', ['-D', pgdata, '-o', pgOptions(), '-l', path.join(dir, 'log'), '-w', 'start']);
  // Two instances behind one load balancer: same database, same signing secret.
  const shared = ['--database-url', `postgresql://postgres@/postgres?host=${sock}`, '--jwt-secret', crypto.randomBytes(32).toString('hex')];
  server = await startServer({ extraArgs: shared });
  second = await startServer({ extraArgs: shared });
});

after(async () => {
  await second?.stop();
  await server?.stop();
  try { pg('pg_ctl', ['-D', pgdata, '-m', 'immediate', '-w', 'stop']); } catch { /* not running */ }
  fs.rmSync(dir, { recursive: true, force: true });
});

const psql = (sql) => execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', sock, '-U', 'postgres', '-d', 'postgres', '-c', sql]);

function follow(client, uid) {
  const events = [];
  return new Promise((resolve) => client.channel(`team_data_${uid}`)
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${uid}` }, (p) => events.push(p))
    .subscribe((s) => s === 'SUBSCRIBED' && resolve(events)));
}

test('every instance delivers to its own subscribers', async () => {
  const writer = newClient(server);
  const { session } = await signUp(writer, `rt-two-${process.pid}@example.com`, 'pw-aaaaaa');
  const uid = session.user.id;
  const reader = newClient(second);
  await reader.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  const [here, there] = await Promise.all([follow(writer, uid), follow(reader, uid)]);
  const { error } = await writer.from('team_data').upsert({ user_id: uid, data: { v: 1 }, updated_at: new Date().toISOString() });
  assert.equal(error, null);
  await writer.from('team_data').upsert({ user_id: uid, data: { v: 2 }, updated_at: new Date().toISOString() });
  await waitFor(() => here.length === 1 && there.length === 1, { what: 'the change on both instances' });
  assert.deepEqual(there[0].new.data, { v: 2 });
  await writer.removeAllChannels();
  await reader.removeAllChannels();
});

test('after the database restarts, new changes still arrive', async () => {
  const client = newClient(server);
  const { session } = await signUp(client, `rt-restart-${process.pid}@example.com`, 'pw-aaaaaa');
  const uid = session.user.id;
  psql(`insert into public.team_data values ('${uid}', '{"v":0}', now())`);
  const events = await follow(client, uid);
  psql(`update public.team_data set data = '{"v":1}' where user_id = '${uid}'`);
  await waitFor(() => events.length === 1, { what: 'a change before the restart' });

  pg('pg_ctl', ['-D', pgdata, '-o', pgOptions(), '-l', path.join(dir, 'log'), '-m', 'fast', '-w', 'restart']);

  // Changes made before the server has listened again are not announced: write until one is.
  let v = 1;
  await waitFor(() => {
    psql(`update public.team_data set data = '{"v":${++v}}' where user_id = '${uid}'`);
    return events.length > 1;
  }, { what: 'a change after the restart', intervalMs: 200 });
  assert.ok(events.at(-1).new.data.v >= 2);
  assert.match(server.output(), /lost the connection to the database/);
  await client.removeAllChannels();
});
