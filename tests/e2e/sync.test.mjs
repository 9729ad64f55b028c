// Cloud sync in real browsers against korvana-server: the first upload, a second device that
// follows live, one push per burst, the page's own echo, and no lost update when a mechanic or a
// second device writes while changes wait, when the backend is away, or when the page is closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, uniqueEmail, TIMEOUT } from './harness.mjs';
import { waitFor } from '../lib/server.mjs';
import { loadWorkspaceLogic } from '../web/load-scripts.mjs';

const STATE_KEY = 'zeveve_combined_state_v2';
let env;

before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

// A leader's document with two pilots and two parts in stock.
function teamDocument() {
  return {
    lang: 'hu',
    nextPilotId: 3,
    pilots: [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }],
    team: { name: 'Kezdő Csapat', hq: 'Budapest' },
    settlement: {
      nextPartId: 3,
      catalog: [{ id: 1, name: 'Fékbetét', buyPrice: 10, sellPrice: 20, stock: 5 }, { id: 2, name: 'Lánc', buyPrice: 20, sellPrice: 30, stock: 0 }],
      usage: {}, stockSourced: {}, extras: {},
    },
    kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
  };
}

// Writes to the row seen from a page: every PATCH or POST of team_data.
function countRowWrites(page) {
  const writes = [];
  page.on('request', (req) => {
    if (req.url().includes('/rest/v1/team_data') && (req.method() === 'PATCH' || req.method() === 'POST')) {
      writes.push({ at: Date.now(), method: req.method() });
    }
  });
  return writes;
}

// A signed-in leader's workspace in a fresh context (its own storage), past the first fetch.
async function openDevice(user, { context, initScript, initArg } = {}) {
  const { page } = await env.openWorkspace({
    user, context, initScript, initArg, onPage: (p) => { p.writes = countRowWrites(p); },
  });
  await page.waitForFunction(() => typeof cloudSyncReady !== 'undefined' && cloudSyncReady);
  return page;
}

async function readRow(user) {
  const { data, error } = await user.client.from('team_data').select('data, updated_at').eq('user_id', user.userId).maybeSingle();
  if (error) throw new Error(error.message);
  return data;
}

// Until the page has nothing waiting for the backend.
const settled = (page) => page.waitForFunction(() => !hasUnsyncedChanges && cloudPushTimer === null, null, { timeout: TIMEOUT });

// A change as the page's inputs make it: into the document, then saved.
async function edit(page, fn) {
  await page.evaluate(fn);
  await page.evaluate(() => saveState());
}

const setTeamName = (page, name) => page.evaluate((n) => {
  const input = document.getElementById('settingTeamName');
  state.team.name = n;
  if (input) input.value = n;
  saveState();
  return Date.now();
}, name);

async function closeAll(...pages) {
  for (const page of pages) await page.context().close();
}

test('first sign-in with a local document and no row uploads it at once; ten quick changes make one push', async () => {
  const user = await env.createStranger({ email: uniqueEmail('first') });
  const local = { ...teamDocument(), team: { name: 'Helyi Csapat', hq: 'Győr' } };
  const page = await openDevice(user, {
    initScript: (doc) => {
      if (location.pathname.endsWith('/login.html') && !localStorage.getItem('zeveve_combined_state_v2')) {
        localStorage.setItem('zeveve_combined_state_v2', doc);
      }
    },
    initArg: JSON.stringify(local),
  });
  try {
    await settled(page);
    const row = await readRow(user);
    assert.equal(row.data.team.name, 'Helyi Csapat');
    assert.equal(page.writes.length, 1, 'one upload');
    assert.equal(await page.textContent('#syncStatus'), 'Mentve');

    page.writes.length = 0;
    // Ten changes 90 ms apart, timed in the page.
    const lastChange = await page.evaluate(async () => {
      for (let i = 1; i <= 10; i++) {
        if (i > 1) await new Promise((resolve) => setTimeout(resolve, 90));
        state.team.name = `Csapat ${i}`;
        saveState();
      }
      return Date.now();
    });
    assert.equal(await page.textContent('#syncStatus'), 'Mentés…');
    await settled(page);
    await page.waitForTimeout(300);
    assert.equal(page.writes.length, 1, 'one push for the burst');
    assert.ok(page.writes[0].at - lastChange >= 1400, `pushed ${page.writes[0].at - lastChange} ms after the last change`);
    assert.equal((await readRow(user)).data.team.name, 'Csapat 10');
    assert.deepEqual(page.errors, []);
  } finally {
    await closeAll(page);
  }
});

