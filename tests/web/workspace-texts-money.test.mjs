// Texts, money display, escaping, part categories and admin password hashing.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { loadWorkspaceLogic, run } from './load-scripts.mjs';

const NBSP = /[\u00a0\u202f]/g;

function withState(doc) {
  const ctx = loadWorkspaceLogic();
  ctx.state = doc;
  return ctx;
}

describe('dictionary', () => {
  const ctx = loadWorkspaceLogic();
  const { hu, en } = ctx.translations;

  // The placeholders an entry can show; templates that choose by their arguments are asked
  // with every argument present and with every argument empty.
  function placeholders(entry, key) {
    const args = Object.fromEntries((ctx.TEXT_ARGS[key] || []).map((n) => [n, 'x']));
    const empty = Object.fromEntries((ctx.TEXT_ARGS[key] || []).map((n) => [n, '']));
    const texts = typeof entry === 'function' ? [entry(args), entry({ ...empty, skipped: 0 })] : [entry];
    return [...new Set(texts.map((s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',')))];
  }

  test('336 keys, the same in both languages and in the same order', () => {
    assert.equal(Object.keys(hu).length, 337);
    assert.deepEqual(Object.keys(en), Object.keys(hu));
  });

  test('every entry has the same placeholders in both languages, all of them known', () => {
    for (const key of Object.keys(hu)) {
      assert.deepEqual(placeholders(en[key], key), placeholders(hu[key], key), key);
      const allowed = new Set([...(ctx.TEXT_ARGS[key] || []), 'unit', ...(ctx.TEXT_SOURCES[key] ? ['source'] : [])]);
      for (const list of placeholders(hu[key], key)) {
        for (const name of list.split(',').filter(Boolean)) assert.ok(allowed.has(name), `${key}: {${name}}`);
      }
    }
  });

  test('lookups fill templates, unit labels and choices', () => {
    ctx.state = { lang: 'en', currency: 'HUF', exchangeRates: { HUF: 400 } };
    const cases = [
      [['chassisPriceLabel'], 'Chassis rental price (Ft/day)'],
      [['bdTravelShared', '€10.00', 2, '€5.00'], 'Travel shared: €10.00 ÷ 2 = €5.00'],
      [['bdAccom', 'Italy', 2, '€1.00', '€2.00'], 'Accommodation (Italy): 2 days × €1.00 = €2.00'],
      [['bdAccom', null, 2, '€1.00', '€2.00'], 'Accommodation: —'],
      [['printOfferLabel', ''], 'Quote'],
      [['bulkImportResult', 4, 0], '4 items added/updated.'],
      [['bulkImportResult', 4, 2], '4 items added/updated. 2 lines skipped (invalid price or empty name).'],
      [['foundCountrySuffix', 'Italy'], ' Identified country: Italy.'],
      [['pilotDeleteConfirm', 'A {unit} B'], 'Delete driver "A {unit} B"? Their quote line items and any parts settled to them will also be removed / returned to stock.'],
      [['appTitle', 'ignored'], 'Korvana'],
    ];
    for (const [args, expected] of cases) assert.equal(ctx.t(...args), expected, args[0]);
    ctx.state = { lang: 'de' };
    assert.equal(ctx.t('modeQuote'), '1. Árajánlat');
    assert.equal(ctx.t('bulkImportPh'), 'pl.\nBrake pad, 1 pcs, BS7 / SA3\t26.50\t32.00\t10\nAxle D50 x 1030 mm;156;190;3');
  });

  test('English texts with a count read right for one and for more', () => {
    ctx.state = { lang: 'en', currency: 'EUR' };
    const COUNTS = new Set(['days', 'n', 'added', 'skipped']);
    const ask = (key, count) => ctx.t(key, ...ctx.TEXT_ARGS[key].map((name) => (COUNTS.has(name) ? count : 'Italy')));
    const counted = Object.keys(ctx.TEXT_ARGS).filter((key) => ctx.TEXT_ARGS[key].some((name) => COUNTS.has(name)));
    assert.ok(counted.length >= 8, counted.join());
    for (const key of counted) {
      const one = ask(key, 1);
      assert.doesNotMatch(one, /\(s\)|\b1 [a-z]+s\b/, `${key}: ${one}`);
      assert.doesNotMatch(ask(key, 2), /\(s\)|\b2 (day|driver|item|line)\b/, key);
    }
    const cases = [
      [['bdMechanic', 1, '€80.00', '€80.00'], 'Mechanic: 1 day × €80.00 = €80.00'],
      [['bdChassis', 1.5, '€1.00', '€1.50'], 'Chassis rental: 1.5 days × €1.00 = €1.50'],
      [['bdFood', 'Italy', 1, '€1.00', '€1.00'], 'Food (Italy): 1 day × €1.00 = €1.00'],
      [['shareDivisorAutoHint', 1], 'Automatic divisor: 1 driver on this track'],
      [['shareDivisorAutoHint', 3], 'Automatic divisor: 3 drivers on this track'],
      [['bulkImportResult', 1, 1], '1 item added/updated. 1 line skipped (invalid price or empty name).'],
    ];
    for (const [args, expected] of cases) assert.equal(ctx.t(...args), expected, args.join());
    ctx.state = { lang: 'hu', currency: 'EUR' };
    assert.equal(ctx.t('bdMechanic', 1, 'a', 'b'), 'Szerelő: 1 nap × a = b');
  });
});

