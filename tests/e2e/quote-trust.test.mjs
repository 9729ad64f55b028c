// Quotes a leader can rely on, in a real browser against korvana-server and the web-service
// fakes: a travel cost without fuel says so (in the card, the summary and the printout) until
// the team's fuel price is typed; no track is added while a map lookup runs, and the lookup's
// result lands on its own track; the printout carries no control in either tab; and a line
// card kept under the leader's typing follows changes from another device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, TIMEOUT, accessibilityViolations } from './harness.mjs';
import { FAKE_RATES, FAKE_FUEL } from '../fakes/web-services.mjs';

const STATE_KEY = 'zeveve_combined_state_v2';
const NBSP = /[\u00a0\u202f]/g;
// A forint amount as the page shows it: whole forints, thousands grouped with a blank.
const ft = (eur) => `${String(Math.round(eur * FAKE_RATES.HUF)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ')} Ft`;

let env;
let fake;

before(async () => {
  env = await setup({}, { webServices: true });
  fake = env.fake;
});
after(async () => { await env?.close(); });

const text = (page, selector) => page.textContent(selector).then((s) => s.replace(NBSP, ' ').trim());
const breakdown = (page, index = 0) => page.locator('.line-card').nth(index).locator('.line-breakdown div')
  .allTextContents().then((rows) => rows.map((r) => r.replace(NBSP, ' ')));
const storedDocument = (page) => page.evaluate((key) => {
  flushLocalSave();
  return JSON.parse(localStorage.getItem(key));
}, STATE_KEY);

async function commit(page, selector, value) {
  await page.fill(selector, String(value));
  await page.press(selector, 'Tab');
}

async function answerDialog(page, button = '#confirmModalOkBtn') {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click(button);
  return message;
}

// The page's config.js as shipped in this respect: no fuel price service.
function withoutFuelService() {
  let config;
  Object.defineProperty(window, 'ZEVEVE_CONFIG', {
    configurable: true,
    get() { return config; },
    set(value) {
      config = value;
      Object.defineProperty(config, 'FUEL_PRICE_URL', { value: '', writable: false, enumerable: true });
    },
  });
}

