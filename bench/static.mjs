// Static files from the site against nginx serving the same web folder on another loopback
// port, both with two worker threads, measured with wrk (32 connections).
import fs from 'node:fs';
import path from 'node:path';
import { startServer, freePort, waitFor, root } from '../tests/lib/server.mjs';
import { wrk, tmpDir, child, ratioLine } from './lib.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 5);
const webDir = path.join(root, 'web');
const files = ['/login.html', '/vendor/supabase.js'].filter((f) => fs.existsSync(path.join(webDir, f)));

const server = await startServer();
const work = tmpDir('korvana-bench-nginx-');
const port = await freePort();
fs.writeFileSync(path.join(work, 'nginx.conf'), `
worker_processes 2;
daemon off;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
${process.getuid() === 0 ? 'user root;' : ''}
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${webDir};
    add_header Cache-Control no-cache;
  }
}
`);
const nginx = child('nginx', ['-p', work, '-e', `${work}/error.log`, '-c', path.join(work, 'nginx.conf')]);
try {
  await waitFor(async () => {
    if (nginx.process.exitCode !== null) throw new Error(`nginx exited: ${nginx.stderr()}`);
    try { return (await fetch(`http://127.0.0.1:${port}${files[0]}`)).ok; } catch { return false; }
  }, { what: 'nginx' });
  console.log(`static: the site vs nginx on the same folder (32 connections, ${seconds} s each)`);
  for (const file of files) {
    const size = fs.statSync(path.join(webDir, file)).size;
    const ours = await wrk(`${server.url}${file}`, { connections: 32, seconds });
    const base = await wrk(`http://127.0.0.1:${port}${file}`, { connections: 32, seconds });
    console.log(ratioLine(`  ${file} (${Math.round(size / 1024)} KB): requests/s`, ours.rps, base.rps, '/s', false));
    console.log(ratioLine(`  ${file}: p99 latency`, ours.p99, base.p99, 'ms', true));
  }
} finally {
  await nginx.stop();
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
