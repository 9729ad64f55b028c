// Browser-test harness: Debian's chromium driven by playwright-core against a real
// korvana-server started on a free port with a throw-away data folder.
//
//   const env = await setup();                 // one server + one browser per test file
//   after(() => env.close());
//   await env.withPage(async (page) => { … });  // a fresh context (own storage) per test
//   const leader = await env.createLeader();   // accounts through the backend library
//   const { page } = await env.openWorkspace(); // a signed-in account's workspace
//
// setup({ webServices: true }) also starts the fakes of the outside web services (env.fake),
// which openWorkspace({ services }) points the page's config.js at.
//
// Screenshots go to $KORVANA_ARTIFACTS (build/artifacts by default).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer, newClient, readMails } from '../lib/server.mjs';
import { startFakeWebServices } from '../fakes/web-services.mjs';

export { startServer };

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const ARTIFACTS = process.env.KORVANA_ARTIFACTS || path.join(root, 'build', 'artifacts');

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

// Generous: the machine is shared and slow at times; waits end as soon as their condition holds.
export const TIMEOUT = 20_000;

// The pages under test never reach the internet: every host name fails to resolve (the
// server is addressed by its IP).
const OFFLINE_ARGS = ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium',
    args: [...CHROMIUM_ARGS, ...OFFLINE_ARGS],
    timeout: 60_000,
  });
}

let counter = 0;
export function uniqueEmail(kind = 'user') {
  counter += 1;
  return `${kind}-${process.pid}-${Date.now().toString(36)}-${counter}@example.com`;
}

// A state document with one pilot: enough for a leader to hand out pilot codes.
export function leaderDocument(pilotName = 'Teszt Pilóta') {
  return {
    lang: 'hu',
    nextPilotId: 2,
    pilots: [{ id: 1, name: pilotName }],
  };
}

// The outside services of config.js that the fakes stand in for.
export const WEB_SERVICES = ['EXCHANGE_RATE_URL', 'GEOCODING_URL', 'ROUTING_URL', 'FUEL_PRICE_URL', 'TILE_URL'];

// Starts one server and one browser, with `webServices` also the web-service fakes; everything
// is stopped again by close(), also when start-up fails half-way.
export async function setup(serverOptions = {}, { webServices = false } = {}) {
  const started = [];
  try {
    const fake = webServices ? await startFakeWebServices() : null;
    if (fake) started.push(() => fake.stop());
    const server = await startServer(serverOptions);
    started.push(() => server.stop());
    const browser = await launchBrowser();
    return new Env(server, browser, fake);
  } catch (err) {
    for (const stop of started.reverse()) await stop().catch(() => {});
    throw err;
  }
}

export class Env {
  constructor(server, browser, fake = null) {
    this.server = server;
    this.browser = browser;
    this.fake = fake;
    this.url = server.url.replace(/\/$/, '');
  }

  async close() {
    await this.browser.close().catch(() => {});
    await this.server.stop();
    await this.fake?.stop();
  }

