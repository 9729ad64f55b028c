// The stored copy of the last document shared with the backend: road routes the current document
// holds in the same array are written as references, and everything reads back whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/merge.js', 'services/sync.js'] });
const plain = (v) => JSON.parse(JSON.stringify(v));
const route = (n, shift) => Array.from({ length: n }, (_, i) => [47 + i / 1000 + shift, 19 + i / 1000]);

test('shared routes are stored as references; a route the current document no longer has is stored whole', () => {
  const current = { tracks: [{ id: 1, routeGeometry: route(500, 0) }, { id: 2, routeGeometry: route(500, 1) }] };
  const base = ctx.cloneDocument(current);
  base.tracks[1].routeGeometry = route(500, 2); // replaced here since the last shared document
  base.tracks.push({ id: 3, routeGeometry: route(3, 3) }); // deleted here since
  const text = ctx.encodeSyncBase(base, current);
  assert.ok(text.length < JSON.stringify(base).length * 0.6, 'the shared route is not written again');
  const back = ctx.decodeSyncBase(text, current);
  assert.deepEqual(plain(back), plain(base));
  assert.equal(back.tracks[0].routeGeometry, current.tracks[0].routeGeometry);
});

test('a reference whose track is gone from the current document makes the stored copy unusable', () => {
  const current = { tracks: [{ id: 1, routeGeometry: route(5, 0) }] };
  const text = ctx.encodeSyncBase(ctx.cloneDocument(current), current);
  assert.equal(ctx.decodeSyncBase(text, { tracks: [] }), null);
});

test('unanswered writes read back with the documents they sent; a record of the earlier form asks for the row first', async () => {
  const { MemoryStorage, run } = await import('./load-scripts.mjs');
  const storage = new MemoryStorage();
  const page = loadWorkspaceLogic({ storage, scripts: [...LOGIC_SCRIPTS, 'logic/merge.js', 'services/sync.js'] });
  page.state = { team: { name: 'Most' }, tracks: [{ id: 1, routeGeometry: route(300, 0) }] };
  const sent = page.cloneDocument(page.state);
  sent.team.name = 'Elküldve';
  run(page, 'cloudSession = { user: { id: "u1" } }; lastKnownUpdatedAt = "2026-05-01T10:00:00.000Z"; knownWriteIds = ["p.1"]; syncBase = cloneDocument(state); hasUnsyncedChanges = true; syncRecordStale = true;');
  page.pendingWrites = [{ id: 'q.1', at: '2026-05-01T10:00:01.000Z', cond: '2026-05-01T10:00:00.000Z', ring: ['q.1', 'p.1'], sent, changes: 3 }];
  page.writeSyncRecord();
  assert.ok(storage.getItem('zeveve_cloud_sync_v1').length < 2000, 'routes are not stored again');
  const back = page.readSyncRecord();
  assert.deepEqual(plain(back.pending), [{ id: 'q.1', at: '2026-05-01T10:00:01.000Z', cond: '2026-05-01T10:00:00.000Z', ring: ['q.1', 'p.1'], sent: plain(sent), changes: -1 }]);
  assert.equal(back.pending[0].sent.tracks[0].routeGeometry, page.state.tracks[0].routeGeometry);
  assert.deepEqual([back.unsynced, plain(back.writeIds)], [true, ['p.1']]);

  storage.setItem('zeveve_cloud_sync_v1', JSON.stringify({ userId: 'u1', updatedAt: '2026-05-01T10:00:00.000Z', unsynced: false }));
  const earlier = page.readSyncRecord();
  assert.deepEqual([earlier.writeIds, earlier.pending.length, earlier.base.team.name], [null, 0, 'Most']);
});
