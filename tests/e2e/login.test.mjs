// The login page against the real server: sign-in, sign-up, the `next` and `code`
// parameters, code redemption after sign-in and the password reset by mail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, startServer, launchBrowser, Env, uniqueEmail, screenshot, keepFromLeaving } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

// Counts the requests the page sends to the backend's auth and REST endpoints.
function countBackendRequests(page) {
  const seen = [];
  page.on('request', (request) => {
    if (/\/(auth|rest)\/v1\//.test(request.url())) seen.push(request.url());
  });
  return seen;
}

test('screenshots of the login page', async () => {
  for (const width of [390, 1280]) {
    await env.withPage(async (page) => {
      await page.goto('login.html?code=204305');
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `login-${width}`);
    }, { width, height: 820 });
  }
});

test('signing up in sign-up mode opens the workspace', async () => {
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.click('#switchToSignup a');
    assert.equal(await page.textContent('#formTitle'), 'Regisztráció');
    assert.equal(await page.textContent('#submitBtn'), 'Fiók létrehozása');
    assert.ok(await page.isHidden('#switchToSignup'));
    await page.fill('#email', '  ' + uniqueEmail('signup') + ' ');
    await page.fill('#password', 'titok-123');
    const entries = await page.evaluate(() => history.length);
    await page.click('#submitBtn');
    await page.waitForURL('**/app.html');
    assert.equal(await page.evaluate(() => history.length), entries, 'the login page left no history entry');
  });
});

test('a signed-in visitor skips the form; `next` is followed only within the site', async () => {
  const user = await env.createStranger();
  const cases = [
    { query: '', lands: /\/app\.html$/ },
    { query: '?next=join.html', lands: /\/join\.html$/ },
    { query: '?next=' + encodeURIComponent('/join.html?code=123456'), lands: /\/join\.html\?code=123456$/ },
    { query: '?next=' + encodeURIComponent('https://example.com/app.html'), lands: /127\.0\.0\.1:\d+\/app\.html$/ },
    { query: '?next=' + encodeURIComponent('//example.com/app.html'), lands: /127\.0\.0\.1:\d+\/app\.html$/ },
    { query: '?next=' + encodeURIComponent('javascript:alert(1)'), lands: /127\.0\.0\.1:\d+\/app\.html$/ },
  ];
  await env.withPage(async (page) => {
    await env.signInThroughPage(page, user);
    for (const c of cases) {
      await page.goto('login.html' + c.query, { waitUntil: 'commit' });
      await page.waitForURL((url) => !url.pathname.endsWith('/login.html'));
      assert.match(page.url(), c.lands, `next ${c.query}`);
    }
  });
});

test('a code in the address opens the code field filled in', async () => {
  await env.withPage(async (page) => {
    await page.goto('login.html?code=204305');
    assert.equal(await page.inputValue('#joinCodeInput'), '204305');
    assert.ok(await page.isVisible('#joinCodeWrap'));
    assert.ok(await page.isHidden('#joinCodeToggleRow'));
  });
  await env.withPage(async (page) => {
    await page.goto('login.html');
    assert.ok(await page.isHidden('#joinCodeWrap'));
    await page.click('#joinCodeToggleLink');
    assert.ok(await page.isVisible('#joinCodeWrap'));
    assert.ok(await page.isHidden('#joinCodeToggleRow'));
  });
});

test('an empty field is refused on the page; Enter moves from e-mail to password, then submits', async () => {
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.waitForLoadState('networkidle');
    const requests = countBackendRequests(page);
    await page.fill('#email', 'valaki@example.com');
    await page.press('#email', 'Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
    await page.press('#password', 'Enter');
    assert.equal(await page.textContent('#msg'), 'Add meg az e-mail címet és a jelszót.');
    assert.equal(await page.getAttribute('#msg', 'class'), 'msg error');
    await page.fill('#email', '   ');
    await page.fill('#password', 'titok-123');
    await page.click('#submitBtn');
    assert.equal(await page.textContent('#msg'), 'Add meg az e-mail címet és a jelszót.');
    await page.click('#forgotLink');
    assert.equal(await page.textContent('#msg'), 'Add meg az e-mail címedet a jelszó-visszaállításhoz.');
    assert.deepEqual(requests, []);
  });
});

test('the show/hide button toggles the password and its accessible label, with an eye drawn without any font', async () => {
  await env.withPage(async (page) => {
    await page.goto('login.html');
    const state = () => page.evaluate(() => {
      const b = document.getElementById('pwToggleBtn');
      const eye = getComputedStyle(b, '::before');
      const icon = eye.maskImage || eye.webkitMaskImage;
      return [document.getElementById('password').type, b.textContent, b.getAttribute('aria-label'),
        /^url\("data:image\/svg\+xml/.test(icon) ? (icon.includes('M3 3l18 18') ? 'struck eye' : 'eye') : icon];
    });
    assert.deepEqual(await state(), ['password', '', 'Jelszó megjelenítése', 'eye']);
    await page.click('#pwToggleBtn');
    assert.deepEqual(await state(), ['text', '', 'Jelszó elrejtése', 'struck eye']);
    await page.click('#pwToggleBtn');
    assert.deepEqual(await state(), ['password', '', 'Jelszó megjelenítése', 'eye']);
  });
});

test('a refused sign-in is told in the page\'s words and keeps the user on the page', async () => {
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.fill('#email', user.email);
    await page.fill('#password', 'nem-ez-a-jelszo');
    await page.click('#submitBtn');
    await page.waitForSelector('#msg.error');
    assert.equal(await page.textContent('#msg'), 'Hibás e-mail cím vagy jelszó.');
    assert.ok(await page.isEnabled('#submitBtn'));
    assert.match(page.url(), /\/login\.html$/);
  });
});

