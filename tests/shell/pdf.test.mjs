// The PDF exports inside the desktop window (tests/shell/run starts Xvfb and openbox): the
// quote's print button writes "<team>_ajanlat.pdf" into Downloads, a second export
// "<team>_ajanlat (1).pdf"; the settlement's print button "<team>_elszamolas.pdf". The window shows the real pages of korvana-server through a small
// proxy that signs the leader in on the login page and presses the print button on the
// workspace; the pages report to the proxy what they see.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, root, startServer, waitFor, newClient, signUp } from '../lib/server.mjs';
import { startFakeWebServices } from '../fakes/web-services.mjs';

const shellBin = process.env.KORVANA_SHELL_BIN || path.join(root, 'build', 'bin', 'korvana');
const artifacts = process.env.KORVANA_ARTIFACTS || path.join(root, 'build', 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });

// Each test stops what it started when it ends, last started first, so that no window outlives
// its test; a step that fails is reported and the others still run.
async function runCleanups(list) {
  for (const fn of list.splice(0).reverse()) {
    try {
      await fn();
    } catch (err) {
      console.warn('cleanup:', err.message);
    }
  }
}

function run(cmd, args, timeout = 30000) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout, encoding: 'utf8' }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
  });
}

// The leader's document: the team name has a blank in it; one pilot with one line.
const DOCUMENT = {
  lang: 'hu',
  nextPilotId: 2, pilots: [{ id: 1, name: 'Kovács Anna' }],
  nextCountryId: 2, countries: [{ id: 1, name: 'Olaszország', accommodationPrice: 50, foodPrice: 25 }],
  nextTrackId: 2, tracks: [{ id: 1, name: 'Lonato', distanceKm: 250, countryId: 1 }],
  nextLineId: 2,
  team: { name: 'Kart-Team 1', hq: 'Budapest', consumption: 12, fuelPrice: 1.6, chassisPrice: 150, enginePrice: null, baseDailyCost: 200, tollPrice: 30, logo: null },
  quote: { client: 'Gyors Kft.', date: '2026-03-07', lines: [
    { id: 1, pilotId: 1, trackId: 1, chassisOn: true, engineOn: false, days: 3, rentalDays: 2, mechanicRate: 80, entryFee: 350, shareTravelOn: false, travelShareManual: null },
  ] },
};

// Added to the login page: signs in with the test account.
const loginScript = (email, password) => `<script>
addEventListener('load', function () {
  setTimeout(function () {
    document.getElementById('email').value = ${JSON.stringify(email)};
    document.getElementById('password').value = ${JSON.stringify(password)};
    document.getElementById('submitBtn').click();
  }, 300);
});
</script>`;

// Added to the workspace: once the gate has let the leader in and the cloud copy (the one with a
// team name) is drawn, presses the button the test asks for and reports any dialog's message.
const workspaceScript = `<script>
function report(k, v) { return fetch('/report?' + new URLSearchParams({ k: k, v: String(v) })); }
addEventListener('load', function () {
  window.zeveveGateReady.then(function () {
    var presses = 0;
    setInterval(function () {
      var modal = document.getElementById('confirmModal');
      if (modal.classList.contains('open')) report('dialog', document.getElementById('confirmModalMsg').textContent);
      if (!state.team.name) return;
      report('team', state.team.name);
      fetch('/press').then(function (r) { return r.text(); }).then(function (answer) {
        var n = Number(answer.split(' ')[0]);
        if (n > presses) {
          presses = n;
          document.getElementById(answer.split(' ')[1]).click();
          report('pressed', presses);
        }
      });
    }, 500);
  });
});
</script>`;

