// An in-memory stand-in for the backend as the workspace's cloud sync reaches it through the
// backend library: the team_data rows with the real conditional write (an update lands only
// where every filter holds, timestamps compared as instants), the mechanics' usage procedure,
// pilot codes, and change notifications. Faults are switched on per world: answers lost after
// the write committed, requests that fail before reaching the backend, a change channel cut.
//
// Pages are the real logic/state.js, logic/merge.js and services/sync.js in a VM context of
// their own, with virtual timers that only run when the world's clock is advanced.
import { loadWorkspaceLogic, LOGIC_SCRIPTS, MemoryStorage, run } from './load-scripts.mjs';

export { MemoryStorage };

const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const instant = (t) => Date.parse(t);

// Lets every answer and notification that is due arrive.
export async function drain() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

export class MemoryBackend {
  constructor() {
    this.rows = new Map(); // user id -> { user_id, data, updated_at, write_ids }
    this.codes = []; // { code, leader, pilotId }
    this.channels = [];
    this.down = false; // every request fails without reaching the backend
    this.failFetches = 0; // the next n reads fail without reaching the backend
    this.loseAnswers = 0; // the next n writes commit, and their answers are lost
    // Writes that carry a document fail without reaching the backend, while reads and small writes
    // get through (a weak signal that drops large uploads).
    this.dropDocumentWrites = false;
    this.writes = 0;
  }

  row(user) {
    return this.rows.get(user);
  }

  // Writes a row as another writer would (a time strictly after the previous one).
  put(user, data, fields = {}) {
    const prev = this.rows.get(user);
    const at = this.nextTime(prev);
    const row = { user_id: user, data: clone(data), updated_at: at, write_ids: prev ? prev.write_ids : [], ...fields };
    this.rows.set(user, row);
    this.notify(row);
    return row;
  }

  nextTime(prev) {
    let now = Date.now();
    if (prev && now <= instant(prev.updated_at)) now = instant(prev.updated_at) + 1;
    return new Date(now).toISOString();
  }

  notify(row) {
    for (const ch of this.channels) {
      if (ch.user !== row.user_id || !ch.joined || ch.cut) continue;
      const payload = { new: clone(row) };
      setImmediate(() => { if (!ch.cut) ch.listener(payload); });
    }
  }

  // record_part_usage: one pilot's count of one part by +1/-1, with the leader's stock accounting.
  tap(user, pilotId, partId, delta) {
    const row = this.rows.get(user);
    const doc = clone(row.data);
    const s = doc.settlement;
    const part = s.catalog.find((p) => String(p.id) === String(partId));
    const pk = String(pilotId), key = String(partId);
    s.usage[pk] = s.usage[pk] || {};
    s.stockSourced[pk] = s.stockSourced[pk] || {};
    const count = s.usage[pk][key] || 0, sourced = s.stockSourced[pk][key] || 0;
    let moved = 0;
    if (delta > 0) moved = part.stock >= 1 ? 1 : 0;
    else if (count > 0 && sourced > 0) moved = -1;
    if (delta < 0 && count <= 0) return this.put(user, row.data);
    const next = count + delta;
    part.stock -= moved;
    if (next === 0) {
      delete s.usage[pk][key];
      delete s.stockSourced[pk][key];
    } else {
      s.usage[pk][key] = next;
      if (sourced + moved > 0) s.stockSourced[pk][key] = sourced + moved;
      else delete s.stockSourced[pk][key];
    }
    return this.put(user, doc);
  }

  // generate_pilot_code: only for a pilot the row holds; the code names that pilot id.
  generateCode(user, pilotId) {
    const row = this.rows.get(user);
    if (!row || !row.data.pilots.some((p) => Number(p.id) === Number(pilotId))) {
      return { data: null, error: { message: 'Ez a pilóta nem szerepel a csapatodban.' }, status: 400 };
    }
    const code = String(100000 + this.codes.length);
    this.codes.push({ code, leader: user, pilotId: Number(pilotId) });
    return { data: code, error: null, status: 200 };
  }

