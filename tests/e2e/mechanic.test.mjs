// The mechanic's phone page at 390×844 against the real backend: what a mechanic sees,
// filtering, taps reaching the leader's document, refusals, reloads and sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, screenshot, accessibilityViolations, waitForGate } from './harness.mjs';
import { waitFor } from '../lib/server.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

const PHONE = { width: 390, height: 844 };
const MARKUP_NAME = '<img src=x onerror="window.__injected=1"><b>Csavar</b>';

// Two pilots, parts of every category (one with markup in its name), prices and stock that
// must never reach the page, and usage recorded for both pilots.
function teamDocument() {
  return {
    lang: 'hu',
    nextPilotId: 3,
    pilots: [{ id: 1, name: 'Kovács Anna' }, { id: 2, name: 'Tóth Béla' }],
    settlement: {
      nextPartId: 7,
      catalog: [
        { id: 1, name: 'Axle D50 x 1030 mm', buyPrice: 150, sellPrice: 156, stock: 2 },
        { id: 2, name: 'Brake pad set', buyPrice: 20.5, sellPrice: 31.25, stock: 5 },
        { id: 3, name: 'Exhaust spring, 130 mm', buyPrice: 3, sellPrice: 4, stock: 0 },
        { id: 4, name: 'Nassau panel, M11', buyPrice: 200, sellPrice: 232, stock: 7 },
        { id: 5, name: 'Washer, 8 x 17 x 3 mm', buyPrice: 0.1, sellPrice: 0.2, stock: 100 },
        { id: 6, name: MARKUP_NAME, buyPrice: 1, sellPrice: 2, stock: 3 },
      ],
      usage: { 1: { 2: 3 }, 2: { 2: 9, 4: 1 } },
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
  return data.data.settlement.usage;
}

// Signs the mechanic in and waits until the page has drawn its first view.
async function openMechanicPage(page, mechanic) {
  await env.signInThroughPage(page, mechanic);
  await page.waitForURL('**/mechanic.html');
  await waitForGate(page);
  await page.waitForSelector('#categoryRow .chip');
}

const shownNames = (page) => page.$$eval('#partsList .part-name', (els) => els.map((e) => e.textContent));
const countOf = (page, name) => page.locator('.part-row', { hasText: name }).locator('.count').textContent();
const tap = (page, name, sign) => page.locator('.part-row', { hasText: name }).locator(sign === '+' ? '.step.plus' : '.step.minus').click();

test('a mechanic bound to one pilot sees that pilot\'s usage only, part names as text, no price or stock anywhere', async () => {
  const { mechanic } = await newTeam();
  await env.withPage(async (page) => {
    const bodies = [];
    page.on('response', (response) => {
      if (new URL(response.url()).pathname.match(/^\/(rest|auth)\//)) bodies.push(response.text().catch(() => ''));
    });
    // Every local-storage write made on the mechanic page (the login page before it may write).
    await page.addInitScript(() => {
      if (!location.pathname.endsWith('/mechanic.html')) return;
      window.__stored = [];
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) { window.__stored.push(key); return setItem.call(this, key, value); };
    });
    await openMechanicPage(page, mechanic);

    assert.equal(await page.title(), 'Szerelő — Korvana');
    assert.equal(await page.textContent('#pageTitle'), 'Alkatrész felszerelés — Kovács Anna');
    assert.equal(await page.isVisible('#pilotRow'), false, 'no pilot row for a mechanic bound to one pilot');
    assert.deepEqual(await page.$$eval('#categoryRow .chip', (els) => els.map((e) => e.textContent)),
      ['Összes', 'Tengely', 'Fékrendszer', 'Motor / Kipufogó', 'Idomok', 'Csavarok / Egyéb']);
    assert.equal(await page.getAttribute('#partSearch', 'placeholder'), 'Alkatrész keresése…');
    assert.deepEqual(await page.$$eval('#partsList .count', (els) => els.map((e) => e.textContent)),
      ['0', '3', '0', '0', '0', '0'], 'pilot 1\'s counts, not pilot 2\'s');
    assert.equal(await page.isVisible('#pilotHint'), false);

    // Markup in a name is shown as its characters and never runs.
    assert.equal(await page.locator('.part-name').nth(5).textContent(), MARKUP_NAME);
    assert.equal(await page.locator('#partsList img, #partsList b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // Nothing on the screen and nothing the page received carries a price or a stock figure.
    const text = await page.textContent('body');
    for (const figure of ['156', '31.25', '232', '100', '€']) assert.ok(!text.includes(figure), `screen shows ${figure}`);
    await tap(page, 'Brake pad set', '+');
    await page.waitForFunction(() => !document.getElementById('mechanicMain').hasAttribute('aria-busy'));
    const received = (await Promise.all(bodies)).join('\n');
    assert.ok(received.includes('Kovács Anna'), 'the view responses were captured');
    assert.doesNotMatch(received, /price|stock/i);

    assert.deepEqual(await page.evaluate(() => window.__stored.filter((k) => !/^(sb-|lswt-)/.test(k))), [],
      'the page keeps nothing of its own in local storage (the backend library keeps the session)');
    assert.deepEqual(await accessibilityViolations(page), []);
  }, PHONE);
});

test('category and search filter the list; a pilot switch keeps both and shows that pilot\'s counts', async () => {
  const { mechanic } = await newTeam();
  // A membership bound to no pilot (made before pilots were bound) records for every pilot.
  await env.server.psql(`update app_private.team_members set pilot_id = null where member_id = '${mechanic.userId}'`);
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    assert.equal(await page.textContent('#pageTitle'), 'Alkatrész felszerelés');
    assert.deepEqual(await page.$$eval('#pilotRow .chip', (els) => els.map((e) => [e.textContent, e.getAttribute('aria-pressed')])),
      [['Kovács Anna', 'true'], ['Tóth Béla', 'false']]);

    const cases = [
      // category, search text, names shown
      ['Fékrendszer', '', ['Brake pad set']],
      ['Tengely', '', ['Axle D50 x 1030 mm']],
      ['Motor / Kipufogó', '', ['Exhaust spring, 130 mm']],
      ['Idomok', '', ['Nassau panel, M11']],
      ['Csavarok / Egyéb', '', ['Washer, 8 x 17 x 3 mm', MARKUP_NAME]],
      ['Összes', '  BRAKE ', ['Brake pad set']],
      ['Összes', 'mm', ['Axle D50 x 1030 mm', 'Exhaust spring, 130 mm', 'Washer, 8 x 17 x 3 mm']],
      ['Tengely', 'washer', []], // matches by name, but of another category
      ['Összes', '', ['Axle D50 x 1030 mm', 'Brake pad set', 'Exhaust spring, 130 mm', 'Nassau panel, M11', 'Washer, 8 x 17 x 3 mm', MARKUP_NAME]],
    ];
    for (const [category, search, names] of cases) {
      await page.click(`#categoryRow .chip:text-is("${category}")`);
      await page.fill('#partSearch', search);
      assert.deepEqual(await shownNames(page), names, `${category} / "${search}"`);
      assert.equal(await page.getAttribute(`#categoryRow .chip:text-is("${category}")`, 'aria-pressed'), 'true');
    }

    // A tap's count survives a filter change and a switch to the other pilot and back.
    await page.click('#categoryRow .chip:text-is("Fékrendszer")');
    await page.fill('#partSearch', 'pad');
    await tap(page, 'Brake pad set', '+');
    assert.equal(await countOf(page, 'Brake pad set'), '4');
    await page.click('#pilotRow .chip:text-is("Tóth Béla")');
    assert.equal(await page.inputValue('#partSearch'), 'pad');
    assert.equal(await page.getAttribute('#categoryRow .chip:text-is("Fékrendszer")', 'aria-pressed'), 'true');
    assert.equal(await countOf(page, 'Brake pad set'), '9');
    await page.click('#pilotRow .chip:text-is("Kovács Anna")');
    assert.equal(await countOf(page, 'Brake pad set'), '4');
    assert.deepEqual(await accessibilityViolations(page), []);
  }, PHONE);
});

test('ten fast taps give ten in the leader\'s row; a minus at 0 stays 0 and is still sent', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/rpc/record_part_usage')) sent.push(request.postDataJSON());
    });
    const settled = [];
    page.on('requestfinished', (request) => { if (request.url().endsWith('/rpc/record_part_usage')) settled.push(1); });

    // Clicks without waiting for one another: all ten are in flight together.
    const plus = page.locator('.part-row', { hasText: 'Washer' }).locator('.step.plus');
    await plus.evaluate((button) => { for (let i = 0; i < 10; i++) button.click(); });
    assert.equal(await countOf(page, 'Washer'), '10', 'every tap shows at once');
    await tap(page, 'Exhaust spring', '-');
    assert.equal(await countOf(page, 'Exhaust spring'), '0');

    await waitFor(() => settled.length === 11, { what: 'all taps answered' });
    assert.deepEqual((await leaderUsage(leader))['1'], { 2: 3, 5: 10 });
    assert.equal(await countOf(page, 'Washer'), '10');
    const { p_tap_id: lastId, ...last } = sent.at(-1);
    assert.deepEqual(last, { p_pilot_id: 1, p_part_id: 3, p_delta: -1 });
    assert.equal(sent.filter((b) => b.p_part_id === 5 && b.p_delta === 1).length, 10);
    assert.equal(new Set(sent.map((b) => b.p_tap_id)).size, 11, 'every tap has an id of its own');
    assert.match(lastId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  }, PHONE);
});

