// The mechanic's taps on a phone whose network comes and goes (390×844, the real backend, the
// page's requests intercepted): a lost answer, a cut network and a refusal that arrives after
// the network came back. Every tap reaches the leader's row exactly once, and the page shows
// the backend's count without a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, screenshot, accessibilityViolations, waitForGate } from './harness.mjs';
import { waitFor } from '../lib/server.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

const PHONE = { width: 390, height: 844 };
const RPC = '**/rest/v1/rpc/record_part_usage';

function teamDocument() {
  return {
    lang: 'hu',
    nextPilotId: 2,
    pilots: [{ id: 1, name: 'Kovács Anna' }],
    settlement: {
      nextPartId: 4,
      catalog: [
        { id: 1, name: 'Axle D50 x 1030 mm', sellPrice: 156, stock: 2 },
        { id: 2, name: 'Brake pad set', sellPrice: 31.25, stock: 5 },
        { id: 3, name: 'Nassau panel, M11', sellPrice: 232, stock: 7 },
      ],
      usage: { 1: { 2: 3 } },
      stockSourced: { 1: { 2: 3 } },
      extras: {},
      nextCustomItemId: 1,
    },
  };
}

async function newTeam() {
  const leader = await env.createLeader({ document: teamDocument() });
  const mechanic = await env.createMechanic(leader);
  return { leader, mechanic };
}

async function leaderUsage(leader) {
  const { data, error } = await leader.client.from('team_data').select('data').eq('user_id', leader.userId).single();
  if (error) throw new Error(error.message);
  return data.data.settlement.usage['1'];
}

async function openMechanicPage(page, mechanic) {
  await env.signInThroughPage(page, mechanic);
  await page.waitForURL('**/mechanic.html');
  await waitForGate(page);
  await page.waitForSelector('#partsList .part-row');
}

const row = (page, name) => page.locator('.part-row', { hasText: name });
const countOf = (page, name) => row(page, name).locator('.count').textContent();
const tap = (page, name, sign) => row(page, name).locator(sign === '+' ? '.step.plus' : '.step.minus').click();

// Notes every text the waiting indicator shows ('' while hidden) and every count a part's row
// shows, in order, so that a test can tell what the mechanic saw between two checks.
async function watchScreen(page) {
  await page.evaluate(() => {
    window.__pending = [];
    window.__counts = [];
    const indicator = document.getElementById('pendingTaps');
    const note = () => {
      const text = indicator.hidden ? '' : indicator.textContent;
      if (window.__pending.at(-1) !== text) window.__pending.push(text);
    };
    note();
    new MutationObserver(note).observe(indicator, { attributes: true, childList: true, characterData: true, subtree: true });
    new MutationObserver(() => {
      document.querySelectorAll('.part-row').forEach((r) => {
        window.__counts.push([r.querySelector('.part-name').textContent, r.querySelector('.count').textContent]);
      });
    }).observe(document.getElementById('partsList'), { childList: true, characterData: true, subtree: true });
  });
}
const pendingSeen = (page) => page.evaluate(() => window.__pending);
const countsSeen = (page, name) => page.evaluate((n) => window.__counts.filter(([part]) => part.includes(n)).map(([, c]) => Number(c)), name);

test('a tap whose answer is lost after the backend applied it counts once, and the page shows the backend\'s count', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    await watchScreen(page);
    const bodies = [];
    await page.route(RPC, async (route) => {
      bodies.push(route.request().postDataJSON());
      if (bodies.length === 1) {
        // The backend gets the call and commits; its answer never reaches the phone.
        await route.fetch();
        await route.abort('connectionreset');
      } else {
        await route.continue();
      }
    });
    // Another mechanic of the pilot taps meanwhile: the page learns it from the answer.
    const second = await env.createMechanic(leader);

    await tap(page, 'Brake pad set', '+');
    assert.equal(await countOf(page, 'Brake pad set'), '4', 'the tap shows at once');
    await waitFor(() => bodies.length === 1, { what: 'the first try' });
    const { error } = await second.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 2, p_delta: 1 });
    assert.equal(error, null);

    await page.waitForSelector('#pendingTaps', { state: 'hidden' });
    assert.equal(bodies.length, 2, 'sent again once');
    assert.equal(bodies[1].p_tap_id, bodies[0].p_tap_id, 'with the same id');
    assert.deepEqual(await leaderUsage(leader), { 2: 5 }, 'this tap counted once, beside the other mechanic\'s');
    assert.equal(await countOf(page, 'Brake pad set'), '4', 'the backend answered the first try\'s count again');
    assert.deepEqual(await pendingSeen(page), ['', '1 koppintás küldésre vár', '']);
    assert.ok((await countsSeen(page, 'Brake pad set')).every((n) => n === 4), 'the count never went back while the tap waited');

    // The next tap's answer carries the backend's count with the other mechanic's tap in it.
    await tap(page, 'Brake pad set', '+');
    await page.waitForFunction(() => document.querySelectorAll('.part-row')[1].querySelector('.count').textContent === '6');
    assert.deepEqual(await leaderUsage(leader), { 2: 6 });
  }, PHONE);
});