  // The name of the pilot a code belongs to, as the row holds it now.
  codeNames(code) {
    const c = this.codes.find((x) => x.code === code);
    const pilot = this.rows.get(c.leader).data.pilots.find((p) => Number(p.id) === c.pilotId);
    return pilot ? pilot.name : null;
  }

  client() {
    return new MemoryClient(this);
  }
}

const NO_ANSWER = { data: null, error: { message: 'TypeError: Failed to fetch' }, status: 0 };

class MemoryClient {
  constructor(backend) {
    this.backend = backend;
  }

  from(table) {
    if (table !== 'team_data') throw new Error(`no table ${table}`);
    return new Query(this.backend, this);
  }

  rpc(fn, args) {
    if (this.backend.down) return Promise.resolve(NO_ANSWER);
    if (fn !== 'generate_pilot_code') throw new Error(`no procedure ${fn}`);
    return Promise.resolve(this.backend.generateCode(this.user, args.p_pilot_id));
  }

  channel(name) {
    const ch = {
      user: name.replace(/^team_data_/, ''), page: this.page, joined: false, cut: false, listener: null, status: null,
      on(kind, filter, listener) { this.listener = listener; return this; },
      subscribe: (status = () => {}) => {
        ch.status = status;
        this.backend.channels.push(ch);
        setImmediate(() => { ch.joined = true; status('SUBSCRIBED'); });
        return ch;
      },
      unsubscribe() { ch.joined = false; },
    };
    return ch;
  }
}

// The change channel of a page: cut (nothing arrives) and joined again.
export function cutChannel(backend, user) {
  backend.channels.filter((c) => c.user === user).forEach((c) => { c.cut = true; c.joined = false; c.status('CHANNEL_ERROR'); });
}

export function rejoinChannel(backend, user) {
  backend.channels.filter((c) => c.user === user && c.cut).forEach((c) => { c.cut = false; c.joined = true; c.status('SUBSCRIBED'); });
}

class Query {
  constructor(backend, client) {
    this.backend = backend;
    this.client = client;
    this.op = 'select';
    this.filters = [];
    this.columns = null;
    this.single = false;
  }

  select(columns) {
    if (this.op === 'select') this.columns = columns;
    else this.returning = columns;
    return this;
  }

  update(values) {
    this.op = 'update';
    this.values = values;
    return this;
  }

  upsert(values, options = {}) {
    this.op = 'upsert';
    this.values = values;
    this.ignoreDuplicates = !!options.ignoreDuplicates;
    return this;
  }

  eq(column, value) {
    this.filters.push([column, value]);
    return this;
  }

  maybeSingle() {
    this.single = true;
    return this;
  }

  then(resolve, reject) {
    return Promise.resolve().then(() => this.execute()).then(resolve, reject);
  }

  // Row-level security: a session sees and writes only its own user's row. The session is the
  // browser's, shared by its tabs (`signedIn`, the page's user unless another account signed in).
  visible(row) {
    return row.user_id === (this.client.signedIn || this.client.user);
  }

  matches(row) {
    return this.visible(row) && this.filters.every(([column, value]) => (column === 'updated_at'
      ? instant(row.updated_at) === instant(value)
      : String(row[column]) === String(value)));
  }

  pick(row, columns) {
    const out = {};
    columns.split(',').map((c) => c.trim()).forEach((c) => { out[c] = clone(row[c]); });
    return out;
  }

  execute() {
    const b = this.backend;
    if (b.down) return NO_ANSWER;
    if (this.op === 'select') {
      if (b.failFetches > 0) {
        b.failFetches--;
        return NO_ANSWER;
      }
      const rows = [...b.rows.values()].filter((r) => this.matches(r)).map((r) => this.pick(r, this.columns));
      return { data: this.single ? rows[0] || null : rows, error: null, status: 200 };
    }
    if (b.dropDocumentWrites && this.values.data !== undefined) return NO_ANSWER;
    let changed = [];
    if (this.op === 'update') {
      for (const row of b.rows.values()) {
        if (!this.matches(row)) continue;
        Object.assign(row, clone(this.values));
        changed.push(row);
      }
    } else {
      const user = this.values.user_id;
      if (user !== (this.client.signedIn || this.client.user)) {
        return { data: null, error: { message: 'new row violates row-level security policy' }, status: 403 };
      }
      if (!b.rows.has(user)) {
        const row = { write_ids: [], ...clone(this.values) };
        b.rows.set(user, row);
        changed.push(row);
      } else if (!this.ignoreDuplicates) {
        Object.assign(b.rows.get(user), clone(this.values));
        changed.push(b.rows.get(user));
      }
    }
    if (changed.length) b.writes++;
    changed.forEach((row) => b.notify(row));
    if (b.loseAnswers > 0) {
      b.loseAnswers--;
      return NO_ANSWER;
    }
    return { data: changed.map((r) => this.pick(r, this.returning || 'updated_at')), error: null, status: 200 };
  }
}

