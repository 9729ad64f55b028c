// The shared confirm and alert dialogs (shared/confirmModal.js) on a bare page of the site.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

// Runs fn with a page of the site's origin that loads the dialog script `times` times, after
// the given markup of its own head and body.
function withDialogPage({ lang = 'hu', times = 1, head = '', body = '' }, fn) {
  return env.withPage(async (page) => {
    const langAttribute = lang === null ? '' : ` lang="${lang}"`;
    const scripts = '<script src="shared/confirmModal.js?v=1"></script>'.repeat(times);
    await page.route('**/dialog-fixture.html', (route) => route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: `<!DOCTYPE html><html${langAttribute}><head><meta charset="UTF-8">${head}</head><body><p>oldal</p>${body}${scripts}</body></html>`,
    }));
    await page.goto('dialog-fixture.html');
    return fn(page);
  });
}

// Opens a dialog and returns a function that waits for its answer.
async function open(page, kind, message = 'Biztos?') {
  await page.evaluate(([k, m]) => {
    window.answer = undefined;
    window[k](m).then((value) => { window.answer = value; });
  }, [kind, message]);
  await page.waitForSelector('.acm-overlay.open');
  return async () => {
    await page.waitForFunction(() => window.answer !== undefined);
    assert.ok(await page.isHidden('.acm-overlay'), 'the dialog is closed after the answer');
    return page.evaluate(() => window.answer);
  };
}

const ANSWERS = [
  { kind: 'appConfirm', how: 'OK', act: (p) => p.click('#acmOk'), expect: true },
  { kind: 'appConfirm', how: 'Enter', act: (p) => p.keyboard.press('Enter'), expect: true },
  { kind: 'appConfirm', how: 'Enter with Cancel focused', act: async (p) => { await p.focus('#acmCancel'); await p.keyboard.press('Enter'); }, expect: true },
  { kind: 'appConfirm', how: 'Cancel', act: (p) => p.click('#acmCancel'), expect: false },
  { kind: 'appConfirm', how: 'Escape', act: (p) => p.keyboard.press('Escape'), expect: false },
  { kind: 'appConfirm', how: 'a click beside the box', act: (p) => p.mouse.click(5, 5), expect: false },
  { kind: 'appConfirm', how: 'a click inside the box', act: async (p) => { await p.click('#acmMsg'); await p.click('#acmOk'); }, expect: true },
  { kind: 'appAlert', how: 'OK', act: (p) => p.click('#acmOk'), expect: true },
  { kind: 'appAlert', how: 'Enter', act: (p) => p.keyboard.press('Enter'), expect: true },
  { kind: 'appAlert', how: 'Escape', act: (p) => p.keyboard.press('Escape'), expect: false },
];

test('each way of answering yields its value and closes the dialog', async () => {
  await withDialogPage({}, async (page) => {
    for (const c of ANSWERS) {
      const answer = await open(page, c.kind);
      await c.act(page);
      assert.equal(await answer(), c.expect, `${c.kind} answered with ${c.how}`);
    }
  });
});

test('a confirmation has Cancel and OK with the focus on OK; a notice has OK only', async () => {
  await withDialogPage({}, async (page) => {
    let answer = await open(page, 'appConfirm');
    assert.equal(await page.textContent('#acmTitle'), 'Megerősítés szükséges');
    assert.ok(await page.isVisible('#acmCancel'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acmOk');
    await page.keyboard.press('Escape');
    await answer();
    answer = await open(page, 'appAlert');
    assert.equal(await page.textContent('#acmTitle'), 'Figyelem');
    assert.ok(await page.isHidden('#acmCancel'));
    await page.keyboard.press('Enter');
    await answer();
  });
});

test('a message is shown as text with its line breaks', async () => {
  await withDialogPage({}, async (page) => {
    const answer = await open(page, 'appConfirm', '<img src=x onerror=hacked=1>\n<b>Második</b>');
    const shown = await page.evaluate(() => {
      const msg = document.getElementById('acmMsg');
      const lineHeight = parseFloat(getComputedStyle(msg).lineHeight);
      return { text: msg.textContent, children: msg.children.length, lines: Math.round(msg.getBoundingClientRect().height / lineHeight) };
  });
  assert.deepEqual(shown, { text: '<img src=x onerror=hacked=1>\n<b>Második</b>', children: 0, lines: 2 });
  await page.keyboard.press('Enter');
  await answer();
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  });
});

test('the texts follow the language of the page', async () => {
  const cases = [
    { lang: 'en-GB', texts: ['Confirmation needed', 'OK', 'Cancel', 'Notice'] },
    { lang: 'EN', texts: ['Confirmation needed', 'OK', 'Cancel', 'Notice'] },
    { lang: 'hu', texts: ['Megerősítés szükséges', 'Rendben', 'Mégse', 'Figyelem'] },
    { lang: null, texts: ['Megerősítés szükséges', 'Rendben', 'Mégse', 'Figyelem'] },
  ];
  for (const c of cases) {
    await withDialogPage({ lang: c.lang }, async (page) => {
      let answer = await open(page, 'appConfirm');
      const shown = [await page.textContent('#acmTitle'), await page.textContent('#acmOk'), await page.textContent('#acmCancel')];
      await page.keyboard.press('Escape');
      await answer();
      answer = await open(page, 'appAlert');
      shown.push(await page.textContent('#acmTitle'));
      await page.keyboard.press('Escape');
      await answer();
      assert.deepEqual(shown, c.texts, `lang ${c.lang}`);
    });
  }
});

test('loading the script twice leaves one overlay and one pair of functions', async () => {
  await withDialogPage({ times: 2 }, async (page) => {
    assert.equal(await page.evaluate(() => document.querySelectorAll('.acm-overlay').length), 1);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#acmOk').length), 1);
    const answer = await open(page, 'appConfirm');
    await page.click('#acmOk');
    assert.equal(await answer(), true);
  });
});

test('a second question while one is open gives both callers the one answer', async () => {
  await withDialogPage({}, async (page) => {
    const answers = await page.evaluate(async () => {
      const first = window.appConfirm('Első?');
      const second = window.appConfirm('Második?');
      const shown = document.getElementById('acmMsg').textContent;
      document.getElementById('acmCancel').click();
      return [shown, await first, await second];
  });
  assert.deepEqual(answers, ['Második?', false, false]);
  });
});

test('the key press that asks a question does not answer it; page rules cannot show Cancel on a notice', async () => {
  const fixture = {
    head: '<style>button { display: inline-block; }</style>',
    body: '<input id="field">',
  };
  await withDialogPage(fixture, async (page) => {
    await page.evaluate(() => {
      document.getElementById('field').addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        window.answer = undefined;
        window.appConfirm('Törlöd?').then((value) => { window.answer = value; });
      });
    });
    await page.focus('#field');
    await page.keyboard.press('Enter');
    assert.ok(await page.isVisible('.acm-overlay.open'), 'the dialog stays open');
    assert.equal(await page.evaluate(() => window.answer), undefined);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.answer === false);

    const answer = await open(page, 'appAlert');
    assert.ok(await page.isHidden('#acmCancel'));
    await page.keyboard.press('Enter');
    assert.equal(await answer(), true);
  });
});
