// The landing page: its two languages and the stored choice, the layout at phone and desktop
// widths, the scroll reveal and reduced motion, its links, the desktop download block and
// accessibility.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, screenshot, accessibilityViolations } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

const texts = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  title: document.title,
  description: document.querySelector('meta[name="description"]').content,
  heroTitle: document.querySelector('h1').innerHTML,
  eyebrow: document.querySelector('[data-i18n="heroEyebrow"]').textContent,
  total: document.querySelector('[data-i18n="pvTotalVal"]').textContent,
  iosStep1: document.querySelector('[data-i18n="installIosStep1"]').innerHTML,
  iosStep2: document.querySelector('[data-i18n="installIosStep2"]').innerHTML,
  navLogin: document.querySelector('.nav-link[data-i18n="navLogin"]').textContent,
  pressed: [...document.querySelectorAll('.lang-switch button[aria-pressed="true"]')].map((b) => b.textContent),
  stored: localStorage.getItem('korvana_landing_lang'),
}));

const HU = {
  lang: 'hu',
  title: 'Korvana — Árajánlat és elszámolás gokart csapatoknak',
  description: 'Küldj árajánlatot, kezeld a raktárkészletet és számolj el pilótánként egy helyen. Egyéni versenyzőknek és csapatoknak.',
  heroTitle: 'Számoljon a rendszer.<br>Ne <span class="accent">vitatkozzatok</span> a hétvégén.',
  eyebrow: 'Zeveve csapatoknak és versenyzőknek',
  total: '1 048,50 EUR',
  iosStep2: 'Koppints a <b>Megosztás</b> gombra (a négyzet, felfelé nyíllal).',
  navLogin: 'Bejelentkezés',
  pressed: ['HU'],
  stored: 'hu',
};
const EN = {
  lang: 'en',
  title: 'Korvana — Quotes and settlement for karting teams',
  description: 'Send quotes, track your parts stock, and settle up per driver in one place. For solo racers and teams alike.',
  heroTitle: 'Quotes in minutes.<br>Settlements <span class="accent">without arguments.</span>',
  eyebrow: 'For karting teams and racers',
  total: '€1,048.50',
  iosStep2: 'Tap the <b>Share</b> button (the square with the arrow pointing up).',
  navLogin: 'Log in',
  pressed: ['EN'],
  stored: 'en',
};

function assertTexts(actual, expected, host, label) {
  const { iosStep1, ...rest } = actual;
  assert.deepEqual(rest, expected, label);
  // The first phone step names this site's own host, in bold.
  assert.equal(iosStep1, expected.lang === 'en'
    ? `Open <b>${host}</b> in Safari.`
    : `Nyisd meg Safariban a <b>${host}</b> oldalt.`, label);
}

test('the page opens in the stored language and keeps a switch across a reload', async () => {
  const host = new URL(env.url).host;
  await env.withPage(async (page) => {
    await page.goto('index.html');
    assertTexts(await texts(page), HU, host, 'first visit');
    await page.click('.lang-switch button[data-lang="en"]');
    assertTexts(await texts(page), EN, host, 'after choosing EN');
    await page.reload();
    assertTexts(await texts(page), EN, host, 'after a reload');
    await page.click('.lang-switch button[data-lang="hu"]');
    await page.reload();
    assertTexts(await texts(page), HU, host, 'back to HU after a reload');
  });
});

test('only the exact stored value "en" opens the page in English', async () => {
  const cases = [['en', 'en'], ['EN', 'hu'], ['de', 'hu'], [' en', 'hu'], ['', 'hu']];
  await env.withPage(async (page) => {
    await page.goto('index.html');
    for (const [stored, lang] of cases) {
      await page.evaluate((value) => localStorage.setItem('korvana_landing_lang', value), stored);
      await page.reload();
      const t = await texts(page);
      assert.deepEqual([t.lang, t.stored], [lang, lang], `stored ${JSON.stringify(stored)}`);
    }
  });
});

test('every text follows the language: no Hungarian text is left on the English page', async () => {
  await env.withPage(async (page) => {
    await page.goto('index.html');
    const hu = await page.evaluate(() => [...document.querySelectorAll('[data-i18n]')].map((el) => el.innerHTML));
    await page.click('.lang-switch button[data-lang="en"]');
    const en = await page.evaluate(() => [...document.querySelectorAll('[data-i18n]')].map((el) => el.innerHTML));
    const unchanged = hu.filter((text, i) => text === en[i]);
    assert.deepEqual(unchanged, []);
  });
});

