// `make publish DEST=dir`: a folder that a plain static web server (Python's) serves as the
// site, with a korvana-server elsewhere as its backend; the landing page offers only the
// installers the folder holds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup } from './harness.mjs';
import { freePort, waitFor } from '../lib/server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const publishScript = path.join(root, 'scripts/publish');

let env;
let work;
before(async () => {
  env = await setup();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-site-'));
});
after(async () => {
  await env?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const publish = (dest, { url = env.url, key = env.server.anonKey, installers } = {}) => spawnSync(publishScript,
  ['--dest', dest, '--backend-url', url, '--publishable-key', key, ...(installers ? ['--installers', installers] : [])],
  { encoding: 'utf8', env: { ...process.env, KORVANA_BACKEND_URL: '', KORVANA_PUBLISHABLE_KEY: '' } });

// Serves a folder with Python's static file server; resolves to { url, stop }.
async function staticServer(dir) {
  const port = await freePort();
  const child = spawn('python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', dir],
    { stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(url + '/index.html').catch(() => null))?.ok, { what: 'the static server' });
  return { url, stop: () => new Promise((resolve) => { child.on('exit', resolve); child.kill(); }) };
}

test('a published folder on a static server signs a user in against the backend of its config.js', async () => {
  const installers = path.join(work, 'installers');
  fs.mkdirSync(installers);
  fs.writeFileSync(path.join(installers, 'korvana-desktop_0.1.0_amd64.deb'), 'a package');
  const site = path.join(work, 'site');
  const result = publish(site, { installers });
  assert.equal(result.status, 0, result.stderr);

  const marker = JSON.parse(fs.readFileSync(path.join(site, 'version.json'), 'utf8'));
  assert.match(marker.v, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  const config = fs.readFileSync(path.join(site, 'config.js'), 'utf8');
  assert.ok(config.includes(`SUPABASE_URL: "${env.url}"`) && config.includes(`SUPABASE_ANON_KEY: "${env.server.anonKey}"`), config);
  for (const file of ['vendor/supabase.js', 'vendor/fonts/oswald-latin-600-normal.woff2', 'sw.js', 'manifest.json', 'korvana-desktop_amd64.deb']) {
    assert.ok(fs.existsSync(path.join(site, file)), file);
  }

  const server = await staticServer(site);
  try {
    const user = await env.createStranger();
    await env.withPage(async (page) => {
      await page.goto(server.url + '/index.html');
      const downloads = await page.evaluate(() => ({
        shown: [...document.querySelectorAll('[data-installer]')].filter((el) => el.offsetParent !== null)
          .map((el) => el.querySelector('a').getAttribute('href')),
        note: document.querySelector('#noInstallerNote').offsetParent !== null,
      }));
      assert.deepEqual(downloads, { shown: ['korvana-desktop_amd64.deb'] , note: false });
      const download = await (await fetch(server.url + '/korvana-desktop_amd64.deb')).text();
      assert.equal(download, 'a package');

      await page.click('.nav-link[href="login.html"]');
      await page.waitForURL('**/login.html');
      await page.fill('#email', user.email);
      await page.fill('#password', user.password);
      await page.click('#submitBtn');
      await page.waitForURL(server.url + '/app.html');
      const signedIn = await page.evaluate(async () => (await window.zeveveSupabase.auth.getSession()).data.session?.user?.id);
      assert.equal(signedIn, user.userId);
    });
  } finally {
    await server.stop();
  }
});

test('each publication writes a new marker and replaces only an earlier publication', () => {
  const site = path.join(work, 'again');
  assert.equal(publish(site).status, 0);
  const first = fs.readFileSync(path.join(site, 'version.json'), 'utf8');
  fs.writeFileSync(path.join(site, 'stale.html'), 'left over');
  assert.equal(publish(site).status, 0);
  assert.notEqual(fs.readFileSync(path.join(site, 'version.json'), 'utf8'), first);
  assert.equal(fs.existsSync(path.join(site, 'stale.html')), false, 'the old folder is replaced whole');

  const other = path.join(work, 'someone-elses');
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, 'notes.txt'), 'keep me');
  const refused = publish(other);
  assert.equal(refused.status, 2);
  assert.match(refused.stderr, /holds files of something else/);
  assert.deepEqual(fs.readdirSync(other), ['notes.txt']);
});

test('publishing refuses a missing or unsafe backend setting and writes nothing', () => {
  const cases = [
    { url: '', key: 'k', error: /no backend URL/ },
    { url: env.url, key: '', error: /no publishable key/ },
    { url: 'javascript:alert(1)', key: 'k', error: /must be an http/ },
    { url: 'https://x.example/"+alert(1)+"', key: 'k', error: /must be an http/ },
    { url: env.url, key: 'k";alert(1)//', error: /publishable key may hold only/ },
  ];
  for (const c of cases) {
    const dest = path.join(work, 'refused');
    const result = publish(dest, { url: c.url, key: c.key });
    assert.equal(result.status, 2, JSON.stringify(c));
    assert.match(result.stderr, c.error);
    assert.equal(fs.existsSync(dest), false, JSON.stringify(c));
  }
});

test('make publish without DEST keeps writing the marker into web/', () => {
  const out = execFileSync('make', ['-s', '-C', root, 'publish'], { encoding: 'utf8' });
  assert.match(out, /^publish: web\/version\.json v=/);
});