test('without a fuel price service a line says its travel has no fuel until the team price is typed', async () => {
  const { context, page } = await env.openWorkspace({
    services: ['EXCHANGE_RATE_URL', 'GEOCODING_URL', 'ROUTING_URL', 'TILE_URL'], initScript: withoutFuelService,
  });
  try {
    assert.equal(await page.evaluate(() => ZEVEVE_CONFIG.FUEL_PRICE_URL), '');
    assert.match(await text(page, '#tracksFuelHint'), /^Nincs beállítva üzemanyagár-szolgáltatás, ezért a pályák útiköltsége a csapat saját üzemanyagárával számol/);
    assert.equal(await page.inputValue('#settingFuelPrice'), '');

    // A new team: a pilot, a 250 km track, one line; neither consumption nor fuel price yet.
    await commit(page, '#settingTollPrice', 30);
    await page.fill('#newPilotName', 'Anna');
    await page.press('#newPilotName', 'Enter');
    await page.fill('#newTrackName', 'Lonato');
    await page.fill('#newTrackKm', '250');
    await page.press('#newTrackKm', 'Enter');
    await page.click('#addLineBtn');

    const notes = async () => ({
      card: await page.$$eval('.line-card .bd-note', (els) => els.map((e) => e.textContent)),
      summary: await page.isVisible('#sumFuelMissingNote'),
      printed: await page.$$eval('#printSummary .ps-note', (els) => els.map((e) => e.textContent)),
      printedTravel: (await page.$$eval('#printSummary tbody td', (tds) => tds.map((td) => td.textContent)))
        .slice(-2).map((s) => s.replace(/[\u00a0\u202f]/g, ' ')),
      printedGrand: await text(page, '#printSummary .ps-grand-value'),
    });
    const steps = [
      // [what is set, the card's notes, travel line, summary note, printed travel and total, grand]
      ['nothing', ['Nincs üzemanyagár — add meg az útiköltség alapadatainál', 'Nincs átlagfogyasztás — add meg az útiköltség alapadatainál'],
        'Utazás (üzemanyag + útdíj): 30,00 EUR', true, ['30,00 EUR *', '30,00 EUR *'], '30,00 EUR *'],
      ['consumption 12', ['Nincs üzemanyagár — add meg az útiköltség alapadatainál'],
        'Utazás (üzemanyag + útdíj): 30,00 EUR', true, ['30,00 EUR *', '30,00 EUR *'], '30,00 EUR *'],
      // 2 × 250 km × 12 l/100 km × 1.60 EUR/l + 30 EUR toll
      ['fuel price 1.6', [], 'Utazás (üzemanyag + útdíj): 126,00 EUR', false, ['126,00 EUR', '126,00 EUR'], '126,00 EUR'],
    ];
    for (const [what, cardNotes, travel, summaryNote, printed, grand] of steps) {
      if (what === 'consumption 12') await commit(page, '#settingConsumption', 12);
      if (what === 'fuel price 1.6') await commit(page, '#settingFuelPrice', '1.6');
      const rows = await breakdown(page);
      assert.equal(rows[1], travel, what);
      assert.deepEqual(rows.slice(2, 2 + cardNotes.length), cardNotes, `${what}: the notes follow the travel line`);
      const seen = await notes();
      assert.deepEqual(seen.card, cardNotes, what);
      assert.equal(seen.summary, summaryNote, what);
      assert.deepEqual(seen.printedTravel, printed, what);
      assert.equal(seen.printedGrand, grand, what);
      assert.deepEqual(seen.printed, summaryNote ? ['* Az útiköltség nem tartalmazza az üzemanyag költségét.'] : [], what);
    }
    assert.equal((await storedDocument(page)).team.fuelPrice, 1.6);

    // The price is shown and typed in the display currency, and stored in euros.
    await page.waitForFunction(() => state.exchangeRates.HUF > 0);
    await page.click('#curHufBtn');
    await page.click('#langEnBtn');
    assert.equal(await page.inputValue('#settingFuelPrice'), String(Math.round(1.6 * FAKE_RATES.HUF)));
    assert.equal(await text(page, '#travelSettingsCard .field:has(#settingFuelPrice) .field-label'), 'Fuel price (Ft/l)');
    assert.match(await text(page, '#tracksFuelHint'), /^No fuel price service is set up, so travel costs use the team's own fuel price/);
    await commit(page, '#settingFuelPrice', 700);
    const stored = (await storedDocument(page)).team.fuelPrice;
    assert.ok(Math.abs(stored - 700 / FAKE_RATES.HUF) < 1e-9, `stored ${stored}`);
    assert.equal((await breakdown(page))[1], `Travel (fuel + toll): ${ft(60 * 700 / FAKE_RATES.HUF + 30)}`);

    // Emptying the field unsets the price: the notes come back.
    await commit(page, '#settingFuelPrice', '');
    assert.equal((await storedDocument(page)).team.fuelPrice, null);
    assert.deepEqual((await notes()).card, ['No fuel price — set one in the travel cost basics']);
    assert.deepEqual((await notes()).printed, ['* The travel cost does not include fuel.']);

    // A lookup without a fuel service finds the distance and the country but asks nobody for
    // the countries along the route: there is no price to be had for them.
    await commit(page, '#settingFuelPrice', 700);
    await commit(page, '#settingHq', 'Budapest');
    const reverse = fake.requests('reverse').length;
    const fuel = fake.requests('fuel').length;
    await page.fill('#newTrackName', 'Franciacorta');
    await page.click('#calcDistanceBtn');
    await page.waitForFunction(() => !document.getElementById('calcDistanceBtn').disabled);
    assert.match(await text(page, '#distanceCalcStatus'), /^Found road distance: \d+ km\. Identified country: Italy\.$/);
    assert.deepEqual([fake.requests('reverse').length, fake.requests('fuel').length], [reverse, fuel]);
    assert.equal(await page.inputValue('#settingFuelPrice'), '700');

    assert.deepEqual(await accessibilityViolations(page, { include: ['#travelSettingsCard', '#tracksCard', '#linesCard', '#summaryCard'] }), []);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('no track is added while a map lookup runs, and its result lands on the track it was made for', async () => {
  const { context, page } = await env.openWorkspace({ services: 'all' });
  try {
    await page.waitForFunction(() => state.exchangeRates.HUF > 0);
    await commit(page, '#settingHq', 'Budapest');
    await page.fill('#newTrackName', 'Lonato');
    await page.fill('#newTrackKm', '999');
    await page.click('#calcDistanceBtn');
    // The route's countries are being looked up: several seconds with the lookup under way.
    await page.waitForFunction(() => /Útvonal menti üzemanyagárak/.test(document.getElementById('distanceCalcStatus').textContent));

    for (const field of ['#newTrackKm', '#newTrackName', '#newTrackAddress']) {
      await page.focus(field);
      await page.keyboard.press('Enter');
    }
    await page.evaluate(() => addTrack());
    // The name being searched for cannot be typed over meanwhile.
    await page.focus('#newTrackName');
    await page.keyboard.type(' B');
    assert.equal(await page.inputValue('#newTrackName'), 'Lonato');
    assert.equal(await page.evaluate(() => state.tracks.length), 0, 'no track added during the lookup');
    assert.equal(await page.isVisible('#confirmModal'), false);

    await page.waitForFunction(() => !document.getElementById('calcDistanceBtn').disabled, null, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => document.getElementById('newTrackName').readOnly), false);
    const km = await page.inputValue('#newTrackKm');
    const price = (FAKE_FUEL.HU.prices.gasoline / FAKE_RATES.HUF + FAKE_FUEL.IT.prices.gasoline) / 2;
    // The team price from the lookup shows in its field at once.
    assert.equal(await page.inputValue('#settingFuelPrice'), String(Math.round(price * 100) / 100));
    await page.press('#newTrackKm', 'Enter');
    // The next track, typed by hand, takes nothing of the lookup.
    await page.fill('#newTrackName', 'Kecskemét');
    await page.fill('#newTrackKm', '85');
    await page.press('#newTrackKm', 'Enter');

    const doc = await storedDocument(page);
    const [lonato, kecskemet] = doc.tracks;
    assert.equal(doc.tracks.length, 2);
    assert.deepEqual([lonato.name, String(lonato.distanceKm), lonato.distanceSource, lonato.routeFuelCountries],
      ['Lonato', km, 'road', ['HU', 'SI', 'IT']]);
    assert.ok(Math.abs(lonato.coords.lat - 45.4613) < 1e-6 && Math.abs(lonato.routeFuelPrice - price) < 1e-9);
    assert.equal(doc.countries.find((c) => c.id === lonato.countryId).name, 'Olaszország');
    assert.deepEqual([kecskemet.name, kecskemet.distanceKm, kecskemet.countryId, 'coords' in kecskemet, 'routeFuelPrice' in kecskemet],
      ['Kecskemét', 85, null, false, false]);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

// A leader's document with something in every part of both tabs: pilots, a track, lines, parts
// in use, extras.
function fullDocument() {
  return {
    lang: 'hu',
    currency: 'EUR',
    nextPilotId: 4,
    pilots: [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }, { id: 3, name: 'Csaba' }],
    nextCountryId: 2,
    countries: [{ id: 1, name: 'Olaszország', accommodationPrice: 50, foodPrice: 25 }],
    nextTrackId: 2,
    tracks: [{ id: 1, name: 'Lonato', distanceKm: 250, countryId: 1, routeFuelPrice: 1.6 }],
    team: { name: 'Kart-Team', hq: 'Budapest', consumption: 12, fuelPrice: 1.7, chassisPrice: 150, enginePrice: 200, baseDailyCost: 200, tollPrice: 30 },
    nextLineId: 4,
    quote: {
      client: 'Gyors Kft.', date: '2026-03-07',
      lines: [1, 2, 3].map((id) => ({
        id, pilotId: id, trackId: 1, chassisOn: false, engineOn: false, days: 3, rentalDays: 3,
        mechanicRate: 80, entryFee: 350, shareTravelOn: true, travelShareManual: null,
      })),
    },
    settlement: {
      admin: { username: '' },
      nextPartId: 3,
      catalog: [{ id: 1, name: 'Fékbetét', buyPrice: 10, sellPrice: 20, stock: 5 }, { id: 2, name: 'Lánc', buyPrice: 20, sellPrice: 30, stock: 0 }],
      activePilotId: 1,
      usage: { 1: { 1: 2 } },
      stockSourced: { 1: { 1: 2 } },
      extras: { 1: { tirePricePerSet: 300, tireSetsUsed: 1, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [{ id: 1, name: 'Mosás', amount: 15 }] } },
      nextCustomItemId: 2,
    },
    kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
  };
}

test('the printout shows the chosen summary and no control, from either tab, in both languages', async () => {
  const leader = await env.createLeader({ document: fullDocument() });
  const { context, page } = await env.openWorkspace({ user: leader, services: 'all' });
  try {
    await page.waitForFunction(() => state.pilots.length === 3);
    await page.evaluate(() => { window.print = () => {}; });
    // What print media shows outside the two summaries: controls, and any text at all.
    const printedOutsideSummaries = () => page.evaluate(() => {
      const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
      const outside = (el) => !el.closest('.print-summary');
      const controls = [...document.querySelectorAll('button, input, select, textarea, a[href], [role="button"], [role="tab"], [tabindex]')]
        .filter((el) => outside(el) && shown(el)).map((el) => el.id || el.className || el.tagName);
      const texts = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const el = node.parentElement;
        if (node.textContent.trim() && el && outside(el) && shown(el) && el.tagName !== 'SCRIPT') texts.push(node.textContent.trim().slice(0, 40));
      }
      return { controls, texts };
    });
    const summaryShown = (id) => page.evaluate((i) => {
      const el = document.getElementById(i);
      return el.getClientRects().length > 0 && el.textContent.trim() !== '';
    }, id);

    const cases = [
      // [language button, tab, print button, summary shown, admin mode]
      ['#langHuBtn', 'quote', '#printBtn', 'printSummary', false],
      ['#langHuBtn', 'settlement', '#settlementPrintBtn', 'settlementPrintSummary', false],
      ['#langEnBtn', 'settlement', '#settlementPrintBtn', 'settlementPrintSummary', true],
      ['#langEnBtn', 'settlement', '#orderPrintBtn', 'orderPrintSummary', true],
      // (after the order list, whose print dialog never reported its end)
      ['#langEnBtn', 'quote', '#printBtn', 'printSummary', true],
    ];
    for (const [lang, tab, printBtn, summary, admin] of cases) {
      const what = `${lang} ${tab}${admin ? ' (admin)' : ''}`;
      await page.click(lang);
      await page.evaluate((on) => { isAdmin = on; renderAll(); }, admin);
      await page.click(`.mode-btn[data-mode="${tab}"]`);
      await page.click(printBtn);
      await page.emulateMedia({ media: 'print' });
      try {
        const shown = await page.$$eval('.print-summary', (els) => els.filter((el) => el.getClientRects().length > 0).map((el) => el.id));
        assert.deepEqual(shown, [summary], what);
        assert.equal(await summaryShown(summary), true, what);
        assert.deepEqual(await printedOutsideSummaries(), { controls: [], texts: [] }, what);
        assert.equal(await page.locator('.print-summary button, .print-summary input, .print-summary select').count(), 0, what);
      } finally {
        await page.emulateMedia({ media: 'screen' });
      }
      // The screen is as it was: the settlement tab's pilot bar is there to use.
      if (tab === 'settlement') assert.equal(await page.isVisible('#settlementPilotBar .pilot-tab'), true, what);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

// A leader's workspace on a device of its own, past the first fetch from the backend.
async function openDevice(user) {
  const { page } = await env.openWorkspace({ user });
  await page.waitForFunction(() => typeof cloudSyncReady !== 'undefined' && cloudSyncReady);
  return page;
}

test('a line card being typed in follows another device: a deleted pilot leaves its list, the switch and the divisor hint follow', async () => {
  const leader = await env.createLeader({ document: fullDocument() });
  const a = await openDevice(leader);
  const b = await openDevice(leader);
  try {
    const firstCard = () => a.locator('.line-card').nth(0);
    assert.equal(await text(a, '.line-card:nth-child(1) .share-auto-hint'), 'Automatikus osztó: 3 pilóta ezen a pályán');

    // The leader types 4 days into the first card on device A...
    await firstCard().locator('.line-days').click();
    await a.keyboard.press('Control+A');
    await a.keyboard.type('4');
    // ...while on device B Csaba is deleted and the first line gets the chassis rental.
    await b.click('#pilotsManageList .manage-chip:has-text("Csaba") .del-chip');
    await answerDialog(b);
    await b.locator('.line-card').nth(0).locator('.line-chassis').check();

    const arrived = () => a.waitForFunction(() => state.pilots.length === 2 && state.quote.lines[0].chassisOn === true, null, { timeout: TIMEOUT });
    await arrived().catch(async (err) => {
      const seen = (p) => p.evaluate(() => JSON.stringify([state.pilots.map((x) => x.name), state.quote.lines.map((l) => [l.pilotId, l.days, l.chassisOn])]));
      throw new Error(`B's change did not reach A: A ${await seen(a)}, B ${await seen(b)} (${err.message})`);
    });
    const card = await a.evaluate(() => {
      const el = document.querySelector('.line-card');
      const focused = document.activeElement;
      return {
        focusedHere: el.contains(focused) && focused.classList.contains('line-days'),
        typed: focused.value,
        pilots: [...el.querySelectorAll('.line-pilot option')].map((o) => o.textContent),
        chosen: el.querySelector('.line-pilot').selectedOptions[0].textContent,
        chassis: el.querySelector('.line-chassis').checked,
        rentalDays: el.querySelector('.line-rental-days') !== null,
        hint: el.querySelector('.share-auto-hint').textContent,
        cards: document.querySelectorAll('.line-card').length,
      };
    });
    assert.deepEqual(card, {
      focusedHere: true, typed: '4', pilots: ['Anna', 'Bence'], chosen: 'Anna', chassis: true, rentalDays: true,
      hint: 'Automatikus osztó: 2 pilóta ezen a pályán', cards: 2,
    });
    assert.equal(await a.evaluate(() => state.quote.lines[0].days), 4, 'the typed days survive the change from B');

    // Typing goes on in the same field; the breakdown follows the kept card's own line.
    await a.keyboard.type('2');
    assert.equal(await a.evaluate(() => document.activeElement.value), '42');
    assert.equal((await breakdown(a))[4], 'Alap napi ktsg: 42 nap × 200,00 EUR = 8 400,00 EUR');
    // A kept list keeps the focus too, and its choices follow the document.
    await firstCard().locator('.line-pilot').focus();
    await a.evaluate(() => { state.pilots.push({ id: 9, name: 'Dóra' }); renderAll(); });
    assert.deepEqual(await a.evaluate(() => [document.activeElement.className, [...document.activeElement.options].map((o) => o.textContent)]),
      ['line-pilot', ['Anna', 'Bence', 'Dóra']]);
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});
