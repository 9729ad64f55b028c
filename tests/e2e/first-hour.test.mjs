// The first hour of a new team leader, in a real browser against korvana-server: a new account
// hands out a code without reloading, the member list follows joins and removals live, the code
// reads out large with its expiry, admin mode keeps the parts list within reach, an unreachable
// map service is named, and English counts read right for one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, uniqueEmail, accessibilityViolations, screenshot } from './harness.mjs';

let env;
before(async () => { env = await setup({}, { webServices: true }); });
after(async () => { await env?.close(); });

async function answerDialog(page, button = '#confirmModalOkBtn') {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click(button);
  await page.waitForSelector('#confirmModal:not(.open)', { state: 'attached' });
  return message;
}

const memberTexts = (page) => page.locator('#teamMembersList .member-text').allTextContents();

// Waits until the member list reads `expected`; returns the milliseconds it took.
async function waitForMembers(page, expected, what) {
  const start = Date.now();
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#teamMembersList .member-text')]
    .map((el) => el.textContent)) === JSON.stringify(want), expected, { timeout: 10_000 })
    .catch(async () => assert.fail(`${what}: the list reads ${JSON.stringify(await memberTexts(page))}`));
  return Date.now() - start;
}

test('a new account hands out a code without a reload, and its member list follows joins and removals live', async () => {
  const user = await env.createStranger({ email: uniqueEmail('first-leader') });
  const { context, page, gate } = await env.openWorkspace({ user, clipboard: true });
  try {
    // The page is never reloaded from here on: a mark set now must still be there at the end.
    await page.evaluate(() => { window.firstHourMark = true; });
    // The gate found no role; the first upload makes the account a leader and the card appears.
    assert.equal(gate.result.role ?? null, null);
    await page.waitForSelector('#teamManageCard:not([hidden])', { timeout: 10_000 });
    assert.equal(await page.textContent('#teamMembersEmpty'), 'Még senki nem csatlakozott a csapathoz.');

    await page.fill('#newPilotName', 'Kiss Péter');
    await page.click('#addPilotBtn');
    const chip = '#teamPilotCodesList .manage-chip';
    await page.waitForSelector(chip);
    await page.click(`${chip} button`);
    assert.equal(await answerDialog(page), 'Kód a vágólapra másolva.');
    const code = await page.getAttribute(`${chip} .pilot-code`, 'data-code');
    assert.match(code, /^\d{6}$/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code, 'the six digits are copied');

    // Read out: large, monospaced, in two groups; valid for as long as the stored code says.
    assert.equal(await page.textContent(`${chip} .pilot-code`), `${code.slice(0, 3)} ${code.slice(3)}`);
    const look = await page.$eval(`${chip} .pilot-code`, (el) => ({ size: parseFloat(getComputedStyle(el).fontSize), family: getComputedStyle(el).fontFamily }));
    assert.ok(look.size >= 20, `code font size ${look.size}`);
    assert.match(look.family, /mono/i);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', `${chip} .pilot-code-expiry`);
    const [{ at }] = await env.server.psql(`select to_json(expires_at) #>> '{}' as at from app_private.pilot_codes
                                            where leader_id = '${user.userId}' and used_at is null`);
    const stored = new Date(at);
    const HU = ['jan.', 'febr.', 'márc.', 'ápr.', 'máj.', 'jún.', 'júl.', 'aug.', 'szept.', 'okt.', 'nov.', 'dec.'];
    const local = await page.evaluate((iso) => {
      const d = new Date(iso);
      const two = (n) => String(n).padStart(2, '0');
      return [d.getMonth(), d.getDate(), `${two(d.getHours())}:${two(d.getMinutes())}`];
    }, stored.toISOString());
    // A code that ends within two days also names the time of day.
    const day = `${HU[local[0]]} ${local[1]}`;
    const expected = stored.getTime() - Date.now() < 48 * 3600 * 1000 ? `${day}. ${local[2]}` : day;
    assert.equal(await page.textContent(`${chip} .pilot-code-expiry`), `érvényes: ${expected}-ig`);
    await screenshot(page, 'first-hour-code');

    // A second account redeems the code: the list names it within a few seconds.
    const mechanic = await env.createStranger({ email: uniqueEmail('first-mechanic') });
    const joined = await mechanic.client.rpc('join_team_via_pilot_code', { p_code: code });
    assert.equal(joined.error, null);
    const took = await waitForMembers(page, [`${mechanic.email} — Szerelő — Kiss Péter pilótájához`], 'after the join');
    assert.ok(took < 5000, `the member was listed after ${took} ms`);
    assert.equal(await page.isVisible('#teamMembersEmpty'), false);
    assert.deepEqual(await accessibilityViolations(page, { include: ['#teamManageCard'] }), []);

    // The mechanic leaves for another team: the list empties by itself.
    const other = await env.createLeader({ email: uniqueEmail('other-leader') });
    await mechanic.client.rpc('join_team_via_pilot_code', { p_code: await env.pilotCode(other) });
    await waitForMembers(page, [], 'after the member moved away');
    assert.equal(await page.isVisible('#teamMembersEmpty'), true);

    // Without change notifications, showing the page again loads the list.
    await page.evaluate(() => teamRosterChannel.unsubscribe());
    const third = await env.createStranger({ email: uniqueEmail('third') });
    await page.click(`${chip} button`);
    await answerDialog(page);
    await third.client.rpc('join_team_via_pilot_code', { p_code: await page.getAttribute(`${chip} .pilot-code`, 'data-code') });
    await page.waitForTimeout(500);
    assert.deepEqual(await memberTexts(page), [], 'nothing heard while the channel is away');
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await waitForMembers(page, [`${third.email} — Szerelő — Kiss Péter pilótájához`], 'after the page was shown again');

    assert.equal(await page.evaluate(() => window.firstHourMark), true, 'the page was not reloaded');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the code\'s expiry is shown as the backend gives it, in either language', async () => {
  const leader = await env.createLeader();
  const { context, page } = await env.openWorkspace({ user: leader, clipboard: true });
  try {
    await page.waitForSelector('#teamManageCard:not([hidden])');
    // A validity other than the one the backend has today: the page shows what it is told.
    const year = new Date().getFullYear() + 1;
    await page.route('**/rpc/pilot_code_expires_at', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify(`${year}-12-22T18:00:00`),
    }));
    const chip = '#teamPilotCodesList [data-pilot-id="1"]';
    await page.click(`${chip} button`);
    await answerDialog(page);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', `${chip} .pilot-code-expiry`);
    assert.equal(await page.textContent(`${chip} .pilot-code-expiry`), 'érvényes: dec. 22-ig');
    await page.click('#langEnBtn');
    assert.equal(await page.textContent(`${chip} .pilot-code-expiry`), 'valid until 22 Dec');
    assert.match(await page.textContent(`${chip} .pilot-code`), /^\d{3} \d{3}$/);

    // A code that ends within two days shows the time of day too.
    await page.evaluate(() => {
      const soon = new Date(Date.now() + 3 * 3600 * 1000);
      soon.setMinutes(5);
      const el = document.querySelector('#teamPilotCodesList [data-pilot-id="1"] .pilot-code');
      el.setAttribute('data-expires', soon.toISOString());
      renderAll();
    });
    assert.match(await page.textContent(`${chip} .pilot-code-expiry`), /^valid until \d{1,2} [A-Z][a-z]{2}, \d\d:05$/);

    // An open panel says when the code has run out, without a redraw, so that a new one is made.
    await page.evaluate(() => {
      const el = document.querySelector('#teamPilotCodesList [data-pilot-id="1"] .pilot-code');
      el.setAttribute('data-expires', new Date(Date.now() + 1000).toISOString());
      renderAll();
    });
    await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'expired — make a new one',
      `${chip} .pilot-code-expiry`, { timeout: 5000 });
    assert.equal(await page.$eval(`${chip} .pilot-code`, (el) => el.classList.contains('is-expired')), true);
    await page.click('#langHuBtn');
    assert.equal(await page.textContent(`${chip} .pilot-code-expiry`), 'lejárt — készíts újat');
  } finally {
    await context.close();
  }
});

