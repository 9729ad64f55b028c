// The settlement side in a real browser against korvana-server: the admin panel (bulk import,
// catalogue table, clearing the stock), the parts list with its steppers, extras and totals, the
// reset, the settlement print summary, and the custom item counter of an imported document.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, screenshot, accessibilityViolations } from './harness.mjs';

const STATE_KEY = 'zeveve_combined_state_v2';
const NBSP = /[\u00a0\u202f]/g;
const SEEDED = { kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true };

let env;

before(async () => { env = await setup({}, { webServices: true }); });
after(async () => { await env?.close(); });

// A signed-in account (a new one unless given) on app.html, past the gate, with
// window.print recorded instead of opening the dialog.
const openWorkspace = (options) => env.openWorkspace({
  services: ['EXCHANGE_RATE_URL'],
  initScript: () => {
    window.printCalls = [];
    window.print = () => window.printCalls.push(document.body.className);
  },
  ...options,
});

// Replaces the page's document as a cloud update would, and shows the settlement tab.
async function loadDocument(page, doc, { admin = false } = {}) {
  await page.evaluate(({ d, a }) => {
    state = intakeDocument(d);
    isAdmin = a;
    saveState();
    renderAll();
  }, { d: doc, a: admin });
  await page.click('.mode-btn[data-mode="settlement"]');
}

const storedDocument = (page) => page.evaluate((key) => {
  flushLocalSave();
  return JSON.parse(localStorage.getItem(key));
}, STATE_KEY);

async function answerDialog(page, button = '#confirmModalOkBtn') {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click(button);
  return message;
}

const text = (page, selector) => page.textContent(selector).then((s) => s.replace(NBSP, ' ').trim());
const rowTexts = (page) => page.$$eval('#partsList .part-row', (rows) => rows.map((r) => r.querySelector('.part-name').textContent));

function part(id, name, sellPrice, stock, buyPrice = sellPrice / 2) {
  return { id, name, buyPrice, sellPrice, stock };
}

// Two pilots, one track, a quote line each, and a small catalogue.
function teamDocument(extra = {}) {
  return {
    ...SEEDED,
    lang: 'hu', currency: 'EUR', exchangeRates: { HUF: 400, GBP: null }, lastRateDate: new Date().toISOString().slice(0, 10),
    nextPilotId: 3, pilots: [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }],
    countries: [], nextTrackId: 2, tracks: [{ id: 1, name: 'Lonato', distanceKm: 0, countryId: null }],
    team: { name: 'Győr Kart', hq: '', baseDailyCost: 100, logo: null },
    nextLineId: 3,
    quote: { client: '', date: '2026-05-01', lines: [
      { id: 1, pilotId: 1, trackId: 1, days: 2, rentalDays: 1, chassisOn: false, engineOn: false, mechanicRate: 0, entryFee: 0, shareTravelOn: false, travelShareManual: null },
      { id: 2, pilotId: 1, trackId: 1, days: 1, rentalDays: 1, chassisOn: false, engineOn: false, mechanicRate: 0, entryFee: 50, shareTravelOn: false, travelShareManual: null },
    ] },
    settlement: {
      admin: { username: '' }, nextPartId: 13, activePilotId: 1, usage: {}, stockSourced: {}, extras: {}, nextCustomItemId: 1,
      catalog: [part(3, 'Chain 219', 30, 2), part(5, 'Brake pad BS7', 25, 4), part(12, 'Sprocket Z10', 8, 10)],
    },
    ...extra,
  };
}