test('no horizontal scrolling at desktop, tablet and phone widths; the narrow layouts apply', async () => {
  for (const width of [1280, 860, 480, 390]) {
    for (const lang of ['hu', 'en']) {
      await env.withPage(async (page) => {
        await page.addInitScript((l) => localStorage.setItem('korvana_landing_lang', l), lang);
        await page.goto('index.html');
        await page.evaluate(() => document.fonts.ready);
        const layout = await page.evaluate(() => ({
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          columns: getComputedStyle(document.querySelector('#features .grid')).gridTemplateColumns.split(' ').length,
          sectionPadding: getComputedStyle(document.querySelector('#how')).paddingTop,
          topbarLogin: getComputedStyle(document.querySelector('.nav-link')).display !== 'none',
          rowDirection: getComputedStyle(document.querySelector('.preview-row')).flexDirection,
        }));
        assert.ok(layout.overflow <= 0, `${width} px, ${lang}: ${layout.overflow} px wider than the window`);
        assert.deepEqual(
          [layout.columns, layout.sectionPadding, layout.topbarLogin, layout.rowDirection],
          [width > 860 ? 3 : 1, width > 860 ? '72px' : '52px', width > 480, width > 480 ? 'row' : 'column'],
          `${width} px, ${lang}`);
      }, { width, height: 800 });
    }
  }
});

const revealState = (page) => page.evaluate(() => {
  const last = document.querySelector('.final-panel');
  return { finalOpacity: getComputedStyle(last).opacity, hidden: [...document.querySelectorAll('.reveal')].filter((el) => !el.classList.contains('is-visible')).length };
});

test('sections reveal as they scroll into view; with reduced motion everything shows at once', async () => {
  await env.withPage(async (page) => {
    await page.goto('index.html');
    const before = await revealState(page);
    assert.equal(before.finalOpacity, '0', 'the closing panel waits below the fold');
    await page.locator('.final-panel').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.final-panel')).opacity === '1');
  });
  await env.withPage(async (page) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.goto('index.html');
    const state = await revealState(page);
    assert.deepEqual(state, { finalOpacity: '1', hidden: 0 });
    const motion = await page.evaluate(() => ({
      scroll: getComputedStyle(document.documentElement).scrollBehavior,
      transition: getComputedStyle(document.querySelector('.card')).transitionDuration,
    }));
    assert.deepEqual(motion, { scroll: 'auto', transition: '0s' });
  });
});

test('every call to action leads to the login page; the brand to the landing page', async () => {
  await env.withPage(async (page) => {
    await page.goto('index.html');
    const links = await page.evaluate(() => [...document.querySelectorAll('a')].map((a) => [a.textContent.trim(), a.getAttribute('href')]));
    const targets = new Set(links.map(([, href]) => href));
    assert.deepEqual([...targets].sort(), ['Korvana.dmg', 'index.html', 'korvana-desktop_amd64.deb', 'login.html']);
    await page.click('.hero-cta a');
    await page.waitForURL('**/login.html');
    assert.equal(await page.title(), 'Bejelentkezés — Korvana');
  });
});

test('served as it stands, the page offers no desktop download but says where to get one', async () => {
  await env.withPage(async (page) => {
    await page.goto('index.html');
    const block = await page.evaluate(() => ({
      downloads: [...document.querySelectorAll('[data-installer]')].filter((el) => el.offsetParent !== null).length,
      note: document.querySelector('#noInstallerNote').offsetParent !== null,
    }));
    assert.deepEqual(block, { downloads: 0, note: true });
  });
});

test('the page loads nothing but itself, its fonts and icons, and passes the accessibility check', async () => {
  for (const lang of ['hu', 'en']) {
    await env.withPage(async (page) => {
      const requests = [];
      page.on('request', (r) => requests.push(new URL(r.url()).pathname));
      await page.addInitScript((l) => localStorage.setItem('korvana_landing_lang', l), lang);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.goto('index.html');
      await page.evaluate(() => document.fonts.ready);
      const foreign = requests.filter((p) => !/^\/(index\.html|shared\/fonts\.css|vendor\/fonts\/.*\.woff2|assets\/.*\.png|manifest\.json)$/.test(p));
      assert.deepEqual(foreign, [], lang);
      assert.deepEqual(await accessibilityViolations(page), [], lang);
    });
  }
});

test('screenshots of the landing page', async () => {
  for (const width of [1280, 390]) {
    for (const lang of ['hu', 'en']) {
      await env.withPage(async (page) => {
        await page.addInitScript((l) => localStorage.setItem('korvana_landing_lang', l), lang);
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await page.goto('index.html');
        await page.evaluate(() => document.fonts.ready);
        await screenshot(page, `landing-${width}-${lang}`);
      }, { width, height: 900 });
    }
  }
});
