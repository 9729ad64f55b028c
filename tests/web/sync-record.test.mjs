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
