// A throw-away PostgreSQL 15 cluster of the test's own, for korvana-server's
// --database-url: the tests stop and start it under a running server.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, makeTempDir } from './server.mjs';

const BIN = '/usr/lib/postgresql/15/bin';
const isRoot = process.getuid?.() === 0;

function run(cmd, args) {
  // As root the cluster belongs to the postgres user, as the embedded one does.
  const [file, argv] = isRoot ? ['runuser', ['-u', 'postgres', '--', cmd, ...args]] : [cmd, args];
  return new Promise((resolve, reject) => {
    execFile(file, argv, { maxBuffer: 16 << 20 }, (err, stdout, stderr) =>
      (err ? reject(new Error(`${path.basename(cmd)} failed: ${stderr || err.message}`)) : resolve(stdout)));
  });
}

/** Creates and starts a cluster on a free port with its socket in its folder. */
export async function startPostgres() {
  const dir = makeTempDir('korvana-pg-');
  const dataDir = path.join(dir, 'pgdata');
  const socketDir = path.join(dir, 'run');
  fs.mkdirSync(socketDir);
  if (isRoot) {
    for (const d of [dir, socketDir]) await new Promise((r, j) => execFile('chown', ['postgres', d], (e) => (e ? j(e) : r())));
  }
  const port = await freePort();
  await run(path.join(BIN, 'initdb'), ['-D', dataDir, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8']);
  const options = `-c port=${port} -c listen_addresses=127.0.0.1 -c unix_socket_directories=${socketDir} -c fsync=off -c max_connections=200`;
  const pg = {
    dir,
    port,
    url: `postgresql://postgres@127.0.0.1:${port}/postgres`,
    start: () => run(path.join(BIN, 'pg_ctl'), ['-D', dataDir, '-l', path.join(dir, 'postgres.log'), '-o', options, '-w', 'start']),
    stop: (mode = 'fast') => run(path.join(BIN, 'pg_ctl'), ['-D', dataDir, '-m', mode, '-w', 'stop']),
    async remove() {
      await pg.stop('immediate').catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
    psql: (sql) => run('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-h', socketDir, '-p', String(port), '-U', 'postgres', '-d', 'postgres', '-c', sql]),
  };
  await pg.start();
  return pg;
}