test('a tap the backend refuses springs back and says so; a failed first load shows no chips', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    await tap(page, 'Brake pad set', '+');
    await page.waitForFunction(() => document.querySelector('.part-row:nth-child(2) .count').textContent === '4');
    // The leader removes the mechanic: from now on the backend refuses the mechanic's taps.
    const { data: members } = await leader.client.rpc('list_team_members');
    const { error } = await leader.client.rpc('remove_team_member', { p_member_id: members[0].memberId });
    assert.equal(error, null);

    await tap(page, 'Brake pad set', '+');
    await page.waitForSelector('#toast.show');
    assert.equal(await page.textContent('#toast'), 'Nem sikerült rögzíteni. Próbáld újra.');
    assert.equal(await countOf(page, 'Brake pad set'), '4');
    await tap(page, 'Brake pad set', '-');
    await page.waitForFunction(() => document.querySelector('.part-row:nth-child(2) .count').textContent === '4');
    assert.deepEqual((await leaderUsage(leader))['1'], { 2: 4 });
    await page.waitForSelector('#toast:not(.show)', { state: 'attached' });
  }, PHONE);

  // A first load that fails leaves the header and the search box, and says why.
  const other = await newTeam();
  await env.withPage(async (page) => {
    await page.route('**/rest/v1/rpc/get_mechanic_view', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"boom"}' }));
    await env.signInThroughPage(page, other.mechanic);
    await page.waitForSelector('#toast.show');
    assert.equal(await page.textContent('#toast'), 'Nem sikerült betölteni az adatokat.');
    assert.equal(await page.locator('.chip').count(), 0);
    assert.equal(await page.isVisible('#partSearch'), true);
    assert.equal(await page.isVisible('#pilotHint'), false);
    await screenshot(page, 'mechanic-load-failed-390');
  }, PHONE);
});

