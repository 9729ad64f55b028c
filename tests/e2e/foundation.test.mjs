// What every page shares: the client configuration, the head elements and script order,
// the manifest, the service worker and the deploy marker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { setup } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PLACEHOLDER_WARNING = 'ZEVEVE_CONFIG is not filled in yet — edit web/config.js with your real Supabase project URL and anon key.';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

test('the shared client warns once about an unfilled configuration and is created in any case', async () => {
  const published = fs.readFileSync(path.join(root, 'web/config.js'), 'utf8');
  assert.match(published, /YOUR-PROJECT-REF/);
  const cases = [
    { config: 'as published', body: published, warnings: 1 },
    { config: 'served by the server', body: null, warnings: 0 },
  ];
  for (const c of cases) {
    await env.withPage(async (page) => {
      if (c.body !== null) {
        await page.route('**/config.js?v=2', (route) =>
          route.fulfill({ contentType: 'text/javascript', body: c.body }));
        // The published address is nowhere to be reached: keep the page from trying.
        await page.route(/YOUR-PROJECT-REF/, (route) => route.abort());
      }
      await page.goto('login.html');
      const created = await page.evaluate(() => typeof window.zeveveSupabase?.auth?.getSession === 'function');
      assert.equal(created, true, `${c.config}: a client exists`);
      const warnings = page.consoleMessages.filter((m) => m.text === PLACEHOLDER_WARNING);
      assert.equal(warnings.length, c.warnings, `${c.config}: warnings`);
    });
  }
});

// Head elements shared by the pages, and their scripts of the shared foundation, in order.
const PAGES = [
  { file: 'login.html', title: 'Bejelentkezés — Korvana', apple: true,
    scripts: ['config.js?v=2', 'vendor/supabase.js', 'shared/supabaseClient.js?v=2', 'shared/auth-errors.js?v=1'] },
  { file: 'join.html', title: 'Csapathoz csatlakozás — Korvana', apple: true,
    scripts: ['config.js?v=2', 'vendor/supabase.js', 'shared/supabaseClient.js?v=2', 'shared/auth-errors.js?v=1'] },
  { file: 'mechanic.html', title: 'Szerelő — Korvana', apple: true, role: 'mechanic',
    scripts: ['config.js?v=2', 'vendor/supabase.js', 'shared/supabaseClient.js?v=2', 'shared/gate.js?v=4', 'shared/confirmModal.js?v=1', 'shared/sign-out.js'] },
  { file: 'app.html', title: 'Korvana', apple: true, role: 'leader',
    scripts: ['config.js?v=2', 'vendor/supabase.js', 'shared/supabaseClient.js?v=2', 'shared/gate.js?v=4', 'shared/sign-out.js'] },
  { file: 'index.html', apple: false, scripts: [] },
];

test('every page carries the shared head elements and loads the shared scripts in order', async () => {
  for (const p of PAGES) {
    const html = fs.readFileSync(path.join(root, 'web', p.file), 'utf8');
    await env.withPage(async (page) => {
      // Read the markup as written, before any script runs or the gate moves on.
      await page.route('**/' + p.file, (route) => route.fulfill({ contentType: 'text/html', body: html.replace(/<script[\s\S]*?<\/script>/g, (s) => s.replace(/<script/, '<script type="text/x-inert"')) }));
      await page.goto(p.file);
      const head = await page.evaluate(() => {
        const q = (selector, attribute) => document.querySelector(selector)?.getAttribute(attribute) ?? null;
        const order = [...document.head.children].map((el) => el.tagName.toLowerCase() + (el.getAttribute('rel') ? ':' + el.getAttribute('rel') : '') + (el.getAttribute('name') ? ':' + el.getAttribute('name') : ''));
        return {
          lang: document.documentElement.getAttribute('lang'),
          charset: document.characterSet,
          title: document.title,
          viewport: q('meta[name="viewport"]', 'content'),
          icon: [q('link[rel="icon"]', 'href'), q('link[rel="icon"]', 'type')],
          touchIcon: q('link[rel="apple-touch-icon"]', 'href'),
          manifest: q('link[rel="manifest"]', 'href'),
          theme: q('meta[name="theme-color"]', 'content'),
          apple: [q('meta[name="apple-mobile-web-app-capable"]', 'content'),
            q('meta[name="apple-mobile-web-app-status-bar-style"]', 'content'),
            q('meta[name="apple-mobile-web-app-title"]', 'content')],
          order,
          scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
          role: [...document.querySelectorAll('script:not([src])')].map((s) => s.textContent).join('\n'),
        };
      });
      assert.equal(head.lang, 'hu', p.file);
      assert.equal(head.charset, 'UTF-8', p.file);
      if (p.title) assert.equal(head.title, p.title, p.file);
      assert.equal(head.viewport, 'width=device-width, initial-scale=1.0', p.file);
      assert.deepEqual(head.icon, ['assets/favicon-32.png', 'image/png'], p.file);
      assert.equal(head.touchIcon, 'assets/apple-touch-icon.png', p.file);
      assert.equal(head.manifest, 'manifest.json', p.file);
      assert.equal(head.theme, '#FF5A1F', p.file);
      assert.deepEqual(head.apple, p.apple ? ['yes', 'black-translucent', 'Korvana'] : [null, null, null], p.file);
      const shared = ['link:icon', 'link:apple-touch-icon', 'link:manifest', 'meta:theme-color'];
      if (p.apple) shared.push('meta:apple-mobile-web-app-capable', 'meta:apple-mobile-web-app-status-bar-style', 'meta:apple-mobile-web-app-title');
      const start = head.order.indexOf('title') + 1;
      if (p.file !== 'index.html') {
        assert.deepEqual(head.order.slice(0, start), ['meta', 'meta:viewport', 'title'], p.file);
        assert.deepEqual(head.order.slice(start, start + shared.length), shared, p.file);
      }
      const foundation = head.scripts.filter((s) => /^(config\.js|vendor\/supabase\.js|shared\/)/.test(s));
      assert.deepEqual(foundation, p.scripts, p.file);
      if (p.role) assert.match(head.role, new RegExp(`ZEVEVE_PAGE_ROLE\\s*=\\s*['"]${p.role}['"]`), p.file);
    });
  }
});

