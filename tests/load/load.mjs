// Mechanics of several teams tapping parts through the real procedure while each
// team leader's workspace is subscribed to its row, as the pages do it. Afterwards
// every count must equal the taps answered with success, stock must agree with the
// usage, and every open subscription must have been told of the row's last state.
//
// Used by `make load` (the long run) and by a short run in the test suite.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { newClient, signUp, waitFor } from '../lib/server.mjs';

const PARTS = 30;
const START_STOCK = 6;

function leaderDocument(team, pilots) {
  return {
    lang: 'hu',
    currency: 'EUR',
    exchangeRates: { HUF: 400, GBP: 0.85 },
    nextPilotId: pilots + 1,
    pilots: Array.from({ length: pilots }, (_, i) => ({ id: i + 1, name: `Pilóta ${team}-${i + 1}` })),
    team: { name: `Csapat ${team}` },
    quote: { lines: [] },
    settlement: {
      nextPartId: PARTS + 1,
      catalog: Array.from({ length: PARTS }, (_, i) => ({
        id: i + 1, name: `Alkatrész ${i + 1}`, buyPrice: 10, sellPrice: 12, stock: START_STOCK,
      })),
      activePilotId: 1,
      usage: {},
      stockSourced: {},
      extras: {},
      nextCustomItemId: 1,
    },
  };
}

// Runs fn over items with at most `limit` at a time.
async function pool(items, limit, fn) {
  const out = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i], i);
    }
  }));
  return out;
}

async function account(server, name) {
  const client = newClient(server);
  const email = `${name}-${randomUUID().slice(0, 8)}@example.test`;
  const data = await signUp(client, email, 'load-pass-1');
  return { client, email, id: data.user.id, token: data.session.access_token };
}

async function rpc(client, fn, args) {
  const { data, error } = await client.rpc(fn, args);
  if (error) throw new Error(`${fn}: ${error.message}`);
  return data;
}

// A keep-alive pool shared by the mechanics, as a few browsers' connections would be.
function makeCaller(server, agent) {
  const { hostname, port } = new URL(server.url);
  return (token, fn, args) => new Promise((resolve) => {
    const body = JSON.stringify(args);
    const req = http.request({
      agent, hostname, port, method: 'POST', path: `/rest/v1/rpc/${fn}`,
      headers: {
        apikey: server.anonKey, Authorization: `Bearer ${token}`,
        'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', (err) => resolve({ status: 0, body: String(err) }));
    req.end(body);
  });
}

function subscribe(leader, onChange) {
  const channel = leader.client
    .channel(`team_data_${leader.id}`)
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'team_data', filter: `user_id=eq.${leader.id}` },
      (payload) => onChange(payload.new));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('subscription not confirmed within 30 s')), 30000);
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') { clearTimeout(timer); resolve(channel); }
      if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') { clearTimeout(timer); reject(err ?? new Error(status)); }
    });
  });
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/**
 * Sets up `teams` teams of `mechanicsPerTeam` mechanics (one per pilot), subscribes each
 * leader, lets every mechanic tap for `seconds` with pauses of `meanPauseMs` on average,
 * and returns what the teams' rows and subscriptions show next to what was answered.
 * `slowSubscribers` extra subscriptions (one per team at most) stop reading their socket.
 */
