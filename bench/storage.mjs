#!/usr/bin/env node
// Where the browsers' local-storage limit lies for one site, next to what the workspace keeps
// there: the large document (300 parts, 50 quote lines, 30 tracks with road routes of 500 to 900
// km) with its road routes as the routing service answers them and as the workspace stores them,
// and the earlier benchmark document.
//
// The limit is found in a page of the site: the longest text that one entry takes on an empty
// storage (plain ASCII, as JSON mostly is, and Hungarian letters), and whether two entries share
// it. Headless chromium (Debian's, through playwright-core) and WebKitGTK in the desktop shell
// (build/bin/korvana under a private Xvfb, pointed at a local site that the page reports to).
//
//   node bench/storage.mjs
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { root } from '../tests/lib/server.mjs';
import { CHROMIUM_ARGS } from '../tests/e2e/harness.mjs';
import { roadDocument, storedDocument, straightLineDocument } from './documents.mjs';

const shellBin = process.env.KORVANA_SHELL_BIN || path.join(root, 'build', 'bin', 'korvana');

// Runs in the page: the limits in characters, found by halving.
const MEASURE = `
async function measureLocalStorage() {
  function fits(parts) {
    localStorage.clear();
    try {
      parts.forEach(function (p, i) { localStorage.setItem('k' + i, p.ch.repeat(p.n)); });
      return true;
    } catch (e) {
      return false;
    } finally {
      localStorage.clear();
    }
  }
  function largest(make) {
    var lo = 0, hi = 1024;
    while (fits(make(hi))) { lo = hi; hi *= 2; if (hi > (1 << 30)) return -1; }
    while (hi - lo > 1024) {
      var mid = Math.floor((lo + hi) / 2);
      if (fits(make(mid))) lo = mid; else hi = mid;
    }
    return lo;
  }
  var ascii = largest(function (n) { return [{ ch: 'x', n: n }]; });
  var accented = largest(function (n) { return [{ ch: 'ő', n: n }]; });
  // Two entries: the first takes half of the ASCII limit, how long can the second be?
  var half = Math.floor(ascii / 2);
  var second = largest(function (n) { return [{ ch: 'x', n: half }, { ch: 'x', n: n }]; });
  return { ascii: ascii, accented: accented, twoEntries: half + second };
}
`;

const MB = (chars) => (chars / 1e6).toFixed(2);

function describe(name, r) {
  if (!r) return;
  console.log(`storage: ${name}: one entry takes at most ${MB(r.ascii)} M ASCII characters, ${MB(r.accented)} M Hungarian letters; `
    + `two entries together ${MB(r.twoEntries)} M characters`);
}

async function chromiumLimit() {
  const browser = await chromium.launch({ executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const page = await browser.newPage();
    await page.route('http://storage.bench/**', (route) => route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>storage</title>' }));
    await page.goto('http://storage.bench/');
    await page.addScriptTag({ content: MEASURE });
    return await page.evaluate(() => window.measureLocalStorage());
  } finally {
    await browser.close();
  }
}

// The desktop shell opens <site>/login.html; that page measures and reports back.
async function webkitLimit() {
  if (!fs.existsSync(shellBin)) return { skipped: `no shell program at ${shellBin}` };
  for (const tool of ['Xvfb']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`]);
    } catch {
      return { skipped: `${tool} is missing` };
    }
  }
  let resolveResult;
  const result = new Promise((resolve) => { resolveResult = resolve; });
  const site = http.createServer((req, res) => {
    if (req.url.startsWith('/report')) {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        res.end('ok');
        resolveResult(JSON.parse(body));
      });
      return;
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!DOCTYPE html><meta charset="utf-8"><title>storage</title><script>${MEASURE}
      measureLocalStorage().then(function (r) { return fetch('/report', { method: 'POST', body: JSON.stringify(r) }); });</script>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-storage-bench-'));
  const displayFile = path.join(home, 'display');
  const xvfb = spawn('sh', ['-c', `exec Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"${displayFile}"`], { stdio: 'ignore' });
  let shell;
  try {
    const started = Date.now();
    while (!(fs.existsSync(displayFile) && fs.readFileSync(displayFile, 'utf8').trim())) {
      if (Date.now() - started > 20000) return { skipped: 'Xvfb did not start' };
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const display = `:${fs.readFileSync(displayFile, 'utf8').trim()}`;
    shell = spawn(shellBin, [], {
      cwd: home,
      stdio: 'ignore',
      env: {
        PATH: process.env.PATH, LANG: 'C.UTF-8', DISPLAY: display, HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_CACHE_HOME: path.join(home, '.cache'),
        KORVANA_SITE_URL: `http://127.0.0.1:${site.address().port}`,
      },
    });
    const timeout = new Promise((resolve) => setTimeout(() => resolve({ skipped: 'the shell did not report within 120 s' }), 120000));
    return await Promise.race([result, timeout]);
  } finally {
    shell?.kill('SIGTERM');
    xvfb.kill('SIGTERM');
    site.close();
    await new Promise((resolve) => setTimeout(resolve, 500));
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

const road = roadDocument();
const documents = [
  ['the large document, road routes as the routing service answers them', road],
  ['the large document, road routes as stored (3 m)', storedDocument(road)],
  ['the earlier benchmark document (straight-line routes)', straightLineDocument()],
];
for (const [name, doc] of documents) {
  const text = JSON.stringify(doc);
  console.log(`storage: ${name}: ${MB(text.length)} M characters`);
}
console.log('storage: the workspace keeps the document and, while changes wait for the cloud, the last shared document '
  + 'beside it (its road routes written as references to the document\'s own)');
describe('chromium', await chromiumLimit());
const webkit = await webkitLimit();
if (webkit.skipped) console.log(`storage: WebKitGTK (desktop shell): not measured: ${webkit.skipped}`);
else describe('WebKitGTK (desktop shell)', webkit);
