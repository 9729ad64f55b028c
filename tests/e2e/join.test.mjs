// The join page against the real server: the section for each kind of visitor, redeeming a
// code, and the leader's sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, screenshot, keepFromLeaving } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

const SECTIONS = ['#checkingNote', '#authSection', '#joinSection', '#leaderSection'];

// Waits until exactly the given section is shown.
async function shows(page, section) {
  await page.waitForSelector(section + ':not([hidden])');
  for (const other of SECTIONS.filter((s) => s !== section)) {
    assert.ok(await page.isHidden(other), `${other} is hidden while ${section} shows`);
  }
}

async function signInOnJoinPage(page, user) {
  await page.fill('#email', user.email);
  await page.fill('#password', user.password);
  await page.click('#authSubmitBtn');
}

test('screenshots of the join page', async () => {
  const leader = await env.createLeader();
  for (const width of [390, 1280]) {
    await env.withPage(async (page) => {
      await page.goto('join.html?code=204305');
      await shows(page, '#authSection');
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `join-signin-${width}`);
      await signInOnJoinPage(page, leader);
      await shows(page, '#leaderSection');
      await screenshot(page, `join-leader-${width}`);
    }, { width, height: 820 });
  }
});

test('a signed-out visitor signs in and is shown the code form with the code of the address', async () => {
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('join.html?code=204305');
    await shows(page, '#authSection');
    await signInOnJoinPage(page, user);
    await shows(page, '#joinSection');
    assert.equal(await page.inputValue('#joinCode'), '204305');
    assert.match(page.url(), /\/join\.html\?code=204305$/);
    await screenshot(page, 'join-code-390');
  }, { width: 390, height: 820 });
});

test('a leader is shown the leader notice; signing out there shows the sign-in form', async () => {
  const leader = await env.createLeader();
  await env.withPage(async (page) => {
    await page.goto('join.html');
    await shows(page, '#authSection');
    await signInOnJoinPage(page, leader);
    await shows(page, '#leaderSection');
    assert.equal(await page.textContent('#leaderEmailNote'), leader.email);
    assert.equal(await page.getAttribute('#leaderSection a.btn-primary', 'href'), 'app.html');
    await page.click('#leaderLogoutLink');
    await shows(page, '#authSection');
    // Signed out for the whole site: the workspace sends the visitor to the login page.
    await page.goto('app.html', { waitUntil: 'commit' });
    await page.waitForURL('**/login.html');
  });
});

test('redeeming a code moves on to the workspace address, whose gate sends the mechanic on', async () => {
  const leader = await env.createLeader();
  const code = await env.pilotCode(leader);
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('join.html?code=' + code);
    await signInOnJoinPage(page, user);
    await shows(page, '#joinSection');
    const entries = await page.evaluate(() => history.length);
    const visited = [];
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) visited.push(new URL(frame.url()).pathname); });
    await page.click('#joinBtn');
    await page.waitForURL('**/mechanic.html');
    assert.deepEqual(visited, ['/app.html', '/mechanic.html']);
    assert.equal(await page.evaluate(() => history.length), entries, 'joining left no history entry');
  });
  const access = await user.client.rpc('get_access_info');
  assert.equal(access.data.role, 'mechanic');
});

test('the code form refuses blanks on the page and shows a rejected code with the service text', async () => {
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('join.html');
    await signInOnJoinPage(page, user);
    await shows(page, '#joinSection');
    const calls = [];
    page.on('request', (r) => { if (r.url().includes('/rpc/join_team_via_pilot_code')) calls.push(r.url()); });
    await page.fill('#joinCode', '   ');
    await page.click('#joinBtn');
    assert.equal(await page.textContent('#joinMsg'), 'Add meg a szerelő-kódot.');
    assert.equal(await page.getAttribute('#joinMsg', 'class'), 'msg error');
    assert.deepEqual(calls, []);

    await page.fill('#joinCode', '000000');
    await page.press('#joinCode', 'Enter');
    await page.waitForFunction(() => document.getElementById('joinMsg').textContent.startsWith('Nem sikerült csatlakozni: '));
    assert.ok((await page.textContent('#joinMsg')).length > 'Nem sikerült csatlakozni: '.length);
    assert.ok(await page.isEnabled('#joinBtn'));
    await shows(page, '#joinSection');
    assert.match(page.url(), /\/join\.html$/);
  });
});

test('a successful join reports it and takes no second press while the page is left', async () => {
  const leader = await env.createLeader();
  const code = await env.pilotCode(leader);
  const user = await env.createStranger();
  await env.withPage(async (page) => {
    await page.goto('join.html?code=' + code);
    await signInOnJoinPage(page, user);
    await shows(page, '#joinSection');
    const redemptions = [];
    page.on('request', (r) => { if (r.url().includes('/rpc/join_team_via_pilot_code')) redemptions.push(r.url()); });
    const left = await keepFromLeaving(page, '**/app.html');
    await page.click('#joinBtn');
    await left.tried;
    await page.waitForSelector('#joinMsg.ok');
    assert.equal(await page.textContent('#joinMsg'), 'Sikeres csatlakozás!');
    assert.ok(await page.isDisabled('#joinBtn'));
    await page.press('#joinCode', 'Enter');
    await page.evaluate(() => document.getElementById('joinBtn').click());
    assert.deepEqual([redemptions.length, await page.textContent('#joinMsg')], [1, 'Sikeres csatlakozás!']);
  });
});
