// The desktop window under a real X server (tests/shell/run starts Xvfb and openbox):
// the window, its page bridge, downloads, persistence, the app scheme and the exit codes.
// Pages report what they see to a fixture server over HTTP; the window is observed with
// xdotool, xwininfo, xclip and screenshots.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, root, startServer, waitFor } from '../lib/server.mjs';

const shellBin = process.env.KORVANA_SHELL_BIN || path.join(root, 'build', 'bin', 'korvana');
const artifacts = process.env.KORVANA_ARTIFACTS || path.join(root, 'build', 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });

const children = new Set();
const tempDirs = [];

after(async () => {
  for (const child of children) child.kill('SIGKILL');
  await Promise.all([...children].map((c) => c.exitPromise));
  // WebKit's helper processes may still be writing their caches for a moment.
  for (const dir of tempDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (err) {
      console.error(`could not remove ${dir}: ${err.message}`);
    }
  }
});

/** Runs a command to its end; never throws (the result says how it went). */
function run(cmd, args, timeout = 15000) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout, encoding: 'utf8' }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
  });
}

async function xdotool(...args) {
  const r = await run('xdotool', args);
  if (r.code !== 0) throw new Error(`xdotool ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout.trim();
}

/** A fresh home with its own data, cache and Downloads folders (named through user-dirs). */
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-shell-home-'));
  tempDirs.push(home);
  const downloads = path.join(home, 'Letöltések');
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="$HOME/Letöltések"\n`);
  return { home, downloads };
}

function launchShell({ home, siteUrl, env = {} }) {
  const childEnv = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    DISPLAY: process.env.DISPLAY,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    ...(siteUrl ? { KORVANA_SITE_URL: siteUrl } : {}),
    ...env,
  };
  for (const [k, v] of Object.entries(childEnv)) if (v === undefined) delete childEnv[k];
  const started = Date.now();
  const child = spawn(shellBin, [], { cwd: home, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exit = null;
  child.exitPromise = new Promise((resolve) => child.on('exit', (code, signal) => {
    exit = { code, signal };
    children.delete(child);
    resolve(exit);
  }));
  children.add(child);
  return {
    child,
    started,
    output: () => output,
    exited: () => exit,
    /** Waits for the exit and returns its status (fails the test after timeoutMs). */
    async exitCode(timeoutMs = 60000) {
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const result = await child.exitPromise;
      clearTimeout(timer);
      assert.equal(result.signal, null, `shell killed by ${result.signal}; output:\n${output}`);
      return result.code;
    },
  };
}

/** The shell's visible top-level window (exactly one), found by its exact title. */
async function findWindow(shell) {
  const ids = await waitFor(async () => {
    if (shell.exited()) throw new Error(`shell exited early: ${JSON.stringify(shell.exited())}\n${shell.output()}`);
    const r = await run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(shell.child.pid),
      '--name', '^Korvana$']);
    const found = r.stdout.split('\n').filter(Boolean);
    return found.length ? found : null;
  }, { timeoutMs: 90000, intervalMs: 50, what: 'the Korvana window' });
  assert.equal(ids.length, 1, 'one window');
  return ids[0];
}

