// The leader's workspace frame in a real browser against korvana-server: first start, tabs,
// language and currency with the exchange-rate fake, the admin lock, JSON export and import,
// blocked storage, the update notice and sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setup, waitForWorkspace, screenshot } from './harness.mjs';
import { waitFor } from '../lib/server.mjs';

const STATE_KEY = 'zeveve_combined_state_v2';
const today = () => new Date().toISOString().slice(0, 10);

let env;

let fake;

before(async () => {
  env = await setup({}, { webServices: true });
  fake = env.fake;
});
after(async () => { await env?.close(); });

// A signed-in new account on app.html, past the gate, with the fake exchange-rate host.
async function openWorkspace(options) {
  const opened = await env.openWorkspace({ services: ['EXCHANGE_RATE_URL'], ...options });
  assert.notEqual(opened.gate.result, null, 'the gate let the new account in');
  return opened;
}

// The gate has let the user in and the workspace's start-up has run (its first redraw filled the texts).
const ready = waitForWorkspace;

// What local storage holds once the page's gathered save has been written (it writes on its own
// a moment after the last change).
const storedText = (page) => page.evaluate((key) => {
  if (typeof flushLocalSave === 'function') flushLocalSave();
  return localStorage.getItem(key);
}, STATE_KEY);
const storedDocument = async (page) => JSON.parse(await storedText(page));

// Answers the open in-page dialog with its OK button and returns its message. The dialog closes
// within the click; a dialog that the answer leads to may open at once.
async function answerDialog(page, button = '#confirmModalOkBtn') {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click(button);
  return message;
}

test('a first start stores the seeded document before the first redraw and shows the quote tab', async () => {
  const { context, page } = await openWorkspace({
    initScript: () => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === 'zeveve_combined_state_v2' && !('firstSave' in window)) {
          const subtitle = document.getElementById('appSubtitle');
          window.firstSave = { value, beforeRedraw: !!subtitle && subtitle.textContent === '' };
        }
        return setItem.call(this, key, value);
      };
    },
  });
  try {
    const first = await page.evaluate(() => window.firstSave);
    assert.equal(first.beforeRedraw, true);
    const doc = JSON.parse(first.value);
    assert.equal(doc.settlement.catalog.length, 293);
    assert.equal(doc.settlement.nextPartId, 294);
    assert.equal(doc.quote.date, today());
    assert.equal(await page.textContent('#appSubtitle'), 'Árajánlat küldése, majd elszámolás egy helyen');
    assert.equal(await page.isVisible('#storageWarning'), false);

    // The tab is never remembered: after a reload the quote tab shows again.
    await page.click('.mode-btn[data-mode="settlement"]');
    assert.equal(await page.isVisible('#tabSettlement'), true);
    await page.reload();
    await ready(page);
    assert.equal(await page.isVisible('#tabQuote'), true);
    assert.equal(await page.isVisible('#tabSettlement'), false);
    assert.match(await page.getAttribute('.mode-btn[data-mode="quote"]', 'class'), /active/);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('language and currency switches, with and without an exchange rate', async () => {
  fake.fail('rates', 503);
  const before = fake.requests('rates').length;
  const { context, page } = await openWorkspace();
  try {
    await waitFor(() => fake.requests('rates').length === before + 1, { what: 'the rate request' });
    assert.equal(fake.requests('rates').at(-1).query, '?from=EUR&to=HUF,GBP');

    await page.click('#langEnBtn');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('.mode-btn[data-mode="quote"]'), '1. Quote');
    assert.equal(await page.getAttribute('#newPilotName', 'placeholder'), 'Driver name');
    assert.equal((await storedDocument(page)).lang, 'en');

    // The workspace's own dialog follows the language; Escape answers no.
    await page.click('#accountLogoutBtn');
    await page.waitForSelector('#confirmModal.open');
    assert.deepEqual(
      await page.evaluate(() => ['confirmModalTitle', 'confirmModalMsg', 'confirmModalOkBtn', 'confirmModalCancelBtn'].map((id) => document.getElementById(id).textContent)),
      ['Confirmation needed', 'Are you sure you want to log out?', 'OK', 'Cancel']);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#confirmModal'), false);
    assert.match(page.url(), /\/app\.html$/);

    // No rate yet: euros everywhere, and the hint says so.
    await page.click('#curHufBtn');
    assert.match(await page.getAttribute('#curHufBtn', 'class'), /active/);
    assert.equal(await page.textContent('#exchangeRateHint'), "The exchange rate isn't available yet, showing EUR.");
    assert.match(await page.textContent('label:has(#settingChassisPrice) .field-label'), /\(€\/day\)/);

    // A reload fetches the rate (the day has none yet); then forints with their hint.
    fake.heal('rates');
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.getElementById('exchangeRateHint').textContent.startsWith('1 EUR'));
    assert.equal(await page.textContent('#exchangeRateHint'), `1 EUR = 392.8512 HUF · updated: ${today()} (Frankfurter)`);
    assert.match(await page.textContent('label:has(#settingChassisPrice) .field-label'), /\(Ft\/day\)/);
    const doc = await storedDocument(page);
    assert.deepEqual([doc.currency, doc.lastRateDate, doc.exchangeRates.HUF, doc.exchangeRates.GBP], ['HUF', today(), 392.8512, 0.8412]);

    await page.click('#langHuBtn');
    assert.equal(await page.textContent('#exchangeRateHint'), `1 EUR = 392,8512 HUF · frissítve: ${today()} (Frankfurter)`);
    await page.click('#curEurBtn');
    assert.equal(await page.isVisible('#exchangeRateHint'), false);

    // The second load of the day asks for no rates: the start-up has run once the gate answers.
    const rateRequests = [];
    page.on('request', (request) => { if (request.url().startsWith(fake.url)) rateRequests.push(request.url()); });
    await page.reload();
    await ready(page);
    assert.deepEqual(rateRequests, []);
    assert.deepEqual(page.errors, []);
  } finally {
    fake.heal('rates');
    await context.close();
  }
});

