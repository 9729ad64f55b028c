#!/usr/bin/env node
// The mechanic's hot path with the large leader document (300 parts, 50 quote lines, 30 tracks
// with road routes of 500 to 900 km, as the workspace stores them: at the map's resolution), and
// in the same run with the earlier benchmark document (the same with 30 straight-line routes of
// 5 000 points, about 2.6 MB, taken by a leader page that keeps routes as they come, as before):
//
//   0. the documents' sizes: the road routes as the routing service answers them and as stored;
//   1. record_part_usage inside PostgreSQL (libpq, the caller's role and claims set as the
//      server sets them), against the procedure as first written (it rebuilt the whole
//      settlement member), installed beside it under another name; the backend's CPU per call;
//   2. the call through HTTP to the change notification at 1, 5 and 10 subscribers of the
//      leader's row (WebSockets, each message parsed as a page parses it);
//   3. taps on the mechanic page to the redraw of the leader's open workspace that shows the
//      new count (headless chromium, one leader page plus 0 or 9 further subscribers).
//
// Budget: tap to leader page redraw at most 150 ms p99. Clocks: every timestamp is the epoch
// in milliseconds of this machine (node and chromium read the same clock). The machine's load
// average is printed at the start and the end: the figures move with it.
//
//   node bench/mechanic.mjs [--taps N] [--rounds N] [--only road|earlier]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { startServer, newClient, signUp, waitFor, root } from '../tests/lib/server.mjs';
import { CHROMIUM_ARGS } from '../tests/e2e/harness.mjs';
import { PgWire, summary, nowMs, fmt, treeCpuMs, cpuBetween, rendererPids } from './lib.mjs';
import { roadDocument, storedDocument, straightLineDocument, routeFigures } from './documents.mjs';
import { procedureBeforeTapIds, measureTapIds } from './mechanic-tap-ids.mjs';

const require = createRequire(path.join(root, 'package.json'));
const { WebSocket } = require('ws');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const TAPS = arg('--taps', 200);
const onlyArg = process.argv.indexOf('--only');
const ONLY = onlyArg > 0 ? process.argv[onlyArg + 1] : null;
const ROUNDS = arg('--rounds', Number(process.env.BENCH_ROUNDS || 200));
const BUDGET_MS = 150;
// Each measuring loop stops after this long, so that a slow machine still finishes within the
// stage's time limit; the figures then say how many samples they hold.
const LOOP_CAP_MS = Number(process.env.BENCH_MECHANIC_LOOP_SECONDS || 30) * 1000;
const capped = (started) => nowMs() - started > LOOP_CAP_MS;

// CPU time of a process in ms (user + system), from /proc: unlike wall time it hardly moves
// with the load of a shared machine.
const CLOCK_TICK_MS = 10;
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * CLOCK_TICK_MS;
}
const PILOT = 1;

// The procedure as the first migration wrote it, under another name, for the same-run baseline.
function firstProcedure() {
  const text = fs.readFileSync(path.join(root, 'db', 'migrations', '0003_team_procedures.sql'), 'utf8');
  const start = text.indexOf('create function public.record_part_usage(');
  const end = text.indexOf('end $$;', start) + 'end $$;'.length;
  if (start < 0 || end < start) throw new Error('record_part_usage not found in 0003_team_procedures.sql');
  return text.slice(start, end).replace('public.record_part_usage(', 'public.bench_first_record_part_usage(');
}

const line = (label, s, extra = '') =>
  console.log(`${label.padEnd(52)} p50 ${fmt(s.p50).padStart(8)} ms   p99 ${fmt(s.p99).padStart(8)} ms   n ${s.n}${extra}`);

// The documents: the road routes as the routing service answers them (sizes only) and as the
// workspace stores them, and the earlier benchmark document.
const road = roadDocument();
const FIXTURES = [
  { key: 'earlier', label: 'earlier fixture (30 straight-line routes of 5 000 points)', doc: straightLineDocument(), keepRoutes: true },
  { key: 'road', label: 'road routes as stored', doc: storedDocument(road), keepRoutes: false },
].filter((fx) => !ONLY || fx.key === ONLY);
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const MB = (bytes) => (bytes / 1e6).toFixed(2);

