// Names that users and the backend write stay text on every page: each field of a
// leader's document carries markup that would run if it were ever put into the page
// as HTML, and the pages must show it exactly as typed and run none of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, TIMEOUT } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

// Both forms for every field; the field's name inside tells which one ran.
const FORMS = [
  (field) => `<img src=x onerror="window.__ran.push('${field}')">${field}`,
  (field) => `"><script>window.__ran.push('${field}')</script>${field}`,
];

const FIELDS = ['team', 'hq', 'pilot', 'country', 'track', 'client', 'part', 'note', 'custom'];

function hostileDocument(form) {
  const v = Object.fromEntries(FIELDS.map((f) => [f, form(f)]));
  return {
    values: v,
    doc: {
      lang: 'hu',
      currency: 'EUR',
      exchangeRates: { HUF: 400, GBP: 0.85 },
      nextPilotId: 2,
      pilots: [{ id: 1, name: v.pilot }],
      nextCountryId: 2,
      countries: [{ id: 1, name: v.country, accommodationPrice: 40, foodPrice: 20 }],
      nextTrackId: 2,
      tracks: [{ id: 1, name: v.track, countryId: 1, distanceKm: 120 }],
      nextLineId: 2,
      team: { name: v.team, hq: v.hq, consumption: 9, fuelPrice: 1.6, logo: null },
      quote: { client: v.client, date: '2026-05-01', lines: [{ id: 1, pilotId: 1, trackId: 1, days: 3 }] },
      settlement: {
        admin: { username: '' },
        nextPartId: 2,
        catalog: [{ id: 1, name: v.part, buyPrice: 10, sellPrice: 12, stock: 3 }],
        activePilotId: 1,
        usage: { 1: { 1: 2 } },
        stockSourced: { 1: { 1: 2 } },
        extras: {
          1: {
            tirePricePerSet: 100, tireSetsUsed: 1, engineRebuildAmount: 50, engineRebuildNote: v.note,
            customItems: [{ id: 1, name: v.custom, amount: 5 }],
          },
        },
        nextCustomItemId: 2,
      },
    },
  };
}

// Everything a person can read on the page: its text and the values of its fields.
async function readable(page) {
  return page.evaluate(() => [
    document.body.innerText,
    ...[...document.querySelectorAll('input, textarea, select')].map((el) => el.value),
    ...[...document.querySelectorAll('option')].map((el) => el.textContent),
  ].join('\n'));
}

async function injected(page) {
  return page.evaluate(() => ({
    ran: window.__ran,
    images: document.querySelectorAll('img[src="x"]').length,
    scripts: [...document.scripts].filter((s) => s.textContent.includes('__ran')).length,
  }));
}

async function watch(page) {
  await page.addInitScript(() => { window.__ran = []; });
}

FORMS.forEach((form, i) => {
  test(`markup form ${i + 1} stays text in the workspace, both print summaries and the mechanic page`, async () => {
    const { values, doc } = hostileDocument(form);
    const leader = await env.createLeader({ document: doc });
    const mechanic = await env.createMechanic(leader);

    await env.withPage(async (page) => {
      await watch(page);
      await env.signInThroughPage(page, leader, '?next=app.html');
      await page.waitForURL(/app\.html/);
      await page.waitForFunction(() => typeof window.state === 'object' || document.querySelector('#teamCard input'), null, { timeout: TIMEOUT });
      await page.waitForTimeout(500);
      let text = await readable(page);
      await page.click('.mode-btn[data-mode="settlement"]');
      await page.waitForTimeout(300);
      text += await readable(page);
      // Both print summaries, as printing lays them out.
      await page.emulateMedia({ media: 'print' });
      text += await page.evaluate(() => [...document.querySelectorAll('[id*="rint"], [class*="print"]')].map((el) => el.textContent).join('\n'));
      await page.emulateMedia({ media: 'screen' });
      await page.click('.mode-btn[data-mode="quote"]');

      const seen = FIELDS.filter((f) => text.includes(values[f]));
      for (const f of ['team', 'hq', 'pilot', 'country', 'track', 'client', 'part', 'note', 'custom']) {
        assert.ok(seen.includes(f), `the ${f} name is not shown as typed in the workspace`);
      }
      assert.deepEqual(await injected(page), { ran: [], images: 0, scripts: 0 });
    });

    await env.withPage(async (page) => {
      await watch(page);
      await env.signInThroughPage(page, mechanic, '?next=mechanic.html');
      await page.waitForURL(/mechanic\.html/);
      await page.waitForFunction((name) => document.body.innerText.includes(name), values.part, { timeout: TIMEOUT });
      const text = await readable(page);
      assert.ok(text.includes(values.pilot) || text.includes(values.part), 'the mechanic page shows neither name');
      assert.deepEqual(await injected(page), { ran: [], images: 0, scripts: 0 });
    }, { width: 390, height: 844 });
  });
});