export async function runLoad(server, {
  teams = 2, mechanicsPerTeam = 10, seconds = 5, meanPauseMs = 1000, slowSubscribers = 1, log = () => {},
} = {}) {
  const setupStart = Date.now();
  const leaders = await pool(Array.from({ length: teams }, (_, t) => t), 8, async (t) => {
    const leader = await account(server, `lead${t}`);
    const { error } = await leader.client.from('team_data')
      .upsert({ user_id: leader.id, data: leaderDocument(t, mechanicsPerTeam), updated_at: new Date().toISOString() });
    if (error) throw new Error(`leader document: ${error.message}`);
    leader.team = t;
    leader.received = [];
    return leader;
  });
  const mechanics = await pool(
    leaders.flatMap((l) => Array.from({ length: mechanicsPerTeam }, (_, i) => ({ leader: l, pilot: i + 1 }))),
    8,
    async ({ leader, pilot }) => {
      const m = await account(server, `mech${leader.team}-${pilot}`);
      const code = await rpc(leader.client, 'generate_pilot_code', { p_pilot_id: pilot });
      await rpc(m.client, 'join_team_via_pilot_code', { p_code: code });
      return { ...m, leader, pilot, counts: new Map(), ok: 0, failed: 0, latencies: [] };
    },
  );
  log(`set-up: ${leaders.length} leaders, ${mechanics.length} mechanics in ${Date.now() - setupStart} ms`);

  const delivery = [];
  for (const leader of leaders) {
    leader.channel = await subscribe(leader, (row) => {
      const at = Date.parse(row.updated_at);
      delivery.push(Date.now() - at);
      leader.received.push(at);
    });
  }
  // Subscribers that stop reading: the server must not let them hold up the others.
  const slow = [];
  for (const leader of leaders.slice(0, slowSubscribers)) {
    const client = newClient(server);
    const { error } = await client.auth.signInWithPassword({ email: leader.email, password: 'load-pass-1' });
    if (error) throw new Error(`second sign-in of a leader: ${error.message}`);
    const twin = { client, id: leader.id };
    await subscribe(twin, () => {});
    client.realtime.conn?._socket?.pause();
    slow.push(client);
  }

  const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
  const callRpc = makeCaller(server, agent);
  const deadline = Date.now() + seconds * 1000;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await Promise.all(mechanics.map(async (m) => {
    await sleep(Math.random() * meanPauseMs);
    while (Date.now() < deadline) {
      const part = 1 + Math.floor(Math.random() * PARTS);
      const current = m.counts.get(part) ?? 0;
      const delta = current > 0 && Math.random() < 0.2 ? -1 : 1;
      const t0 = performance.now();
      const res = await callRpc(m.token, 'record_part_usage', { p_pilot_id: m.pilot, p_part_id: part, p_delta: delta });
      m.latencies.push(performance.now() - t0);
      if (res.status >= 200 && res.status < 300) {
        m.ok++;
        m.counts.set(part, Math.max(0, current + delta));
      } else {
        m.failed++;
        m.lastError = `${res.status} ${res.body.slice(0, 200)}`;
      }
      // Exponential pauses: a mechanic fits a part, then taps.
      await sleep(-Math.log(1 - Math.random()) * meanPauseMs);
    }
  }));
  agent.destroy();

  // Each open subscription must be told of its row's last state.
  const rows = new Map();
  for (const leader of leaders) {
    const { data, error } = await leader.client.from('team_data').select('data, updated_at').eq('user_id', leader.id).single();
    if (error) throw new Error(`reading the leader row: ${error.message}`);
    rows.set(leader.id, data);
    const last = Date.parse(data.updated_at);
    await waitFor(() => leader.received.includes(last), { timeoutMs: 30000, what: `team ${leader.team}'s last change notification` })
      .catch(() => {});
  }

  const problems = [];
  for (const leader of leaders) {
    const row = rows.get(leader.id);
    const s = row.data.settlement;
    if (!leader.received.includes(Date.parse(row.updated_at))) problems.push(`team ${leader.team}: the last change was never notified`);
    const taken = new Map();
    for (const m of mechanics.filter((x) => x.leader === leader)) {
      for (let part = 1; part <= PARTS; part++) {
        const expected = m.counts.get(part) ?? 0;
        const got = s.usage?.[m.pilot]?.[part] ?? 0;
        if (got !== expected) problems.push(`team ${leader.team} pilot ${m.pilot} part ${part}: ${got} in the row, ${expected} answered`);
        const sourced = s.stockSourced?.[m.pilot]?.[part] ?? 0;
        if (sourced > got) problems.push(`team ${leader.team} pilot ${m.pilot} part ${part}: ${sourced} from stock but only ${got} used`);
        taken.set(part, (taken.get(part) ?? 0) + sourced);
      }
    }
    for (const p of s.catalog) {
      if (p.stock < 0 || p.stock + (taken.get(p.id) ?? 0) !== START_STOCK) {
        problems.push(`team ${leader.team} part ${p.id}: stock ${p.stock} with ${taken.get(p.id) ?? 0} taken from ${START_STOCK}`);
      }
    }
  }

  for (const leader of leaders) await leader.client.removeChannel(leader.channel);
  for (const client of [...slow, ...leaders.map((l) => l.client), ...mechanics.map((m) => m.client)]) {
    client.realtime.disconnect();
  }

  const latencies = mechanics.flatMap((m) => m.latencies);
  return {
    problems,
    taps: latencies.length,
    ok: mechanics.reduce((n, m) => n + m.ok, 0),
    failed: mechanics.reduce((n, m) => n + m.failed, 0),
    lastErrors: [...new Set(mechanics.map((m) => m.lastError).filter(Boolean))].slice(0, 5),
    notifications: delivery.length,
    tap: { p50: percentile(latencies, 50), p99: percentile(latencies, 99) },
    delivery: { p50: percentile(delivery, 50), p99: percentile(delivery, 99) },
  };
}

export function describe(r) {
  const ms = (v) => `${v.toFixed(1)} ms`;
  return [
    `taps: ${r.taps} (${r.ok} answered with success, ${r.failed} refused)`,
    `tap: p50 ${ms(r.tap.p50)}, p99 ${ms(r.tap.p99)}`,
    `notifications: ${r.notifications}; commit to subscriber: p50 ${ms(r.delivery.p50)}, p99 ${ms(r.delivery.p99)}`,
    ...r.lastErrors.map((e) => `refusal: ${e}`),
    ...r.problems.slice(0, 20).map((p) => `PROBLEM: ${p}`),
  ].join('\n');
}
