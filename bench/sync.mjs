#!/usr/bin/env node
// Cloud sync benchmark with the large workspace document (road routes as the workspace stores
// them): the time from a mechanic's record_part_usage call to the leader page's redraw (p50, p95,
// p99 over the calls), against the 150 ms p99 budget, split into the row reaching the page and
// taking it in; which redraw the page made (a change of counts only redraws the parts' rows and
// the totals, renderCountsChange; anything else the whole page, renderAll); and the time of one
// three-way merge of that document.
//
// korvana-server runs on a throw-away data folder; the leader's page is headless chromium.
//
//   node bench/sync.mjs [--calls N]
import os from 'node:os';
import { chromium } from 'playwright-core';
import { startServer, newClient } from '../tests/lib/server.mjs';
import { percentile, fmt } from './lib.mjs';
import { roadDocument, storedDocument } from './documents.mjs';

const callsArg = process.argv.indexOf('--calls');
const CALLS = callsArg > 0 ? Number(process.argv[callsArg + 1]) : 100;
const BUDGET_MS = 150;
const nowMs = () => performance.timeOrigin + performance.now();

const server = await startServer();
let browser;
try {
  const leaderEmail = `bench-leader-${Date.now()}@example.com`;
  const password = 'jelszo-123';
  const leader = newClient(server, { auth: { autoRefreshToken: false } });
  const signed = await leader.auth.signUp({ email: leaderEmail, password });
  if (signed.error) throw new Error(signed.error.message);
  const doc = storedDocument(roadDocument());
  const bytes = JSON.stringify(doc).length;
  const written = await leader.from('team_data').upsert({ user_id: signed.data.user.id, data: doc, updated_at: new Date().toISOString() });
  if (written.error) throw new Error(written.error.message);
  const code = await leader.rpc('generate_pilot_code', { p_pilot_id: 1 });
  if (code.error) throw new Error(code.error.message);
  const mechanic = newClient(server, { auth: { autoRefreshToken: false } });
  const m = await mechanic.auth.signUp({ email: `bench-mechanic-${Date.now()}@example.com`, password });
  if (m.error) throw new Error(m.error.message);
  const joined = await mechanic.rpc('join_team_via_pilot_code', { p_code: String(code.data) });
  if (joined.error) throw new Error(joined.error.message);

  browser = await chromium.launch({
    executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ baseURL: server.url.replace(/\/$/, '') + '/', serviceWorkers: 'block' });
  await context.route((url) => !url.href.startsWith(server.url.replace(/\/$/, '')), (route) => route.abort());
  const page = await context.newPage();
  await page.goto('login.html');
  await page.fill('#email', leaderEmail);
  await page.fill('#password', password);
  await page.click('#submitBtn');
  await page.waitForURL(/\/app\.html$/);
  await page.waitForFunction(() => typeof cloudSyncReady !== 'undefined' && cloudSyncReady && cloudRealtimeChannel && cloudRealtimeChannel.state === 'joined', null, { timeout: 60000 });
  await page.evaluate(() => {
    window.takeTimes = [];
    const originalTake = window.takeCloudRow;
    window.takeCloudRow = function () {
      const t0 = performance.timeOrigin + performance.now();
      const result = originalTake.apply(this, arguments);
      window.takeTimes.push([t0, performance.timeOrigin + performance.now()]);
      return result;
    };
    // Every redraw, whole or of the counts only, with when it ended and which it was.
    window.redraws = [];
    for (const name of ['renderAll', 'renderCountsChange']) {
      const original = window[name];
      if (typeof original !== 'function') continue;
      window[name] = function () {
        const result = original.apply(this, arguments);
        window.redraws.push({ at: performance.timeOrigin + performance.now(), whole: name === 'renderAll' });
        return result;
      };
    }
  });

  const latencies = [], arrivals = [], intakes = [];
  let whole = 0;
  for (let i = 0; i < CALLS + 3; i++) {
    const seen = await page.evaluate(() => window.redraws.length);
    const t0 = nowMs();
    const res = await mechanic.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 2, p_delta: i % 2 === 0 ? 1 : -1 });
    if (res.error) throw new Error(res.error.message);
    await page.waitForFunction((n) => window.redraws.length > n, seen, { timeout: 30000, polling: 5 });
    const redrawn = await page.evaluate((n) => window.redraws[n], seen);
    const take = await page.evaluate(() => window.takeTimes[window.takeTimes.length - 1]);
    if (i >= 3) {
      latencies.push(redrawn.at - t0);
      arrivals.push(take[0] - t0);
      intakes.push(take[1] - take[0]);
      whole += redrawn.whole ? 1 : 0;
    }
    await new Promise((resolve) => setTimeout(resolve, 30));
  }

  // One merge of the large document: this page renamed the team and used a part, the other
  // writer used another part.
  const merge = await page.evaluate(() => {
    // As in the page: the shared document and this page's share their road routes; the other
    // writer's arrives parsed afresh.
    const text = JSON.stringify(state);
    const base = JSON.parse(text);
    const local = cloneDocument(base);
    const remote = JSON.parse(text);
    local.team.name = 'Local';
    local.settlement.usage['2'] = { 7: 1 };
    remote.settlement.usage['3'] = { 9: 2 };
    const times = [];
    for (let i = 0; i < 25; i++) {
      const t0 = performance.now();
      mergeDocuments(base, local, remote);
      times.push(performance.now() - t0);
    }
    return times.sort((a, b) => a - b);
  });

  const s = [...latencies].sort((a, b) => a - b);
  const p99 = percentile(s, 99);
  console.log(`sync: document ${(bytes / 1024).toFixed(0)} KiB (road routes as stored), ${latencies.length} calls, load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  console.log(`sync: mechanic's call to the leader page's redraw p50 ${fmt(percentile(s, 50))} ms, p95 ${fmt(percentile(s, 95))} ms, p99 ${fmt(p99)} ms = ${fmt(p99 / BUDGET_MS)} x the ${BUDGET_MS} ms p99 budget`);
  const a = [...arrivals].sort((x, y) => x - y), k = [...intakes].sort((x, y) => x - y);
  console.log(`sync: of which the call to the row reaching the page p50 ${fmt(percentile(a, 50))} ms, p95 ${fmt(percentile(a, 95))} ms; taking it in and redrawing p50 ${fmt(percentile(k, 50))} ms, p95 ${fmt(percentile(k, 95))} ms`);
  console.log(`sync: the page redrew the parts' rows and the totals (renderCountsChange) ${latencies.length - whole} times, the whole page (renderAll) ${whole} times`);
  console.log(`sync: one three-way merge of the document median ${fmt(percentile(merge, 50))} ms, max ${fmt(merge[merge.length - 1])} ms`);
} finally {
  await browser?.close();
  await server.stop();
}
