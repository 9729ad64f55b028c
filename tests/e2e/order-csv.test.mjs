// Minimum stock, the order list and the CSV exports in a real browser against korvana-server:
// a leader sets minimums (table, single add, pasted list), uses parts until one falls below its
// minimum, sees it marked and on the order list, prints the order and saves it as PDF and CSV;
// the settlement of one pilot and of the whole team and the quote download as CSV files that
// read back as a spreadsheet of that language would read them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setup, screenshot, accessibilityViolations } from './harness.mjs';

const STATE_KEY = 'zeveve_combined_state_v2';
const NBSP = /[\u00a0\u202f]/g;
const SEEDED = { kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true };
const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

let env;

before(async () => { env = await setup({}, { webServices: true }); });
after(async () => { await env?.close(); });

const openWorkspace = () => env.openWorkspace({
  services: ['EXCHANGE_RATE_URL'],
  initScript: () => {
    window.printCalls = [];
    window.print = () => window.printCalls.push(document.body.className);
  },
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

async function answerDialog(page) {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click('#confirmModalOkBtn');
  return message;
}

// Clicks the button and returns the download's suggested name and bytes.
async function download(page, selector) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: file.suggestedFilename(), bytes: fs.readFileSync(await file.path()) };
}

// A CSV file as its text after the byte-order mark, which it must start with.
function csvText({ bytes }) {
  assert.deepEqual(bytes.subarray(0, 3), BOM, 'UTF-8 byte-order mark');
  return bytes.subarray(3).toString('utf8');
}

const csv = (...rows) => rows.map((r) => r + '\r\n').join('');

const orderRows = (page) => page.$$eval('#orderListTable tbody tr', (rows) =>
  rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/[\u00a0\u202f]/g, ' '))));

function part(id, name, sellPrice, stock, buyPrice = sellPrice / 2) {
  return { id, name, buyPrice, sellPrice, stock };
}

// Two pilots, a quote line each, a small catalogue without minimums.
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
      { id: 2, pilotId: 2, trackId: 1, days: 1, rentalDays: 1, chassisOn: false, engineOn: false, mechanicRate: 0, entryFee: 50, shareTravelOn: false, travelShareManual: null },
    ] },
    settlement: {
      admin: { username: '' }, nextPartId: 13, activePilotId: 1, usage: {}, stockSourced: {}, extras: {}, nextCustomItemId: 1,
      catalog: [part(3, 'Chain 219', 30, 3), part(5, 'Brake pad BS7', 25, 2), part(12, 'Sprocket Z10', 8, 10)],
    },
    ...extra,
  };
}

