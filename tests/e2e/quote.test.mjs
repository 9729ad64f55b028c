// The quote side of the workspace in a real browser against korvana-server and the web-service
// fakes: team data, pilots, countries, tracks, quote lines and totals, the map lookup with its
// fallbacks, the map under the dialogs, the logo, and the print rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitForWorkspace, screenshot, accessibilityViolations, ARTIFACTS } from './harness.mjs';
import { FAKE_RATES, FAKE_FUEL, FAKE_ROAD_FACTOR } from '../fakes/web-services.mjs';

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

// A signed-in new account on app.html with every outside service pointed at the fakes.
const openWorkspace = (options) => env.openWorkspace({ services: 'all', ...options });

async function ready(page) {
  const gate = await waitForWorkspace(page);
  assert.notEqual(gate.result, null);
}

const storedDocument = (page) => page.evaluate((key) => {
  flushLocalSave();
  return JSON.parse(localStorage.getItem(key));
}, STATE_KEY);

async function answerDialog(page, button = '#confirmModalOkBtn') {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click(button);
  return message;
}

// Types into a field that commits on change, and leaves it.
async function commit(page, selector, value) {
  await page.fill(selector, String(value));
  await page.press(selector, 'Tab');
}

async function addPilot(page, name) {
  await page.fill('#newPilotName', name);
  await page.press('#newPilotName', 'Enter');
}

async function addCountry(page, name, accom, food) {
  await page.fill('#newCountryName', name);
  await page.fill('#newCountryAccom', String(accom));
  await page.fill('#newCountryFood', String(food));
  await page.click('#addCountryBtn');
}

async function addTrack(page, name, km, countryName) {
  await page.fill('#newTrackName', name);
  await page.fill('#newTrackKm', String(km));
  if (countryName) await page.selectOption('#newTrackCountry', { label: countryName });
  await page.click('#addTrackBtn');
}

const text = (page, selector) => page.textContent(selector).then((s) => s.replace(NBSP, ' ').trim());
const cardTexts = (page) => page.$$eval('.line-card', (cards) => cards.map((c) => ({
  breakdown: [...c.querySelectorAll('.line-breakdown div')].map((d) => d.textContent.replace(/[\u00a0\u202f]/g, ' ')),
  total: c.querySelector('.line-total').textContent.replace(/[\u00a0\u202f]/g, ' '),
})));

// Sets one line card's fields: the card is found by its position.
async function setLine(page, index, { pilot, track, chassis, engine, days, rentalDays, mechanic, entry, share, divisor }) {
  const card = () => page.locator('.line-card').nth(index);
  if (pilot) await card().locator('.line-pilot').selectOption({ label: pilot });
  if (track) await card().locator('.line-track').selectOption({ label: track });
  if (chassis !== undefined) await card().locator('.line-chassis').setChecked(chassis);
  if (engine !== undefined) await card().locator('.line-engine').setChecked(engine);
  if (share !== undefined) await card().locator('.line-share-toggle').setChecked(share);
  if (days !== undefined) await card().locator('.line-days').fill(String(days));
  if (rentalDays !== undefined) await card().locator('.line-rental-days').fill(String(rentalDays));
  if (mechanic !== undefined) await card().locator('.line-mechanic-input').fill(String(mechanic));
  if (entry !== undefined) await card().locator('.line-entry').fill(String(entry));
  if (divisor !== undefined) await card().locator('.line-share-divisor').fill(String(divisor));
}

