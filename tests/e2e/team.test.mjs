// The team management card against korvana-server: a pilot code generated on the page brings a
// mechanic in, the member is listed and removed, and the removed member is refused afterwards;
// codes survive redraws, the clipboard's refusal, and a language switch relabels everything.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, uniqueEmail, accessibilityViolations } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env?.close(); });

function teamDocument() {
  return {
    lang: 'hu',
    nextPilotId: 3,
    pilots: [{ id: 1, name: 'Anna <b>' }, { id: 2, name: 'Bence' }],
    settlement: { nextPartId: 2, catalog: [{ id: 1, name: 'Fékbetét', buyPrice: 1, sellPrice: 2, stock: 3 }], usage: {}, stockSourced: {}, extras: {} },
    kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
  };
}

async function openWorkspace(user, { clipboard = true } = {}) {
  const { page } = await env.openWorkspace({ user, clipboard });
  await page.waitForSelector('#teamManageCard:not([hidden])');
  return page;
}

// The six digits a chip holds (shown grouped, "204 305"); '' when it holds none.
const chipCode = async (page, pilotId) => (await page.getAttribute(`#teamPilotCodesList [data-pilot-id="${pilotId}"] .pilot-code`, 'data-code')) ?? '';

async function answerDialog(page, button = '#confirmModalOkBtn') {
  await page.waitForSelector('#confirmModal.open');
  const message = await page.textContent('#confirmModalMsg');
  await page.click(button);
  await page.waitForSelector('#confirmModal:not(.open)', { state: 'attached' });
  return message;
}

test('a code from the panel brings a mechanic in; the member is listed, removed after confirmation, and refused afterwards', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openWorkspace(leader);
  try {
    assert.equal(await page.isVisible('#teamMembersEmpty'), true);
    assert.equal(await page.textContent('#teamMembersEmpty'), 'Még senki nem csatlakozott a csapathoz.');
    // Names are text, never markup.
    assert.equal(await page.textContent('#teamPilotCodesList [data-pilot-id="1"] .pilot-code-name'), 'Anna <b>');
    assert.equal(await page.textContent('#teamPilotCodesList [data-pilot-id="1"] button'), 'Kód a(z) Anna <b> szerelőjének');

    await page.click('#teamPilotCodesList [data-pilot-id="1"] button');
    assert.equal(await answerDialog(page), 'Kód a vágólapra másolva.');
    const code = await chipCode(page, 1);
    assert.match(code, /^\d{6}$/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);

    const mechanic = await env.createStranger({ email: uniqueEmail('mechanic') });
    const joined = await mechanic.client.rpc('join_team_via_pilot_code', { p_code: code });
    assert.equal(joined.error, null);

    // The list is loaded when the panel is shown: a reload brings the new member.
    await page.reload();
    await page.waitForSelector('#teamMembersList .manage-chip');
    assert.equal(await page.textContent('#teamMembersList .member-text'), `${mechanic.email} — Szerelő — Anna <b> pilótájához`);
    assert.equal(await page.isVisible('#teamMembersEmpty'), false);
    assert.deepEqual(await accessibilityViolations(page, { include: ['#teamManageCard', '.account-bar', '.mode-switch'] }), []);

    // Cancel keeps the member; OK removes them.
    await page.click('#teamMembersList .del-chip');
    assert.equal(await answerDialog(page, '#confirmModalCancelBtn'), `Biztosan eltávolítod "${mechanic.email}" tagot a csapatból?`);
    assert.equal(await page.locator('#teamMembersList .manage-chip').count(), 1);
    await page.click('#teamMembersList .del-chip');
    await answerDialog(page);
    await page.waitForSelector('#teamMembersEmpty:not([hidden])');
    assert.equal(await page.locator('#teamMembersList .manage-chip').count(), 0);

    const refused = await mechanic.client.rpc('record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
    assert.notEqual(refused.error, null);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

test('codes stay through redraws and a new pilot, go with their pilot, and a refused clipboard shows no alert', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openWorkspace(leader, { clipboard: false });
  try {
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('refused')); });
    await page.click('#teamPilotCodesList [data-pilot-id="2"] button');
    await page.waitForFunction(() => /^\d{6}$/.test(document.querySelector('#teamPilotCodesList [data-pilot-id="2"] .pilot-code').getAttribute('data-code')));
    await page.waitForTimeout(200);
    assert.equal(await page.isVisible('#confirmModal'), false, 'no alert when the clipboard refuses');
    const first = await chipCode(page, 2);

    // A pilot added and a full redraw keep the code.
    await page.evaluate(() => { state.pilots.push({ id: 3, name: 'Csaba' }); state.nextPilotId = 4; saveState(); renderAll(); });
    assert.equal(await chipCode(page, 2), first);
    assert.equal(await chipCode(page, 3), '');

    // A new code replaces the old one.
    await page.click('#teamPilotCodesList [data-pilot-id="2"] button');
    await page.waitForFunction((old) => {
      const text = document.querySelector('#teamPilotCodesList [data-pilot-id="2"] .pilot-code').getAttribute('data-code');
      return /^\d{6}$/.test(text) && text !== old;
    }, first);

    // The language switch relabels without loading the members again.
    let memberLoads = 0;
    page.on('request', (req) => { if (req.url().includes('/rpc/list_team_members')) memberLoads++; });
    await page.click('#langEnBtn');
    assert.equal(await page.textContent('#teamPilotCodesList [data-pilot-id="2"] button'), "Code for Bence's mechanic");
    assert.equal(await page.textContent('#teamMembersEmpty'), 'No one has joined the team yet.');
    assert.equal(memberLoads, 0);

    // Removing a pilot drops its chip and keeps the others' codes.
    const kept = await chipCode(page, 2);
    await page.evaluate(() => { state.pilots = state.pilots.filter((p) => p.id !== 1); saveState(); renderAll(); });
    assert.equal(await page.locator('#teamPilotCodesList [data-pilot-id="1"]').count(), 0);
    assert.equal(await chipCode(page, 2), kept);
  } finally {
    await page.context().close();
  }
});