test('three taps made with the network cut arrive once each when it returns; the indicator counts down to nothing', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    // The page's clock runs as the real one until the test stops it.
    await page.clock.install();
    await openMechanicPage(page, mechanic);
    await watchScreen(page);
    const reached = [];
    let cut = false;
    let refusedTries = 0;
    await page.route(RPC, async (route) => {
      if (cut) {
        refusedTries += 1;
        await route.abort('internetdisconnected');
        return;
      }
      reached.push(route.request().postDataJSON());
      await route.continue();
    });

    await page.context().setOffline(true);
    await tap(page, 'Axle', '+');
    await tap(page, 'Brake pad set', '-');
    await tap(page, 'Axle', '+');
    assert.equal(await countOf(page, 'Axle'), '2');
    assert.equal(await countOf(page, 'Brake pad set'), '2');
    assert.equal(await page.textContent('#pendingTaps'), '3 koppintás küldésre vár');
    assert.deepEqual(await accessibilityViolations(page), []);
    await screenshot(page, 'mechanic-taps-waiting-390');
    // Tries fail meanwhile; the counts stay.
    await waitFor(() => reached.length >= 2, { what: 'two failed tries' });
    assert.equal(await countOf(page, 'Axle'), '2');
    assert.equal(await page.textContent('#pendingTaps'), '3 koppintás küldésre vár');
    assert.deepEqual(await leaderUsage(leader), { 2: 3 });

    // The network returns: the waiting taps go at once. The page's clock stops first, so that
    // no retry comes due: only the network's return can send them.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
    await page.context().setOffline(false);
    await page.waitForSelector('#pendingTaps', { state: 'hidden' });
    await page.clock.resume();
    assert.deepEqual(await pendingSeen(page),
      ['', '1 koppintás küldésre vár', '2 koppintás küldésre vár', '3 koppintás küldésre vár',
        '2 koppintás küldésre vár', '1 koppintás küldésre vár', '']);
    // Tried while the network was cut (each try with the same id), then sent in the order made.
    const byId = new Map(reached.map((b) => [b.p_tap_id, [b.p_part_id, b.p_delta]]));
    assert.deepEqual([...byId.values()], [[1, 1], [2, -1], [1, 1]], 'in the order made');
    assert.ok(reached.length > 3, 'tried while the network was cut');
    assert.deepEqual(await leaderUsage(leader), { 1: 2, 2: 2 });
    assert.equal(await countOf(page, 'Axle'), '2');
    assert.equal(await countOf(page, 'Brake pad set'), '2');
    const axle = await countsSeen(page, 'Axle');
    assert.ok(axle.every((n, i) => i === 0 || n >= axle[i - 1]) && axle.at(-1) === 2, `the count never went back: ${axle}`);

    // Returning to the page sends what waits at once as well (the network came back without the
    // page being told: the requests were cut, not the browser's connection).
    cut = true;
    await tap(page, 'Nassau', '+');
    await waitFor(() => refusedTries > 0, { what: 'a failed try' });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
    cut = false;
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForSelector('#pendingTaps', { state: 'hidden' });
    await page.clock.resume();
    assert.deepEqual(await leaderUsage(leader), { 1: 2, 2: 2, 3: 1 });
  }, PHONE);
});