test('a second device shows the first device\'s document and follows its changes; the own echo is not redrawn', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const a = await openDevice(leader);
  const b = await openDevice(leader, {
    // The second device had other data in its storage before signing in: the row wins.
    initScript: () => {
      if (location.pathname.endsWith('/login.html')) {
        localStorage.setItem('zeveve_combined_state_v2', JSON.stringify({ lang: 'hu', team: { name: 'Régi gép' }, pilots: [] }));
      }
    },
  });
  try {
    assert.equal(await b.evaluate(() => state.team.name), 'Kezdő Csapat');
    assert.deepEqual(await b.evaluate(() => state.pilots.map((p) => p.name)), ['Anna', 'Bence']);

    await a.evaluate(() => {
      window.renderCount = 0;
      const original = window.renderAll;
      window.renderAll = function () { window.renderCount++; return original.apply(this, arguments); };
    });
    await setTeamName(a, 'Élő Csapat');
    await b.waitForFunction(() => state.team.name === 'Élő Csapat', null, { timeout: TIMEOUT });
    await settled(a);
    const rendersAfterPush = await a.evaluate(() => window.renderCount);
    // B's redraw proves the notification went out; A's echo of the same write must change nothing.
    await a.waitForTimeout(1000);
    assert.equal(await a.evaluate(() => window.renderCount), rendersAfterPush, 'no redraw for the own echo');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await closeAll(a, b);
  }
});

test('returning to the page fetches the row and shows what another device changed meanwhile', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const a = await openDevice(leader);
  const b = await openDevice(leader);
  try {
    // B hears nothing while it is away.
    await b.evaluate(() => cloudRealtimeChannel.unsubscribe());
    await setTeamName(a, 'Távollét alatt');
    await settled(a);
    await b.waitForTimeout(300);
    assert.equal(await b.evaluate(() => state.team.name), 'Kezdő Csapat');
    await b.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await b.waitForFunction(() => state.team.name === 'Távollét alatt', null, { timeout: TIMEOUT });
  } finally {
    await closeAll(a, b);
  }
});

test('a leader edit 0.5 s before a mechanic\'s usage call keeps both, counts added and stock following', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const mechanic = await env.createMechanic(leader);
  const page = await openDevice(leader);
  try {
    // The leader renames the team and settles one unit of part 1 to pilot 1 from stock.
    await edit(page, () => {
      state.team.name = 'Átnevezett';
      state.settlement.usage['1'] = { 1: 1 };
      state.settlement.stockSourced['1'] = { 1: 1 };
      state.settlement.catalog.find((p) => p.id === 1).stock -= 1;
    });
    await page.waitForTimeout(500);
    const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
    assert.equal(error, null);
    await page.waitForTimeout(200);
    await settled(page);

    const expectSettled = (doc) => {
      assert.equal(doc.team.name, 'Átnevezett');
      assert.deepEqual(doc.settlement.usage['1'], { 1: 2 });
      assert.deepEqual(doc.settlement.stockSourced['1'], { 1: 2 });
      assert.equal(doc.settlement.catalog.find((p) => p.id === 1).stock, 3);
    };
    expectSettled((await readRow(leader)).data);
    expectSettled(await page.evaluate(() => state));
    assert.deepEqual(page.errors, []);
  } finally {
    await closeAll(page);
  }
});

test('two devices editing different fields within the push delay keep both', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const a = await openDevice(leader);
  const b = await openDevice(leader);
  try {
    await setTeamName(a, 'Név az A gépről');
    await b.waitForTimeout(300);
    await edit(b, () => { state.team.hq = 'Debrecen'; state.pilots.push({ id: 3, name: 'Csaba' }); state.nextPilotId = 4; });
    await settled(a);
    await settled(b);
    // The later writer merged; the earlier one takes the merge through its notification.
    const both = (doc) => [doc.team.name, doc.team.hq, doc.pilots.map((p) => p.name)];
    const expected = ['Név az A gépről', 'Debrecen', ['Anna', 'Bence', 'Csaba']];
    assert.deepEqual(both((await readRow(leader)).data), expected);
    await a.waitForFunction(() => state.team.hq === 'Debrecen', null, { timeout: TIMEOUT });
    assert.deepEqual(both(await a.evaluate(() => state)), expected);
    assert.deepEqual(both(await b.evaluate(() => state)), expected);
  } finally {
    await closeAll(a, b);
  }
});

