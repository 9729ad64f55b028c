// The account pages speak Hungarian also when the authentication service refuses: every known
// error code shows the page's own text, on the login page and on the join page alike; only an
// unknown code shows the service's text. Errors the real server gives are asked from it; the
// others are answered in the service's form by an intercepted response.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, uniqueEmail, accessibilityViolations } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

const WRONG_LOGIN = 'Hibás e-mail cím vagy jelszó.';
const TAKEN = 'Ezzel az e-mail címmel már van fiók. Jelentkezz be, vagy kérj új jelszót az „Elfelejtett jelszó” linkkel.';
const SHORT_PASSWORD = 'A jelszónak legalább 6 karakter hosszúnak kell lennie.';
const BAD_EMAIL = 'Érvénytelen e-mail cím. Ellenőrizd, hogy jól írtad-e be.';
const TOO_MANY = 'Túl sok próbálkozás rövid időn belül. Várj egy kicsit, és próbáld újra.';
const UNREACHABLE = 'A szolgáltatás most nem érhető el. Ellenőrizd az internetkapcsolatot, és próbáld újra.';

// The two pages' sign-in forms: where to type, what to press, where the message shows.
const PAGES = {
  login: { url: 'login.html', submit: '#submitBtn', msg: '#msg' },
  join: { url: 'join.html', submit: '#authSubmitBtn', msg: '#authMsg' },
};

// An error answer in the service's form (code in the body, the API version header that makes
// the library read it).
function serviceError(status, code, message, extra = {}) {
  return (route) => route.fulfill({
    status,
    contentType: 'application/json',
    headers: { 'x-supabase-api-version': '2024-01-01' },
    body: JSON.stringify({ code, error_code: code, msg: message, message, ...extra }),
  });
}

// mode: login or signup; answer: a route handler for the auth request, or none for the real server.
const CASES = [
  { name: 'invalid_credentials (real server)', mode: 'login', account: 'existing', password: 'nem-ez-a-jelszo', text: WRONG_LOGIN },
  { name: 'user_already_exists (real server)', mode: 'signup', account: 'existing', text: TAKEN },
  { name: 'weak_password (real server)', mode: 'signup', password: 'abc', text: SHORT_PASSWORD },
  { name: 'weak_password of a longer minimum', mode: 'signup', text: 'A jelszónak legalább 8 karakter hosszúnak kell lennie.',
    answer: serviceError(422, 'weak_password', 'Password should be at least 8 characters.', { weak_password: { reasons: ['length'] } }) },
  { name: 'weak_password found in leaks', mode: 'signup', text: 'Ez a jelszó ismert adatszivárgásokban szerepel. Válassz másikat.',
    answer: serviceError(422, 'weak_password', 'Password is known to be weak and easy to guess, please choose a different one.', { weak_password: { reasons: ['pwned'] } }) },
  { name: 'email_address_invalid', mode: 'signup', text: BAD_EMAIL,
    answer: serviceError(400, 'email_address_invalid', 'Email address "x@example.com" is invalid') },
  { name: 'validation_failed on the address', mode: 'signup', text: BAD_EMAIL,
    answer: serviceError(400, 'validation_failed', 'Unable to validate email address: invalid format') },
  { name: 'email_exists', mode: 'signup', text: TAKEN,
    answer: serviceError(422, 'email_exists', 'Email address already exists in the system') },
  { name: 'email_not_confirmed', mode: 'login', text: 'Az e-mail címed még nincs megerősítve. Nézd meg a postaládád a megerősítő linkért.',
    answer: serviceError(400, 'email_not_confirmed', 'Email not confirmed') },
  { name: 'over_request_rate_limit', mode: 'login', text: TOO_MANY,
    answer: serviceError(429, 'over_request_rate_limit', 'Request rate limit reached') },
  { name: 'over_email_send_rate_limit', mode: 'signup', text: 'Túl sok e-mailt kértél rövid időn belül. Várj egy kicsit, és próbáld újra.',
    answer: serviceError(429, 'over_email_send_rate_limit', 'email rate limit exceeded') },
  { name: 'signup_disabled', mode: 'signup', text: 'Új fiók létrehozása most nem lehetséges.',
    answer: serviceError(422, 'signup_disabled', 'Signups not allowed for this instance') },
  { name: 'a server failure (the library drops the body)', mode: 'login', text: UNREACHABLE,
    answer: serviceError(500, 'unexpected_failure', 'boom') },
  { name: 'no connection', mode: 'signup', text: UNREACHABLE, answer: (route) => route.abort('connectionrefused') },
  { name: 'an unknown code keeps the service text', mode: 'login', text: 'Something new went wrong',
    answer: serviceError(400, 'something_new', 'Something new went wrong') },
];

