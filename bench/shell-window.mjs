// Desktop window start-up: time from starting the program to the login page's load event,
// for the shell (build/bin/korvana) and for a bare WebKitGTK window (the yardstick, built
// from bench/bare_webview.cpp), both on a private Xvfb display, both loading web/login.html
// from the same local server. Prints the medians, the ratio shell / bare and the shell's
// resident memory (with its WebKit processes) once the page has loaded.
//
//   node bench/shell-window.mjs [runs]      (default 5 runs of each)
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.BUILD_DIR || path.join(root, 'build');
const shellBin = process.env.KORVANA_SHELL_BIN || path.join(buildDir, 'bin', 'korvana');
const bareBin = path.join(buildDir, 'bin', 'korvana-bare-webview');
const runs = Number(process.argv[2] || 5);

if (!fs.existsSync(bareBin)) {
  execFileSync('cmake', ['--build', buildDir, '--target', 'korvana-bare-webview'], { stdio: 'inherit' });
}

const cleanups = [];
async function cleanup() {
  for (const fn of cleanups.reverse()) await fn();
}
process.on('SIGINT', () => cleanup().then(() => process.exit(130)));

function startProcess(cmd, args, opts) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  child.done = new Promise((resolve) => child.on('exit', resolve));
  return child;
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await child.done;
}

// A private display.
const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
xvfb.done = new Promise((resolve) => xvfb.on('exit', resolve));
cleanups.push(() => stop(xvfb));
const display = await new Promise((resolve, reject) => {
  let text = '';
  xvfb.stdio[3].on('data', (d) => {
    text += d;
    if (text.includes('\n')) resolve(`:${text.trim()}`);
  });
  xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
});

// web/ as a site; the login page tells the server when its load event fires.
let loaded = null;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png',
  '.json': 'application/json', '.woff2': 'font/woff2', '.woff': 'font/woff' };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__loaded') {
    loaded?.();
    res.writeHead(204).end();
    return;
  }
  const file = path.join(root, 'web', path.normalize(url.pathname));
  if (!file.startsWith(path.join(root, 'web')) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404).end();
    return;
  }
  let body = fs.readFileSync(file);
  if (url.pathname === '/login.html') {
    body = Buffer.from(String(body).replace('</body>',
      "<script>addEventListener('load', function () { fetch('/__loaded'); });</script></body>"));
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' }).end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
const site = `http://127.0.0.1:${server.address().port}`;

function descendants(pid) {
  const found = [];
  const visit = (p) => {
    try {
      const kids = fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim();
      for (const k of kids ? kids.split(/\s+/) : []) {
        found.push(Number(k));
        visit(k);
      }
    } catch {
      // the process ended meanwhile
    }
  };
  visit(pid);
  return found;
}

// WebKit's web and network processes end shortly after the window's process; wait for them
// so that they are not timed into the next run and their folder can be removed.
async function waitGone(pids) {
  const deadline = Date.now() + 30000;
  while (pids.some((p) => fs.existsSync(`/proc/${p}`)) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

function residentKiB(pid) {
  let total = 0;
  const visit = (p) => {
    try {
      total += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'))?.[1] ?? 0);
      const kids = fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim();
      for (const k of kids ? kids.split(/\s+/) : []) visit(k);
    } catch {
      // the process ended meanwhile
    }
  };
  visit(pid);
  return total;
}

async function timeToLoad(kind) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-bench-home-'));
  const env = { PATH: process.env.PATH, LANG: 'C.UTF-8', DISPLAY: display, HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config') };
  const done = new Promise((resolve) => { loaded = resolve; });
  const started = process.hrtime.bigint();
  const child = kind === 'shell'
    ? startProcess(shellBin, [], { env: { ...env, KORVANA_SITE_URL: site } })
    : startProcess(bareBin, [`${site}/login.html`], { env });
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`${kind}: no load in 120 s`)), 120000));
  let helpers = [];
  try {
    await Promise.race([done, timeout]);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    await new Promise((r) => setTimeout(r, 500));
    helpers = descendants(child.pid);
    return { ms, rssKiB: residentKiB(child.pid) };
  } finally {
    await stop(child);
    await waitGone(helpers);
    // WebKit's helper processes may still be writing their caches for a moment.
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const results = { bare: [], shell: [] };
  await timeToLoad('bare');  // warm the disk cache for both
  for (let i = 0; i < runs; i++) {
    for (const kind of ['bare', 'shell']) results[kind].push(await timeToLoad(kind));
  }
  const bare = median(results.bare.map((r) => r.ms));
  const shell = median(results.shell.map((r) => r.ms));
  console.log(`desktop window, start to login page loaded: shell ${shell.toFixed(0)} ms, bare WebKitGTK ${bare.toFixed(0)} ms, ratio ${(shell / bare).toFixed(2)} (budget 1.5)`);
  console.log(`desktop window, resident memory after load: shell ${Math.round(median(results.shell.map((r) => r.rssKiB)) / 1024)} MiB, bare ${Math.round(median(results.bare.map((r) => r.rssKiB)) / 1024)} MiB (UI, web and network processes)`);
} finally {
  await cleanup();
}