test('a tap refused for good among others waiting takes back only its own change', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    // The first of two taps is held and then refused as the backend refuses a part that is
    // gone; the second, waiting behind it, is sent afterwards and lands.
    let calls = 0;
    let releaseFirst;
    const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
    await page.route('**/rest/v1/rpc/record_part_usage', async (route) => {
      calls += 1;
      if (calls === 1) {
        await firstHeld;
        await route.fulfill({ status: 400, contentType: 'application/json',
          body: JSON.stringify({ code: 'P0001', message: 'Ez az alkatrész nem szerepel a csapat katalógusában.', details: null, hint: null }) });
      } else {
        await route.continue();
      }
    });
    const plus = page.locator('.part-row', { hasText: 'Brake pad set' }).locator('.step.plus');
    await plus.evaluate((button) => { button.click(); button.click(); });
    assert.equal(await countOf(page, 'Brake pad set'), '5');
    assert.equal(calls, 1, 'taps are sent one after another');
    releaseFirst();
    await page.waitForSelector('#toast.show');
    assert.equal(await page.textContent('#toast'), 'Nem sikerült rögzíteni. Próbáld újra.');
    await waitFor(async () => (await leaderUsage(leader))['1']['2'] === 4, { what: 'the second tap in the leader\'s row' });
    await page.waitForSelector('#pendingTaps', { state: 'hidden' });
    assert.equal(await countOf(page, 'Brake pad set'), '4', 'the refused tap took back one unit, not the other tap\'s');
    assert.equal(calls, 2, 'a refusal for good is not sent again');
  }, PHONE);
});

