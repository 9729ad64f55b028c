// The public web services answering garbage: a page of HTML, JSON of another shape, null.
// The workspace must keep working, end every lookup in a message and throw nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitForGate, TIMEOUT } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

// Every service lives on one made-up loopback host that the browser never reaches: the
// route below answers for it.
const SERVICES = 'http://127.0.0.1:9';

const GARBAGE = [
  ['an HTML page', 'text/html', '<html><body>Service temporarily unavailable</body></html>'],
  ['JSON of another shape', 'application/json', '{"unexpected":[1,2,3],"routes":"none","rates":"many","lat":"north"}'],
  ['JSON null', 'application/json', 'null'],
  ['an empty list', 'application/json', '[]'],
];

for (const [what, contentType, body] of GARBAGE) {
  test(`every outside service answering ${what}: lookups end in a message, the workspace keeps working`, async () => {
    const context = await env.browser.newContext({ baseURL: env.url + '/', viewport: { width: 1280, height: 900 }, serviceWorkers: 'block' });
    context.setDefaultTimeout(TIMEOUT);
    try {
      await context.route('**/config.js*', async (route) => {
        const response = await route.fetch();
        const services = ['EXCHANGE_RATE_URL', 'GEOCODING_URL', 'ROUTING_URL', 'FUEL_PRICE_URL', 'TILE_URL']
          .map((key) => `window.ZEVEVE_CONFIG.${key} = ${JSON.stringify(SERVICES)};`).join('\n');
        await route.fulfill({ response, body: (await response.text()) + '\n' + services + '\n' });
      });
      let answered = 0;
      await context.route(`${SERVICES}/**`, (route) => {
        answered++;
        return route.fulfill({ status: 200, contentType, body, headers: { 'Access-Control-Allow-Origin': '*' } });
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const user = await env.createStranger();
      await env.signInThroughPage(page, user);
      await page.waitForURL(/\/app\.html$/);
      assert.notEqual((await waitForGate(page)).result, null);

      // A display currency whose rate cannot be had still shows amounts (in euros or blank),
      // and the page goes on.
      await page.click('#curHufBtn');
      await page.click('#curEurBtn');

      // The distance lookup ends, the buttons come back and a message says what happened.
      await page.fill('#settingHq', 'Budapest');
      await page.press('#settingHq', 'Tab');
      await page.fill('#newTrackName', 'Kecskemét');
      await page.click('#calcDistanceBtn');
      await page.waitForFunction(() => !document.getElementById('calcDistanceBtn').disabled
        && document.getElementById('distanceCalcStatus').textContent.trim() !== '');
      const status = await page.textContent('#distanceCalcStatus');
      assert.ok(status.trim().length > 0, 'the lookup ended without a message');
      assert.ok(answered > 0, 'the garbage services were never asked');

      // The rest of the workspace still works: a pilot can be added and is kept.
      await page.fill('#newPilotName', 'Kiss Dóra');
      await page.press('#newPilotName', 'Enter');
      await page.waitForFunction(() => document.body.innerText.includes('Kiss Dóra'));
      // Garbage never lands in the document as a rate or a distance.
      const doc = await page.evaluate(() => { flushLocalSave(); return JSON.parse(localStorage.getItem('zeveve_combined_state_v2')); });
      for (const [code, rate] of Object.entries(doc.exchangeRates || {})) {
        assert.ok(rate === null || (typeof rate === 'number' && rate > 0), `exchange rate ${code} stored as ${JSON.stringify(rate)}`);
      }
      assert.ok(!('fuelPrices' in doc) || (doc.fuelPrices && typeof doc.fuelPrices === 'object'), 'fuel prices stored as garbage');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