test('a leader sets minimums, uses parts below one, and prints and downloads the order list', async () => {
  const { context, page } = await openWorkspace();
  try {
    await loadDocument(page, teamDocument(), { admin: true });
    assert.equal(await page.isVisible('#orderListCard'), true);
    assert.equal(await page.isVisible('#orderListEmpty'), true);

    // The table: a minimum equal to the stock orders nothing yet.
    await page.fill('#catalogTable tr[data-part-id="5"] input[data-field="minStock"]', '2');
    await page.press('#catalogTable tr[data-part-id="5"] input[data-field="minStock"]', 'Tab');
    assert.equal((await storedDocument(page)).settlement.catalog.find((p) => p.id === 5).minStock, 2);
    assert.deepEqual(await orderRows(page), []);
    assert.equal(await page.isVisible('#partsList .part-row[data-part-id="5"] .min-mark'), false);

    // One brake pad goes onto Anna's kart: the stock falls below the minimum.
    await page.click('#partsList .part-row[data-part-id="5"] .qty-plus');
    assert.equal(await page.textContent('#partsList .part-row[data-part-id="5"] .min-mark'), 'Minimum alatt (min. 2 db)');
    assert.deepEqual(await orderRows(page), [['Fékrendszer', 'Brake pad BS7', '1', '2', '1', '12,50 EUR', '12,50 EUR']]);

    // A pasted line with the minimum after the stock, and the single add with a minimum.
    await page.fill('#bulkImportText', 'Chain 219;15;30;0;4');
    await page.click('#bulkImportBtn');
    assert.equal(await answerDialog(page), '1 tétel hozzáadva/frissítve.');
    await page.fill('#newPartName', 'Spark plug');
    await page.fill('#newPartBuy', '4');
    await page.fill('#newPartSell', '6');
    await page.fill('#newPartQty', '1');
    await page.fill('#newPartMin', '-1');
    await page.click('#addStockBtn');
    assert.equal(await answerDialog(page), 'Adj meg érvényes minimum készletet (0 vagy több), vagy hagyd üresen.');
    await page.fill('#newPartMin', '3');
    await page.click('#addStockBtn');
    assert.equal(await page.inputValue('#newPartMin'), '');

    assert.deepEqual(await orderRows(page), [
      ['Fékrendszer', 'Brake pad BS7', '1', '2', '1', '12,50 EUR', '12,50 EUR'],
      ['Csavarok / Egyéb', 'Chain 219', '3', '4', '1', '15,00 EUR', '15,00 EUR'],
      ['Csavarok / Egyéb', 'Spark plug', '1', '3', '2', '4,00 EUR', '8,00 EUR'],
    ]);
    assert.equal((await page.textContent('#orderTotalOut')).replace(NBSP, ' '), '35,50 EUR');
    assert.equal(await page.textContent('#partsList .part-row[data-part-id="3"] .min-mark'), 'Minimum alatt (min. 4 db)');
    assert.equal(await page.isVisible('#partsList .part-row[data-part-id="12"] .min-mark'), false);
    const stored = await storedDocument(page);
    assert.deepEqual(stored.settlement.catalog.filter((p) => p.id !== 12).map((p) => [p.name, p.stock, p.minStock]),
      [['Chain 219', 3, 4], ['Brake pad BS7', 1, 2], ['Spark plug', 1, 3]]);
    assert.ok(!('minStock' in stored.settlement.catalog.find((p) => p.id === 12)));

    assert.deepEqual(await accessibilityViolations(page, { include: ['#orderListCard', '#partsCard', '#adminPanel'] }), []);
    await screenshot(page, 'order-list');
    // On a phone the table scrolls sideways, as a region the keyboard reaches.
    await page.setViewportSize({ width: 390, height: 800 });
    assert.deepEqual(await accessibilityViolations(page, { include: ['#orderListCard', '#partsCard'] }), []);
    await page.setViewportSize({ width: 1280, height: 900 });

    // CSV of the order list.
    const orderCsv = await download(page, '#orderCsvBtn');
    assert.equal(orderCsv.name, 'Gy_r_Kart_rendeles.csv');
    assert.equal(csvText(orderCsv), csv(
      'Kategória;Név;Készlet;Minimum;Rendelendő;Vételi ár;Költség;Pénznem',
      'Fékrendszer;Brake pad BS7;1;2;1;12,50;12,50;EUR',
      'Csavarok / Egyéb;Chain 219;3;4;1;15,00;15,00;EUR',
      'Csavarok / Egyéb;Spark plug;1;3;2;4,00;8,00;EUR',
      'Rendelés összesen;;;;;;35,50;EUR',
    ));

    // In a browser the print dialog, with the order summary alone on the page.
    await page.click('#orderPrintBtn');
    assert.deepEqual(await page.evaluate(() => window.printCalls), ['print-mode-order']);
    await page.evaluate(() => document.body.classList.add('print-mode-order'));
    await page.emulateMedia({ media: 'print' });
    const shown = await page.evaluate(() => ['orderPrintSummary', 'printSummary', 'settlementPrintSummary', 'orderListCard']
      .map((id) => getComputedStyle(document.getElementById(id)).display !== 'none'));
    assert.deepEqual(shown, [true, false, false, false]);
    await page.emulateMedia({ media: 'screen' });
    await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    assert.equal(await page.evaluate(() => document.body.classList.contains('print-mode-order')), false);
    const summary = await page.$$eval('#orderPrintSummary .ps-table tbody tr', (rows) => rows.map((r) => r.cells[1].textContent));
    assert.deepEqual(summary, ['Brake pad BS7', 'Chain 219', 'Spark plug']);

    // Inside the desktop window a PDF named after the team.
    await page.evaluate(() => { window.__DESKTOP_SHELL__ = {}; });
    const pdf = await download(page, '#orderPrintBtn');
    assert.equal(pdf.name, 'Gy_r_Kart_rendeles.pdf');
    assert.equal(pdf.bytes.subarray(0, 5).toString('latin1'), '%PDF-');
    assert.equal((pdf.bytes.toString('latin1').match(/\/Type\s*\/Page\b/g) || []).length, 1);
    assert.equal(await page.isVisible('#orderPrintSummary'), false);

    // In English; out of admin mode the card and the whole team's export are gone.
    await page.click('#langEnBtn');
    assert.equal(await page.textContent('#orderListCard .eyebrow'), 'Order list');
    assert.deepEqual((await orderRows(page))[0], ['Brake system', 'Brake pad BS7', '1', '2', '1', '€12.50', '€12.50']);
    assert.equal(await page.textContent('#partsList .part-row[data-part-id="5"] .min-mark'), 'Below minimum (min. 2 pcs)');
    await page.click('#logoutBtn');
    assert.equal(await page.isVisible('#orderListCard'), false);
    assert.equal(await page.isVisible('#teamSettlementCsvBtn'), false);
    assert.equal(await page.isVisible('#partsList .part-row[data-part-id="5"] .min-mark'), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the settlement of a pilot and of the team, and the quote, download as CSV files', async () => {
  const { context, page } = await openWorkspace();
  try {
    const doc = teamDocument();
    doc.settlement.usage = { 1: { 3: 2 }, 2: { 5: 1 } };
    doc.settlement.extras = {
      1: { tirePricePerSet: 120, tireSetsUsed: 2, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [] },
      2: { tirePricePerSet: 0, tireSetsUsed: 0, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [{ id: 1, name: '=1+1 "x"; y', amount: 10 }] },
    };
    doc.settlement.nextCustomItemId = 2;
    await loadDocument(page, doc);
    assert.equal(await page.isVisible('#teamSettlementCsvBtn'), false);

    const header = 'Pilóta;Jelleg;Megnevezés;Mennyiség;Egységár;Összeg;Pénznem';
    const anna = [
      'Anna;Alkatrész;Chain 219;2;30,00;60,00;EUR',
      'Anna;Gumiabroncs;Gumiszett;2;120,00;240,00;EUR',
      'Anna;Elszámolás összesen;;;;300,00;EUR',
      'Anna;Ajánlat összesen;;;;200,00;EUR',
      'Anna;Mindösszesen;;;;500,00;EUR',
    ];
    const pilot = await download(page, '#settlementCsvBtn');
    assert.equal(pilot.name, 'Gy_r_Kart_elszamolas_Anna.csv');
    assert.equal(csvText(pilot), csv(header, ...anna));

    await page.evaluate(() => { isAdmin = true; renderAll(); });
    const team = await download(page, '#teamSettlementCsvBtn');
    assert.equal(team.name, 'Gy_r_Kart_elszamolas_csapat.csv');
    assert.equal(csvText(team), csv(header, ...anna,
      'Bence;Alkatrész;Brake pad BS7;1;25,00;25,00;EUR',
      'Bence;Egyedi tétel;"\'=1+1 ""x""; y";;;10,00;EUR',
      'Bence;Elszámolás összesen;;;;35,00;EUR',
      'Bence;Ajánlat összesen;;;;150,00;EUR',
      'Bence;Mindösszesen;;;;185,00;EUR',
      'Csapat mindösszesen;;;;;685,00;EUR',
    ));

    // The quote in English, from the quote tab.
    await page.click('#langEnBtn');
    await page.click('.mode-btn[data-mode="quote"]');
    const quote = await download(page, '#quoteCsvBtn');
    assert.equal(quote.name, 'Gy_r_Kart_ajanlat.csv');
    assert.equal(csvText(quote), csv(
      'Driver,Track,Number of days,Base/daily,Mechanic,Accommodation,Food,Chassis rental,Engine rental,Entry fee,Travel cost,Total,Currency',
      'Anna,Lonato,2,200.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,200.00,EUR',
      'Bence,Lonato,1,100.00,0.00,0.00,0.00,0.00,0.00,50.00,0.00,150.00,EUR',
      'Quote grand total,,,300.00,0.00,0.00,0.00,0.00,0.00,50.00,0.00,350.00,EUR',
    ));
    assert.deepEqual(await accessibilityViolations(page, { include: ['#tabQuote .toolbar'] }), []);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