async function geometry(win) {
  const info = (await run('xwininfo', ['-id', win])).stdout;
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

async function pressKeys(win, ...keys) {
  await waitFor(async () => (await run('xdotool', ['windowactivate', '--sync', win], 5000)).code === 0,
    { timeoutMs: 30000, what: 'window activation' });
  for (const key of keys) await xdotool('key', '--clearmodifiers', key);
}

/**
 * Walks the menu bar by keyboard (F10 opens it) until `reached()` holds. A menu that opens
 * late can miss a key on a busy machine: then the menus are closed and the walk repeated.
 */
async function throughMenu(win, keys, reached, what) {
  for (let attempt = 1; ; attempt++) {
    await pressKeys(win, 'F10');
    for (const key of keys) await xdotool('key', '--delay', '150', key);
    try {
      return await waitFor(reached, { timeoutMs: 10000, intervalMs: 100, what });
    } catch (err) {
      if (attempt === 3) throw err;
      await xdotool('key', 'Escape', 'Escape', 'Escape');
    }
  }
}

async function screenshot(name) {
  const file = path.join(artifacts, name);
  const r = await run('import', ['-window', 'root', file]);
  assert.equal(r.code, 0, `screenshot failed: ${r.stderr}`);
  return file;
}

/** The colour of one screen pixel, as "RRGGBB". */
async function screenPixel(x, y) {
  const r = await run('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
  return /#([0-9A-F]{6})/i.exec(r.stdout)?.[1]?.toUpperCase() ?? '';
}

/**
 * Waits until the login page's background (#EEF1F0) is on the screen near the bottom left
 * of the page area. Under load the screen lags well behind the page's own state.
 */
async function waitForLoginPageOnScreen(win) {
  const g = await geometry(win);
  await waitFor(async () => (await screenPixel(g.x + 20, g.y + g.height - 20)) === 'EEF1F0',
    { timeoutMs: 90000, intervalMs: 200, what: 'the login page on the screen' });
}

/** Selects and copies the page's text through the window's keys, then reads the clipboard. */
async function copiedPageText(win) {
  const { width, height } = await geometry(win);
  // A click beside the login box leaves no input focused, so Select All takes the page.
  await xdotool('mousemove', '--window', win, String(Math.round(width * 0.1)), String(Math.round(height * 0.6)));
  await xdotool('click', '1');
  await pressKeys(win, 'ctrl+a', 'ctrl+c');
  const r = await run('xclip', ['-o', '-selection', 'clipboard'], 5000);
  return r.code === 0 ? r.stdout : '';
}

async function waitForPageText(win, words, what) {
  return waitFor(async () => {
    // Copied text keeps the page's CSS upper-casing of labels: compare without case.
    const text = (await copiedPageText(win)).toLowerCase();
    return words.every((w) => text.includes(w.toLowerCase())) ? text : null;
  }, { timeoutMs: 90000, intervalMs: 300, what });
}

// --- a fixture site whose pages report what they see ---------------------------------------

const fixturePage = (framePort, { downloads }) => `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Fixture page title</title>
<script>
function report(k, v) { return fetch('/report?' + new URLSearchParams({ k: k, v: String(v) })); }
report('bridge', typeof window.__DESKTOP_SHELL__);
</script></head>
<body><p>Fixture page</p>
<script>
report('stored', localStorage.getItem('korvana-window-test') || 'none');
localStorage.setItem('korvana-window-test', 'kept');
window.__DESKTOP_SHELL__.invoke('open_window').then(
  function () { report('invoke', 'allowed'); },
  function () { report('invoke', 'refused'); });
window.print();
report('print', 'returned');
function download(n) {
  var a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['%PDF-1.4 copy ' + n], { type: 'application/pdf' }));
  a.download = 'x.pdf';
  document.body.appendChild(a);
  a.click();
}
addEventListener('resize', function () { report('size', innerWidth + 'x' + innerHeight); });
var keyCounts = {};
addEventListener('keydown', function (e) {
  keyCounts[e.key] = (keyCounts[e.key] || 0) + 1;
  report('keys', JSON.stringify(keyCounts));
});
addEventListener('load', function () {
  report('size', innerWidth + 'x' + innerHeight);
  var f = document.createElement('iframe');
  f.src = 'http://localhost:${framePort}/frame.html';
  document.body.appendChild(f);
  ${downloads ? `
  // WebKit keeps only the last of several downloads started together: space them.
  download(1);
  setTimeout(function () { download(2); }, 2000);
  setTimeout(function () { location.href = 'korvana://localhost/login?from=test#top'; }, 5000);` : ''}
});
</script></body></html>`;

const framePage = `<!DOCTYPE html><html><body><script>
fetch('/report?' + new URLSearchParams({ k: 'frame-bridge', v: typeof window.__DESKTOP_SHELL__ }));
</script></body></html>`;

async function startFixtureSite() {
  const port = await freePort();
  const reports = new Map();
  let scenario = { downloads: false };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/report') {
      reports.set(url.searchParams.get('k'), url.searchParams.get('v'));
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' }).end();
    } else if (url.pathname === '/login.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' })
        .end(fixturePage(port, scenario));
    } else if (url.pathname === '/frame.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' }).end(framePage);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${port}`,
    reports,
    setScenario(s) { scenario = s; reports.clear(); },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const report = (site, key) =>
  waitFor(() => site.reports.get(key), { timeoutMs: 90000, what: `the page to report ${key}` });

/** Waits until the page's latest report of `key` is `expected`; fails with the last one. */
async function reported(site, key, expected) {
  try {
    await waitFor(() => site.reports.get(key) === expected, { timeoutMs: 30000, what: `${key} = ${expected}` });
  } catch {
    assert.equal(site.reports.get(key), expected, key);
  }
}

function residentKiB(pid) {
  // The shell and its WebKit helper processes (web and network).
  let total = 0;
  const visit = (p) => {
    const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
    total += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    let kids = '';
    try {
      kids = fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim();
    } catch {
      // a kernel without the children list: count the shell alone
    }
    for (const k of kids ? kids.split(/\s+/) : []) visit(k);
  };
  visit(pid);
  return total;
}

// --- the tests ---------------------------------------------------------------------------

test('window, page bridge, downloads, app scheme and closing', async (t) => {
  const site = await startFixtureSite();
  t.after(() => site.close());
  site.setScenario({ downloads: true });
  const { home, downloads } = makeHome();
  const shell = launchShell({ home, siteUrl: site.url });

  const win = await findWindow(shell);
  // The bridge exists before the page's first script, in the page and in a frame of
  // another origin; a command called through it is refused; printing does nothing.
  assert.equal(await report(site, 'bridge'), 'object');
  t.diagnostic(`start-up to the page's first script: ${Date.now() - shell.started} ms`);
  assert.equal(await report(site, 'frame-bridge'), 'object');
  assert.equal(await report(site, 'invoke'), 'refused');
  assert.equal(await report(site, 'print'), 'returned');
  await reported(site, 'size', '1280x900');  // the page area

  // The title stays "Korvana" although the page has a title of its own (findWindow
  // matched the exact title); the window is centred on the 1600 x 1200 screen.
  const g = await geometry(win);
  assert.equal(g.width, 1280);
  assert.ok(Math.abs(g.x + g.width / 2 - 800) <= 2, `centred horizontally: ${JSON.stringify(g)}`);

  // The same file name twice: the second gets " (1)" before the extension.
  const saved = await waitFor(() => {
    const names = fs.existsSync(downloads) ? fs.readdirSync(downloads).sort() : [];
    return names.includes('x.pdf') && names.includes('x (1).pdf') ? names : null;
  }, { timeoutMs: 90000, what: 'two downloads' });
  assert.deepEqual(saved, ['x (1).pdf', 'x.pdf']);
  await waitFor(() => fs.readFileSync(path.join(downloads, 'x (1).pdf'), 'utf8') === '%PDF-1.4 copy 2',
    { timeoutMs: 30000, what: 'the second download to finish' });
  assert.equal(fs.readFileSync(path.join(downloads, 'x.pdf'), 'utf8'), '%PDF-1.4 copy 1');
  await screenshot('shell-fixture-page.png');

  // The page then moves to the app scheme: korvana://localhost/login is the built-in
  // login page (".html" appended), found through the window's Select All and Copy keys.
  await waitForPageText(win, ['E-mail', 'Jelszó'], 'the built-in login page');
  await waitForLoginPageOnScreen(win);
  await screenshot('shell-app-scheme-login.png');

  // The window cannot be made smaller than 720 x 560 (page area).
  // The menu bar's height is what the window has beyond the page area.
  const menuBar = g.height - 900;
  await xdotool('windowsize', win, '300', '200');
  const small = await waitFor(async () => {
    const now = await geometry(win);
    return now.width !== g.width ? now : null;
  }, { timeoutMs: 30000, what: 'the window to shrink' });
  assert.deepEqual([small.width, small.height - menuBar], [720, 560]);

  await pressKeys(win, 'ctrl+w');
  assert.equal(await shell.exitCode(), 0, shell.output());
});