test('a quote for three pilots at two tracks, in euros and forints, Hungarian and English', async () => {
  const { context, page } = await openWorkspace();
  try {
    // The add button explains what is missing.
    assert.equal(await page.isDisabled('#addLineBtn'), true);
    assert.equal(await text(page, '#addLineHint'), 'Adj hozzá legalább egy pilótát és egy pályát a tétel felvételéhez.');

    await commit(page, '#settingTeamName', 'Kart-Team 1');
    await commit(page, '#settingHq', 'Budapest');
    await commit(page, '#settingConsumption', 12);
    await commit(page, '#settingChassisPrice', 150);
    await commit(page, '#settingBaseDaily', 200);
    await commit(page, '#settingTollPrice', 30);
    await commit(page, '#quoteClient', 'Gyors Kft.');
    await commit(page, '#quoteDate', '2026-03-07');
    for (const name of ['Anna', 'Bence', 'Csaba']) await addPilot(page, name);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'newPilotName');

    // Countries: a duplicate in another letter case is refused, a negative price stores 0.
    await addCountry(page, 'Olaszország', 50, 25);
    await addCountry(page, 'OLASZORSZÁG', 1, 1);
    assert.equal(await answerDialog(page), 'Ez az ország már fel van véve.');
    await addCountry(page, 'Ausztria', -5, 20);
    // Tracks: -1 km is refused, the country chosen from the list.
    await addTrack(page, 'Lonato', -1);
    assert.equal(await answerDialog(page), 'Adj meg érvényes távolságot (kézzel, vagy a "Távolság térképről" gombbal).');
    await page.selectOption('#newTrackCountry', { label: 'Olaszország' });
    await page.fill('#newTrackKm', '250');
    await page.click('#addTrackBtn');
    await addTrack(page, 'Kecskemét', 85);
    assert.deepEqual(await page.$$eval('#tracksManageList .chip-meta', (els) => els.map((e) => e.textContent)),
      ['250 km · Olaszország', '85 km']);

    // The worked example: three pilots share the trip to Lonato.
    await page.evaluate(() => { state.tracks[0].routeFuelPrice = 1.6; saveState(); renderAll(); });
    for (let i = 0; i < 4; i++) await page.click('#addLineBtn');
    for (const [i, pilot] of ['Anna', 'Bence', 'Csaba'].entries()) {
      await setLine(page, i, { pilot, chassis: true, share: true, days: 3, rentalDays: 2, mechanic: 80, entry: 350 });
    }
    await setLine(page, 3, { pilot: 'Anna', track: 'Kecskemét (85 km)', days: 2 });
    const cards = await cardTexts(page);
    assert.deepEqual(cards[0].breakdown, [
      'Táv oda-vissza: 500 km',
      'Utazás megosztva: 126,00 EUR ÷ 3 = 42,00 EUR',
      'Váz bérlés: 2 nap × 150,00 EUR = 300,00 EUR',
      'Motor bérlés: —',
      'Alap napi ktsg: 3 nap × 200,00 EUR = 600,00 EUR',
      'Szerelő: 3 nap × 80,00 EUR = 240,00 EUR',
      'Szállás (Olaszország): 3 nap × 50,00 EUR = 150,00 EUR',
      'Étkezés (Olaszország): 3 nap × 25,00 EUR = 75,00 EUR',
      'Nevezés: 350,00 EUR',
    ]);
    // (no route fuel price on Kecskemét and no team fuel price: travel is the toll alone, and the
    // card says so under the travel line)
    assert.deepEqual(cards.map((c) => c.total), ['1 757,00 EUR', '1 757,00 EUR', '1 757,00 EUR', '430,00 EUR']);
    assert.deepEqual([cards[3].breakdown[2], cards[3].breakdown[7]], ['Nincs üzemanyagár — add meg az útiköltség alapadatainál', 'Szállás: —']);
    assert.equal(await text(page, '#grandTotal'), '5 701,00 EUR');
    assert.equal(await text(page, '#sumTravel'), '156,00 EUR');

    // A manual divisor of 2 on the first card: only that card and the summary change, and the
    // field keeps the focus and the caret while typing.
    const divisor = page.locator('.line-card').nth(0).locator('.line-share-divisor');
    await divisor.click();
    await page.keyboard.type('2');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('line-share-divisor')), true);
    assert.equal((await cardTexts(page))[0].total, '1 778,00 EUR');
    await page.keyboard.press('Backspace');
    assert.equal((await cardTexts(page))[0].total, '1 757,00 EUR');
    await page.keyboard.type('0');
    assert.equal((await cardTexts(page))[0].total, '1 757,00 EUR', 'a divisor of 0 is automatic');
    assert.equal((await storedDocument(page)).quote.lines[0].travelShareManual, null);
    const entry = page.locator('.line-card').nth(1).locator('.line-entry');
    await entry.click();
    await page.keyboard.press('End');
    await page.keyboard.type('5');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('line-entry') && document.activeElement.value), '3505');
    assert.equal((await cardTexts(page))[1].total, '4 912,00 EUR');
    assert.equal(await text(page, '#grandTotal'), '8 856,00 EUR');
    // A full redraw in the background (a rate refresh, a change from another device) leaves the
    // field being typed in with its text and the focus.
    await page.evaluate(() => renderAll());
    await page.keyboard.type('0');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('line-entry') && document.activeElement.value), '35050');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');

    // Forints and English: every card and the summary follow.
    await page.waitForFunction(() => state.exchangeRates.HUF > 0);
    await page.click('#curHufBtn');
    await page.click('#langEnBtn');
    assert.equal((await cardTexts(page))[0].total, ft(1757));
    assert.equal((await cardTexts(page))[0].breakdown[0], 'Round trip: 500 km');
    assert.match((await cardTexts(page))[0].breakdown[6], /^Accommodation \(Olaszország\): 3 days × /);
    assert.equal(await text(page, '#grandTotal'), ft(5701));
    assert.equal(await page.inputValue('#settingChassisPrice'), String(Math.round(150 * FAKE_RATES.HUF)));

    // Print summary: team scope with a pilot column, the track once among the destinations.
    assert.equal(await text(page, '#printSummary .ps-title'), 'Kart-Team 1');
    assert.equal(await text(page, '#printSummary .ps-date'), 'Quote — 2026-03-07');
    assert.deepEqual(await page.$$eval('#printSummary .ps-fact-value', (els) => els.map((e) => e.textContent)),
      ['Gyors Kft.', 'Lonato, Kecskemét']);
    assert.deepEqual(await page.$$eval('#printSummary th', (els) => els.map((e) => e.textContent)),
      ['Driver', 'Track', 'Base/daily', 'Mechanic', 'Accom./Food', 'Rental', 'Entry fee', 'Travel cost', 'Total']);
    // Pilot scope, every optional column off: track and total only, the totals unchanged.
    await page.check('#printScopePilot');
    for (const id of ['printColBase', 'printColMechanic', 'printColAccomFood', 'printColRental', 'printColEntry', 'printColTravel']) await page.uncheck('#' + id);
    assert.deepEqual(await page.$$eval('#printSummary th', (els) => els.map((e) => e.textContent)), ['Track', 'Total']);
    assert.equal((await page.$$eval('#printSummary tbody tr', (rows) => rows.length)), 2);
    assert.deepEqual(await page.$$eval('#printSummary .ps-fact-value', (els) => els.map((e) => e.textContent)),
      ['Gyors Kft.', 'Lonato, Kecskemét', 'Anna']);
    assert.equal(await text(page, '#printSummary .ps-grand-value'), ft(1757 + 430) + ' *', 'Kecskemét has no fuel price');

    // After a reload the stored team and quote fields show again.
    await page.reload();
    await ready(page);
    for (const [id, value] of [['settingTeamName', 'Kart-Team 1'], ['settingHq', 'Budapest'], ['settingConsumption', '12'],
      ['quoteClient', 'Gyors Kft.'], ['quoteDate', '2026-03-07'], ['settingTollPrice', String(Math.round(30 * FAKE_RATES.HUF))]]) {
      assert.equal(await page.inputValue('#' + id), value, id);
    }
    assert.deepEqual(await page.$$eval('#countriesManageList .chip-meta', (els) => els.map((e) => e.textContent.replace(/[\u00a0\u202f]/g, ' '))),
      [`${ft(50)}/night · ${ft(25)}/day`, `0 Ft/night · ${ft(20)}/day`]);

    // (the frame's header and mode switch are checked with the frame)
    assert.deepEqual(await accessibilityViolations(page, { include: ['#teamCard', '#tabQuote'] }), []);
    await screenshot(page, 'quote-tab-1280');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'quote-tab-390');

    // Deleting a pilot asks, then takes their lines with them; deleting a line asks nothing.
    await page.click('#pilotsManageList .manage-chip:has-text("Anna") .del-chip');
    assert.match(await answerDialog(page), /^Delete driver "Anna"\?/);
    assert.equal(await page.locator('.line-card').count(), 2);
    await page.locator('.line-card').nth(0).locator('.del-line-btn').click();
    assert.equal(await page.locator('.line-card').count(), 1);
    assert.equal(await page.isVisible('#confirmModal'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('distance from map: road route with the fuel price along it, cached home base, markers and lines', async () => {
  const { context, page } = await openWorkspace();
  try {
    await page.waitForFunction(() => state.exchangeRates.HUF > 0);
    await commit(page, '#settingHq', 'Budapest');
    await page.fill('#newTrackName', 'Lonato');
    const searchesBefore = fake.requests('search').length;
    const reverseBefore = fake.requests('reverse').length;
    await page.click('#calcDistanceBtn');
    assert.equal(await page.isDisabled('#addTrackBtn'), true, 'no track can be added during the lookup');
    await page.waitForFunction(() => !document.getElementById('calcDistanceBtn').disabled, null, { timeout: 30_000 });

    const searches = fake.requests('search').slice(searchesBefore);
    assert.deepEqual(searches.map((r) => [r.params.q, r.language, r.params.limit, r.params.addressdetails]),
      [['Budapest', 'hu', '1', '1'], ['Lonato', 'hu', '1', '1']]);
    const reverse = fake.requests('reverse').slice(reverseBefore);
    assert.equal(reverse.length, 5);
    assert.deepEqual(reverse.map((r) => [r.params.zoom, r.language]), Array(5).fill(['3', 'en']));

    const a = { lat: 47.4979, lon: 19.0402 }, b = { lat: 45.4613, lon: 10.4815 };
    const rad = Math.PI / 180;
    const crow = 2 * 6371 * Math.asin(Math.sqrt(Math.sin((b.lat - a.lat) * rad / 2) ** 2 +
      Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin((b.lon - a.lon) * rad / 2) ** 2));
    const km = Math.round(crow * FAKE_ROAD_FACTOR);
    assert.equal(await page.inputValue('#newTrackKm'), String(km));
    // HU (forints at the day's rate) and IT count; SI has no petrol price.
    const price = (FAKE_FUEL.HU.prices.gasoline / FAKE_RATES.HUF + FAKE_FUEL.IT.prices.gasoline) / 2;
    const status = await text(page, '#distanceCalcStatus');
    assert.equal(status, `Talált távolság úton: ${km} km. Beazonosított ország: Olaszország. Élő üzemanyagár: ${price.toFixed(2).replace('.', ',')} EUR/l (HU, SI, IT átlaga).`);
    assert.match(await page.getAttribute('#distanceCalcStatus', 'class'), /status-ok/);
    let doc = await storedDocument(page);
    assert.ok(Math.abs(doc.team.fuelPrice - price) < 1e-9);
    assert.equal(doc.team.hqGeocodedFor, 'Budapest');

    // The track takes the lookup: its country is created from the found name.
    await page.fill('#newTrackKm', '523.4');
    await page.click('#addTrackBtn');
    doc = await storedDocument(page);
    const track = doc.tracks[0];
    // The route is stored at the map's resolution: 28 of the 60 points the routing fake answers.
    assert.deepEqual([track.distanceKm, track.distanceSource, track.routeFuelCountries, track.routeGeometry.length],
      [523.4, 'road', ['HU', 'SI', 'IT'], 28]);
    assert.deepEqual(doc.countries.map((c) => [c.name, c.accommodationPrice, c.foodPrice]), [['Olaszország', 0, 0]]);
    assert.equal(track.countryId, doc.countries[0].id);
    assert.equal(await text(page, '#distanceCalcStatus'), '');

    // A second lookup from the same home base asks for the track only; the routing service is
    // down, so the estimate is a dashed straight line and no fuel detection runs.
    fake.fail('route', 503);
    const before2 = fake.requests('search').length;
    const reverse2 = fake.requests('reverse').length;
    await page.fill('#newTrackName', 'Franciacorta');
    await page.click('#calcDistanceBtn');
    await page.waitForFunction(() => !document.getElementById('calcDistanceBtn').disabled);
    assert.deepEqual(fake.requests('search').slice(before2).map((r) => r.params.q), ['Franciacorta']);
    assert.equal(fake.requests('reverse').length, reverse2);
    await page.click('#addTrackBtn');

    // Map: home base and two tracks, one route line and one dashed line.
    await page.waitForFunction(() => document.querySelectorAll('#distanceMap .leaflet-marker-icon').length === 3);
    const lines = await page.$$eval('#distanceMap path.leaflet-interactive', (paths) => paths.map((p) => p.getAttribute('stroke-dasharray')));
    assert.deepEqual(lines.sort(), ['6 6', null].sort());
    assert.ok(fake.requests('tiles').length > 0, 'tiles come from the configured host');
    await page.locator('#tracksCard').screenshot({ path: `${ARTIFACTS}/quote-tracks-map.png` }).catch(() => {});
    await page.locator('#mapCard').screenshot({ path: `${ARTIFACTS}/quote-map.png` });

    // A dialog above the map takes the click where the zoom button is.
    const zoom = await page.locator('#distanceMap .leaflet-control-zoom-in').boundingBox();
    await page.click('#tracksManageList .manage-chip:has-text("Lonato") .del-chip');
    await page.waitForSelector('#confirmModal.open');
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).id, [zoom.x + zoom.width / 2, zoom.y + zoom.height / 2]);
    assert.equal(hit, 'confirmModal');
    const zoomBefore = await page.evaluate(() => mapInstance.getZoom());
    await page.mouse.click(zoom.x + zoom.width / 2, zoom.y + zoom.height / 2);
    assert.equal(await page.isVisible('#confirmModal'), false, 'the click on the dim layer answered no');
    assert.equal(await page.evaluate(() => mapInstance.getZoom()), zoomBefore);
    assert.equal((await storedDocument(page)).tracks.length, 2);
    assert.deepEqual(page.errors, []);
  } finally {
    fake.heal('route');
    await context.close();
  }
});