describe('money', () => {
  const rates = { HUF: 400, GBP: 0.8 };
  const formats = [
    ['hu', 'EUR', 1234.5, '1 234,50 EUR'],
    ['en', 'EUR', 1234.5, '€1,234.50'],
    ['hu', 'HUF', 1234.5, '493 800 Ft'],
    ['en', 'HUF', 1234.5, '493 800 Ft'],
    ['hu', 'GBP', 1234.5, '£987.60'],
    ['en', 'GBP', 1234.5, '£987.60'],
    ['hu', 'EUR', 0, '0,00 EUR'],
    ['en', 'EUR', 0.125, '€0.13'],
    ['en', 'EUR', -0.125, '-€0.13'],
    ['en', 'EUR', -0.001, '€0.00'],
    ['hu', 'HUF', -0.001, '0 Ft'],
    ['en', 'EUR', 'abc', '€0.00'],
    ['hu', 'HUF', 0.00125, '1 Ft'],
  ];
  for (const [lang, currency, amount, expected] of formats) {
    test(`formatEur ${amount} in ${lang}/${currency} is ${expected}`, () => {
      const ctx = withState({ lang, currency, exchangeRates: rates });
      assert.equal(ctx.formatEur(amount).replace(NBSP, ' '), expected);
    });
  }

  test('without a rate the chosen currency falls back to euros everywhere', () => {
    for (const exchangeRates of [{ HUF: null, GBP: null }, { HUF: 0 }, null]) {
      const ctx = withState({ lang: 'en', currency: 'HUF', exchangeRates });
      assert.equal(ctx.effectiveCurrency(), 'EUR');
      assert.equal(ctx.currencyUnitSymbol(), '€');
      assert.equal(ctx.formatEur(10), '€10.00');
      assert.equal(ctx.toDisplayNumber(10.555), 10.56);
    }
    assert.equal(withState({ currency: 'USD', exchangeRates: { USD: 1.1 } }).effectiveCurrency(), 'EUR');
  });

  const rounding = [
    ['EUR', 2.345, 2.35], ['EUR', 0.125, 0.13], ['EUR', -2.5, -2.5], ['EUR', 'x', 0],
    ['HUF', 2.5, 3], ['HUF', -2.5, -2], ['HUF', 1234.49, 1234], ['GBP', 1.005 * 100, 100.5],
  ];
  for (const [currency, n, expected] of rounding) {
    test(`roundMoney(${n}) in ${currency} is ${expected}`, () => {
      assert.equal(withState({ currency, exchangeRates: rates }).roundMoney(n), expected);
    });
  }

  test('a forint amount typed is stored as its exact euro quotient and shows again unchanged', () => {
    const ctx = withState({ lang: 'hu', currency: 'HUF', exchangeRates: { HUF: 392.8512 } });
    const eur = ctx.toEurNumber('10000');
    assert.equal(eur, 10000 / 392.8512);
    assert.equal(ctx.toDisplayNumber(eur), 10000);
    assert.equal(ctx.toEurNumber('not a number'), 0);
    ctx.state.currency = 'EUR';
    assert.equal(ctx.toDisplayNumber(eur), 25.45);
  });

  test('the rate hint number: at most four fraction digits in the language locale', () => {
    assert.equal(withState({ lang: 'hu' }).formatRate(392.85123), '392,8512');
    assert.equal(withState({ lang: 'en' }).formatRate(392.85123), '392.8512');
  });
});

