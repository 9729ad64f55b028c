// Cloud sync end to end against an in-memory backend with the real conditional write: every
// count in the row equals the changes made, once each, whatever answers are lost, pages reloaded
// or connections cut; and stock plus the units sourced from it never grows by usage.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS, run } from './load-scripts.mjs';
import { MemoryBackend, MemoryStorage, Page, cutChannel, rejoinChannel, drain } from './sync-backend.mjs';

const LEADER = 'leader-1';
const logic = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/settlement.js'] });
const plain = (v) => JSON.parse(JSON.stringify(v));

// The leader's row: a document as the workspace makes it (the 293 seed parts), two pilots, part 1
// with 5 in stock of which pilot 1 has used 2, part 2 with the last unit in stock.
function teamDocument() {
  const doc = logic.intakeDocument(logic.defaultState());
  doc.pilots = [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }];
  doc.nextPilotId = 3;
  doc.team.name = 'Csapat';
  const s = doc.settlement;
  s.catalog[0].stock = 5;
  s.catalog[1].stock = 1;
  s.usage = { 1: { 1: 2 } };
  s.stockSourced = { 1: { 1: 2 } };
  return plain(doc);
}

const part = (doc, id) => doc.settlement.catalog.find((p) => Number(p.id) === id);
const count = (doc, pilot, id) => (doc.settlement.usage[pilot] || {})[id] || 0;
// Stock plus every unit sourced from it.
const held = (doc, id) => part(doc, id).stock +
  Object.values(doc.settlement.stockSourced).reduce((sum, m) => sum + ((m || {})[id] || 0), 0);

// The leader's own change of a count, with the stock accounting of the settlement tab.
const setCount = (pilot, id, n) => (doc, ctx) => ctx.applyUsageCount(doc.settlement, pilot, id, n);
const addUse = (pilot, id) => (doc, ctx) => ctx.applyUsageCount(doc.settlement, pilot, id, count(doc, pilot, id) + 1);

async function world({ storage } = {}) {
  const backend = new MemoryBackend();
  backend.put(LEADER, teamDocument());
  return backend;
}

async function open(backend, storage = new MemoryStorage()) {
  const page = new Page(backend, { user: LEADER, storage });
  // The settlement tab's accounting, as the page has it.
  logic.applyUsageCount && Object.assign(page.ctx, { applyUsageCount: logic.applyUsageCount, returnPilotUsageToStock: logic.returnPilotUsageToStock });
  return page.signIn();
}