const server = await startServer({ extraArgs: ['--postgres-option', 'max_connections=200'] });
const sockDir = path.join(server.dataDir, 'run');
let browser;
try {
  console.log(`mechanic: load average at the start ${load()} (${os.cpus().length} cores); ${ROUNDS} calls per figure, ${TAPS} taps, `
    + `each loop at most ${LOOP_CAP_MS / 1000} s`);
  const answered = routeFigures(road);
  const stored = routeFigures(storedDocument(road));
  console.log(`mechanic: road routes as the routing service answers them: ${answered.points} points (${answered.min} to ${answered.max} a route), `
    + `document ${MB(answered.bytes)} MB`);
  console.log(`mechanic: the same routes as stored (3 m):                 ${stored.points} points (${stored.min} to ${stored.max} a route), `
    + `document ${MB(stored.bytes)} MB = ${(stored.bytes / answered.bytes).toFixed(3)} x`);

  // ---- the teams: per document a leader and a mechanic bound to pilot 1 --------------------
  for (const fx of FIXTURES) {
    fx.leaderClient = newClient(server, { auth: { autoRefreshToken: false } });
    fx.leaderEmail = `bench-leader-${fx.key}-${process.pid}@example.com`;
    ({ session: fx.leader } = await signUp(fx.leaderClient, fx.leaderEmail, 'pw-aaaaaa'));
    fx.bytes = Buffer.byteLength(JSON.stringify(fx.doc));
    const { error: upsertError } = await fx.leaderClient.from('team_data')
      .upsert({ user_id: fx.leader.user.id, data: fx.doc, updated_at: new Date().toISOString() });
    if (upsertError) throw new Error(upsertError.message);
    const { data: code, error: codeError } = await fx.leaderClient.rpc('generate_pilot_code', { p_pilot_id: PILOT });
    if (codeError) throw new Error(codeError.message);
    fx.mechanicClient = newClient(server, { auth: { autoRefreshToken: false } });
    fx.mechanicEmail = `bench-mechanic-${fx.key}-${process.pid}@example.com`;
    ({ session: fx.mechanic } = await signUp(fx.mechanicClient, fx.mechanicEmail, 'pw-aaaaaa'));
    const { error: joinError } = await fx.mechanicClient.rpc('join_team_via_pilot_code', { p_code: code });
    if (joinError) throw new Error(joinError.message);
    const [size] = await server.psql(`select pg_column_size(data) as stored_bytes from public.team_data where user_id = '${fx.leader.user.id}'`);
    console.log(`mechanic: ${fx.label}: ${MB(fx.bytes)} MB of JSON, ${MB(Number(size.stored_bytes))} MB stored in the row`);
  }

  // ---- 1. inside PostgreSQL ------------------------------------------------------------------
  await server.psql(`${firstProcedure()}
    grant execute on function public.bench_first_record_part_usage(bigint, bigint, integer) to authenticated;`);
  const db = await PgWire.connect(sockDir);
  await db.query(`set application_name = 'korvana-bench-mechanic'`);
  const [{ pid: backend }] = await server.psql(`select pid from pg_stat_activity where application_name = 'korvana-bench-mechanic'`);
  for (const fx of FIXTURES) {
    console.log(`mechanic: ${fx.label}`);
    const leaderId = fx.leader.user.id;
    const claims = JSON.stringify({ sub: fx.mechanic.user.id, role: 'authenticated' });
    // Wall time per statement, and the backend's CPU time per statement over the whole loop.
    const kinds = {
      first: { label: 'SQL: procedure as first written (baseline)', times: [], cpu: 0 },
      now: { label: 'SQL: record_part_usage now', times: [], cpu: 0 },
      floor: { label: 'SQL: any change of the document (one jsonb_set)', times: [], cpu: 0 },
      read: { label: 'SQL: the document read out as text', times: [], cpu: 0 },
      readout: { label: 'SQL: the row read out as the realtime module does', times: [], cpu: 0 },
      rowToJson: { label: 'SQL: the row read out through row_to_json (baseline)', times: [], cpu: 0 },
    };
    const statements = (r) => ({
      // The baseline's write is marked as a tap, as today's procedure marks its own, so that the
      // history trigger for the leader's writes stays out of both (also out of the floor).
      first: `begin; set local role authenticated; select set_config('request.jwt.claims', '${claims}', true);
        select set_config('korvana.usage_write', 'tap', true); select public.bench_first_record_part_usage(${PILOT}, ${101 + (r % 100)}, ${r % 4 < 2 ? 1 : -1}); commit;`,
      now: `begin; set local role authenticated; select set_config('request.jwt.claims', '${claims}', true);
        select public.record_part_usage(${PILOT}, ${101 + (r % 100)}, ${r % 4 < 2 ? 1 : -1}); commit;`,
      floor: `begin; select set_config('korvana.usage_write', 'tap', true);
        update public.team_data set data = jsonb_set(data, '{benchMark}', '${r}') where user_id = '${leaderId}'; commit;`,
      read: `select length(data::text) from public.team_data where user_id = '${leaderId}'`,
      readout: `select length(to_json(t.user_id)::text), length(t.data::text), length(to_json(t.updated_at)::text)
        from public.team_data t where t.user_id = '${leaderId}'`,
      // How the realtime module read a row before: row_to_json, with a test of each jsonb value
      // for a JSON string that unpacked the document a second time.
      rowToJson: `select length((select row_to_json(r) from (select t.user_id,
        case when jsonb_typeof(t.data) = 'string' then to_jsonb(t.data::text) else t.data end as data, t.updated_at) r)::text)
        from public.team_data t where t.user_id = '${leaderId}'`,
    });
    // The kinds take turns, so that a change in the machine's load moves all of them alike.
    // The procedures change parts 101 to 200; the later stages use parts 7 and 9.
    const sqlStarted = nowMs();
    for (let r = 0; r < ROUNDS && !capped(sqlStarted); r++) {
      for (const [key, sql] of Object.entries(statements(r))) {
        const c0 = cpuMs(backend);
        const t0 = nowMs();
        await db.query(sql);
        kinds[key].times.push(nowMs() - t0);
        kinds[key].cpu += cpuMs(backend) - c0;
      }
    }
    await db.query(`update public.team_data set data = data - 'benchMark' where user_id = '${leaderId}'`);
    for (const k of Object.values(kinds)) {
      line(`  ${k.label}`, summary(k.times), `   CPU ${fmt(k.cpu / k.times.length, 1)} ms per call`);
    }
    console.log(`${'  ratio now / first written'.padEnd(52)} p50 ${fmt(summary(kinds.now.times).p50 / summary(kinds.first.times).p50)}`
      + `   CPU ${fmt(kinds.now.cpu / kinds.first.cpu)}`);
    fx.tapCpu = kinds.now.cpu / kinds.now.times.length;
  }

  // ---- 1b. the tap id and the usage history, against the procedure before tap ids -------------
  await server.psql(procedureBeforeTapIds(root));
  for (const fx of FIXTURES) {
    console.log(`mechanic: tap ids and history, ${fx.label}`);
    await measureTapIds({ db, backendPid: backend, leaderId: fx.leader.user.id, mechanicId: fx.mechanic.user.id,
      pilot: PILOT, rounds: ROUNDS, capMs: LOOP_CAP_MS, line });
  }
  db.close();

  // ---- 2. HTTP call to the notification at the subscribers -----------------------------------
  // A subscriber of the leader's row. onChange null: the messages are received, not parsed (a
  // subscriber on another device, whose parsing does not take this machine's time).
  async function subscriber(fx, onChange) {
    const ws = new WebSocket(`${server.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${server.anonKey}&vsn=2.0.0`);
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
    let joined;
    const ready = new Promise((resolve) => { joined = resolve; });
    ws.on('message', (d) => {
      if (!onChange && d.length > 10000) return;
      const [, , , event, payload] = JSON.parse(d.toString());
      if (event === 'phx_reply' && payload.status === 'ok') joined();
      if (event === 'postgres_changes' && onChange) onChange(payload.data.record, nowMs());
    });
    ws.send(JSON.stringify(['1', '1', `realtime:team_data_${fx.leader.user.id}`, 'phx_join', {
      config: { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${fx.leader.user.id}` }] },
      access_token: fx.leader.access_token,
    }]));
    await ready;
    return ws;
  }

  const rpcUrl = `${server.url}/rest/v1/rpc/record_part_usage`;
  for (const fx of FIXTURES) {
    console.log(`mechanic: ${fx.label}`);
    const headers = { apikey: server.anonKey, Authorization: `Bearer ${fx.mechanic.access_token}`, 'Content-Type': 'application/json' };
    async function call(part, delta) {
      const res = await fetch(rpcUrl, { method: 'POST', headers, body: JSON.stringify({ p_pilot_id: PILOT, p_part_id: part, p_delta: delta }) });
      await res.arrayBuffer();
      if (!res.ok) throw new Error(`record_part_usage answered ${res.status}`);
    }
    let part7 = 0; // pilot 1's count of part 7, which only this stage changes
    for (const count of [1, 5, 10]) {
      const notified = [];
      const callTimes = [];
      let expected;
      let t0 = 0;
      const sockets = [];
      for (let i = 0; i < count; i++) {
        sockets.push(await subscriber(fx, (record, at) => {
          if (record.data.settlement.usage[String(PILOT)]?.['7'] === expected) notified.push(at - t0);
        }));
      }
      const started = nowMs();
      for (let r = 0; r < ROUNDS && !capped(started); r++) {
        const delta = part7 === 0 ? 1 : -1;
        part7 += delta;
        expected = part7 || undefined;
        const seen = notified.length;
        t0 = nowMs();
        await call(7, delta);
        callTimes.push(nowMs() - t0);
        await waitFor(() => notified.length >= seen + count, { what: `notification ${r} at ${count} subscribers`, intervalMs: 1 });
      }
      for (const ws of sockets) ws.close();
      if (count === 1) line('  HTTP: call to its answer', summary(callTimes));
      line(`  call to notification, ${count} subscriber(s)`, summary(notified), `   budget ${BUDGET_MS} ms`);
    }
  }

  // ---- 3. mechanic page tap to the leader page's redraw --------------------------------------
  browser = await chromium.launch({ executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
  // keepRoutes: the page takes road routes as they come, as it did before they were kept at the
  // map's resolution (the earlier document's leader page, so that its row stays as it was).
  async function signedInPage(email, { init, keepRoutes = false } = {}) {
    const context = await browser.newContext({ baseURL: server.url + '/', viewport: { width: 1280, height: 900 }, serviceWorkers: 'block' });
    if (init) await context.addInitScript(init);
    if (keepRoutes) {
      await context.route('**/app/logic/simplify.js*', async (route) => {
        const response = await route.fetch();
        await route.fulfill({ response, body: `${await response.text()}\nfunction simplifyStoredRoutes() { return 0; }\n` });
      });
    }
    context.setDefaultTimeout(60_000);
    const page = await context.newPage();
    await page.goto('login.html');
    await page.fill('#email', email);
    await page.fill('#password', 'pw-aaaaaa');
    await page.click('#submitBtn');
    await page.waitForURL((url) => !url.pathname.endsWith('/login.html'));
    return page;
  }
  // The leader page notes when each large WebSocket message (a change of the row) arrives, before
  // the backend library parses it.
  const noteFrames = () => {
    window.__frames = [];
    const Native = window.WebSocket;
    window.WebSocket = function (url, protocols) {
      const ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
      ws.addEventListener('message', (e) => {
        if (typeof e.data === 'string' && e.data.length > 20000) window.__frames.push(performance.timeOrigin + performance.now());
      });
      return ws;
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  };

  for (const fx of FIXTURES) {
    console.log(`mechanic: ${fx.label}`);
    // Each page has a renderer of its own (each has a context of its own): the ones that appear
    // with it are its.
    const renderersBefore = rendererPids();
    const mechanicPage = await signedInPage(fx.mechanicEmail);
    const mechanicRenderers = new Set([...rendererPids()].filter((pid) => !renderersBefore.has(pid)));
    await mechanicPage.waitForSelector('#partsList .part-row');
    const leaderPage = await signedInPage(fx.leaderEmail, { init: noteFrames, keepRoutes: fx.keepRoutes });
    const leaderRenderers = new Set([...rendererPids()].filter((pid) => !renderersBefore.has(pid) && !mechanicRenderers.has(pid)));
    const byPage = (pid, name) => (leaderRenderers.has(pid) ? 'chromium leader page'
      : mechanicRenderers.has(pid) ? 'chromium mechanic page' : name);
    await leaderPage.waitForFunction(() => typeof window.renderAll === 'function' && window.zeveveAccess);
    // Each finished redraw of the workspace (whole, or of the counts only) is noted with the count
    // it shows for part 9, and each intake of a row with its start and length.
    await leaderPage.evaluate((pilot) => {
      window.__redraws = [];
      window.__intakes = [];
      for (const name of ['renderAll', 'renderCountsChange']) {
        const draw = window[name];
        if (typeof draw !== 'function') continue;
        window[name] = function () {
          const t0 = performance.now();
          const result = draw.apply(this, arguments);
          const t1 = performance.now();
          const usage = (state.settlement.usage || {})[String(pilot)] || {};
          window.__redraws.push({ at: performance.timeOrigin + t1, took: t1 - t0, count: usage['9'] || 0, whole: name === 'renderAll' });
          return result;
        };
      }
      // While __wholeIntake is set the page takes every row whole and redraws all of it, as it did
      // before changes of counts were taken in place: the same-run baseline of the intake.
      const counts = window.countsOnlyChange;
      window.countsOnlyChange = function () { return window.__wholeIntake ? null : counts.apply(this, arguments); };
      const take = window.takeCloudRow;
      window.takeCloudRow = function () {
        const t0 = performance.now();
        const result = take.apply(this, arguments);
        window.__intakes.push({ at: performance.timeOrigin + t0, took: performance.now() - t0 });
        return result;
      };
    }, PILOT);
    // The workspace subscribes once the gate has passed and the cloud row is taken.
    await leaderPage.waitForTimeout(1500);

    const plus = mechanicPage.locator('.part-row').filter({ hasText: /^Brake part 9\b/ }).locator('.step.plus');
    const minus = mechanicPage.locator('.part-row').filter({ hasText: /^Brake part 9\b/ }).locator('.step.minus');
    fx.taps = {};
    for (const extra of [0, 9]) {
      const sockets = [];
      for (let i = 0; i < extra; i++) sockets.push(await subscriber(fx, null));
      // With one subscriber, every other pair of taps is taken whole (the baseline); with ten, none.
      const newRun = () => ({ times: [], redraws: [], whole: 0, cpu: {}, parts: { request: [], call: [], notify: [], frame: [], parse: [], intake: [] } });
      const runs = { now: newRun() };
      if (extra === 0) runs.before = newRun();
      let count = await leaderPage.evaluate(() => (state.settlement.usage['1'] || {})['9'] || 0);
      const started = nowMs();
      for (let r = 0; r < TAPS && !capped(started); r++) {
        const up = r % 2 === 0;
        count += up ? 1 : -1;
        const run = runs.before && Math.floor(r / 2) % 2 === 1 ? runs.before : runs.now;
        await leaderPage.evaluate((w) => { window.__wholeIntake = w; }, run === runs.before);
        const { times, redraws, parts } = run;
        const [seen, framesSeen, intakesSeen] = await leaderPage.evaluate(() => [window.__redraws.length, window.__frames.length, window.__intakes.length]);
        const cpuBefore = treeCpuMs();
        const at = await (up ? plus : minus).evaluate((button) => {
          const t = performance.timeOrigin + performance.now();
          button.click();
          return t;
        });
        const drawn = await leaderPage.waitForFunction(({ seen, count }) =>
          window.__redraws.slice(seen).find((d) => d.count === count), { seen, count }, { polling: 'raf', timeout: 60_000 });
        const redraw = await drawn.jsonValue();
        // The CPU that the tap took on this machine, of every process of the benchmark.
        const cpuUsed = cpuBetween(cpuBefore, treeCpuMs(), byPage);
        for (const name of Object.keys(cpuUsed)) run.cpu[name] = (run.cpu[name] || 0) + cpuUsed[name];
        times.push(redraw.at - at);
        redraws.push(redraw.took);
        run.whole += redraw.whole ? 1 : 0;
        // The last frame and intake before the redraw are the ones that carried the new count.
        const [frame, intake] = await leaderPage.evaluate(({ framesSeen, intakesSeen, end }) => [
          window.__frames.slice(framesSeen).filter((f) => f <= end).pop(),
          window.__intakes.slice(intakesSeen).filter((i) => i.at <= end).pop(),
        ], { framesSeen, intakesSeen, end: redraw.at });
        // The mechanic page's call, as its resource timing saw it: sent, and answered.
        const sent = await mechanicPage.evaluate(() => {
          const entry = performance.getEntriesByType('resource').filter((e) => e.name.includes('/rpc/record_part_usage')).pop();
          performance.clearResourceTimings();
          return entry && [performance.timeOrigin + entry.startTime, performance.timeOrigin + entry.responseEnd];
        });
        if (frame !== undefined && intake) {
          if (sent) {
            parts.request.push(sent[0] - at);
            parts.call.push(sent[1] - sent[0]);
            parts.notify.push(frame - sent[1]);
          }
          parts.frame.push(frame - at);
          parts.parse.push(intake.at - frame);
          parts.intake.push(intake.took);
        }
      }
      for (const ws of sockets) ws.close();
      await leaderPage.evaluate(() => { window.__wholeIntake = false; });
      for (const [key, { times, redraws, whole, parts, cpu: used }] of Object.entries(runs)) {
        const s = summary(times);
        const cpuOf = (match) => Object.keys(used).filter(match).reduce((sum, name) => sum + used[name], 0) / Math.max(1, times.length);
        const cpu = {
          database: cpuOf((n) => n.startsWith('postgres')),
          server: cpuOf((n) => n.startsWith('korvana')),
          browsers: cpuOf((n) => /^chrom/i.test(n)),
          bench: cpuOf((n) => n === 'node'),
          total: cpuOf(() => true),
        };
        if (key === 'now') {
          fx.taps[1 + extra] = { ...s, cpu };
          line(`  tap to leader page redraw, ${1 + extra} subscriber(s)`, s, `   budget p99 ${BUDGET_MS} ms, ratio ${fmt(s.p99 / BUDGET_MS)}`);
        } else {
          line(`  the same, every row taken whole (baseline)`, s,
            `   ratio now / baseline p50 ${fmt(summary(runs.now.times).p50 / s.p50)} p99 ${fmt(summary(runs.now.times).p99 / s.p99)}`);
        }
        line('    tap to the change\'s message at the leader page', summary(parts.frame));
        line('      tap to the mechanic page\'s request', summary(parts.request));
        line('      the request to its answer', summary(parts.call));
        line('      the answer to the message at the leader page', summary(parts.notify));
        line('    message to its intake (the library parses it)', summary(parts.parse));
        line('    intake: take the row in, compare, redraw', summary(parts.intake));
        line('    of which the leader page\'s redraw', summary(redraws), `   whole page redrawn ${whole} of ${redraws.length} times`);
        const kinds = Object.keys(used).filter((n) => /^chrom/i.test(n) && used[n] > 0).sort((a, b) => used[b] - used[a])
          .map((n) => `${n.replace(/^chromium /, '')} ${fmt(used[n] / Math.max(1, times.length), 1)}`).join(', ');
        console.log(`    CPU per tap on this machine, tap to redraw: database ${fmt(cpu.database, 1)} ms, server ${fmt(cpu.server, 1)} ms, `
          + `browsers ${fmt(cpu.browsers, 1)} ms (${kinds}), benchmark ${fmt(cpu.bench, 1)} ms; all ${fmt(cpu.total, 1)} ms`);
      }
    }
    await mechanicPage.context().close();
    await leaderPage.context().close();
  }

  // ---- the figures side by side --------------------------------------------------------------
  console.log(`mechanic: summary (load average now ${load()})`);
  const cell = (fx, f) => f(fx).padStart(24);
  const row = (label, f) => console.log(`  ${label.padEnd(44)}${FIXTURES.map((fx) => cell(fx, f)).join('')}`);
  row('', (fx) => fx.key === 'road' ? 'road routes as stored' : 'earlier fixture');
  row('document (JSON, MB)', (fx) => MB(fx.bytes));
  row('database CPU per tap (ms)', (fx) => fmt(fx.tapCpu, 1));
  for (const n of [1, 10]) {
    row(`tap to redraw, ${n} subscriber(s), p50 / p99 (ms)`, (fx) => (fx.taps?.[n] ? `${fmt(fx.taps[n].p50, 0)} / ${fmt(fx.taps[n].p99, 0)}` : 'n/a'));
  }
  for (const n of [1, 10]) {
    row(`CPU per tap, all processes, ${n} subscriber(s) (ms)`, (fx) => (fx.taps?.[n] ? fmt(fx.taps[n].cpu.total, 0) : 'n/a'));
  }
  console.log(`  budget: tap to redraw p99 ${BUDGET_MS} ms`);
} finally {
  await browser?.close().catch(() => {});
  await server.stop();
}