test('a push while the backend is away is retried and lands when it is back, with nothing lost', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const mechanic = await env.createMechanic(leader);
  const page = await openDevice(leader);
  try {
    const away = (route) => route.abort('connectionrefused');
    await page.route('**/rest/v1/team_data*', away);
    await setTeamName(page, 'Offline név');
    await page.waitForFunction(() => syncStatus === 'offline', null, { timeout: TIMEOUT });
    assert.equal(await page.textContent('#syncStatus'), 'Offline');
    // Meanwhile a mechanic records usage: the retry must not write over it.
    const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 2, p_delta: 1 });
    assert.equal(error, null);
    await page.unroute('**/rest/v1/team_data*', away);
    // No further change is made: the retry alone brings the name in.
    await settled(page);
    const row = (await readRow(leader)).data;
    assert.equal(row.team.name, 'Offline név');
    assert.deepEqual(row.settlement.usage['1'], { 2: 1 });
    assert.equal(await page.textContent('#syncStatus'), 'Mentve');
  } finally {
    await closeAll(page);
  }
});

test('a change made just before the page was closed is merged at the next start, not dropped', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const mechanic = await env.createMechanic(leader);
  const context = await env.browser.newContext({ baseURL: env.url + '/', serviceWorkers: 'block' });
  try {
    const first = await openDevice(leader);
    await first.context().close();
    // Sign in within this context, then close the page right after a change (no time to push).
    const page = await context.newPage();
    await env.signInThroughPage(page, leader);
    await page.waitForURL(/\/app\.html$/);
    await page.waitForFunction(() => typeof cloudSyncReady !== 'undefined' && cloudSyncReady);
    await settled(page);
    await setTeamName(page, 'Bezárás előtt');
    await page.close({ runBeforeUnload: true });

    const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
    assert.equal(error, null);

    const again = await openDevice(leader, { context });
    await settled(again);
    const row = (await readRow(leader)).data;
    assert.equal(row.team.name, 'Bezárás előtt');
    assert.deepEqual(row.settlement.usage['1'], { 1: 1 });
    assert.equal(row.settlement.catalog.find((p) => p.id === 1).stock, 4);
    assert.equal(await again.evaluate(() => state.team.name), 'Bezárás előtt');
  } finally {
    await context.close();
  }
});

test('the local document is written shortly after a change and at once when the page is hidden', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openDevice(leader);
  try {
    const stored = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key)).team.name, STATE_KEY);
    await page.evaluate(() => flushLocalSave());
    await setTeamName(page, 'Gyűjtött');
    assert.equal(await stored(), 'Kezdő Csapat', 'not written on the keystroke');
    await waitFor(async () => (await stored()) === 'Gyűjtött', { timeoutMs: 2000, what: 'the gathered write' });

    await setTeamName(page, 'Elrejtve');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await stored(), 'Elrejtve');
  } finally {
    await closeAll(page);
  }
});

test('signing out with changes the backend cannot take warns, and Cancel keeps the leader in', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openDevice(leader);
  try {
    await page.route('**/rest/v1/team_data*', (route) => route.abort('connectionrefused'));
    await setTeamName(page, 'Nem mentett');
    await page.click('#accountLogoutBtn');
    await page.waitForSelector('#confirmModal.open');
    assert.equal(await page.textContent('#confirmModalMsg'), 'Biztosan kijelentkezel?');
    await page.click('#confirmModalOkBtn');
    await page.waitForFunction(() => document.getElementById('confirmModalMsg').textContent.startsWith('Néhány módosításod'));
    assert.equal(await page.isVisible('#confirmModalCancelBtn'), true);
    await page.click('#confirmModalCancelBtn');
    await page.waitForTimeout(300);
    assert.match(page.url(), /\/app\.html$/);
    assert.equal(await page.evaluate(() => state.team.name), 'Nem mentett');
    assert.equal(await page.evaluate((key) => { flushLocalSave(); return JSON.parse(localStorage.getItem(key)).team.name; }, STATE_KEY), 'Nem mentett');
  } finally {
    await closeAll(page);
  }
});