test('distance from map: straight-line estimate, not found, and service failures end in their messages', async () => {
  const { context, page } = await openWorkspace();
  try {
    // Nothing to search for, or no home base: no request.
    const sent = fake.requests().length;
    await page.click('#calcDistanceBtn');
    assert.equal(await text(page, '#distanceCalcStatus'), 'Adj meg pálya nevet vagy pontos címet a kereséshez.');
    await page.fill('#newTrackAddress', 'north100');
    await page.click('#calcDistanceBtn');
    assert.equal(await text(page, '#distanceCalcStatus'), 'Előbb add meg a csapatközpont címét fent.');
    assert.match(await page.getAttribute('#distanceCalcStatus', 'class'), /status-error/);
    assert.equal(fake.requests().filter((r) => r.service !== 'rates' && r.service !== 'fuel').length,
      fake.requests().slice(0, sent).filter((r) => r.service !== 'rates' && r.service !== 'fuel').length);

    const cases = [
      // [what, failure to switch on, query, expected status, kind]
      ['no route: 100 km apart gives 130 km', ['route', 'noroute'], 'north100',
        'Az útvonal-szolgáltatás nem válaszolt, ezért légvonalban becsült távolság: kb. 130 km — ellenőrizd, vagy írd felül kézzel. Beazonosított ország: Magyarország.', 'muted'],
      ['routing unreachable', ['route', 'network'], 'north100', /kb\. 130 km/, 'muted'],
      ['track not found', null, 'Sehol sincs', 'A megadott helyet nem sikerült megtalálni. Próbálj pontosabb címet a "Pontos cím" mezőben.', 'error'],
      ['geocoding fails', ['search', 503], 'north100', 'Hiba történt a térképes lekérdezés közben (hálózati hiba). Add meg a távolságot kézzel.', 'error'],
      ['geocoding unreachable', ['search', 'network'], 'north100', /^Hiba történt a térképes lekérdezés közben/, 'error'],
    ];
    await commit(page, '#settingHq', 'Budapest');
    for (const [what, failure, query, expected, kind] of cases) {
      if (failure) fake.fail(...failure);
      try {
        await page.fill('#newTrackKm', '');
        await page.fill('#newTrackAddress', query);
        const reverse = fake.requests('reverse').length;
        await page.click('#calcDistanceBtn');
        await page.waitForFunction(() => !document.getElementById('calcDistanceBtn').disabled && !document.getElementById('addTrackBtn').disabled);
        const status = await text(page, '#distanceCalcStatus');
        if (expected instanceof RegExp) assert.match(status, expected, what);
        else assert.equal(status, expected, what);
        const cls = await page.getAttribute('#distanceCalcStatus', 'class');
        assert.equal(/status-error/.test(cls) ? 'error' : /status-ok/.test(cls) ? 'ok' : 'muted', kind, what);
        assert.equal(fake.requests('reverse').length, reverse, `${what}: no fuel detection`);
        if (kind === 'muted') assert.equal(await page.inputValue('#newTrackKm'), '130', what);
      } finally {
        if (failure) fake.heal(failure[0]);
      }
    }

    // The earlier straight-line result is still pending after the failures: the next track takes it.
    await page.fill('#newTrackName', 'Mogyoród');
    await page.fill('#newTrackKm', '130');
    await page.click('#addTrackBtn');
    const doc = await storedDocument(page);
    assert.deepEqual([doc.tracks[0].distanceSource, doc.tracks[0].routeGeometry, 'routeFuelPrice' in doc.tracks[0]], ['straight', null, false]);
    assert.equal(doc.team.fuelPrice, null);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the logo is scaled to 300 px as a PNG, a non-image is refused, print shows only the summary', async () => {
  const { context, page } = await openWorkspace();
  try {
    const png = async (w, h) => Buffer.from(await page.evaluate(([w, h]) => {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      const g = c.getContext('2d');
      g.fillStyle = '#FF5A1F'; g.fillRect(0, 0, w, h);
      return c.toDataURL('image/jpeg').split(',')[1];
    }, [w, h]), 'base64');
    const logoSize = () => page.evaluate(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([state.team.logo.slice(0, 22), img.naturalWidth, img.naturalHeight]);
      img.src = state.team.logo;
    }));

    await page.setInputFiles('#teamLogoInput', { name: 'logo.jpg', mimeType: 'image/jpeg', buffer: await png(1200, 600) });
    await page.waitForFunction(() => state.team.logo);
    assert.deepEqual(await logoSize(), ['data:image/png;base64,', 300, 150]);
    assert.equal(await page.isVisible('#teamLogoPreview'), true);
    await page.setInputFiles('#teamLogoInput', { name: 'small.jpg', mimeType: 'image/jpeg', buffer: await png(200, 100) });
    await page.waitForFunction(() => new Promise((r) => { const i = new Image(); i.onload = () => r(i.naturalWidth === 200); i.src = state.team.logo; }));
    assert.deepEqual(await logoSize(), ['data:image/png;base64,', 200, 100]);

    const kept = await page.evaluate(() => state.team.logo);
    await page.setInputFiles('#teamLogoInput', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
    assert.equal(await answerDialog(page), 'Csak kép fájl tölthető fel.');
    await page.setInputFiles('#teamLogoInput', { name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('not a png') });
    assert.equal(await answerDialog(page), 'Csak kép fájl tölthető fel.');
    assert.equal(await page.evaluate(() => state.team.logo), kept);
    assert.equal(await page.getAttribute('#printSummary .ps-logo', 'src'), kept);

    // Print media: the summary alone.
    await page.emulateMedia({ media: 'print' });
    const visible = await page.evaluate(() => ['printSummary', 'teamCard', 'tracksCard', 'linesCard', 'printBtn', 'settlementPrintSummary']
      .map((id) => [id, getComputedStyle(document.getElementById(id)).display !== 'none' && document.getElementById(id).offsetParent !== null]));
    assert.deepEqual(visible, [['printSummary', true], ['teamCard', false], ['tracksCard', false], ['linesCard', false], ['printBtn', false], ['settlementPrintSummary', false]]);
    assert.equal(await text(page, '#printSummary .ps-title'), 'Csapat');
    assert.equal(await page.isVisible('.app-header'), false);
    await page.emulateMedia({ media: 'screen' });
    assert.equal(await page.isVisible('#printSummary'), false);

    // The print button opens the browser's print dialog; inside the desktop window it exports a
    // PDF instead, and says so when the PDF library is missing.
    await page.evaluate(() => { window.printCalls = 0; window.print = () => { window.printCalls += 1; }; });
    await page.click('#printBtn');
    assert.equal(await page.evaluate(() => window.printCalls), 1);
    await page.evaluate(() => { window.__DESKTOP_SHELL__ = {}; window.html2pdf = undefined; });
    await page.click('#printBtn');
    assert.equal(await answerDialog(page), 'A PDF-mentés jelenleg nem elérhető (nincs internetkapcsolat?). Próbáld újra, vagy ellenőrizd a hálózatot.');
    assert.equal(await page.evaluate(() => window.printCalls), 1);
    // A failing render restores the hidden summary and says so.
    await page.evaluate(() => {
      window.html2pdf = () => ({ set() { return this; }, from() { return this; }, toContainer() { return this; },
        then() { return this; }, save() { return Promise.reject(new Error('canvas failed')); } });
    });
    await page.click('#printBtn');
    assert.equal(await answerDialog(page), 'Nem sikerült elkészíteni a PDF-et. Próbáld újra.');
    assert.equal(await page.evaluate(() => document.getElementById('printSummary').style.display), '');
    assert.equal(await page.isVisible('#printSummary'), false);

    // Removing the logo.
    await page.click('#teamLogoRemoveBtn');
    assert.equal(await page.evaluate(() => state.team.logo), null);
    assert.equal(await page.isVisible('#teamLogoPreview'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