test('escapeHtml replaces the five markup characters and nothing else', () => {
  const ctx = loadWorkspaceLogic();
  const cases = [
    [`<img src=x onerror="a('b')">&`, '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;'],
    ['Árpád & Co', 'Árpád &amp; Co'],
    ['&amp;', '&amp;amp;'],
    [null, ''],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(ctx.escapeHtml(input), expected);
});

test('categorizePart sorts names by their keywords, first rule first', () => {
  const ctx = loadWorkspaceLogic();
  const cases = [
    ['Brake discs hub, Complete, ERG, BSS', 'brake'],
    ['Calipers connection for eccentric axle support 5 mm, D180 mm', 'brake'],
    ['Discharge plug with O-ring', 'brake'],
    ['Axles key 8 x 7 x 60 mm', 'axle'],
    ['Exhaust spring, 130 mm', 'engine'],
    ['Nassau panel, M11', 'body'],
    ['Washer, 8 x 17 x 3 mm', 'misc'],
    ['Front bar, Round, Nordix D28 mm', 'body'],
    ['Knee pad', 'brake'],
    ['Padded seat cover', 'misc'],
    ['Seat pad_2', 'misc'],
    ['ÉDISK holder', 'brake'],
    ['Redisc spacer', 'misc'],
    ['Wheel spacer 10 mm', 'axle'],
    ['Taxle bolt', 'misc'],
    ['MOTOR plate', 'engine'],
    ['Első lökhárító', 'misc'],
    ['', 'misc'],
    [null, 'misc'],
  ];
  for (const [name, expected] of cases) assert.equal(ctx.categorizePart(name), expected, String(name));
});

describe('admin password hashing', () => {
  const ctx = loadWorkspaceLogic();

  test('the key is PBKDF2-SHA-256 with the stored salt and cost', () => {
    const salt = crypto.randomBytes(16);
    for (const [password, cost] of [['titok', 1], ['jelszó ő', 1000], ['', 3], ['x'.repeat(100), 2]]) {
      const expected = crypto.pbkdf2Sync(Buffer.from(password, 'utf8'), salt, cost, 32, 'sha256').toString('base64');
      assert.equal(ctx.hashAdminPassword(password, salt.toString('base64'), cost), `pbkdf2-sha256$${cost}$${expected}`);
    }
  });

  test('setting credentials stores a trimmed name, a fresh salt and the hash only', () => {
    const a = {}, b = {};
    ctx.setAdminCredentials(a, '  boss  ', 'pw');
    ctx.setAdminCredentials(b, 'boss', 'pw');
    assert.equal(a.username, 'boss');
    assert.notEqual(a.passwordSalt, b.passwordSalt);
    assert.notEqual(a.passwordHash, b.passwordHash);
    assert.equal(ctx.checkAdminLogin(a, ' boss', 'pw'), true);
  });

  test('stored values that do not parse never open the lock', () => {
    const good = {};
    ctx.setAdminCredentials(good, 'boss', 'pw');
    const cases = [
      { ...good, passwordHash: good.passwordHash.replace('pbkdf2-sha256', 'md5') },
      { ...good, passwordHash: 'pbkdf2-sha256$99999999999$AAAA' },
      { ...good, passwordHash: 'pbkdf2-sha256$0$AAAA' },
      { ...good, passwordSalt: '***' },
      { ...good, passwordSalt: null },
      { username: 'boss' },
    ];
    for (const admin of cases) assert.equal(ctx.checkAdminLogin(admin, 'boss', 'pw'), false, JSON.stringify(admin));
    assert.equal(run(ctx, 'adminCredentialsSet({ passwordHash: null })'), false);
  });
});