test('local storage survives a restart; the page gets each key once; Quit ends the program', async (t) => {
  const site = await startFixtureSite();
  t.after(() => site.close());
  const { home } = makeHome();
  for (const expected of ['none', 'kept']) {
    site.setScenario({ downloads: false });
    const shell = launchShell({ home, siteUrl: site.url });
    const win = await findWindow(shell);
    assert.equal(await report(site, 'stored'), expected);
    if (expected === 'none') {
      // A key the page leaves to the window reaches the page once, whatever it is; keys
      // arrive in order, so F3 marks the end.
      await pressKeys(win, 'F2', 'x', 'F3');
      await waitFor(() => JSON.parse(site.reports.get('keys') || '{}').F3, { timeoutMs: 30000, what: 'the F3 key' });
      assert.deepEqual(JSON.parse(site.reports.get('keys')), { F2: 1, x: 1, F3: 1 });
    }
    await pressKeys(win, 'ctrl+q');
    assert.equal(await shell.exitCode(), 0, shell.output());
  }
});

test('against korvana-server the window shows the login page; full screen and closing through the menu', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const { home } = makeHome();
  const shell = launchShell({ home, siteUrl: server.url });
  const win = await findWindow(shell);
  await waitForLoginPageOnScreen(win);
  t.diagnostic(`start-up to the login page on the screen: ${Date.now() - shell.started} ms`);
  await screenshot('shell-login.png');
  await waitForPageText(win, ['E-mail', 'Jelszó'], 'the published login page');
  t.diagnostic(`resident memory, shell and WebKit processes: ${Math.round(residentKiB(shell.child.pid) / 1024)} MiB`);
  // F10 opens the menu bar on the application menu; View > Toggle Full Screen fills the
  // screen, its key (F11 here) leaves full screen again.
  const before = await geometry(win);
  await throughMenu(win, ['Right', 'Right', 'Right', 'Down', 'Return'],
    async () => (await geometry(win)).width === 1600, 'full screen');
  await pressKeys(win, 'F11');
  await waitFor(async () => (await geometry(win)).width === before.width, { timeoutMs: 30000, what: 'leaving full screen' });
  // File > Close Window (File is the second menu, its only item the first).
  await throughMenu(win, ['Right', 'Down', 'Return'], () => shell.exited(), 'the window to close');
  assert.equal(await shell.exitCode(), 0, shell.output());
});

