// The site is installable as an app: Chromium's own installability check, through the
// DevTools protocol, finds nothing missing on the login page (manifest, icons, worker).
// The check refuses private windows, so this test uses a browser profile on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, CHROMIUM_ARGS, TIMEOUT } from './harness.mjs';

let server;
let profile;
before(async () => {
  server = await startServer();
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvana-profile-'));
});
after(async () => {
  await server?.stop();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

test('Chromium reports no installability error for the login page', async () => {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium',
    args: [...CHROMIUM_ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
    timeout: 60_000,
  });
  try {
    context.setDefaultTimeout(TIMEOUT);
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(server.url + '/login.html');
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    const cdp = await context.newCDPSession(page);
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors, []);
    const { url, errors } = await cdp.send('Page.getAppManifest');
    assert.equal(url, server.url + '/manifest.json');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
