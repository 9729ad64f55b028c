// Local storage with a large workspace: 30 tracks with road routes of 500 to 900 km. A row that
// holds the routes in full (as the routing service answered them, 7.7 MB) comes in at the map's
// resolution, is written back small, and the document with its shared base saves, survives a
// reload while the backend is out of reach, and reaches the row afterwards, without the storage
// warning. When storage is full the warning shows and the page works on from memory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { waitFor } from '../lib/server.mjs';
import { roadDocument, storedDocument } from '../../bench/documents.mjs';

const STATE_KEY = 'zeveve_combined_state_v2';
// What the browsers keep for one site (bench/storage.mjs): Chromium 5.24 M characters; WebKit
// 5.24 M bytes, where text with a letter such as ő or ű takes two bytes a character: 2.6 M.
const WEBKIT_LIMIT_WIDE_TEXT = 2.6e6;

let env;
let road;
let stored;
before(async () => {
  env = await setup();
  road = roadDocument();
  stored = storedDocument(road);
});
after(async () => { await env?.close(); });

const points = (doc) => doc.tracks.map((t) => t.routeGeometry.length);

// The row as the backend holds it now.
async function row(user) {
  const { data, error } = await user.client.from('team_data').select('data').eq('user_id', user.userId).single();
  if (error) throw new Error(error.message);
  return data.data;
}

// Characters the workspace's entries take in local storage, written out first.
const usedStorage = (page) => page.evaluate(() => {
  flushLocalSave();
  const out = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key.startsWith('zeveve')) out[key] = key.length + localStorage.getItem(key).length;
  }
  return out;
});

test('a row with routes in full is taken at the map\'s resolution, written back once, and saved with its shared base across a reload', async () => {
  const leader = await env.createLeader({ document: road });
  const { context, page } = await env.openWorkspace({ user: leader });
  try {
    await page.waitForFunction(() => state.tracks.length === 30 && cloudSyncReady);
    assert.deepEqual(await page.evaluate(() => state.tracks.map((t) => t.routeGeometry.length)), points(stored));
    assert.ok(points(road).reduce((a, b) => a + b) > 9 * points(stored).reduce((a, b) => a + b));
    // The row is written again with the small routes, and only the routes changed.
    await waitFor(async () => points(await row(leader)).join() === points(stored).join(), { what: 'the row written back small' });
    const written = await row(leader);
    assert.deepEqual(written.tracks, stored.tracks);
    assert.deepEqual(written.settlement, stored.settlement);

    // Out of reach of the backend, the leader renames the team: the change waits beside the
    // shared document.
    await page.route('**/rest/v1/team_data*', (route) => route.abort());
    await page.fill('#settingTeamName', 'Messzi Pályák');
    await page.press('#settingTeamName', 'Enter');
    await page.waitForFunction(() => hasUnsyncedChanges);
    const used = await usedStorage(page);
    assert.deepEqual(Object.keys(used).sort(), ['zeveve_cloud_sync_v1', STATE_KEY]);
    const total = Object.values(used).reduce((a, b) => a + b, 0);
    assert.ok(total < WEBKIT_LIMIT_WIDE_TEXT / 2, `${total} characters in local storage`);
    assert.ok(used[STATE_KEY] < 1.2 * JSON.stringify(stored).length, `${used[STATE_KEY]} characters of document`);
    assert.equal(await page.isVisible('#storageWarning'), false);

    await page.reload();
    await page.waitForFunction(() => typeof state !== 'undefined' && state && state.tracks.length === 30 && cloudSyncReady);
    assert.equal(await page.inputValue('#settingTeamName'), 'Messzi Pályák');
    assert.deepEqual(await page.evaluate(() => state.tracks.map((t) => t.routeGeometry.length)), points(stored));
    assert.equal(await page.isVisible('#storageWarning'), false);
    assert.equal(await page.evaluate(() => storageAvailable), true);

    // Back in reach: the waiting change lands in the row.
    await page.unroute('**/rest/v1/team_data*');
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await waitFor(async () => (await row(leader)).team.name === 'Messzi Pályák', { what: 'the change in the row', timeoutMs: 60_000 });
    assert.deepEqual(points(await row(leader)), points(stored));
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('when local storage is full the warning shows and the page works on from memory, the cloud row included', async () => {
  const leader = await env.createLeader({ document: stored });
  // Another application of the site has filled local storage to all but 200 000 characters: room
  // for a new document, not for the leader's.
  const initScript = () => {
    if (!location.pathname.endsWith('/app.html') || localStorage.getItem('other-data') !== null) return;
    const fits = (n) => {
      try {
        localStorage.setItem('other-data', 'x'.repeat(n));
        return true;
      } catch (e) {
        return false;
      }
    };
    let lo = 0, hi = 1 << 20;
    while (fits(hi)) { lo = hi; hi *= 2; }
    while (hi - lo > 1000) {
      const mid = Math.floor((lo + hi) / 2);
      if (fits(mid)) lo = mid; else hi = mid;
    }
    localStorage.setItem('other-data', 'x'.repeat(lo - 200000));
  };
  const { context, page } = await env.openWorkspace({ user: leader, initScript });
  try {
    await page.waitForFunction(() => state.tracks.length === 30);
    await page.waitForSelector('#storageWarning', { state: 'visible' });
    assert.equal(await page.evaluate(() => storageAvailable), false);
    assert.match(await page.textContent('#storageWarning'), /^A böngésződ ezen a gépen letiltotta a helyi adatmentést/);
    const kept = await page.evaluate((key) => localStorage.getItem(key), STATE_KEY);
    assert.ok(kept !== null && JSON.parse(kept).tracks.length === 0, 'the new document stored before the row came');

    // The page works on: a change shows, reaches the row, and nothing more is written locally.
    await page.fill('#settingTeamName', 'Teli Tároló');
    await page.press('#settingTeamName', 'Enter');
    await waitFor(async () => (await row(leader)).team.name === 'Teli Tároló', { what: 'the change in the row', timeoutMs: 60_000 });
    assert.equal(await page.inputValue('#settingTeamName'), 'Teli Tároló');
    assert.equal(await page.evaluate((key) => { flushLocalSave(); return localStorage.getItem(key); }, STATE_KEY), kept);
    assert.equal(await page.isVisible('#storageWarning'), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