test('the manifest names the app, its start page, look and icons', async () => {
  const response = await fetch(env.url + '/manifest.json');
  assert.equal(response.status, 200);
  assert.deepEqual(await response.json(), {
    name: 'Korvana',
    short_name: 'Korvana',
    description: 'Árajánlat küldése, majd elszámolás egy helyen',
    start_url: '/login.html',
    scope: '/',
    display: 'standalone',
    orientation: 'portrait-primary',
    background_color: '#EEF1F0',
    theme_color: '#FF5A1F',
    icons: [
      { src: 'assets/icon-192.png', sizes: '192x192', type: 'image/png' },
      { src: 'assets/icon-512.png', sizes: '512x512', type: 'image/png' },
    ],
  });
  for (const [icon, size] of [['favicon-32.png', 32], ['apple-touch-icon.png', 180], ['icon-192.png', 192], ['icon-512.png', 512]]) {
    const png = Buffer.from(await (await fetch(`${env.url}/assets/${icon}`)).arrayBuffer());
    assert.equal(png.toString('latin1', 1, 4), 'PNG', icon);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], icon);
    assert.deepEqual([png[24], png[25]], [8, 6], `${icon}: 8-bit RGBA`);
  }
});

test('the service worker registers, controls the page and passes requests through', async () => {
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    assert.match(await page.evaluate(() => navigator.serviceWorker.controller.scriptURL), /\/sw\.js$/);
    // Through the worker: a page's request gets the network's answer, also an error status.
    const answered = [];
    page.on('response', (response) => {
      if (response.url().includes('probe=')) answered.push([response.status(), response.fromServiceWorker()]);
    });
    const statuses = await page.evaluate(async () => [
      (await fetch('manifest.json?probe=1')).status,
      (await fetch('no-such-page.html?probe=2')).status,
    ]);
    assert.deepEqual(statuses, [200, 404]);
    assert.deepEqual(answered, [[200, true], [404, true]]);
    assert.deepEqual(await page.evaluate(() => caches.keys()), []);
  }, { serviceWorkers: 'allow' });
});

test('each publish writes a new deploy marker', () => {
  const site = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-publish-'));
  try {
    fs.mkdirSync(path.join(site, 'scripts'));
    fs.mkdirSync(path.join(site, 'web'));
    fs.copyFileSync(path.join(root, 'scripts/publish'), path.join(site, 'scripts/publish'));
    fs.chmodSync(path.join(site, 'scripts/publish'), 0o755);
    const publish = () => {
      execFileSync(path.join(site, 'scripts/publish'), { stdio: 'ignore' });
      const marker = JSON.parse(fs.readFileSync(path.join(site, 'web/version.json'), 'utf8'));
      assert.deepEqual(Object.keys(marker), ['v']);
      assert.equal(typeof marker.v, 'string');
      return marker.v;
    };
    const first = publish();
    const second = publish();
    assert.notEqual(second, first);
  } finally {
    fs.rmSync(site, { recursive: true, force: true });
  }
});