test('with the site down the window still opens, its menu works and it closes with status 0', async () => {
  const { home } = makeHome();
  const closedPort = await freePort();
  const shell = launchShell({ home, siteUrl: `http://127.0.0.1:${closedPort}` });
  const win = await findWindow(shell);
  await screenshot('shell-site-down.png');
  // The menu still works: Korvana > About Korvana opens the About window.
  const aboutWindow = async () => (await run('xdotool', ['search', '--all', '--onlyvisible', '--pid',
    String(shell.child.pid), '--name', '^About Korvana$'])).stdout.trim();
  await throughMenu(win, ['Down', 'Return'], aboutWindow, 'the About window');
  await pressKeys(await aboutWindow(), 'Escape');
  await pressKeys(win, 'ctrl+w');
  assert.equal(await shell.exitCode(), 0, shell.output());
});

test('start-up failures exit with status 101 and say why', async () => {
  const { home } = makeHome();
  const cases = [
    { env: { KORVANA_SITE_URL: 'ftp://example.com' }, message: /application context failed during creation/ },
    { env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined }, message: /error occurred while running the application/ },
  ];
  for (const c of cases) {
    const shell = launchShell({ home, env: c.env });
    assert.equal(await shell.exitCode(), 101, shell.output());
    assert.match(shell.output(), c.message);
  }
});