test('a waiting tap refused once the network returns (the member was removed) is taken back with the message', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    await watchScreen(page);
    await tap(page, 'Nassau', '+');
    await page.waitForFunction(() => document.getElementById('pendingTaps').hidden);

    await page.context().setOffline(true);
    await tap(page, 'Nassau', '+');
    await tap(page, 'Brake pad set', '+');
    assert.equal(await countOf(page, 'Nassau'), '2');
    assert.equal(await page.textContent('#pendingTaps'), '2 koppintás küldésre vár');

    // Signing out with taps waiting says they would be lost; cancelling keeps them.
    await page.click('#signOutLink');
    await page.waitForSelector('.acm-overlay.open');
    assert.equal(await page.textContent('#acmMsg'), '2 koppintás még küldésre vár, és kijelentkezéskor elvész. Biztosan kijelentkezel?');
    await page.click('#acmCancel');

    // Leaving the page with taps waiting asks first; staying keeps them.
    const asked = new Promise((resolve) => page.once('dialog', async (dialog) => {
      resolve(dialog.type());
      await dialog.dismiss();
    }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');
    assert.equal(page.isClosed(), false);

    const { data: members } = await leader.client.rpc('list_team_members');
    const { error } = await leader.client.rpc('remove_team_member', { p_member_id: members[0].memberId });
    assert.equal(error, null);
    await page.context().setOffline(false);

    await page.waitForSelector('#pendingTaps', { state: 'hidden' });
    await page.waitForSelector('#toast.show');
    assert.equal(await page.textContent('#toast'), 'Nem sikerült rögzíteni. Próbáld újra.');
    assert.equal(await countOf(page, 'Nassau'), '1', 'taken back to the count the backend holds');
    assert.equal(await countOf(page, 'Brake pad set'), '3');
    assert.deepEqual(await leaderUsage(leader), { 2: 3, 3: 1 });
    // With nothing waiting the page may be left without a question.
    const evt = await page.evaluate(() => {
      const e = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(evt, false);
  }, PHONE);
});

test('the leader\'s history lists the mechanic\'s taps with address and time, the leader\'s own changes and a reset', async () => {
  const doc = teamDocument();
  const MARKUP = '<img src=x onerror="window.__injected=1">Csavar';
  doc.settlement.catalog.push({ id: 4, name: MARKUP, sellPrice: 1, stock: 0 });
  const leader = await env.createLeader({ document: doc });
  const mechanic = await env.createMechanic(leader);
  for (const [part, delta] of [[2, 1], [1, 1], [2, 1], [4, 1]]) {
    const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: part, p_delta: delta, p_tap_id: crypto.randomUUID() });
    assert.equal(error, null);
  }
  const { data: taps } = await leader.client.from('usage_history').select('recorded_at').order('id');

  const { page } = await env.openWorkspace({ user: leader });
  await page.click('.mode-btn[data-mode="settlement"]');
  await page.click('#usageHistoryToggleBtn');
  assert.equal(await page.textContent('#usageHistoryToggleBtn'), 'Előzmények elrejtése');
  await page.waitForSelector('.usage-history-entry');
  const entries = () => page.$$eval('.usage-history-entry', (items) => items.map((i) => [
    i.querySelector('.usage-history-what').textContent, i.querySelector('.usage-history-who').textContent,
    i.querySelector('.usage-history-time').textContent]));
  const times = await page.evaluate((rows) => rows.map((r) => new Date(r.recorded_at).toLocaleString('hu-HU', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' })), taps);
  const tapWho = `${mechanic.email} · szerelői koppintás`;
  assert.deepEqual(await entries(), [
    ['Brake pad set +1 → 4', tapWho, times[0]],
    ['Axle D50 x 1030 mm +1 → 1', tapWho, times[1]],
    ['Brake pad set +1 → 5', tapWho, times[2]],
    [`${MARKUP} +1 → 1`, tapWho, times[3]],
  ]);
  assert.equal(await page.locator('#usageHistoryList img').count(), 0, 'names are shown as text');
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // The leader's own tap on a stepper, then the reset, each landing with its push; the open list
  // follows them.
  await page.locator('#partsList .part-row[data-part-id="1"] .qty-plus').click();
  await page.waitForFunction(() => document.querySelectorAll('.usage-history-entry').length === 5, null, { timeout: 20_000 });
  await page.click('#resetQtyBtn');
  await page.waitForSelector('#confirmModal.open');
  await page.click('#confirmModalOkBtn');
  const leaderWho = (kind) => `${leader.email} · ${kind}`;
  await page.waitForFunction(() => document.querySelectorAll('.usage-history-entry').length === 6, null, { timeout: 20_000 });
  const all = await entries();
  assert.deepEqual(all.slice(4).map(([what, who]) => [what, who]), [
    ['Axle D50 x 1030 mm +1 → 2', leaderWho('csapatvezetői módosítás')],
    [`Nullázás: Axle D50 x 1030 mm −2, Brake pad set −5, ${MARKUP} −1`, leaderWho('nullázás')],
  ]);
  assert.deepEqual(await accessibilityViolations(page, { include: ['#tabSettlement'] }), []);

  // Filtered by part, in English.
  await page.selectOption('#usageHistoryPartFilter', '1');
  await page.click('#langEnBtn');
  assert.equal(await page.textContent('#usageHistoryToggleBtn'), 'Hide history');
  assert.deepEqual((await entries()).map(([what, who]) => [what, who]), [
    ['Axle D50 x 1030 mm +1 → 1', `${mechanic.email} · mechanic's tap`],
    ['Axle D50 x 1030 mm +1 → 2', `${leader.email} · leader's change`],
    ['Reset: Axle D50 x 1030 mm −2', `${leader.email} · reset`],
  ]);
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'usage-history-en');
  await page.context().close();
});