test('a failed code request shows the backend\'s message and the button works again; a member of no pilot reads "Szerelő", an unnamed pilot "?"', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openWorkspace(leader);
  try {
    await page.route('**/rpc/generate_pilot_code', (route) => route.fulfill({
      status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'P0001', message: 'Nincs ilyen pilóta.', details: null, hint: null }),
    }));
    await page.click('#teamPilotCodesList [data-pilot-id="1"] button');
    assert.equal(await answerDialog(page), 'Nincs ilyen pilóta.');
    assert.equal(await page.isEnabled('#teamPilotCodesList [data-pilot-id="1"] button'), true);
    assert.equal(await chipCode(page, 1), '');

    await page.evaluate(() => {
      teamMembers = [
        { memberId: 'a', email: 'x@example.com', pilotId: null, pilotName: null },
        { memberId: 'b', email: 'y@example.com', pilotId: 7, pilotName: null },
      ];
      renderTeamMembers();
    });
    assert.deepEqual(await page.locator('#teamMembersList .member-text').allTextContents(),
      ['x@example.com — Szerelő', 'y@example.com — Szerelő — ? pilótájához']);
  } finally {
    await page.context().close();
  }
});

test('a code a mechanic has used, or one replaced from another device, shows as run out so that a new one is made', async () => {
  const leader = await env.createLeader({ document: teamDocument() });
  const page = await openWorkspace(leader);
  const chip = (pilot) => `#teamPilotCodesList [data-pilot-id="${pilot}"]`;
  const expiry = (pilot) => page.textContent(`${chip(pilot)} .pilot-code-expiry`);
  const runsOut = (pilot) => page.waitForFunction((sel) => document.querySelector(sel).textContent === 'lejárt — készíts újat',
    `${chip(pilot)} .pilot-code-expiry`, { timeout: 10000 });
  try {
    for (const pilot of [1, 2]) {
      await page.click(`${chip(pilot)} button`);
      await answerDialog(page);
      await page.waitForFunction((sel) => document.querySelector(sel).hasAttribute('data-expires'), `${chip(pilot)} .pilot-code`);
      assert.match(await expiry(pilot), /^érvényes: /);
    }
    // A mechanic joins with the first code: the team's roster moves and the panel checks its codes.
    const mechanic = await env.createStranger({ email: uniqueEmail('mechanic') });
    assert.equal((await mechanic.client.rpc('join_team_via_pilot_code', { p_code: await chipCode(page, 1) })).error, null);
    await runsOut(1);
    assert.match(await expiry(2), /^érvényes: /, 'the other code stays valid');

    // The second is replaced from another device of the leader: seen when the page is shown again.
    assert.equal((await leader.client.rpc('generate_pilot_code', { p_pilot_id: 2 })).error, null);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await runsOut(2);
    assert.equal(await page.$eval(`${chip(2)} .pilot-code`, (el) => el.classList.contains('is-expired')), true);
    // A redraw keeps them so.
    await page.evaluate(() => renderAll());
    assert.equal(await expiry(1), 'lejárt — készíts újat');
    assert.deepEqual(await accessibilityViolations(page, { include: ['#teamManageCard'] }), []);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});
