// Faults under a running workload: the database stopped and started again, the
// server killed and restarted on its data folder, the data folder's disk full.
// Every acknowledged write must survive, and every refusal must be a clear one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, waitFor, makeTempDir, templateDataDir } from '../lib/server.mjs';
import { startPostgres } from '../lib/postgres.mjs';
import { newTeam, sampleDocument, readRow, saveDocument, signOutAll } from '../contract/fixture.mjs';

const isRoot = process.getuid?.() === 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ok = (status) => status >= 200 && status < 300;

async function tap(server, user, part) {
  const { data } = await user.client.auth.getSession();
  try {
    const res = await fetch(`${server.url}/rest/v1/rpc/record_part_usage`, {
      method: 'POST',
      headers: { apikey: server.anonKey, Authorization: `Bearer ${data.session.access_token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ p_pilot_id: 1, p_part_id: part, p_delta: 1 }),
      signal: AbortSignal.timeout(20000),
    });
    return { status: res.status, retryAfter: res.headers.get('retry-after'), body: await res.text() };
  } catch (err) {
    return { status: 0, body: String(err) };
  }
}

// Taps part `part` until stop() is called; tells how many were answered with success.
function tapper(server, user, part) {
  const state = { ok: 0, refusals: [], running: true };
  state.done = (async () => {
    while (state.running) {
      const r = await tap(server, user, part);
      if (ok(r.status)) state.ok++;
      else { state.refusals.push(r); await sleep(100); }
    }
  })();
  state.stop = async () => { state.running = false; await state.done; return state; };
  return state;
}

function subscribe(leader, received) {
  const channel = leader.client.channel(`team_data_${leader.id}`)
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${leader.id}` },
      (payload) => received.push(Date.parse(payload.new.updated_at)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('subscription not confirmed within 30 s')), 30000);
    channel.subscribe((status) => { if (status === 'SUBSCRIBED') { clearTimeout(timer); resolve(channel); } });
  });
}