test('a new leader sets the admin lock and pastes a price list in forints at 400', async () => {
  const { context, page } = await openWorkspace();
  try {
    await loadDocument(page, teamDocument({ currency: 'HUF' }));
    await page.click('#openLoginBtn');
    await page.fill('#loginUsername', ' boss ');
    await page.fill('#loginPassword', 'titok');
    await page.click('#loginSubmitBtn');
    assert.match(await answerDialog(page), /frissítve/);
    await page.waitForSelector('#adminPanel');

    await page.fill('#bulkImportText', [
      'Brake caliper, Front\t26.50\t32\t10',
      'Axle D50 x 1030 mm;15600;19000;3',
      'BRAKE CALIPER, FRONT\t30\t40\t5',
      'Name alone',
    ].join('\n'));
    await page.click('#bulkImportBtn');
    assert.equal(await answerDialog(page), '3 tétel hozzáadva/frissítve. 1 sor kihagyva (érvénytelen ár vagy üres név).');
    assert.equal(await page.inputValue('#bulkImportText'), '');

    const doc = await storedDocument(page);
    const added = doc.settlement.catalog.filter((p) => p.id >= 13);
    assert.deepEqual(added.map((p) => [p.id, p.name, p.stock]), [[13, 'Brake caliper, Front', 15], [14, 'Axle D50 x 1030 mm', 3]]);
    assert.ok(Math.abs(added[0].buyPrice - 30 / 400) < 1e-12 && Math.abs(added[0].sellPrice - 40 / 400) < 1e-12);
    assert.ok(Math.abs(added[1].sellPrice - 19000 / 400) < 1e-12);
    assert.equal(doc.settlement.admin.username, 'boss');
    assert.ok(!('password' in doc.settlement.admin));
    // the table shows the forint figures
    assert.equal(await page.inputValue('#catalogTable tr[data-part-id="14"] input[data-field="sellPrice"]'), '19000');

    // the empty paste and the invalid single part are refused
    await page.click('#bulkImportBtn');
    assert.equal(await answerDialog(page), 'Illessz be legalább egy sort a mezőbe.');
    await page.fill('#newPartName', 'chain 219');
    await page.fill('#newPartBuy', '-1');
    await page.click('#addStockBtn');
    assert.equal(await answerDialog(page), 'Adj meg érvényes vételi árat.');
    // restocking by name in other letter case: prices replaced, quantity added, no new part
    await page.fill('#newPartBuy', '4000');
    await page.fill('#newPartSell', '');
    await page.fill('#newPartQty', '3');
    await page.click('#addStockBtn');
    const chain = (await storedDocument(page)).settlement.catalog.filter((p) => p.name.toLowerCase() === 'chain 219');
    assert.deepEqual(chain.map((p) => [p.id, p.stock, p.buyPrice, p.sellPrice]), [[3, 5, 10, 0]]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'newPartName');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a stepper tap changes its one row in place; stock goes down and comes back on reset', async () => {
  const { context, page } = await openWorkspace();
  try {
    await loadDocument(page, teamDocument(), { admin: true });
    await page.fill('#searchInput', 'chain');
    const row = '#partsList .part-row[data-part-id="3"]';
    await page.$eval(row, (r) => { r.dataset.marker = 'before'; });
    const listMarker = await page.$eval('#partsList', (l) => { l.dataset.marker = 'list'; return l.children.length; });
    assert.equal(listMarker, 1);

    for (let i = 0; i < 3; i++) await page.click(`${row} .qty-plus`);
    assert.equal(await page.$eval(row, (r) => r.dataset.marker), 'before', 'the same row element after the taps');
    assert.equal(await text(page, `${row} .qty-value`), '3');
    assert.equal(await text(page, `${row} .stock-text`), 'Raktáron: 0 db');
    assert.equal(await page.$eval(`${row} .stock-dot`, (d) => d.classList.contains('low')), true);
    assert.equal(await text(page, '#totalOut'), '90,00 EUR');
    // the admin table follows the stock
    assert.equal(await page.inputValue('#catalogTable tr[data-part-id="3"] input[data-field="stock"]'), '0');
    assert.equal(await text(page, '#totalRevenueOut'), '45,00 EUR');

    await page.click(`${row} .qty-minus`);
    let doc = await storedDocument(page);
    assert.deepEqual([doc.settlement.usage[1][3], doc.settlement.stockSourced[1][3], doc.settlement.catalog[0].stock], [2, 1, 1]);

    // tyres and a custom item count in the totals, quote lines in the weekend total
    await page.fill('#tirePricePerSet', '120');
    await page.fill('#tireSetsUsed', '2');
    await page.press('#tireSetsUsed', 'Tab');
    await page.fill('#newCustomItemName', 'Üzemanyag');
    await page.fill('#newCustomItemAmount', '15');
    await page.click('#addCustomItemBtn');
    assert.equal(await text(page, '#customItemsList'), 'Üzemanyag15,00 EUR✕');
    assert.equal(await text(page, '#totalOut'), '315,00 EUR');
    assert.equal(await text(page, '#weekendTotalOut'), '665,00 EUR');

    // reset: asks once, returns the sourced unit, keeps the extras
    await page.click('#resetQtyBtn');
    await answerDialog(page);
    doc = await storedDocument(page);
    assert.deepEqual([doc.settlement.usage[1], doc.settlement.stockSourced[1], doc.settlement.catalog[0].stock], [{}, {}, 2]);
    assert.equal(await text(page, '#totalOut'), '255,00 EUR');
    // with nothing used the reset asks nothing
    await page.click('#resetQtyBtn');
    await page.waitForTimeout(200);
    assert.equal(await page.$eval('#confirmModal', (m) => m.classList.contains('open')), false);
    assert.equal(await page.$eval('#partsList', (l) => l.dataset.marker), 'list');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('ten matching parts show three, then all; search and pilot switch return to three', async () => {
  const { context, page } = await openWorkspace();
  try {
    const catalog = Array.from({ length: 10 }, (_, i) => part(i + 1, `Brake disc ${i + 1}`, 10, i));
    catalog.push(part(11, 'Washer 8 mm', 1, 50));
    await loadDocument(page, teamDocument({ settlement: { ...teamDocument().settlement, catalog, nextPartId: 12 } }));
    await page.click('.category-chip[data-category="brake"]');
    assert.equal((await rowTexts(page)).length, 3);
    assert.equal(await text(page, '#showAllPartsBtn'), 'Összes alkatrész megtekintése (10)');
    await page.click('#showAllPartsBtn');
    assert.equal((await rowTexts(page)).length, 10);
    assert.equal(await text(page, '#showAllPartsBtn'), 'Kevesebb megjelenítése');
    await page.fill('#searchInput', 'disc');
    assert.equal((await rowTexts(page)).length, 3);
    assert.equal(await text(page, '#partsList .part-row .part-tag'), 'No. 001');

    await page.click('.category-chip[data-category="misc"]');
    assert.deepEqual(await rowTexts(page), []);
    assert.equal(await text(page, '#emptyState'), 'Nincs a keresésnek megfelelő alkatrész.');
    await page.click('.pilot-tab:has-text("Bence")');
    assert.equal(await page.inputValue('#searchInput'), '');
    assert.deepEqual(await rowTexts(page), ['Washer 8 mm']);
    assert.equal(await page.$eval('#partsPagination', (p) => p.hidden), true);
    assert.equal((await storedDocument(page)).settlement.activePilotId, 2);
  } finally {
    await context.close();
  }
});

test('clearing the stock asks twice; the next part gets id 1 and the extras stay', async () => {
  const { context, page } = await openWorkspace();
  try {
    const doc = teamDocument();
    doc.settlement.usage = { 1: { 3: 1 } };
    doc.settlement.stockSourced = { 1: { 3: 1 } };
    doc.settlement.extras = { 1: { tirePricePerSet: 100, tireSetsUsed: 1, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [{ id: 1, name: 'Tow', amount: 20 }] } };
    await loadDocument(page, doc, { admin: true });

    await page.click('#clearStockBtn');
    await answerDialog(page, '#confirmModalCancelBtn');
    assert.equal((await storedDocument(page)).settlement.catalog.length, 3);
    await page.click('#clearStockBtn');
    await answerDialog(page);
    assert.match(await answerDialog(page), /véglegesen/);
    assert.equal(await answerDialog(page), 'A raktárkészlet törölve.');
    assert.equal(await page.$eval('#catalogEmptyHint', (h) => h.hidden), false);

    await page.fill('#newPartName', 'Fresh part');
    await page.fill('#newPartBuy', '1');
    await page.fill('#newPartSell', '2');
    await page.fill('#newPartQty', '1');
    await page.press('#newPartQty', 'Enter');
    const after = (await storedDocument(page)).settlement;
    assert.deepEqual(after.catalog.map((p) => [p.id, p.name]), [[1, 'Fresh part']]);
    assert.deepEqual([after.usage, after.stockSourced], [{ 1: {} }, { 1: {} }]);
    assert.equal(after.extras[1].customItems[0].name, 'Tow');
    assert.equal(await text(page, '#totalOut'), '120,00 EUR');
  } finally {
    await context.close();
  }
});

test('the catalogue table keeps what is being typed through a background redraw', async () => {
  const { context, page } = await openWorkspace();
  try {
    await loadDocument(page, teamDocument(), { admin: true });
    const cell = '#catalogTable tr[data-part-id="5"] input[data-field="sellPrice"]';
    await page.fill('#newPartName', 'Half typed');
    await page.click(cell);
    await page.fill(cell, '33');
    await page.evaluate(() => renderAll());
    assert.equal(await page.inputValue(cell), '33');
    assert.equal(await page.inputValue('#newPartName'), 'Half typed');
    assert.equal(await page.$eval(cell, (c) => c === document.activeElement), true);
    await page.press(cell, 'Tab');
    const doc = await storedDocument(page);
    assert.equal(doc.settlement.catalog[1].sellPrice, 33);
  } finally {
    await context.close();
  }
});

test('deleting a part drops it from every total; the credentials change in the panel', async () => {
  const { context, page } = await openWorkspace();
  try {
    const doc = teamDocument();
    doc.settlement.usage = { 1: { 5: 2, 12: 1 }, 2: { 5: 1 } };
    await loadDocument(page, doc, { admin: true });
    assert.equal(await text(page, '#totalOut'), '58,00 EUR');
    assert.equal(await text(page, '#totalRevenueOut'), '41,50 EUR');

    await page.click('#catalogTable tr[data-part-id="5"] .catalog-del');
    assert.match(await answerDialog(page), /"Brake pad BS7"/);
    let stored = await storedDocument(page);
    assert.deepEqual([stored.settlement.catalog.map((p) => p.id), stored.settlement.usage], [[3, 12], { 1: { 12: 1 }, 2: {} }]);
    assert.equal(await text(page, '#totalOut'), '8,00 EUR');
    assert.equal(await text(page, '#totalRevenueOut'), '4,00 EUR');

    await page.fill('#credUsername', '   ');
    await page.click('#credSaveBtn');
    assert.equal(await answerDialog(page), 'A felhasználónév nem lehet üres.');
    await page.fill('#credUsername', 'főnök');
    await page.click('#credSaveBtn');
    assert.equal(await answerDialog(page), 'Add meg az új jelszót.');
    assert.equal(adminSet(await storedDocument(page)), false);
    await page.fill('#credPassword', 'új jelszó ');
    await page.click('#credSaveBtn');
    assert.equal(await answerDialog(page), 'Admin belépési adatok frissítve.');
    assert.equal(await page.inputValue('#credPassword'), '');
    stored = await storedDocument(page);
    assert.equal(stored.settlement.admin.username, 'főnök');
    assert.match(stored.settlement.admin.passwordHash, /^pbkdf2-sha256\$210000\$/);
    assert.ok(!JSON.stringify(stored).includes('új jelszó'));

    // admin mode stays on; after leaving it the new credentials open it again
    await page.click('#logoutBtn');
    await page.click('#openLoginBtn');
    await page.fill('#loginUsername', 'főnök');
    await page.fill('#loginPassword', 'új jelszó ');
    await page.press('#loginPassword', 'Enter');
    await page.waitForSelector('#adminPanel');
  } finally {
    await context.close();
  }
});

const adminSet = (doc) => typeof doc.settlement.admin.passwordHash === 'string';

test('the settlement print summary of a pilot, and the print mode around the print dialog', async () => {
  const { context, page } = await openWorkspace();
  try {
    const doc = teamDocument();
    doc.settlement.usage = { 1: { 12: 2, 3: 1 } };
    doc.settlement.extras = { 1: { tirePricePerSet: 120, tireSetsUsed: 2, engineRebuildAmount: 0, engineRebuildNote: 'felújítás', customItems: [] } };
    doc.pilots[0].name = 'Anna <b>';
    await loadDocument(page, doc);
    await page.click('#settlementPrintBtn');
    assert.deepEqual(await page.evaluate(() => window.printCalls), ['print-mode-settlement']);

    const summary = await page.$eval('#settlementPrintSummary', (box) => ({
      title: box.querySelector('.ps-title').textContent,
      subtitle: box.querySelector('.ps-date').textContent,
      sections: [...box.querySelectorAll('.ps-section, .ps-line, .ps-none')].map((n) => n.textContent.replace(/[\u00a0\u202f]/g, ' ')),
      grand: box.querySelector('.ps-grand-value').textContent.replace(/[\u00a0\u202f]/g, ' '),
      bold: box.querySelectorAll('b').length,
    }));
    assert.equal(summary.title, 'Győr Kart');
    assert.equal(summary.subtitle, 'Elszámolás — Anna <b>');
    assert.equal(summary.bold, 0);
    assert.deepEqual(summary.sections, [
      'Ajánlat tételei', 'Lonato200,00 EUR', 'Lonato150,00 EUR',
      'Elszámolt alkatrészek', 'Chain 219 × 130,00 EUR', 'Sprocket Z10 × 216,00 EUR',
      'Gumiabroncs', 'Felhasznált szettek száma: 2 × 120,00 EUR240,00 EUR',
      'Motorfelújítás', 'Nincs ilyen jellegű tétel.',
      'Egyedi tételek', 'Nincs ilyen jellegű tétel.',
    ]);
    assert.equal(summary.grand, await text(page, '#weekendTotalOut'));
    assert.equal(summary.grand, '636,00 EUR');

    // after printing the browser's own print command prints the quote again
    await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    assert.equal(await page.evaluate(() => document.body.classList.contains('print-mode-settlement')), false);
    await page.emulateMedia({ media: 'print' });
    assert.deepEqual(await page.evaluate(() => ['printSummary', 'settlementPrintSummary'].map((id) => getComputedStyle(document.getElementById(id)).display)), ['block', 'none']);
    await page.evaluate(() => document.body.classList.add('print-mode-settlement'));
    assert.deepEqual(await page.evaluate(() => ['printSummary', 'settlementPrintSummary', 'totalOut'].map((id) => getComputedStyle(document.getElementById(id).closest('.total-bar') || document.getElementById(id)).display)), ['none', 'block', 'none']);
  } finally {
    await context.close();
  }
});

test('an imported document with custom items and a counter of 0 gives the next item a new id', async () => {
  const { context, page } = await openWorkspace();
  try {
    const doc = teamDocument();
    doc.settlement.extras = { 2: { tirePricePerSet: 0, tireSetsUsed: 0, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [{ id: 7, name: 'Old', amount: 1 }] } };
    doc.settlement.nextCustomItemId = 0;
    const chooser = page.waitForEvent('filechooser');
    await page.click('#importJsonBtn');
    await (await chooser).setFiles({ name: 'team.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
    await answerDialog(page);
    await answerDialog(page);
    await page.click('.mode-btn[data-mode="settlement"]');
    await page.fill('#newCustomItemName', 'New');
    await page.press('#newCustomItemName', 'Enter');
    const stored = await storedDocument(page);
    assert.deepEqual(stored.settlement.extras[1].customItems.map((i) => i.id), [8]);
    assert.equal(stored.settlement.nextCustomItemId, 9);
  } finally {
    await context.close();
  }
});

test('a mechanic\'s tap reaches the open settlement tab; the search text stays', async () => {
  const doc = teamDocument();
  const leader = await env.createLeader({ document: doc });
  const mechanic = await env.createMechanic(leader);
  const { context, page } = await openWorkspace({ user: leader });
  try {
    await page.waitForFunction(() => state.team.name === 'Győr Kart');
    await page.click('.mode-btn[data-mode="settlement"]');
    await page.fill('#searchInput', 'sprocket');
    for (let i = 0; i < 2; i++) {
      const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 12, p_delta: 1 });
      assert.equal(error, null, error?.message);
    }
    await page.waitForFunction(() => document.querySelector('#partsList .part-row[data-part-id="12"] .qty-value')?.textContent === '2');
    assert.equal(await page.inputValue('#searchInput'), 'sprocket');
    assert.equal(await text(page, '#totalOut'), '16,00 EUR');

    // In admin mode a tap refreshes the part's row in place, its stock in the catalogue table
    // and the revenue; the list is not rebuilt.
    await page.evaluate(() => { isAdmin = true; renderAll(); });
    const row = '#partsList .part-row[data-part-id="12"]';
    await page.$eval(row, (r) => { r.dataset.marker = 'before'; });
    const { error } = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 12, p_delta: 1 });
    assert.equal(error, null, error?.message);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .qty-value`)?.textContent === '3', row);
    assert.equal(await page.$eval(row, (r) => r.dataset.marker), 'before', 'the same row element');
    assert.equal(await text(page, `${row} .stock-text`), 'Raktáron: 7 db');
    assert.equal(await page.inputValue('#catalogTable tr[data-part-id="12"] input[data-field="stock"]'), '7');
    assert.equal(await text(page, '#totalOut'), '24,00 EUR');
    assert.equal(await text(page, '#totalRevenueOut'), (await page.evaluate(() => formatEur(calcTotalRevenue()))).replace(NBSP, ' ').trim());

    // Any other change of the row redraws the page whole.
    const { data: stored } = await leader.client.from('team_data').select('data').eq('user_id', leader.userId).single();
    stored.data.settlement.catalog.find((p) => p.id === 12).name = 'Sprocket Z11';
    await leader.client.from('team_data').update({ data: stored.data, updated_at: new Date().toISOString() }).eq('user_id', leader.userId);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .part-name`)?.textContent === 'Sprocket Z11', row);
    assert.equal(await text(page, `${row} .qty-value`), '3');
  } finally {
    await context.close();
  }
});