test('returning to the page reloads the view (a removed pilot leaves the hint); a removed mechanic is sent away on the next load', async () => {
  const { leader, mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    // Another mechanic of the same pilot records meanwhile.
    const second = await env.createMechanic(leader);
    const { error } = await second.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 4, p_delta: 1 });
    assert.equal(error, null);
    assert.equal(await countOf(page, 'Nassau'), '0', 'no refresh while the page stays in front');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForFunction(() => document.querySelector('.part-row:nth-child(4) .count').textContent === '1');

    // The leader removes the mechanic's pilot: the next view lists no pilot to record for.
    const doc = teamDocument();
    doc.pilots = doc.pilots.filter((p) => p.id !== 1);
    const { error: saveError } = await leader.client.from('team_data')
      .upsert({ user_id: leader.userId, data: doc, updated_at: new Date().toISOString() });
    assert.equal(saveError, null);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.waitForSelector('#pilotHint', { state: 'visible' });
    assert.equal(await page.textContent('#pilotHint'), 'Válassz pilótát fent.');
    assert.equal(await page.textContent('#pageTitle'), 'Alkatrész felszerelés');
    assert.equal(await page.locator('.part-row').count(), 0);
    assert.equal(await page.isVisible('#pilotRow'), false);

    const { data: members } = await leader.client.rpc('list_team_members');
    await leader.client.rpc('remove_team_member', { p_member_id: members.find((m) => m.pilotId === 1).memberId });
    await page.reload();
    await page.waitForURL((url) => !url.pathname.endsWith('/mechanic.html'));
  }, PHONE);
});

test('sign-out asks first; on confirmation the login page takes the mechanic page\'s history entry', async () => {
  const { mechanic } = await newTeam();
  await env.withPage(async (page) => {
    await openMechanicPage(page, mechanic);
    const entries = await page.evaluate(() => history.length);
    await page.click('#signOutLink');
    await page.waitForSelector('.acm-overlay.open');
    assert.equal(await page.textContent('#acmMsg'), 'Biztosan kijelentkezel?');
    await page.click('#acmCancel');
    assert.match(page.url(), /\/mechanic\.html$/);

    await page.click('#signOutLink');
    await page.click('#acmOk');
    await page.waitForURL('**/login.html');
    assert.equal(await page.evaluate(() => history.length), entries);
    await page.goto('mechanic.html');
    await page.waitForURL('**/login.html');
  }, PHONE);
});

test('screenshots at 390 and 320 px: long names wrap, chip rows scroll sideways, nothing overflows the page', async () => {
  const doc = teamDocument();
  doc.pilots.push({ id: 3, name: 'Nagyon Hosszú Nevű Pilóta Harmadik' });
  doc.settlement.catalog.push({ id: 7, name: 'Calipers connection for eccentric axle support 5 mm, D180 mm, complete set', sellPrice: 1, stock: 0 });
  const leader = await env.createLeader({ document: doc });
  const mechanic = await env.createMechanic(leader);
  await env.server.psql(`update app_private.team_members set pilot_id = null where member_id = '${mechanic.userId}'`);
  for (const width of [390, 320]) {
    await env.withPage(async (page) => {
      await openMechanicPage(page, mechanic);
      await tap(page, 'Brake pad set', '+');
      const layout = await page.evaluate(() => ({
        pageWidth: document.documentElement.scrollWidth,
        categoryScrolls: document.getElementById('categoryRow').scrollWidth > document.getElementById('categoryRow').clientWidth,
        rowsFit: [...document.querySelectorAll('.part-row')].every((r) => r.getBoundingClientRect().right <= window.innerWidth),
      }));
      assert.equal(layout.pageWidth, width, 'no sideways scrolling of the page');
      assert.ok(layout.categoryScrolls, 'the category row scrolls within itself');
      assert.ok(layout.rowsFit);
      await screenshot(page, `mechanic-${width}`);
    }, { width, height: 844 });
  }
});
