#!/usr/bin/env node
// Workspace benchmark: the full redraw and one save with a large state document (300 parts,
// 50 quote lines, 30 tracks each with a 5 000-point road route), in headless chromium.
//
// The pages are served straight from web/ through the browser's request routing (no server);
// the access gate never answers, so the page stays on its local document as it does before
// sign-in completes. Prints medians in ms and their ratio to the 16 ms frame budget of a
// keystroke (save + redraw), plus the same-run baseline of serialising the document alone.
//
//   node bench/workspace.mjs [--runs N]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const webDir = path.join(root, 'web');
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 40;
const ORIGIN = 'http://workspace.bench';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png', '.woff2': 'font/woff2' };

const round5 = (x) => Math.round(x * 1e5) / 1e5;

function largeDocument() {
  const pilots = Array.from({ length: 12 }, (_, i) => ({ id: i + 1, name: `Pilot ${i + 1}` }));
  const countries = Array.from({ length: 8 }, (_, i) => ({ id: i + 1, name: `Country ${i + 1}`, accommodationPrice: 60 + i, foodPrice: 25 + i }));
  const tracks = Array.from({ length: 30 }, (_, i) => ({
    id: i + 1,
    name: `Track ${i + 1}`,
    distanceKm: 300 + i * 37,
    countryId: (i % 8) + 1,
    coords: { lat: 45 + i * 0.1, lon: 10 + i * 0.1 },
    // OSRM answers with coordinates of 5 decimals
    routeGeometry: Array.from({ length: 5000 }, (_, k) => [round5(47.5 - k * 0.0005 - i * 0.01), round5(19.04 - k * 0.0017)]),
    distanceSource: 'road',
    routeFuelPrice: 1.71 + i * 0.001,
    routeFuelCountries: ['HU', 'SI', 'IT'],
  }));
  const lines = Array.from({ length: 50 }, (_, i) => ({
    id: i + 1, pilotId: (i % 12) + 1, trackId: (i % 30) + 1, chassisOn: i % 2 === 0, engineOn: i % 3 === 0,
    days: 3, rentalDays: 2, mechanicRate: 120, entryFee: 250, shareTravelOn: i % 4 === 0, travelShareManual: null,
  }));
  const catalog = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, name: `Brake part ${i + 1}`, buyPrice: 10 + i, sellPrice: 14 + i, stock: i % 7 }));
  const usage = {};
  for (const p of pilots) usage[String(p.id)] = { 1: 2, 5: 1, 40: 3 };
  return {
    lang: 'hu', currency: 'HUF', exchangeRates: { HUF: 392.85, GBP: 0.84 }, lastRateDate: new Date().toISOString().slice(0, 10),
    nextPilotId: 13, pilots, nextCountryId: 9, countries, nextTrackId: 31, tracks, nextLineId: 51,
    team: { name: 'Bench Racing', hq: 'Budapest', consumption: 12, fuelPrice: 1.7, chassisPrice: 150, enginePrice: 200, baseDailyCost: 200, tollPrice: 40, logo: null },
    quote: { client: 'Client', date: '2026-05-01', lines },
    printSettings: { scope: 'team', pilotId: null, cols: { base: true, mechanic: true, accomFood: true, rental: true, entry: true, travel: true } },
    settlement: { admin: { username: '' }, nextPartId: 301, catalog, activePilotId: 1, usage, stockSourced: {}, extras: {}, nextCustomItemId: 1 },
    kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await chromium.launch({
  executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/shared/gate.js') {
      return route.fulfill({ contentType: 'text/javascript', body: 'window.zeveveGateReady = new Promise(function () {});' });
    }
    if (url.pathname === '/config.js') {
      return route.fulfill({ contentType: 'text/javascript', body: "window.ZEVEVE_CONFIG = { SUPABASE_URL: 'http://backend.invalid', SUPABASE_ANON_KEY: 'bench', EXCHANGE_RATE_URL: 'http://rates.invalid' };" });
    }
    const file = path.join(webDir, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(webDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  await context.addInitScript((doc) => {
    if (!localStorage.getItem('zeveve_combined_state_v2')) localStorage.setItem('zeveve_combined_state_v2', doc);
  }, JSON.stringify(largeDocument()));

  const page = await context.newPage();
  await page.goto(`${ORIGIN}/app.html`);
  await page.waitForFunction(() => typeof renderAll === 'function' && state && state.tracks.length === 30);

  const result = await page.evaluate((runs) => {
    const time = (fn) => { const t0 = performance.now(); fn(); return performance.now() - t0; };
    const render = [], save = [], serialise = [], write = [];
    const text = serializeDocument(state);
    for (let i = 0; i < 5; i++) { renderAll(); saveState(); }
    for (let i = 0; i < runs; i++) {
      render.push(time(renderAll));
      save.push(time(saveState));
      serialise.push(time(() => JSON.stringify(state)));
      write.push(time(() => localStorage.setItem('zeveve_combined_state_v2', text)));
    }
    return { render, save, serialise, write, bytes: text.length };
  }, RUNS);

  const r = median(result.render), s = median(result.save), base = median(result.serialise), w = median(result.write);
  console.log(`workspace: document ${(result.bytes / 1024).toFixed(0)} KiB, ${RUNS} runs`);
  console.log(`workspace: renderAll median ${r.toFixed(2)} ms`);
  console.log(`workspace: saveState median ${s.toFixed(2)} ms; plain JSON.stringify ${base.toFixed(2)} ms (ratio ${(s / base).toFixed(2)}); the storage write alone ${w.toFixed(2)} ms`);
  console.log(`workspace: save + redraw ${(r + s).toFixed(2)} ms = ${((r + s) / 16).toFixed(2)} x the 16 ms budget`);
} finally {
  await browser.close();
}