test('admin lock: first use sets the credentials, wrong login is refused, blanks around the name are fine', async () => {
  const { context, page } = await openWorkspace();
  try {
    await page.click('.mode-btn[data-mode="settlement"]');
    await page.click('#openLoginBtn');
    assert.equal(await page.getAttribute('#loginUsername', 'placeholder'), 'Új felhasználónév');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'loginUsername');

    await page.click('#loginSubmitBtn');
    assert.equal(await answerDialog(page), 'A felhasználónév nem lehet üres.');
    await page.fill('#loginUsername', 'boss');
    await page.click('#loginSubmitBtn');
    assert.equal(await answerDialog(page), 'Add meg az új jelszót.');
    await page.fill('#loginPassword', 'Titok 1');
    await page.click('#loginSubmitBtn');
    assert.equal(await answerDialog(page), 'Admin belépési adatok frissítve.');
    await page.waitForSelector('#adminModeBadge');
    assert.equal(await page.isVisible('#loginModal'), false);
    const stored = await storedText(page);
    assert.equal(stored.includes('Titok 1'), false);
    assert.match(JSON.parse(stored).settlement.admin.passwordHash, /^pbkdf2-sha256\$\d+\$/);

    await page.click('#logoutBtn');
    await page.click('#openLoginBtn');
    assert.equal(await page.getAttribute('#loginUsername', 'placeholder'), '');
    await page.fill('#loginUsername', 'boss');
    await page.fill('#loginPassword', 'Titok 1 ');
    await page.click('#loginSubmitBtn');
    await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
    assert.equal(await page.textContent('#loginError'), 'Hibás felhasználónév vagy jelszó.');
    assert.equal(await page.isVisible('#loginModal'), true);
    assert.equal(await page.inputValue('#loginUsername'), 'boss');

    await page.fill('#loginUsername', '  boss  ');
    await page.fill('#loginPassword', 'Titok 1');
    await page.press('#loginPassword', 'Enter');
    await page.waitForSelector('#adminModeBadge');
    assert.equal(await page.isVisible('#loginModal'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('export then import round trip; an import of null is refused and changes nothing', async () => {
  const { context, page } = await openWorkspace();
  try {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportJsonBtn')]);
    assert.equal(download.suggestedFilename(), `zeveve_csapat_adatok_${today()}.json`);
    const exported = fs.readFileSync(await download.path(), 'utf8');
    assert.ok(exported.startsWith('{\n  "lang": "hu"'));
    assert.deepEqual(JSON.parse(exported), await storedDocument(page));

    await page.click('#langEnBtn');
    await page.click('.mode-btn[data-mode="settlement"]');
    const file = (text) => ({ name: 'data.json', mimeType: 'application/json', buffer: Buffer.from(text) });

    // Cancelling the confirmation changes nothing.
    await page.setInputFiles('#importJsonInput', file(exported));
    assert.match(await answerDialog(page, '#confirmModalCancelBtn'), /^The current data will be overwritten/);
    assert.equal((await storedDocument(page)).lang, 'en');

    await page.setInputFiles('#importJsonInput', file(exported));
    await answerDialog(page);
    assert.equal(await answerDialog(page), 'Adatok sikeresen betöltve.');
    assert.deepEqual(await storedDocument(page), JSON.parse(exported));
    assert.equal(await page.getAttribute('html', 'lang'), 'hu');
    assert.equal(await page.inputValue('#importJsonInput'), '');
    // the import redraws but leaves the shown tab alone
    assert.equal(await page.isVisible('#tabSettlement'), true);

    const before = await storedText(page);
    for (const text of ['null', '17', 'not json']) {
      await page.setInputFiles('#importJsonInput', file(text));
      await answerDialog(page);
      assert.match(await answerDialog(page), /^Nem sikerült beolvasni a fájlt\./);
      assert.equal(await storedText(page), before);
      assert.equal(await page.evaluate(() => state.settlement.catalog.length), 293);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('blocked local storage: the page works from memory and shows the warning', async () => {
  const { context, page } = await openWorkspace({
    initScript: () => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (String(key).includes('zeveve')) throw new DOMException('blocked', 'SecurityError');
        return setItem.call(this, key, value);
      };
    },
  });
  try {
    assert.equal(await page.isVisible('#storageWarning'), true);
    assert.match(await page.textContent('#storageWarning'), /^A böngésződ ezen a gépen letiltotta a helyi adatmentést/);
    await page.click('#langEnBtn');
    assert.equal(await page.textContent('.mode-btn[data-mode="quote"]'), '1. Quote');
    assert.match(await page.textContent('#storageWarning'), /^Your browser has blocked local storage/);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), STATE_KEY), null);
  } finally {
    await context.close();
  }
});

test('a new deploy marker shows the update notice; dismissing hides it until the next check', async () => {
  const version = { current: 'build-1' };
  const { context, page } = await openWorkspace({ version });
  try {
    await page.waitForFunction(() => window.versionAtLoad === 'build-1');
    await page.evaluate(() => checkForUpdate());
    assert.equal(await page.isVisible('#updateBanner'), false);

    version.current = 'build-2';
    await page.evaluate(() => checkForUpdate());
    assert.equal(await page.isVisible('#updateBanner'), true);
    assert.equal(await page.textContent('#updateBannerText'), 'Új verzió érhető el.');
    await page.click('#updateBannerDismissBtn');
    assert.equal(await page.isVisible('#updateBanner'), false);
    await page.evaluate(() => checkForUpdate());
    assert.equal(await page.isVisible('#updateBanner'), true);
  } finally {
    await context.close();
  }
});

test('a dialog opened by Enter in a field is not answered by that same key press', async () => {
  const { context, page } = await openWorkspace();
  try {
    // As the add rows do: Enter in a field runs the action, which may stop at a notice.
    await page.evaluate(() => {
      window.answers = [];
      document.getElementById('newPilotName').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') appAlert('empty name').then((a) => window.answers.push(a));
      });
    });
    await page.focus('#newPilotName');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirmModal.open');
    // Let any late part of the first press (keypress, keyup) arrive before looking again.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(await page.isVisible('#confirmModal'), true);
    assert.deepEqual(await page.evaluate(() => window.answers), []);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.answers.length === 1);
    assert.deepEqual(await page.evaluate(() => window.answers), [true]);
    assert.equal(await page.isVisible('#confirmModal'), false);
  } finally {
    await context.close();
  }
});

