// The access gate on the two gated pages, against the real server and backend library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, recordGateResult, gateResult, waitForGate } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

test('a signed-out visitor of a gated page lands on the login page, replacing the history entry', async () => {
  for (const gated of ['app.html', 'mechanic.html']) {
    await env.withPage(async (page) => {
      await recordGateResult(page);
      await page.goto('index.html');
      const entries = await page.evaluate(() => history.length);
      await page.goto(gated, { waitUntil: 'commit' });
      await page.waitForURL('**/login.html');
      assert.equal(await gateResult(page, gated), null, `${gated}: the gate yields null`);
      assert.equal(await page.evaluate(() => history.length), entries + 1, `${gated}: the gated page left no history entry`);
      await page.goBack();
      assert.match(page.url(), /\/index\.html$/);
    });
  }
});

test('a new account is let into the workspace: overlay gone, session and access published', async () => {
  const stranger = await env.createStranger();
  await env.withPage(async (page) => {
    await env.signInThroughPage(page, stranger);
    assert.match(page.url(), /\/app\.html$/);
    const state = await waitForGate(page);
    assert.ok(state.result && typeof state.result === 'object', 'the promise yields the access info');
    assert.equal(state.result.role ?? null, null);
    assert.ok(state.sameAsAccess, 'zeveveGateReady yields the zeveveAccess object');
    assert.equal(state.sessionUserId, stranger.userId);
    assert.equal(state.overlay, false);
  });
});

test('a user opening the page of another role is sent to the page of their role', async () => {
  const leader = await env.createLeader();
  const cases = [
    { who: 'mechanic', user: await env.createMechanic(leader), open: 'app.html', lands: 'mechanic.html' },
    { who: 'leader', user: leader, open: 'mechanic.html', lands: 'app.html' },
    { who: 'account without a role', user: await env.createStranger(), open: 'mechanic.html', lands: 'app.html' },
  ];
  for (const c of cases) {
    await env.withPage(async (page) => {
      await env.signInThroughPage(page, c.user);
      await page.goto('index.html');
      const entries = await page.evaluate(() => history.length);
      await recordGateResult(page);
      await page.goto(c.open, { waitUntil: 'commit' });
      await page.waitForURL('**/' + c.lands);
      assert.equal(await gateResult(page, c.open), null, `${c.who}: ${c.open} yields null`);
      const state = await waitForGate(page);
      assert.ok(state.result, `${c.who}: let into ${c.lands}`);
      assert.equal(state.overlay, false);
      assert.equal(await page.evaluate(() => history.length), entries + 1, `${c.who}: ${c.open} left no history entry`);
    });
  }
});

test('a gate that answers before the page has finished loading leaves the page uncovered', async () => {
  const leader = await env.createLeader();
  await env.withPage(async (page) => {
    await env.signInThroughPage(page, leader);
    // Hold back a script at the end of the workspace's body until the gate has passed.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/vendor/leaflet/leaflet.js', async (route) => { await held; await route.continue(); });
    await page.goto('app.html', { waitUntil: 'commit' });
    await page.waitForFunction(() => window.zeveveAccess !== undefined);
    assert.equal(await page.evaluate(() => document.readyState), 'loading');
    release();
    await page.waitForLoadState('load');
    assert.equal(await page.evaluate(() => document.getElementById('zeveveGateOverlay')), null);
  });
});

test('without the backend library the gate reports the failure and goes to the login page', async () => {
  await env.withPage(async (page) => {
    await page.route('**/vendor/supabase.js', (route) => route.abort());
    await recordGateResult(page);
    await page.goto('mechanic.html', { waitUntil: 'commit' });
    await page.waitForURL('**/login.html');
    assert.equal(await gateResult(page, 'mechanic.html'), null);
    assert.ok(page.consoleMessages.some((m) => m.type === 'error' && m.text.startsWith('Gate check failed')),
      'console: ' + JSON.stringify(page.consoleMessages));
  });
});

test('a page that names no role lets any signed-in user in', async () => {
  const mechanic = await env.createMechanic();
  await env.withPage(async (page) => {
    await env.signInThroughPage(page, mechanic);
    await page.route('**/open-page.html', (route) => route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: '<!DOCTYPE html><html lang="hu"><head><meta charset="UTF-8"></head><body><p>nyitott</p>' +
        '<script src="config.js?v=2"></script><script src="vendor/supabase.js"></script>' +
        '<script src="shared/supabaseClient.js?v=2"></script><script src="shared/gate.js?v=4"></script></body></html>',
    }));
    await page.goto('open-page.html');
    const state = await waitForGate(page);
    assert.equal(state.result?.role, 'mechanic');
    assert.equal(state.overlay, false);
    assert.match(page.url(), /\/open-page\.html$/);
  });
});

test('a role without a page goes to the join page, not round the gated pages', async () => {
  const mechanic = await env.createMechanic();
  await env.server.psql(`update app_private.team_members set role = 'pilot' where member_id = '${mechanic.userId}'`);
  await env.withPage(async (page) => {
    await recordGateResult(page);
    await env.signInThroughPage(page, mechanic);
    await page.waitForURL('**/join.html');
    assert.equal(await gateResult(page, 'app.html'), null);
    await page.waitForSelector('#joinSection:not([hidden])');
  });
});

test('a failed access lookup sends the user to the join page, never back to the gated page', async () => {
  const leader = await env.createLeader();
  await env.withPage(async (page) => {
    await env.signInThroughPage(page, leader);
    await page.route('**/rest/v1/rpc/get_access_info', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"down"}' }));
    await recordGateResult(page);
    await page.goto('app.html', { waitUntil: 'commit' });
    await page.waitForURL('**/join.html');
    assert.equal(await gateResult(page, 'app.html'), null);
    // The join page does not move a signed-in user on by itself.
    await page.waitForSelector('#joinSection:not([hidden])');
    assert.match(page.url(), /\/join\.html$/);
  });
});