test('screenshots of the settlement tab in admin mode at 1280, 641 and 640 px; no serious accessibility fault', async () => {
  for (const width of [1280, 641, 640]) {
    const { context, page } = await openWorkspace({ width, height: 1000 });
    try {
      const doc = teamDocument();
      doc.settlement.usage = { 1: { 5: 2 } };
      doc.settlement.catalog.push(part(13, 'Calipers connection for eccentric axle support 5 mm, D180 mm, long name', 12.5, 0));
      doc.settlement.extras = { 1: { tirePricePerSet: 120, tireSetsUsed: 2, engineRebuildAmount: 80, engineRebuildNote: '', customItems: [{ id: 1, name: 'Vontatás', amount: 40 }] } };
      await loadDocument(page, doc, { admin: true });
      await page.click('#showAllPartsBtn');
      const columns = await page.$eval('#partsList .part-row', (r) => getComputedStyle(r).gridTemplateColumns.split(' ').length);
      assert.equal(columns, width > 640 ? 5 : 2, `part row columns at ${width} px`);
      await screenshot(page, `settlement-admin-${width}`);
      if (width === 1280) {
        assert.deepEqual(await accessibilityViolations(page, { include: ['#tabSettlement'] }), []);
      }
      assert.deepEqual(page.errors, []);
    } finally {
      await context.close();
    }
  }
});