test('admin mode keeps the parts list\'s steppers within two screens; the catalogue table opens whole or by search', async () => {
  for (const [width, height] of [[1280, 900], [390, 844]]) {
    // A new leader's document: the seed catalogue of some three hundred parts, no admin lock yet.
    const leader = await env.createLeader({ document: { lang: 'hu', nextPilotId: 2, pilots: [{ id: 1, name: 'Anna' }] } });
    const { context, page } = await env.openWorkspace({ user: leader, width, height });
    try {
      await page.click('.mode-btn[data-mode="settlement"]');
      await page.click('#openLoginBtn');
      await page.fill('#loginUsername', 'admin');
      await page.fill('#loginPassword', 'titok');
      await page.click('#loginSubmitBtn');
      await answerDialog(page);
      await page.waitForSelector('#adminPanel');

      const parts = await page.evaluate(() => state.settlement.catalog.length);
      assert.ok(parts > 250, `the seed catalogue has ${parts} parts`);
      // Every part keeps its row with all its columns and its delete button, collapsed at first.
      assert.equal(await page.locator('#catalogTable tbody tr').count(), parts);
      assert.equal(await page.locator('#catalogTable tbody tr .catalog-del').count(), parts);
      assert.deepEqual((await page.locator('#catalogTable thead th').allTextContents()).slice(0, 4), ['Név', 'Vételi ár (€)', 'Eladási ár (€)', 'Készlet (db)']);
      assert.equal(await page.isVisible('#catalogTable'), false);
      assert.equal(await page.textContent('#catalogToggleBtn'), `A teljes táblázat megnyitása (${parts} alkatrész)`);

      const place = await page.evaluate(() => ({
        tab: document.getElementById('tabSettlement').getBoundingClientRect().top + window.scrollY,
        stepper: document.querySelector('#partsList .qty-stepper').getBoundingClientRect().top + window.scrollY,
        screen: window.innerHeight,
      }));
      // On a phone the rest of the admin panel alone is longer than that; there the collapsed
      // table adds no more than its search line and its button.
      if (width >= 1000) {
        assert.ok(place.stepper - place.tab <= 2 * place.screen,
          `${width}×${height}: the first stepper is ${Math.round(place.stepper - place.tab)} px below the tab's top`);
      }
      const collapsedHeight = await page.evaluate(() => document.querySelector('.catalog-search').getBoundingClientRect().bottom -
        document.getElementById('catalogToggleBtn').getBoundingClientRect().top);
      assert.ok(collapsedHeight < 110, `the collapsed table takes ${collapsedHeight} px`);
      await page.locator('#partsList .qty-plus').first().click();
      await page.waitForFunction(() => document.querySelector('#partsList .qty-value').textContent === '1');

      // The table's search is the parts list's search: the same parts, every other row hidden.
      await page.fill('#catalogSearchInput', 'brake pad');
      const visible = await page.$$eval('#catalogTable tbody tr:not([hidden]) .catalog-name', (cells) => cells.map((c) => c.textContent));
      const expected = await page.evaluate(() => partsCandidates(state.settlement.catalog, 'all', 'brake pad').map((p) => p.name));
      assert.ok(expected.length > 0);
      assert.deepEqual(visible, expected);
      assert.equal(await page.isVisible('#catalogTable'), true);
      // A redraw keeps the search; nothing found says so.
      await page.evaluate(() => renderAll());
      assert.equal(await page.inputValue('#catalogSearchInput'), 'brake pad');
      assert.equal(await page.locator('#catalogTable tbody tr:not([hidden])').count(), expected.length);
      await page.fill('#catalogSearchInput', 'nincs ilyen alkatrész');
      assert.equal(await page.textContent('#catalogNoMatch'), 'Nincs a keresésnek megfelelő alkatrész.');
      assert.equal(await page.isVisible('#catalogNoMatch'), true);
      await page.fill('#catalogSearchInput', '');
      assert.equal(await page.isVisible('#catalogTable'), false);

      // Opened whole, the table scrolls within about a screenful, its head in view.
      await page.click('#catalogToggleBtn');
      assert.equal(await page.locator('#catalogTable tbody tr:not([hidden])').count(), parts);
      assert.equal(await page.textContent('#catalogToggleBtn'), 'A táblázat becsukása');
      const box = await page.$eval('#catalogTable', (table) => table.parentNode.getBoundingClientRect().height);
      assert.ok(box <= 0.6 * height + 2, `the open table takes ${box} px`);
      const lastRow = page.locator('#catalogTable tbody tr').last();
      await lastRow.locator('input[data-field="stock"]').fill('4');
      await lastRow.locator('input[data-field="stock"]').press('Tab');
      assert.equal(await page.evaluate(() => state.settlement.catalog[state.settlement.catalog.length - 1].stock), 4);
      if (width === 1280) {
        await screenshot(page, 'first-hour-admin');
        assert.deepEqual(await accessibilityViolations(page, { include: ['#tabSettlement'] }), []);
      }
      await page.click('#catalogToggleBtn');
      assert.equal(await page.isVisible('#catalogTable'), false);
    } finally {
      await context.close();
    }
  }
});