// One open workspace page: the real scripts, its own storage, virtual timers.
export class Page {
  constructor(backend, { user, storage = new MemoryStorage() }) {
    this.backend = backend;
    this.user = user;
    this.storage = storage;
    this.timers = [];
    this.now = 0;
    this.closed = false;
    this.redraws = 0;
    const page = this;
    const ctx = loadWorkspaceLogic({ storage, scripts: [...LOGIC_SCRIPTS, 'logic/merge.js', 'services/sync.js'] });
    const client = backend.client();
    client.user = user;
    client.page = this;
    Object.assign(ctx, {
      window: ctx,
      document: { getElementById: () => null, addEventListener() {}, visibilityState: 'visible' },
      addEventListener() {},
      zeveveSupabase: client,
      setTimeout(fn, ms) {
        const timer = { fn, due: page.now + (ms || 0) };
        page.timers.push(timer);
        return timer;
      },
      clearTimeout(timer) { page.timers = page.timers.filter((t) => t !== timer); },
      renderAll() { page.redraws++; },
      updatePartRow() {}, updateCatalogRow() {}, renderTotal() {}, updateRevenueDisplay() {},
      renderStorageWarning() {},
      isAdmin: false,
      currentLang: () => 'hu',
    });
    ctx.console = { ...console, error() {}, warn() {} };
    this.ctx = ctx;
    run(ctx, 'initState(); installCloudSaveHook();');
    this.session = { user: { id: user } };
  }

  // The gate lets the leader in: the first fetch and the change channel, as the page starts them.
  async signIn() {
    this.ctx.initCloudSync(this.session);
    this.ctx.subscribeToCloudChanges(this.session);
    await drain();
    return this;
  }

  get state() {
    return this.ctx.state;
  }

  get status() {
    return this.ctx.syncStatus;
  }

  // A change as the page's inputs make it: into the document, then saved.
  edit(fn) {
    fn(this.ctx.state, this.ctx);
    this.ctx.saveState();
  }

  // Lets `ms` of virtual time pass: every timer due meanwhile runs, with the answers it awaits.
  async advance(ms) {
    if (this.closed) return;
    const end = this.now + ms;
    await drain();
    for (;;) {
      const due = this.timers.filter((t) => t.due <= end).sort((a, b) => a.due - b.due)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.now = due.due;
      due.fn();
      await drain();
    }
    this.now = end;
  }

  // Until nothing is waiting (push delay, retries), at most a few virtual minutes.
  async settle() {
    for (let i = 0; i < 20 && this.timers.length; i++) await this.advance(60000);
    await drain();
  }

  // Hiding the page writes what is gathered; a close or crash does not.
  hide() {
    this.ctx.flushLocalSave();
  }

  close() {
    this.closed = true;
    this.timers = [];
    this.backend.channels = this.backend.channels.filter((c) => c.page !== this);
    // Whatever the closed page still does reaches neither the backend nor the stored entries.
    this.ctx.zeveveSupabase = null;
    this.ctx.localStorage = new MemoryStorage();
  }

  async generatePilotCode(pilotId) {
    const id = await this.ctx.pilotIdInCloud(pilotId);
    if (id === null) return null;
    const res = await this.ctx.zeveveSupabase.rpc('generate_pilot_code', { p_pilot_id: id });
    return res.error ? null : res.data;
  }
}