  // A signed-in account's workspace (app.html), past the gate and the first redraw, in a fresh
  // context with downloads accepted and service workers blocked (requests they forwarded would
  // escape the routes). Page errors are kept in page.errors.
  //   user          the account (a new one when not given); with `context` the context's session is used
  //   services      config.js keys pointed at the web-service fakes ('all' for every one)
  //   version       { current }: the deploy marker the site answers with
  //   initScript, initArg   run before every page script of the context
  //   clipboard     grant clipboard access
  //   onPage(page)  called with the new page before it navigates (to watch its requests)
  async openWorkspace({
    user = null, context = null, width = 1280, height = 900, services = [], version = null,
    initScript = null, initArg = undefined, clipboard = false, onPage = null,
  } = {}) {
    const ctx = context || await this.browser.newContext({
      baseURL: this.url + '/', viewport: { width, height }, serviceWorkers: 'block', acceptDownloads: true,
    });
    ctx.setDefaultTimeout(TIMEOUT);
    const keys = services === 'all' ? WEB_SERVICES : services;
    if (keys.length) {
      if (!this.fake) throw new Error('the web-service fakes were not started (setup(…, { webServices: true }))');
      await ctx.route('**/config.js*', async (route) => {
        const response = await route.fetch();
        const lines = keys.map((key) => `window.ZEVEVE_CONFIG.${key} = ${JSON.stringify(this.fake.url)};`).join('\n');
        await route.fulfill({ response, body: (await response.text()) + '\n' + lines + '\n' });
      });
    }
    if (version) {
      await ctx.route('**/version.json*', (route) => route.fulfill({
        contentType: 'application/json', body: JSON.stringify({ v: version.current }),
      }));
    }
    if (clipboard) await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.url });
    if (initScript) await ctx.addInitScript(initScript, initArg);
    const page = await ctx.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    if (onPage) onPage(page);
    const account = user || (context ? null : await this.createStranger());
    if (context) await page.goto('app.html');
    else await this.signInThroughPage(page, account);
    await page.waitForURL(/\/app\.html$/);
    const gate = await waitForWorkspace(page);
    return { context: ctx, page, user: account, gate };
  }

  // A new browser context (own storage) and one page in it. The page keeps its console
  // messages in page.consoleMessages. The site's service worker is kept out unless asked
  // for: requests it forwards would escape page.route().
  async newPage({ width = 1280, height = 900, serviceWorkers = 'block' } = {}) {
    const context = await this.browser.newContext({
      baseURL: this.url + '/', viewport: { width, height }, serviceWorkers,
    });
    context.setDefaultTimeout(TIMEOUT);
    context.setDefaultNavigationTimeout(TIMEOUT);
    const page = await context.newPage();
    page.consoleMessages = [];
    page.on('console', (message) => page.consoleMessages.push({ type: message.type(), text: message.text() }));
    page.on('pageerror', (error) => page.consoleMessages.push({ type: 'pageerror', text: String(error) }));
    return page;
  }

  // Runs fn with a page of a fresh context and closes the context afterwards.
  async withPage(fn, options) {
    const page = await this.newPage(options);
    try {
      return await fn(page);
    } finally {
      await page.context().close();
    }
  }

  // A backend client in node with its own session, as a page's client behaves.
  client() {
    return newClient(this.server, { auth: { autoRefreshToken: false } });
  }

  // A signed-up account with no role yet (no workspace, no membership).
  async createStranger({ email = uniqueEmail('stranger'), password = 'jelszo-123' } = {}) {
    const client = this.client();
    const { data, error } = await client.auth.signUp({ email, password });
    if (error) throw new Error(`sign-up of ${email} failed: ${error.message}`);
    if (!data.session) throw new Error(`sign-up of ${email} gave no session (confirmation required?)`);
    return { email, password, userId: data.user.id, client };
  }

  // An account with a workspace row holding one pilot (id 1): role "leader".
  async createLeader(options = {}) {
    const user = await this.createStranger({ email: uniqueEmail('leader'), ...options });
    const { error } = await user.client.from('team_data').upsert({
      user_id: user.userId,
      data: options.document || leaderDocument(),
      updated_at: new Date().toISOString(),
    });
    if (error) throw new Error(`workspace row of ${user.email} not written: ${error.message}`);
    return user;
  }

  // A fresh pilot code of the leader's pilot.
  async pilotCode(leader, pilotId = 1) {
    const { data, error } = await leader.client.rpc('generate_pilot_code', { p_pilot_id: pilotId });
    if (error) throw new Error(`pilot code not generated: ${error.message}`);
    return String(data);
  }

  // A mechanic of the given leader's team (a new leader when none is given), bound to pilot 1.
  async createMechanic(leader) {
    const team = leader || (await this.createLeader());
    const code = await this.pilotCode(team);
    const user = await this.createStranger({ email: uniqueEmail('mechanic') });
    const { error } = await user.client.rpc('join_team_via_pilot_code', { p_code: code });
    if (error) throw new Error(`code ${code} not redeemed: ${error.message}`);
    return { ...user, leader: team, code };
  }

  // Signs the user in through the login page (optionally with a `next` page), so that the
  // page's context carries the session afterwards, and waits until the login page is left.
  async signInThroughPage(page, user, query = '') {
    await page.goto('login.html' + query);
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await page.click('#submitBtn');
    await page.waitForURL((url) => !url.pathname.endsWith('/login.html'));
  }

  // Waits until a mail to `to` arrives and returns the newest one:
  // { file, to, subject, headers, body, links }.
  async waitForMail(to, { timeout = TIMEOUT } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const mails = readMails(this.server).filter((m) => m.to.toLowerCase().includes(to.toLowerCase()));
      if (mails.length) return mails[mails.length - 1];
      if (Date.now() > end) throw new Error(`no mail to ${to} within ${timeout} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

// Saves a full-page screenshot as an artefact of the run.
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name.endsWith('.png') ? name : `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Records what each gated page's zeveveGateReady yields, also on pages that navigate away at
// once: the answer goes to the tab's session storage, which the next page of the site still
// sees. Read it with gateResult(page, 'app.html').
export async function recordGateResult(page) {
  await page.addInitScript(() => {
    let promise;
    Object.defineProperty(window, 'zeveveGateReady', {
      configurable: true,
      get() { return promise; },
      set(value) {
        promise = value;
        const key = 'gateResult:' + window.location.pathname.split('/').pop();
        Promise.resolve(value).then((result) => sessionStorage.setItem(key, JSON.stringify(result ?? null)));
      },
    });
  });
}

// What the gate of the named page yielded (undefined when it has not answered in time).
export async function gateResult(page, name, { timeout = TIMEOUT } = {}) {
  const read = () => page.evaluate((key) => sessionStorage.getItem(key), 'gateResult:' + name).catch(() => null);
  const end = Date.now() + timeout;
  let stored = await read();
  while (stored === null && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    stored = await read();
  }
  return stored === null ? undefined : JSON.parse(stored);
}

// Waits for the current page's gate and tells what it left behind.
export async function waitForGate(page) {
  await page.waitForFunction(() => window.zeveveGateReady !== undefined);
  return page.evaluate(async () => {
    const result = await window.zeveveGateReady;
    return {
      result,
      sameAsAccess: result !== null && result === window.zeveveAccess,
      sessionUserId: window.zeveveSession?.user?.id ?? null,
      overlay: document.getElementById('zeveveGateOverlay') !== null,
    };
  });
}

// Waits for the workspace's gate and its start-up (its first redraw fills the texts); returns
// what the gate left behind.
export async function waitForWorkspace(page) {
  const gate = await waitForGate(page);
  await page.waitForFunction(() => document.getElementById('appSubtitle').textContent !== '');
  return gate;
}

// Answers the page's navigations to addresses matching `pattern` with 204 No Content, so that
// the browser stays on the page that tried to leave. `tried` resolves once such a navigation
// has been answered.
export async function keepFromLeaving(page, pattern) {
  let answered;
  const tried = new Promise((resolve) => { answered = resolve; });
  await page.route(pattern, async (route) => {
    await route.fulfill({ status: 204 });
    answered();
  });
  return { tried };
}

// The page's accessibility violations of the given impacts, checked by axe-core in the page;
// `include` limits the check to the regions of those selectors.
export async function accessibilityViolations(page, { impacts = ['serious', 'critical'], include = null } = {}) {
  await page.addScriptTag({ path: path.join(root, 'node_modules', 'axe-core', 'axe.min.js') });
  const result = await page.evaluate((regions) => window.axe.run(regions ? { include: regions.map((r) => [r]) } : document,
    { resultTypes: ['violations'] }), include);
  return result.violations
    .filter((v) => impacts.includes(v.impact))
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