test('an unreachable map service is named under the map, and no more tiles are asked for', async () => {
  let tileRequests = 0;
  // The tile service is left at its public address, which the test browser cannot reach.
  const { context, page } = await env.openWorkspace({
    services: ['EXCHANGE_RATE_URL'],
    onPage: (p) => p.on('request', (req) => { if (/\/\d+\/\d+\/\d+\.png$/.test(req.url())) tileRequests++; }),
  });
  try {
    await page.waitForSelector('#mapTileStatus:not([hidden])', { timeout: 10_000 });
    assert.equal(await page.textContent('#mapTileStatus'),
      'A térkép háttere nem töltődött be: a térképszolgáltatás nem érhető el. A távolságok és a számítás enélkül is működnek.');
    const asked = tileRequests;
    assert.ok(asked > 0);
    await page.evaluate(() => { mapInstance.setZoom(9); mapInstance.panBy([300, 200], { animate: false }); updateMap(); });
    await page.waitForTimeout(800);
    assert.equal(tileRequests, asked, 'no tile is asked for after giving up');
    await page.click('#langEnBtn');
    assert.equal(await page.textContent('#mapTileStatus'),
      'The map background did not load: the map service cannot be reached. Distances and quotes still work without it.');
    assert.deepEqual(await accessibilityViolations(page, { include: ['#mapCard'] }), []);
  } finally {
    await context.close();
  }
});