test('a wrong code after sign-in keeps the user on the page; without the code the user moves on', async () => {
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('login.html?code=000000');
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await page.click('#submitBtn');
    await page.waitForSelector('#msg.error');
    const message = await page.textContent('#msg');
    assert.ok(message.startsWith('Nem sikerült csatlakozni: ') && message.length > 'Nem sikerült csatlakozni: '.length, message);
    assert.match(page.url(), /\/login\.html\?code=000000$/);
    assert.equal(await page.inputValue('#password'), user.password);
    assert.ok(await page.isEnabled('#submitBtn'));
    await page.fill('#joinCodeInput', '');
    await page.click('#submitBtn');
    await page.waitForURL('**/app.html');
  });
});

test('a code filled in at sign-in is redeemed once: the mechanic ends on the mechanic page', async () => {
  const leader = await env.createLeader();
  const code = await env.pilotCode(leader);
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('login.html?code=' + code);
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    // The page stays while it is being left: a second press then does nothing.
    const requests = countBackendRequests(page);
    const left = await keepFromLeaving(page, '**/app.html');
    await page.click('#submitBtn');
    await left.tried;
    assert.ok(await page.isDisabled('#submitBtn'));
    await page.press('#password', 'Enter');
    await page.evaluate(() => document.getElementById('submitBtn').click());
    assert.equal(requests.filter((url) => url.includes('/rpc/join_team_via_pilot_code')).length, 1, 'the code was sent once');
    assert.equal(requests.filter((url) => url.includes('/auth/v1/token')).length, 1, 'one sign-in');
    await page.unroute('**/app.html');
    await page.goto('app.html');
    await page.waitForURL('**/mechanic.html');
  });
});

test('a password reset by mail: the link opens the new-password form; short passwords are refused', async () => {
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.fill('#email', user.email);
    await page.click('#forgotLink');
    await page.waitForSelector('#msg.ok');
    assert.equal(await page.textContent('#msg'), 'Elküldtük a jelszó-visszaállító linket, ha ez a cím regisztrálva van.');

    const mail = await env.waitForMail(user.email);
    const link = mail.links.find((l) => l.includes('type=recovery') || l.includes('/verify'));
    assert.ok(link, 'a link in the mail: ' + mail.body);
    const recoveryEvents = [];
    await page.exposeFunction('__authEvent', (event) => recoveryEvents.push(event));
    await page.addInitScript(() => {
      // Listen from the moment the page's client exists, as the page itself does.
      let client;
      Object.defineProperty(window, 'zeveveSupabase', {
        configurable: true,
        get() { return client; },
        set(value) {
          client = value;
          value.auth.onAuthStateChange((event) => window.__authEvent(event));
        },
      });
    });
    await page.goto(link);
    await page.waitForURL('**/login.html**');
    assert.ok(await page.isVisible('#resetSection'));
    assert.ok(await page.isHidden('#loginSection'));
    await page.waitForFunction(() => !window.location.hash.includes('access_token'));
    assert.ok(recoveryEvents.includes('PASSWORD_RECOVERY'), 'events: ' + recoveryEvents.join(', '));

    // The new-password toggle keeps its accessible label.
    await page.click('#newPwToggleBtn');
    assert.equal(await page.getAttribute('#newPassword', 'type'), 'text');
    assert.equal(await page.getAttribute('#newPwToggleBtn', 'aria-label'), 'Jelszó megjelenítése');

    const requests = countBackendRequests(page);
    await page.fill('#newPassword', 'ot-öt');
    await page.press('#newPassword', 'Enter');
    assert.equal(await page.textContent('#resetMsg'), 'A jelszónak legalább 6 karakter hosszúnak kell lennie.');
    assert.deepEqual(requests, []);
    await page.fill('#newPassword', 'hat-ok');
    await page.click('#resetSubmitBtn');
    await page.waitForURL('**/app.html');
  });
  const client = env.client();
  const fresh = await client.auth.signInWithPassword({ email: user.email, password: 'hat-ok' });
  assert.equal(fresh.error, null, 'the new password signs in');
  const stale = await env.client().auth.signInWithPassword({ email: user.email, password: user.password });
  assert.ok(stale.error, 'the old password no longer does');
});

test('sign-up with e-mail confirmation required keeps the success message in sign-in mode', async () => {
  const server = await startServer({ requireEmailConfirmation: true });
  let browser;
  try {
    browser = await launchBrowser();
    const confirming = new Env(server, browser);
    const page = await confirming.newPage();
    await page.goto('login.html');
    await page.click('#switchToSignup a');
    await page.fill('#email', uniqueEmail('confirm'));
    await page.fill('#password', 'titok-123');
    await page.click('#submitBtn');
    await page.waitForSelector('#msg.ok');
    assert.equal(await page.textContent('#msg'),
      'Fiók létrehozva. Nézd meg a postaládád a megerősítő linkért, utána jelentkezz be.');
    assert.equal(await page.textContent('#formTitle'), 'Bejelentkezés');
    assert.equal(await page.textContent('#submitBtn'), 'Belépés');
    assert.ok(await page.isVisible('#switchToSignup'));
    assert.match(page.url(), /\/login\.html$/);
    // A later switch by hand clears it.
    await page.click('#switchToSignup a');
    assert.equal(await page.textContent('#msg'), '');
  } finally {
    await browser?.close().catch(() => {});
    await server.stop();
  }
});