test('signing out pushes waiting changes first', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openDevice(leader);
  try {
    await setTeamName(page, 'Kilépés előtt');
    await page.click('#accountLogoutBtn');
    await page.waitForSelector('#confirmModal.open');
    await page.click('#confirmModalOkBtn');
    await page.waitForURL(/\/login\.html$/);
    assert.equal((await readRow(leader)).data.team.name, 'Kilépés előtt');
    assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zeveve_')).length), 0);
  } finally {
    await closeAll(page);
  }
});

// ---- Exactly once: lost answers, reloads, a failed first fetch, a cut change channel ------------

// A document as a workspace makes it (the 293 seed parts), with two pilots and stock of part 1.
function workspaceDocument() {
  const ctx = loadWorkspaceLogic();
  const doc = JSON.parse(JSON.stringify(ctx.intakeDocument(ctx.defaultState())));
  doc.pilots = [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }];
  doc.nextPilotId = 3;
  doc.team.name = 'Kezdő Csapat';
  doc.settlement.catalog[0].stock = 5;
  return doc;
}

// A context of its own (its storage survives a reload), signed in through the login page; `ws`
// decides what becomes of the page's change channel connections (see routeWebSocket).
async function signedInContext(user, { ws = null } = {}) {
  const context = await env.browser.newContext({ baseURL: env.url + '/', serviceWorkers: 'block' });
  context.setDefaultTimeout(TIMEOUT);
  if (ws) await context.routeWebSocket(/\/realtime\/v1\//, ws);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.writes = countRowWrites(page);
  return { context, page, signIn: async () => {
    await env.signInThroughPage(page, user);
    await page.waitForURL(/\/app\.html$/);
    await page.waitForFunction(() => typeof cloudSyncReady !== 'undefined' && cloudSyncReady);
  } };
}

// The leader raises pilot 1's count of part 1 by one, as the settlement tab's "+" does.
const usePartOne = (page) => edit(page, () => applyUsageCount(state.settlement, 1, 1, ((state.settlement.usage['1'] || {})['1'] || 0) + 1));

test('a push whose answer is dropped after the server committed, then a reload, counts once', async () => {
  const leader = await env.createLeader({ document: workspaceDocument() });
  // No change channel: the page's own echo never tells it that the write landed.
  const { context, page, signIn } = await signedInContext(leader, { ws: () => {} });
  try {
    await signIn();
    let committed;
    const landed = new Promise((resolve) => { committed = resolve; });
    const dropAnswer = async (route) => {
      if (route.request().method() !== 'PATCH') return route.continue();
      await route.fetch(); // the server commits ...
      committed();
      await route.abort('connectionreset'); // ... and the answer is lost
    };
    await page.route('**/rest/v1/team_data*', dropAnswer);
    await usePartOne(page);
    await landed;
    assert.deepEqual((await readRow(leader)).data.settlement.usage['1'], { 1: 1 });
    await page.unroute('**/rest/v1/team_data*', dropAnswer);
    await page.reload();
    await page.waitForFunction(() => typeof cloudSyncReady !== 'undefined' && cloudSyncReady);
    await settled(page);
    await page.waitForTimeout(500);

    const row = (await readRow(leader)).data;
    assert.deepEqual(row.settlement.usage['1'], { 1: 1 });
    assert.deepEqual(row.settlement.stockSourced['1'], { 1: 1 });
    assert.equal(row.settlement.catalog[0].stock, 4);
    assert.deepEqual(await page.evaluate(() => [state.settlement.usage['1'], state.settlement.catalog[0].stock]), [{ 1: 1 }, 4]);
    assert.equal(await page.textContent('#syncStatus'), 'Mentve');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a first fetch that fails on a new device keeps the edits made meanwhile and duplicates nothing', async () => {
  const leader = await env.createLeader({ document: workspaceDocument() });
  const { context, page, signIn } = await signedInContext(leader);
  try {
    const unreachable = (route) => route.abort('connectionrefused');
    await context.route('**/rest/v1/team_data*', unreachable);
    await signIn();
    await page.waitForFunction(() => syncStatus === 'offline');
    // The new device's own document: the seed catalogue, no pilots. The leader works on.
    await edit(page, () => {
      state.pilots.push({ id: state.nextPilotId, name: 'Dóra' });
      state.nextPilotId += 1;
      state.settlement.catalog[1].stock = 7;
      state.team.hq = 'Győr';
    });
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#syncStatus'), 'Offline');
    await context.unroute('**/rest/v1/team_data*', unreachable);
    await settled(page);

    const row = (await readRow(leader)).data;
    assert.deepEqual(row.pilots.map((p) => [p.id, p.name]), [[1, 'Anna'], [2, 'Bence'], [3, 'Dóra']]);
    assert.equal(row.settlement.catalog.length, 293);
    assert.deepEqual([row.settlement.catalog[0].stock, row.settlement.catalog[1].stock], [5, 7]);
    assert.deepEqual([row.team.name, row.team.hq], ['Kezdő Csapat', 'Győr']);
    assert.deepEqual(await page.evaluate(() => state.pilots.map((p) => p.name)), ['Anna', 'Bence', 'Dóra']);
    assert.equal(await page.textContent('#syncStatus'), 'Mentve');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a change made while the page\'s change channel is cut arrives after it rejoins', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const mechanic = await env.createMechanic(leader);
  let cut = false;
  const sockets = [];
  const { context, page, signIn } = await signedInContext(leader, {
    ws: (ws) => {
      if (cut) return ws.close();
      sockets.push({ ws, server: ws.connectToServer() });
    },
  });
  try {
    await signIn();
    await page.waitForFunction(() => cloudRealtimeChannel && cloudRealtimeChannel.state === 'joined');
    cut = true;
    for (const s of sockets) {
      await s.server.close();
      await s.ws.close();
    }
    await page.waitForFunction(() => cloudRealtimeChannel.state !== 'joined');
    const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
    assert.equal(error, null);
    await page.waitForTimeout(1500);
    assert.deepEqual(await page.evaluate(() => state.settlement.usage['1'] || {}), {}, 'nothing arrives while cut');
    cut = false;
    await page.waitForFunction(() => (state.settlement.usage['1'] || {})['1'] === 1, null, { timeout: TIMEOUT });
    assert.equal(await page.evaluate(() => state.settlement.catalog.find((p) => p.id === 1).stock), 4);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('uploads that keep failing while reads get through: at most eight writes wait unanswered, and the change lands once', async () => {
  const leader = await env.createLeader({ document: workspaceDocument() });
  const { context, page, signIn } = await signedInContext(leader, { ws: () => {} });
  try {
    await signIn();
    await page.evaluate(() => { CLOUD_RETRY_FIRST_MS = 20; CLOUD_RETRY_MAX_MS = 40; });
    // A weak signal: every write that carries the document is cut before it reaches the server.
    const sent = [];
    const dropUploads = (route) => {
      const req = route.request();
      if (req.method() !== 'PATCH' && req.method() !== 'POST') return route.continue();
      sent.push(req.postDataJSON().write_ids[0]);
      return route.abort('connectionreset');
    };
    await page.route('**/rest/v1/team_data*', dropUploads);
    await usePartOne(page);
    await waitFor(() => sent.length >= 12, { timeoutMs: TIMEOUT, what: 'twelve tries' });
    assert.equal(new Set(sent).size, 8, 'beyond eight, a waiting write is sent again under its own id');
    assert.equal(await page.textContent('#syncStatus'), 'Offline');
    await page.unroute('**/rest/v1/team_data*', dropUploads);
    await settled(page);

    const row = (await readRow(leader)).data;
    assert.deepEqual(row.settlement.usage['1'], { 1: 1 });
    assert.equal(row.settlement.catalog[0].stock, 4);
    const { data: history } = await leader.client.from('usage_history').select('delta, kind');
    assert.deepEqual(history, [{ delta: 1, kind: 'leader' }]);
    assert.equal(await page.textContent('#syncStatus'), 'Mentve');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