test('English breakdowns with one day, one rental day and one driver read in the singular', async () => {
  const { context, page } = await env.openWorkspace();
  try {
    await page.evaluate(() => {
      state = intakeDocument({
        lang: 'en', currency: 'EUR',
        team: { name: 'T', hq: 'Budapest', consumption: 10, fuelPrice: 1.5, chassisPrice: 100, enginePrice: 80, baseDailyCost: 50, tollPrice: 0 },
        nextPilotId: 2, pilots: [{ id: 1, name: 'Anna' }],
        nextCountryId: 2, countries: [{ id: 1, name: 'Italy', accommodationPrice: 60, foodPrice: 30 }],
        nextTrackId: 2, tracks: [{ id: 1, name: 'Lonato', distanceKm: 100, countryId: 1 }],
        nextLineId: 2,
        quote: { client: '', date: '2026-05-01', lines: [
          { id: 1, pilotId: 1, trackId: 1, days: 1, rentalDays: 1, chassisOn: true, engineOn: true, mechanicRate: 90, entryFee: 0, shareTravelOn: true, travelShareManual: null },
        ] },
      });
      saveState();
      renderAll();
    });
    const breakdown = await page.$$eval('.line-card .line-breakdown div', (rows) => rows.map((r) => r.textContent.replace(/[\u00a0\u202f]/g, ' ')));
    const counted = breakdown.filter((row) => /×/.test(row));
    assert.deepEqual(counted.map((row) => row.replace(/ × .*/, '')), [
      'Chassis rental: 1 day', 'Engine rental: 1 day', 'Base daily cost: 1 day', 'Mechanic: 1 day',
      'Accommodation (Italy): 1 day', 'Food (Italy): 1 day',
    ]);
    assert.equal(await page.textContent('.line-card .share-auto-hint'), 'Automatic divisor: 1 driver on this track');
    assert.doesNotMatch((await page.textContent('#tabQuote')).replace(/[\u00a0\u202f]/g, ' '), /\b1 (days|nights|drivers|items|lines)\b/);
  } finally {
    await context.close();
  }
});