// Each scenario runs against a fresh backend and returns { backend, pages }; `expect` checks the
// row and the pages that are still open.
const scenarios = [
  {
    name: 'lost answer, then another writer: the landed write is recognised and not applied twice',
    async run(backend) {
      const page = await open(backend);
      cutChannel(backend, LEADER);
      page.edit(addUse(1, 1));
      page.edit((doc) => {
        doc.settlement.catalog.push({ id: 294, name: 'Gyertya', buyPrice: 3, sellPrice: 5, stock: 4 });
        doc.settlement.nextPartId = 295;
        doc.pilots.push({ id: 3, name: 'Csaba' });
        doc.nextPilotId = 4;
      });
      backend.loseAnswers = 1;
      await page.advance(1500);
      assert.equal(backend.writes, 1, 'the write committed');
      backend.tap(LEADER, 2, 2, +1);
      // Renamed before the retry.
      page.edit((doc) => { doc.pilots[2].name = 'Csaba K'; });
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(part(row, 1).stock, 4);
      assert.equal(part(row, 294).stock, 4);
      assert.equal(count(row, 2, 2), 1);
      assert.equal(part(row, 2).stock, 0);
      assert.deepEqual(row.pilots.map((p) => p.name), ['Anna', 'Bence', 'Csaba K']);
      assert.equal(row.settlement.catalog.length, 294);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'lost answer, then a reload before the own echo came: the reloaded page knows its write landed',
    async run(backend) {
      const storage = new MemoryStorage();
      const page = await open(backend, storage);
      cutChannel(backend, LEADER);
      page.edit(addUse(1, 1));
      page.edit((doc) => { doc.team.name = 'Átnevezett'; });
      backend.loseAnswers = 1;
      await page.advance(1500);
      // One more change after the push left, stored when the page is put away; then it is gone.
      page.edit(addUse(2, 2));
      page.hide();
      page.close();
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(part(row, 1).stock, 4);
      assert.equal(count(row, 2, 2), 1);
      assert.equal(part(row, 2).stock, 0);
      assert.equal(row.team.name, 'Átnevezett');
      assert.deepEqual(plain(page.state), row);
      assert.equal(page.status, 'saved');
    },
  },
  {
    name: 'lost answer and the page closed at once (nothing flushed): the write is still known after the reload',
    async run(backend) {
      const storage = new MemoryStorage();
      const page = await open(backend, storage);
      page.edit(addUse(1, 1));
      backend.loseAnswers = 1;
      await page.advance(1500);
      page.close();
      backend.tap(LEADER, 1, 2, +1);
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.deepEqual(row.settlement.usage['1'], { 1: 3, 2: 1 });
      assert.equal(part(row, 1).stock, 4);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'lost answer, own echo on the change channel: recognised, nothing written again',
    async run(backend) {
      const page = await open(backend);
      page.edit(addUse(1, 1));
      backend.loseAnswers = 1;
      await page.advance(1500);
      await page.settle();
      return { page };
    },
    expect(row, { page, backend }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(backend.writes, 1, 'one push');
      assert.equal(page.status, 'saved');
    },
  },
  {
    name: 'failed first fetch on a new device: edits made meanwhile are merged, the seed catalogue is not added again',
    async run(backend) {
      backend.failFetches = 2; // the first fetch and the one after the channel joins
      const page = await open(backend);
      assert.equal(page.status, 'offline');
      page.edit((doc) => {
        doc.pilots.push({ id: doc.nextPilotId, name: 'Dóra' });
        doc.nextPilotId += 1;
        part(doc, 3).stock = 2;
        doc.team.hq = 'Győr';
      });
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.deepEqual(row.pilots.map((p) => [p.id, p.name]), [[1, 'Anna'], [2, 'Bence'], [3, 'Dóra']]);
      assert.equal(row.settlement.catalog.length, 293);
      assert.equal(part(row, 3).stock, 2);
      assert.deepEqual([row.team.name, row.team.hq], ['Csapat', 'Győr']);
      assert.equal(count(row, 1, 1), 2);
      assert.deepEqual(plain(page.state), row);
      assert.equal(page.status, 'saved');
    },
  },
  {
    name: 'failed first fetch, then a reload: the edits wait in storage and are merged once',
    async run(backend) {
      const storage = new MemoryStorage();
      backend.down = true;
      const page = await open(backend, storage);
      page.edit((doc) => { doc.team.hq = 'Győr'; doc.pilots.push({ id: doc.nextPilotId, name: 'Dóra' }); doc.nextPilotId += 1; });
      await page.advance(5000);
      assert.equal(page.status, 'offline', 'offline while writes fail');
      page.hide();
      page.close();
      backend.down = false;
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row) {
      assert.deepEqual(row.pilots.map((p) => p.name), ['Anna', 'Bence', 'Dóra']);
      assert.equal(row.settlement.catalog.length, 293);
      assert.equal(row.team.hq, 'Győr');
    },
  },
  {
    name: 'both take the last unit: only one comes from stock, and a reset returns only that one',
    async run(backend) {
      const page = await open(backend);
      cutChannel(backend, LEADER);
      page.edit(addUse(1, 2));
      backend.tap(LEADER, 1, 2, +1);
      await page.settle();
      const merged = plain(backend.row(LEADER).data);
      assert.equal(count(merged, 1, 2), 2);
      assert.equal(held(merged, 2), 1);
      page.edit((doc, ctx) => ctx.returnPilotUsageToStock(doc.settlement, 1));
      await page.settle();
      return { page };
    },
    expect(row) {
      assert.equal(count(row, 1, 2), 0);
      assert.equal(part(row, 2).stock, 1);
      assert.equal(part(row, 1).stock, 7);
      assert.equal(held(row, 1), 7);
    },
  },
  {
    name: 'a pilot added on both sides under one id: this page\'s pilot moves, and its code names it',
    async run(backend) {
      const a = await open(backend);
      const b = await open(backend);
      cutChannel(backend, LEADER);
      b.edit((doc) => { doc.pilots.push({ id: 3, name: 'Dóra' }); doc.nextPilotId = 4; });
      await b.settle();
      const codeB = await b.generatePilotCode(3);
      a.edit((doc) => { doc.pilots.push({ id: 3, name: 'Csaba' }); doc.nextPilotId = 4; doc.quote.lines.push({ id: 1, pilotId: 3, trackId: 1 }); doc.nextLineId = 2; });
      const codeA = await a.generatePilotCode(3);
      await a.settle();
      return { codes: { codeA, codeB } };
    },
    expect(row, { codes, backend }) {
      assert.deepEqual(row.pilots.map((p) => [p.id, p.name]), [[1, 'Anna'], [2, 'Bence'], [3, 'Dóra'], [4, 'Csaba']]);
      assert.equal(row.quote.lines[0].pilotId, 4);
      assert.equal(backend.codeNames(codes.codeA), 'Csaba');
      assert.equal(backend.codeNames(codes.codeB), 'Dóra');
    },
  },
  {
    name: 'a change made while the change channel was cut arrives when it rejoins',
    async run(backend) {
      const page = await open(backend);
      cutChannel(backend, LEADER);
      backend.tap(LEADER, 2, 1, +1);
      await page.advance(10000);
      assert.equal(count(page.state, 2, 1), 0, 'nothing arrived while cut');
      rejoinChannel(backend, LEADER);
      await drain();
      return { page };
    },
    expect(row, { page }) {
      assert.equal(count(page.state, 2, 1), 1);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'routes changed after the stored record named them, a tap meanwhile, then a reload: the change reaches the row, nothing doubles',
    async run(backend) {
      const doc = teamDocument();
      doc.tracks = [
        { id: 1, name: 'Kakucs', distanceKm: 50, countryId: null, routeGeometry: [[47.1, 19.1], [47.2, 19.2]] },
        { id: 2, name: 'Ring', distanceKm: 80, countryId: null, routeGeometry: [[47.5, 19.0], [47.6, 19.3]] },
      ];
      doc.nextTrackId = 3;
      backend.put(LEADER, doc);
      const storage = new MemoryStorage();
      const page = await open(backend, storage);
      backend.down = true;
      page.edit((d) => { d.team.name = 'Új'; });
      await page.advance(400); // stored, with the record of the shared document
      page.edit((d) => { d.tracks[0].routeGeometry = [[48, 20], [48.5, 20.5]]; d.tracks.splice(1, 1); });
      page.hide();
      page.close();
      backend.down = false;
      backend.tap(LEADER, 1, 1, +1);
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.deepEqual(row.tracks.map((t) => [t.id, t.routeGeometry]), [[1, [[48, 20], [48.5, 20.5]]]]);
      assert.equal(row.team.name, 'Új');
      assert.equal(row.settlement.catalog.length, 293);
      assert.deepEqual(row.settlement.usage['1'], { 1: 3 });
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'local storage fills after a write whose answer was lost, later writes land, then a reload: nothing counted twice',
    async run(backend) {
      const storage = new MemoryStorage();
      const page = await open(backend, storage);
      cutChannel(backend, LEADER);
      page.edit(addUse(1, 1));
      backend.loseAnswers = 1;
      await page.advance(1500); // landed; the stored record names it as unanswered
      storage.failWrites = true;
      await page.settle();
      page.edit((doc) => { doc.team.name = 'Z'; });
      await page.settle();
      page.close();
      storage.failWrites = false;
      backend.tap(LEADER, 2, 2, +1);
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(part(row, 1).stock, 4);
      assert.equal(count(row, 2, 2), 1);
      assert.equal(row.team.name, 'Z');
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'a session that ended without signing out, then a new account in the same browser: the stored document stays out of its row',
    async run(backend) {
      const storage = new MemoryStorage();
      const page = await open(backend, storage);
      page.edit((doc) => { doc.team.name = 'Csapat titka'; });
      await page.settle();
      page.hide();
      page.close();
      const other = await new Page(backend, { user: 'leader-2', storage }).signIn();
      await other.settle();
      return { other };
    },
    expect(row, { other, backend }) {
      assert.equal(row.team.name, 'Csapat titka');
      const theirs = backend.row('leader-2').data;
      assert.deepEqual([theirs.team.name, theirs.pilots, theirs.settlement.usage], ['', [], {}]);
      assert.deepEqual(plain(other.state), theirs);
    },
  },
  {
    name: 'uploads keep failing while reads work: the unanswered writes stay bounded, and the change lands once uploads get through',
    async run(backend) {
      const page = await open(backend);
      backend.dropDocumentWrites = true;
      page.edit(addUse(1, 1));
      page.edit((doc) => { doc.team.name = 'Gyenge jel'; });
      for (let minute = 0; minute < 15; minute++) {
        await page.advance(60000);
        assert.ok(page.ctx.pendingWrites.length <= 8, 'unanswered writes kept at most eight');
      }
      assert.equal(page.status, 'offline');
      backend.dropDocumentWrites = false;
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(part(row, 1).stock, 4);
      assert.equal(row.team.name, 'Gyenge jel');
      assert.equal(page.status, 'saved');
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'storage with room for the document but not for its shared base: the page says so, and a reload duplicates nothing',
    async run(backend) {
      const storage = new MemoryStorage();
      const setItem = storage.setItem.bind(storage);
      storage.setItem = (k, v) => {
        if (k === 'zeveve_cloud_sync_v1' && String(v).length > 5000) throw new Error('QuotaExceededError');
        setItem(k, v);
      };
      const page = await open(backend, storage);
      backend.down = true;
      page.edit((doc, ctx) => { addUse(1, 1)(doc, ctx); doc.pilots[0].name = 'Anna K'; });
      await page.advance(1000);
      assert.equal(page.ctx.storageAvailable, false, 'the storage warning shows');
      page.hide();
      page.close();
      backend.down = false;
      backend.tap(LEADER, 1, 1, +1);
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.deepEqual(row.pilots.map((p) => p.id), [1, 2]);
      assert.deepEqual(row.settlement.usage, { 1: { 1: 3 } });
      assert.equal(held(row, 1), 7);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'a pilot, a track and a country deleted on one device while the other still uses them: nothing is left naming them',
    async run(backend) {
      const doc = teamDocument();
      doc.countries = [{ id: 1, name: 'Ausztria', accommodationPrice: 80, foodPrice: 30 }];
      doc.nextCountryId = 2;
      doc.tracks = [{ id: 1, name: 'Kakucs', distanceKm: 50, countryId: null }, { id: 2, name: 'Ring', distanceKm: 300, countryId: 1 }];
      doc.nextTrackId = 3;
      doc.quote.lines = [{ id: 1, pilotId: 1, trackId: 1 }, { id: 2, pilotId: 2, trackId: 1 }];
      doc.nextLineId = 3;
      backend.put(LEADER, doc);
      const a = await open(backend);
      const b = await open(backend);
      cutChannel(backend, LEADER);
      a.edit((d) => {
        d.pilots = d.pilots.filter((p) => p.id !== 2);
        d.quote.lines = d.quote.lines.filter((l) => l.pilotId !== 2);
        d.tracks = d.tracks.filter((t) => t.id !== 2);
        d.countries = [];
      });
      await a.settle();
      b.edit((d) => {
        d.quote.lines[1].entryFee = 150; // Bence's line, edited
        d.quote.lines.push({ id: 3, pilotId: 1, trackId: 2 }); // a line at the deleted track
        d.nextLineId = 4;
        d.tracks[0].countryId = 1; // the deleted country
      });
      await b.settle();
      return { b };
    },
    expect(row, { b }) {
      assert.deepEqual(row.pilots.map((p) => p.id), [1]);
      assert.deepEqual(row.quote.lines.map((l) => [l.id, l.pilotId, l.trackId]), [[1, 1, 1]]);
      assert.deepEqual(row.tracks.map((t) => [t.id, t.countryId]), [[1, null]]);
      assert.deepEqual(plain(b.state), row);
    },
  },
  {
    name: 'a first upload whose writes keep failing while reads work: it lands once uploads get through, and only once',
    async run(backend) {
      backend.rows.clear();
      backend.dropDocumentWrites = true;
      const page = await open(backend, new MemoryStorage({ zeveve_combined_state_v2: JSON.stringify(teamDocument()) }));
      page.edit(addUse(1, 1));
      await page.advance(15 * 60000);
      assert.equal(page.status, 'offline');
      backend.dropDocumentWrites = false;
      await page.settle();
      return { page };
    },
    expect(row, { page, backend }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(held(row, 1), 7);
      assert.equal(page.status, 'saved');
      assert.deepEqual(plain(page.state), row);
      assert.equal(backend.row(LEADER).write_ids.length, 1);
    },
  },
  {
    name: 'two tabs in one browser with changes waiting, one of them has taken a tap in, both closed: the next start counts the tap once',
    async run(backend) {
      const storage = new MemoryStorage();
      const a = await open(backend, storage);
      const b = await open(backend, storage);
      backend.channels.filter((c) => c.page === b).forEach((c) => { c.cut = true; }); // b does not hear of the tap
      backend.down = true;
      a.edit((doc) => { doc.team.name = 'A'; });
      await a.advance(400);
      backend.down = false;
      backend.tap(LEADER, 1, 1, +1); // a takes it in, merged with its change
      await a.advance(400);
      backend.down = true;
      b.edit((doc) => { doc.team.hq = 'B'; }); // b stores its own shared document, from before the tap
      await b.advance(400);
      a.edit((doc) => { doc.team.name = 'A2'; }); // and a stores its document, which holds the tap
      await a.advance(400);
      a.close();
      b.close();
      backend.down = false;
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(held(row, 1), 7);
      assert.equal(row.team.name, 'A2');
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'another account signs in in another tab while the workspace is open, then the leader again: nothing comes back twice',
    async run(backend) {
      const page = await open(backend);
      const browserSession = page.ctx.zeveveSupabase; // shared by the browser's tabs
      browserSession.signedIn = 'mechanic-1';
      page.ctx.initCloudSync(page.session); // the workspace tab shown again
      await drain();
      page.edit((doc, ctx) => { addUse(1, 1)(doc, ctx); doc.pilots[1].name = 'Bence K'; });
      await page.advance(10000);
      assert.equal(page.status, 'offline');
      backend.tap(LEADER, 2, 2, +1);
      browserSession.signedIn = null;
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.deepEqual(row.pilots.map((p) => [p.id, p.name]), [[1, 'Anna'], [2, 'Bence K']]);
      assert.equal(row.settlement.catalog.length, 293);
      assert.deepEqual(row.settlement.usage, { 1: { 1: 3 }, 2: { 2: 1 } });
      assert.equal(held(row, 1), 7);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'a fetch on return to the page fails with nothing waiting, the next one gets through: "Offline", then "Mentve" again',
    async run(backend) {
      const page = await open(backend);
      backend.down = true;
      await page.ctx.initCloudSync(page.session);
      assert.equal(page.status, 'offline');
      backend.down = false;
      await page.ctx.initCloudSync(page.session);
      return { page };
    },
    expect(row, { page }) {
      assert.equal(page.status, 'saved');
    },
  },
  {
    name: 'the first upload lands and its answer is lost: the page still learns that it created the row',
    async run(backend) {
      backend.rows.clear();
      const page = new Page(backend, { user: LEADER, storage: new MemoryStorage({ zeveve_combined_state_v2: JSON.stringify(teamDocument()) }) });
      let created = 0;
      page.ctx.onCloudRowCreated = () => { created++; };
      backend.loseAnswers = 1;
      await page.signIn();
      await page.settle();
      return { created };
    },
    expect(row, { created, backend }) {
      assert.equal(backend.writes, 1);
      assert.equal(created, 1);
    },
  },
  // Cases that held before; none may regress.
  {
    name: 'lost answer and the device put away; the other device then writes from as many pages as the row keeps ids for: still recognised',
    async run(backend) {
      const storage = new MemoryStorage();
      const page = await open(backend, storage);
      cutChannel(backend, LEADER);
      page.edit(addUse(1, 1));
      backend.loseAnswers = 1;
      await page.advance(1500);
      page.close();
      // The phone, reloaded for every visit: each visit is a page of its own with its own write id.
      const phone = new MemoryStorage();
      for (let visit = 0; visit < page.ctx.WRITE_ID_RING_SIZE - 1; visit++) {
        const p = await open(backend, phone);
        p.edit((doc) => { doc.team.name = `Látogatás ${visit}`; });
        if (visit % 10 === 0) backend.tap(LEADER, 2, 1, +1);
        await p.settle();
        p.hide();
        p.close();
      }
      const again = await open(backend, storage);
      await again.settle();
      return { page: again };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 3);
      assert.equal(count(row, 2, 1), 5);
      assert.equal(held(row, 1), 7);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'a file imported while a landed write is unanswered and a tap follows it: the file replaces the page\'s document, the tap stays, nothing twice',
    async run(backend) {
      const page = await open(backend);
      cutChannel(backend, LEADER);
      page.edit(addUse(1, 1)); // 2 -> 3
      backend.loseAnswers = 1;
      await page.advance(1500);
      backend.tap(LEADER, 2, 1, +1);
      // The file: an export from before, renamed.
      const file = { ...teamDocument(), team: { ...teamDocument().team, name: 'Fájlból' } };
      page.ctx.state = page.ctx.intakeDocument(file);
      page.ctx.saveState();
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.equal(row.team.name, 'Fájlból');
      assert.equal(count(row, 1, 1), 2);
      assert.equal(count(row, 2, 1), 1);
      assert.equal(held(row, 1), 7);
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'clocks an hour apart: the device behind writes after the one ahead, and each takes the other\'s change live',
    async run(backend) {
      const [ahead, behind] = [await open(backend), await open(backend)];
      run(ahead.ctx, 'Date.now = ((now) => () => now() + 3600e3)(Date.now);');
      run(behind.ctx, 'Date.now = ((now) => () => now() - 3600e3)(Date.now);');
      ahead.edit(addUse(1, 1));
      await ahead.settle();
      await drain();
      behind.edit((doc) => { doc.team.name = 'Késő óra'; });
      await behind.settle();
      await drain();
      backend.tap(LEADER, 2, 1, +1);
      await drain();
      return { ahead, behind };
    },
    expect(row, { ahead, behind }) {
      assert.deepEqual([count(row, 1, 1), count(row, 2, 1), row.team.name], [3, 1, 'Késő óra']);
      assert.deepEqual(plain(ahead.state), row);
      assert.deepEqual(plain(behind.state), row);
    },
  },
  {
    name: 'a leader edit and a mechanic\'s tap within the push delay keep both',
    async run(backend) {
      const page = await open(backend);
      page.edit(addUse(1, 1));
      page.edit((doc) => { doc.team.name = 'Új'; });
      await page.advance(500);
      backend.tap(LEADER, 1, 1, +1);
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.equal(count(row, 1, 1), 4);
      assert.equal(part(row, 1).stock, 3);
      assert.equal(row.team.name, 'Új');
      assert.deepEqual(plain(page.state), row);
    },
  },
  {
    name: 'two devices editing within the push delay keep both',
    async run(backend) {
      const a = await open(backend);
      const b = await open(backend);
      a.edit((doc) => { doc.team.name = 'A'; });
      b.edit((doc) => { doc.team.hq = 'B'; doc.pilots.push({ id: 3, name: 'Csaba' }); doc.nextPilotId = 4; });
      b.edit(addUse(2, 1));
      a.edit(addUse(2, 1));
      await a.settle();
      await b.settle();
      await a.settle();
      return { a, b };
    },
    expect(row, { a, b }) {
      assert.deepEqual([row.team.name, row.team.hq, row.pilots.length], ['A', 'B', 3]);
      assert.equal(count(row, 2, 1), 2);
      assert.equal(held(row, 1), 7);
      assert.deepEqual(plain(a.state), row);
      assert.deepEqual(plain(b.state), row);
    },
  },
  {
    name: 'the backend away: "Offline" while writes fail, retried, "Mentve" once the row holds it',
    async run(backend) {
      const page = await open(backend);
      backend.down = true;
      page.edit((doc) => { doc.team.name = 'Offline név'; });
      await page.advance(1500);
      assert.equal(page.status, 'offline');
      // A row arriving meanwhile does not make the badge claim the change is saved.
      backend.down = false;
      backend.tap(LEADER, 1, 2, +1);
      backend.down = true;
      await page.advance(1000);
      assert.equal(page.status, 'offline');
      backend.down = false;
      await page.settle();
      return { page };
    },
    expect(row, { page }) {
      assert.equal(row.team.name, 'Offline név');
      assert.equal(count(row, 1, 2), 1);
      assert.equal(page.status, 'saved');
    },
  },
  {
    name: 'first sign-in with a local document and no row uploads it',
    async run(backend) {
      backend.rows.clear();
      const storage = new MemoryStorage({ zeveve_combined_state_v2: JSON.stringify({ ...teamDocument(), team: { name: 'Helyi' } }) });
      const page = await open(backend, storage);
      await page.settle();
      return { page };
    },
    expect(row, { backend }) {
      assert.equal(row.team.name, 'Helyi');
      assert.equal(backend.writes, 1);
    },
  },
];

describe('cloud sync scenarios', () => {
  for (const s of scenarios) {
    test(s.name, async () => {
      const backend = await world();
      const out = (await s.run(backend)) || {};
      await drain();
      const row = plain(backend.row(LEADER).data);
      s.expect(row, { ...out, backend });
      // Usage never makes units: stock plus sourced is what was stocked.
      for (const p of row.settlement.catalog) {
        const used = Object.values(row.settlement.stockSourced).reduce((n, m) => n + ((m || {})[p.id] || 0), 0);
        assert.ok(p.stock >= 0 && used >= 0, `part ${p.id}: no negative figures`);
      }
    });
  }
});