test('every known error of the authentication service reads in Hungarian on the login and join pages', async () => {
  const existing = await env.createStranger({ email: uniqueEmail('existing') });
  for (const [pageName, form] of Object.entries(PAGES)) {
    await env.withPage(async (page) => {
      await page.goto(form.url);
      await page.waitForSelector(form.submit + ':visible');
      let mode = 'login';
      for (const c of CASES) {
        const label = `${pageName}: ${c.name}`;
        if (c.mode !== mode) {
          await page.click(c.mode === 'signup' ? '#switchToSignup a' : '#switchToLogin a');
          mode = c.mode;
        }
        const endpoint = c.mode === 'signup' ? '**/auth/v1/signup*' : '**/auth/v1/token*';
        if (c.answer) await page.route(endpoint, c.answer);
        await page.fill('#email', c.account === 'existing' ? existing.email : uniqueEmail('new'));
        await page.fill('#password', c.password || existing.password);
        await page.evaluate((sel) => { document.querySelector(sel).textContent = ''; }, form.msg);
        await page.click(form.submit);
        await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', form.msg);
        assert.equal(await page.textContent(form.msg), c.text, label);
        assert.equal(await page.getAttribute(form.msg, 'class'), 'msg error', label);
        assert.ok(await page.isEnabled(form.submit), label);
        if (c.answer) await page.unroute(endpoint);
      }
      assert.deepEqual(await accessibilityViolations(page), [], pageName);
    });
  }
});

test('the password reset link and the new password speak Hungarian too', async () => {
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.route('**/auth/v1/recover*', serviceError(429, 'over_email_send_rate_limit', 'email rate limit exceeded'));
    await page.fill('#email', uniqueEmail('reset'));
    await page.click('#forgotLink');
    await page.waitForSelector('#msg.error');
    assert.equal(await page.textContent('#msg'), 'Túl sok e-mailt kértél rövid időn belül. Várj egy kicsit, és próbáld újra.');
  });

  // A signed-in user on the new-password form whose new password is the old one.
  const user = await env.createStranger({ email: uniqueEmail('same') });
  await env.withPage(async (page) => {
    await page.goto('login.html');
    await page.route('**/auth/v1/user*', serviceError(422, 'same_password', 'New password should be different from the old password.'));
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await page.route('**/app.html', (route) => route.fulfill({ status: 204 }));
    await page.click('#submitBtn');
    await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.includes('auth-token')));
    await page.goto('about:blank');
    await page.goto('login.html#type=recovery');
    await page.waitForSelector('#resetSection:not([hidden])');
    await page.fill('#newPassword', 'masik-jelszo-1');
    await page.click('#resetSubmitBtn');
    await page.waitForSelector('#resetMsg.error');
    assert.equal(await page.textContent('#resetMsg'), 'Az új jelszó nem lehet ugyanaz, mint a régi.');
  });
});

test('a code redemption that reaches no backend reads in Hungarian; a refusal keeps the procedure\'s own text', async () => {
  const user = await env.createStranger({ email: uniqueEmail('joiner') });
  await env.withPage(async (page) => {
    await page.goto('join.html');
    await page.waitForSelector('#authSubmitBtn:visible');
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await page.click('#authSubmitBtn');
    await page.waitForSelector('#joinSection:not([hidden])');

    await page.route('**/rpc/join_team_via_pilot_code', (route) => route.abort('connectionrefused'));
    await page.fill('#joinCode', '123456');
    await page.click('#joinBtn');
    await page.waitForSelector('#joinMsg.error');
    assert.equal(await page.textContent('#joinMsg'), `Nem sikerült csatlakozni: ${UNREACHABLE}`);

    await page.unroute('**/rpc/join_team_via_pilot_code');
    await page.click('#joinBtn');
    await page.waitForFunction(() => /Érvénytelen/.test(document.getElementById('joinMsg').textContent));
    assert.match(await page.textContent('#joinMsg'), /^Nem sikerült csatlakozni: Érvénytelen szerelő-kód\./);
  });
});
