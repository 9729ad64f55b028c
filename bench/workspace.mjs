#!/usr/bin/env node
// Workspace benchmark: the full redraw and one save with the large state document (300 parts,
// 50 quote lines, 30 tracks with road routes of 500 to 900 km as the workspace stores them), in
// headless chromium; the keystroke path of a quote line's number field to its drawn frame; the
// entry fee's own keystroke path (save, that card's breakdown and total, the summary, style and
// layout); and a stepper tap in the settlement tab (save, its one row, the totals), as pilot and
// as admin. The same figures follow for the earlier benchmark document (30 straight-line routes
// of 5 000 points, taken as they come), measured in the same run.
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
import { roadDocument, storedDocument, straightLineDocument } from './documents.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const webDir = path.join(root, 'web');
const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 40;
const ORIGIN = 'http://workspace.bench';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png', '.woff2': 'font/woff2' };

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await chromium.launch({
  executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  async function measure(label, doc, keepRoutes) {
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
    }, JSON.stringify(doc));
    if (keepRoutes) {
      // As the page was before road routes were kept at the map's resolution.
      await context.route(`${ORIGIN}/app/logic/simplify.js`, async (route) => route.fulfill({
        contentType: 'text/javascript',
        body: `${fs.readFileSync(path.join(webDir, 'app', 'logic', 'simplify.js'), 'utf8')}\nfunction simplifyStoredRoutes() { return 0; }\n`,
      }));
    }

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

    // Keystroke to redrawn card: a value typed into a quote line's number field (which commits on
    // every keystroke), until the frame after it has been drawn. Keys come 50 ms apart, as from a
    // fast typist, so that gathered local-storage writes land where they would while typing.
    const keys = await page.evaluate(async (runs) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const field = () => document.querySelector('#linesContainer input[type="number"]');
      const source = field() ? 'a quote line field' : 'a quote line change with saveState and renderAll';
      const times = [];
      for (let i = 0; i < runs + 5; i++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        const t0 = performance.now();
        const input = field();
        if (input) {
          input.value = String(100 + i);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        } else {
          state.quote.lines[0].entryFee = 100 + i;
          saveState();
          renderAll();
        }
        await frame();
        if (i >= 5) times.push(performance.now() - t0);
      }
      // The gathered write that follows the typing.
      saveState();
      const t0 = performance.now();
      flushLocalSave();
      return { times, source, flush: performance.now() - t0 };
    }, RUNS);

    // Entry-fee keystroke: the page's input handler on the entry fee of a line in the middle of the
    // quote (save, that card's figures, the summary and the print summary), then a layout read so
    // that style and layout are counted; nothing else runs in between.
    const entryFee = await page.evaluate((runs) => {
      renderAll();
      const entry = document.querySelectorAll('.line-card')[25].querySelector('.line-entry');
      entry.focus();
      const times = [];
      for (let i = 0; i < runs * 5 + 10; i++) {
        const t0 = performance.now();
        entry.value = String(100 + (i % 50));
        entry.dispatchEvent(new Event('input', { bubbles: true }));
        void document.body.offsetHeight;
        if (i >= 10) times.push(performance.now() - t0);
      }
      flushLocalSave();
      return times;
    }, RUNS);

    // Stepper tap in the settlement tab with all 300 parts listed: the click handler (stock
    // accounting, save, that row and the totals), then a layout read. Taps alternate + and − on
    // the first row; in admin mode the catalogue table and the margin revenue follow as well.
    const taps = await page.evaluate((runs) => {
      document.querySelector('.mode-btn[data-mode="settlement"]').click();
      const measure = (admin) => {
        isAdmin = admin;
        partsShowAll = true;
        renderAll();
        const times = [];
        for (let i = 0; i < runs * 5 + 10; i++) {
          const button = document.querySelector('#partsList .part-row ' + (i % 2 ? '.qty-minus' : '.qty-plus'));
          const t0 = performance.now();
          button.click();
          void document.body.offsetHeight;
          if (i >= 10) times.push(performance.now() - t0);
        }
        flushLocalSave();
        return { times, rows: document.querySelectorAll('#partsList .part-row').length };
      };
      return { pilot: measure(false), admin: measure(true) };
    }, RUNS);

    const r = median(result.render), s = median(result.save), base = median(result.serialise), w = median(result.write);
    console.log(`workspace: ${label}: document ${(result.bytes / 1024).toFixed(0)} KiB, ${RUNS} runs`);
    console.log(`workspace: ${label}: renderAll median ${r.toFixed(2)} ms`);
    console.log(`workspace: ${label}: saveState median ${s.toFixed(2)} ms; plain JSON.stringify ${base.toFixed(2)} ms (ratio ${(s / base).toFixed(2)}); the storage write alone ${w.toFixed(2)} ms`);
    console.log(`workspace: ${label}: save + redraw ${(r + s).toFixed(2)} ms = ${((r + s) / 16).toFixed(2)} x the 16 ms budget`);
    const sortedKeys = [...keys.times].sort((a, b) => a - b);
    const keyMedian = median(keys.times), keyP95 = sortedKeys[Math.min(sortedKeys.length - 1, Math.floor(0.95 * sortedKeys.length))];
    console.log(`workspace: ${label}: keystroke to redrawn card (${keys.source}) median ${keyMedian.toFixed(2)} ms = ${(keyMedian / 16).toFixed(2)} x the 16 ms budget; p95 ${keyP95.toFixed(2)} ms`);
    console.log(`workspace: ${label}: the gathered local-storage write, off the keystroke path: ${keys.flush.toFixed(2)} ms`);
    const sortedFee = [...entryFee].sort((a, b) => a - b);
    const feeMedian = median(entryFee), feeP95 = sortedFee[Math.min(sortedFee.length - 1, Math.floor(0.95 * sortedFee.length))];
    console.log(`workspace: ${label}: entry-fee keystroke (save + that card + summary + layout) median ${feeMedian.toFixed(2)} ms = ${(feeMedian / 16).toFixed(2)} x the 16 ms budget; p95 ${feeP95.toFixed(2)} ms`);
    for (const [what, run] of [['stepper tap', taps.pilot], ['stepper tap in admin mode', taps.admin]]) {
      const sorted = [...run.times].sort((a, b) => a - b);
      const m = median(run.times), p95 = sorted[Math.min(sorted.length - 1, Math.floor(0.95 * sorted.length))];
      console.log(`workspace: ${label}: ${what} (${run.rows} parts listed; save + row + totals + layout) median ${m.toFixed(2)} ms = ${(m / 16).toFixed(2)} x the 16 ms budget; p95 ${p95.toFixed(2)} ms`);
    }
    await context.close();
  }

  await measure('road routes as stored', storedDocument(roadDocument()), false);
  await measure('earlier fixture', straightLineDocument(), true);
} finally {
  await browser.close();
}