test('sign-out asks, removes the local document and lands on the login page', async () => {
  const { context, page } = await openWorkspace();
  try {
    await page.click('#accountLogoutBtn');
    assert.equal(await answerDialog(page, '#confirmModalCancelBtn'), 'Biztosan kijelentkezel?');
    assert.ok(await storedDocument(page));

    await page.click('#accountLogoutBtn');
    await answerDialog(page);
    await page.waitForURL(/\/login\.html$/);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), STATE_KEY), null);
    const sessionKeys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('sb-')));
    assert.deepEqual(sessionKeys, []);
  } finally {
    await context.close();
  }
});

test('sign-out with the backend out of reach still ends the session in this browser', async () => {
  const { context, page } = await openWorkspace();
  try {
    await context.route('**/auth/v1/logout*', (route) => route.abort('connectionrefused'));
    await page.click('#accountLogoutBtn');
    await answerDialog(page);
    await page.waitForURL(/\/login\.html$/);
    const sessionKeys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('sb-')));
    assert.deepEqual(sessionKeys, [], 'no session is left for the login page to send the user back with');
  } finally {
    await context.close();
  }
});

test('screenshots of the workspace in both languages, wide and narrow', async () => {
  for (const width of [1280, 390]) {
    const { context, page } = await openWorkspace({ width });
    try {
      for (const lang of ['hu', 'en']) {
        await page.click(lang === 'hu' ? '#langHuBtn' : '#langEnBtn');
        await page.evaluate(() => document.fonts.ready);
        await screenshot(page, `workspace-${lang}-${width}`);
      }
    } finally {
      await context.close();
    }
  }
});