// Forwards everything to the server; the login and workspace pages get the scripts above, and
// config.js points the outside services at the fakes.
async function startProxy(server, fakeUrl, account) {
  const reports = new Map();
  let presses = 0;
  let button = 'printBtn';
  const target = new URL(server.url);
  const proxy = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/report') {
      reports.set(url.searchParams.get('k'), url.searchParams.get('v'));
      res.writeHead(204).end();
      return;
    }
    if (url.pathname === '/press') {
      res.writeHead(200, { 'Cache-Control': 'no-store' }).end(`${presses} ${button}`);
      return;
    }
    const headers = { ...req.headers, host: target.host, 'accept-encoding': 'identity' };
    const upstream = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers }, (up) => {
      const addition = url.pathname === '/login.html' ? loginScript(account.email, account.password)
        : url.pathname === '/app.html' ? workspaceScript
          : url.pathname === '/config.js'
            ? ['EXCHANGE_RATE_URL', 'GEOCODING_URL', 'ROUTING_URL', 'FUEL_PRICE_URL', 'TILE_URL']
              .map((k) => `\nwindow.ZEVEVE_CONFIG.${k} = ${JSON.stringify(fakeUrl)};`).join('')
            : null;
      if (addition === null || up.statusCode !== 200) {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
        return;
      }
      const chunks = [];
      up.on('data', (c) => chunks.push(c));
      up.on('end', () => {
        let body = Buffer.concat(chunks).toString('utf8');
        body = url.pathname === '/config.js' ? body + addition : body.replace('</body>', addition + '</body>');
        const h = { ...up.headers, 'cache-control': 'no-store' };
        delete h['content-length'];
        delete h.etag;
        res.writeHead(200, h);
        res.end(body);
      });
    });
    upstream.on('error', () => res.writeHead(502).end());
    req.pipe(upstream);
  });
  const port = await freePort();
  await new Promise((resolve) => proxy.listen(port, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${port}`,
    reports,
    press(id = 'printBtn') { presses += 1; button = id; },
    close: () => new Promise((resolve) => { proxy.closeAllConnections(); proxy.close(resolve); }),
  };
}

function launchShell(home, siteUrl, cleanups) {
  const env = {
    PATH: process.env.PATH, LANG: 'C.UTF-8', DISPLAY: process.env.DISPLAY, HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'), KORVANA_SITE_URL: siteUrl,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const child = spawn(shellBin, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  cleanups.push(async () => {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  });
  return { child, output: () => output };
}

// A desktop window signed in as a new leader whose cloud document is `document`, with its
// Downloads folder; resolves once the workspace shows that document.
async function openShellWorkspace(t, document) {
  const cleanups = [];
  t.after(() => runCleanups(cleanups));
  const server = await startServer();
  cleanups.push(() => server.stop());
  const fake = await startFakeWebServices();
  cleanups.push(() => fake.stop());

  const account = { email: `pdf-${process.pid}-${Date.now().toString(36)}@example.com`, password: 'jelszo-123' };
  const client = newClient(server, { auth: { autoRefreshToken: false } });
  const { user } = await signUp(client, account.email, account.password);
  const { error } = await client.from('team_data').upsert({ user_id: user.id, data: document, updated_at: new Date().toISOString() });
  assert.equal(error, null);

  const proxy = await startProxy(server, fake.url, account);
  cleanups.push(() => proxy.close());

  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-pdf-home-'));
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));
  const downloads = path.join(home, 'Letöltések');
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Letöltések"\n');
  const shell = launchShell(home, proxy.url, cleanups);

  await waitFor(() => proxy.reports.get('team') === document.team.name,
    { timeoutMs: 120000, intervalMs: 100, what: `the workspace with the cloud document\n${shell.output()}` });
  const pdfs = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads).filter((n) => n.endsWith('.pdf')).sort() : []);
  // A finished PDF ends with its end-of-file marker.
  const complete = (name) => {
    const bytes = fs.readFileSync(path.join(downloads, name));
    return bytes.subarray(0, 5).toString() === '%PDF-' && bytes.subarray(-8).toString().includes('%%EOF');
  };

  return { proxy, downloads, pdfs, complete };
}

test('the print button exports the quote as a PDF into Downloads, twice with distinct names', async (t) => {
  const { proxy, downloads, pdfs, complete } = await openShellWorkspace(t, DOCUMENT);

  proxy.press();
  await waitFor(() => pdfs().includes('Kart-Team_1_ajanlat.pdf') && complete('Kart-Team_1_ajanlat.pdf'),
    { timeoutMs: 90000, intervalMs: 200, what: `the first PDF (dialog: ${proxy.reports.get('dialog')})` });
  proxy.press();
  await waitFor(() => pdfs().includes('Kart-Team_1_ajanlat (1).pdf') && complete('Kart-Team_1_ajanlat (1).pdf'),
    { timeoutMs: 90000, intervalMs: 200, what: `the second PDF (dialog: ${proxy.reports.get('dialog')})` });
  assert.deepEqual(pdfs(), ['Kart-Team_1_ajanlat (1).pdf', 'Kart-Team_1_ajanlat.pdf']);
  assert.equal(proxy.reports.get('dialog'), undefined, 'no failure alert');

  // The PDF is one A4 page with the summary as an image; keep a picture of it.
  const first = path.join(downloads, 'Kart-Team_1_ajanlat.pdf');
  const info = await run('pdfinfo', [first]);
  assert.match(info.stdout, /Pages:\s+1\b/);
  assert.match(info.stdout, /Page size:\s+595\.\d+ x 841\.\d+ pts \(A4\)/);
  fs.copyFileSync(first, path.join(artifacts, 'quote.pdf'));
  const picture = await run('pdftoppm', ['-png', '-r', '60', '-singlefile', first, path.join(artifacts, 'quote-pdf')]);
  assert.equal(picture.code, 0, picture.stderr);
});

test('the settlement print button exports "<team>_elszamolas.pdf" into Downloads', async (t) => {
  // A team name with an accented letter and a blank: each becomes "_" in the file name.
  const document = {
    ...DOCUMENT,
    team: { ...DOCUMENT.team, name: 'Győr Kart' },
    settlement: {
      admin: { username: '' }, nextPartId: 13, activePilotId: 1, nextCustomItemId: 2,
      catalog: [{ id: 3, name: 'Chain 219', buyPrice: 20, sellPrice: 30, stock: 1 }, { id: 12, name: 'Sprocket Z10', buyPrice: 5, sellPrice: 8, stock: 0 }],
      usage: { 1: { 12: 2, 3: 1 } }, stockSourced: { 1: { 3: 1 } },
      extras: { 1: { tirePricePerSet: 120, tireSetsUsed: 2, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [{ id: 1, name: 'Vontatás', amount: 40 }] } },
    },
  };
  const { proxy, downloads, pdfs, complete } = await openShellWorkspace(t, document);

  proxy.press('settlementPrintBtn');
  await waitFor(() => pdfs().includes('Gy_r_Kart_elszamolas.pdf') && complete('Gy_r_Kart_elszamolas.pdf'),
    { timeoutMs: 90000, intervalMs: 200, what: `the settlement PDF (dialog: ${proxy.reports.get('dialog')})` });
  assert.deepEqual(pdfs(), ['Gy_r_Kart_elszamolas.pdf']);
  assert.equal(proxy.reports.get('dialog'), undefined, 'no failure alert');

  const file = path.join(downloads, 'Gy_r_Kart_elszamolas.pdf');
  const info = await run('pdfinfo', [file]);
  assert.match(info.stdout, /Pages:\s+1\b/);
  fs.copyFileSync(file, path.join(artifacts, 'settlement.pdf'));
  const picture = await run('pdftoppm', ['-png', '-r', '60', '-singlefile', file, path.join(artifacts, 'settlement-pdf')]);
  assert.equal(picture.code, 0, picture.stderr);
});