// A document whose catalogue has a part for each tapper, with stock for everyone.
function documentWithParts(n) {
  const doc = sampleDocument();
  doc.settlement.catalog = Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Alkatrész ${i + 1}`, buyPrice: 1, sellPrice: 2, stock: 1000 }));
  doc.settlement.usage = {};
  doc.settlement.stockSourced = {};
  return doc;
}

function usageOf(row, part) {
  return row.data.settlement.usage?.[1]?.[part] ?? 0;
}

test('PostgreSQL stopped and started during taps: refusals are 503 with a retry hint, the subscription resumes, nothing acknowledged is lost', async (t) => {
  const pg = await startPostgres();
  t.after(() => pg.remove());
  const server = await startServer({ extraArgs: ['--database-url', pg.url] });
  t.after(() => server.stop());
  const { leader, mechanic, stranger } = await newTeam(server, documentWithParts(3));
  const received = [];
  const channel = await subscribe(leader, received);

  const tappers = [1, 2, 3].map((part) => tapper(server, mechanic, part));
  // A failed assertion must not leave them tapping (the file would never end).
  t.after(() => Promise.all(tappers.map((x) => x.stop())));
  await sleep(800);
  await pg.stop('fast');
  await sleep(1500);
  await pg.start();
  // The server finds the database again on its own.
  let extra = 0;
  await waitFor(async () => {
    if (ok((await tap(server, mechanic, 1)).status)) extra++;
    return extra > 0;
  }, { timeoutMs: 30000, what: 'taps to succeed again' });
  await sleep(800);
  const results = await Promise.all(tappers.map((x) => x.stop()));
  // Changes made while the database was away are not announced (an open page fetches
  // the row when it comes back); the subscription itself must resume.
  await waitFor(async () => {
    if (ok((await tap(server, mechanic, 1)).status)) extra++;
    const row = await readRow(leader);
    return received.includes(Date.parse(row.updated_at));
  }, { timeoutMs: 30000, intervalMs: 200, what: 'a change to reach the resumed subscription' });

  const refusals = results.flatMap((r) => r.refusals);
  assert.ok(refusals.length > 0, 'no tap was refused while the database was down');
  for (const r of refusals) {
    assert.equal(r.status, 503, `a tap while the database was down got ${r.status}: ${r.body}`);
    assert.ok(Number(r.retryAfter) > 0, 'a 503 without Retry-After');
  }
  const row = await readRow(leader);
  results.forEach((r, i) => {
    const part = i + 1;
    // The extra taps made by the waits above landed on part 1.
    const ok = r.ok + (part === 1 ? extra : 0);
    const got = usageOf(row, part);
    // A tap cut off by the shutdown may have committed without its answer arriving.
    assert.ok(got >= ok && got <= ok + r.refusals.length, `part ${part}: ${got} in the row, ${ok} acknowledged`);
    assert.equal(row.data.settlement.catalog[i].stock, 1000 - got, `part ${part}: stock does not follow the count`);
  });
  await leader.client.removeChannel(channel);
  await signOutAll(leader, mechanic, stranger);
});

test('korvana-server killed during taps and started again on its data folder keeps every acknowledged tap', async (t) => {
  const first = await startServer();
  t.after(() => first.stop()); // removes the data folder once the second server has stopped
  const { leader, mechanic, stranger } = await newTeam(first, documentWithParts(4));
  const tappers = [1, 2, 3, 4].map((part) => tapper(first, mechanic, part));
  t.after(() => Promise.all(tappers.map((x) => x.stop())));
  await sleep(1500);
  first.process.kill('SIGKILL');
  await waitFor(() => first.exited(), { what: 'the killed server to exit' });
  const results = await Promise.all(tappers.map((x) => x.stop()));
  assert.ok(results.every((r) => r.ok > 0), 'some tapper never got through before the kill');

  const second = await startServer({ dataDir: first.dataDir });
  t.after(() => second.stop());
  for (const u of [leader, mechanic, stranger]) {
    // The clients keep their sessions; only the address moves.
    u.client.rest.url = `${second.url}/rest/v1`;
  }
  const row = await readRow(leader);
  results.forEach((r, i) => {
    const got = usageOf(row, i + 1);
    // At most the one tap in flight at the kill may have committed unanswered.
    assert.ok(got >= r.ok && got <= r.ok + 1, `part ${i + 1}: ${got} in the row, ${r.ok} acknowledged`);
  });
  await signOutAll(leader, mechanic, stranger);
});

test('a full disk refuses writes clearly, keeps serving reads and recovers when space returns', { skip: !isRoot && 'needs root to mount a small tmpfs' }, async (t) => {
  const mount = makeTempDir('korvana-full-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=96m,mode=0711', 'tmpfs', mount]);
  t.after(() => { try { execFileSync('umount', ['-l', mount]); fs.rmdirSync(mount); } catch { /* already gone */ } });
  // A server on a data folder inside the small file system.
  const dataDir = path.join(mount, 'data');
  execFileSync('cp', ['-a', await templateDataDir(), dataDir]);
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { leader, mechanic, stranger } = await newTeam(server);
  const before = await readRow(leader);

  // Fill what is left, then try to save a document of a few megabytes that does not compress.
  const filler = path.join(mount, 'filler');
  try { execFileSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=1M'], { stdio: 'ignore' }); } catch { /* stops at the full disk */ }
  const big = { ...sampleDocument(), blob: Buffer.alloc(4 << 20).map(() => Math.floor(Math.random() * 256)).toString('base64') };
  const write = await leader.client.from('team_data').upsert({ user_id: leader.id, data: big, updated_at: new Date().toISOString() });
  assert.ok(write.error, 'a write on a full disk was reported as saved');
  assert.equal(write.status, 503, `a write on a full disk answered ${write.status}: ${write.error?.message}`);
  assert.match(write.error.message, /space|tárhely|disk/i);

  // Reads go on, and the stored document is the one before the refused write.
  assert.deepEqual((await readRow(leader)).data, before.data);
  const view = await mechanic.client.rpc('get_mechanic_view');
  assert.equal(view.error, null, `the mechanic view failed on a full disk: ${view.error?.message}`);

  fs.rmSync(filler);
  await waitFor(async () => {
    const { error } = await leader.client.from('team_data').upsert({ user_id: leader.id, data: big, updated_at: new Date().toISOString() });
    return !error;
  }, { timeoutMs: 60000, intervalMs: 500, what: 'writes to succeed once space returns' });
  assert.equal((await readRow(leader)).data.blob, big.blob);
  assert.equal(server.exited(), null, 'the server stopped on the full disk');
  await saveDocument(leader, sampleDocument());
  await signOutAll(leader, mechanic, stranger);
});

test('pooled connections the database ends while idle are replaced before a request fails', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const { leader, mechanic, stranger } = await newTeam(server);
  const tokens = await Promise.all([leader, mechanic, stranger].map(async (u) => (await u.client.auth.getSession()).data.session.access_token));
  const request = (i) => {
    const token = tokens[i % tokens.length];
    const headers = { apikey: server.anonKey, Authorization: `Bearer ${token}` };
    // Every other one through the pool of sign-in and other account work, the others through REST's.
    return (i % 2
      ? fetch(`${server.url}/auth/v1/user`, { headers })
      : fetch(`${server.url}/rest/v1/rpc/get_access_info`, { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: '{}' }))
      .then((r) => r.status);
  };
  const round = async () => (await Promise.all(Array.from({ length: 16 }, (_, i) => request(i))));
  assert.ok((await round()).every((s) => s === 200));

  // As an idle-session timeout or an administrator would: every idle connection of the server's.
  const [{ ended }] = await server.psql(`select count(pg_terminate_backend(pid)) as ended from pg_stat_activity
                                          where usename = 'korvana_authenticator' and state = 'idle'`);
  assert.ok(Number(ended) >= 4, `only ${ended} idle connections to end`);
  await sleep(200);
  const statuses = await round();
  assert.deepEqual(statuses, Array(16).fill(200));
  await signOutAll(leader, mechanic, stranger);
});
