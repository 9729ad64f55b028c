// Test helpers: start korvana-server on a free port with a throw-away data folder, create
// backend-library clients the way the pages do, and read the mails the server wrote.
import { spawn, execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(path.join(root, 'package.json'));
export const serverBin =
  process.env.KORVANA_SERVER_BIN || path.join(root, 'build', 'bin', 'korvana-server');


/** Resolves when fn() returns a truthy value; rejects after timeoutMs. */
export async function waitFor(fn, { timeoutMs = 30000, intervalMs = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A folder the postgres user can pass through when the tests run as root.
export function makeTempDir(prefix = 'korvana-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o711);
  return dir;
}

const testPgOptions = 'fsync=off,synchronous_commit=off,full_page_writes=off';

function templateKey() {
  const h = crypto.createHash('sha256');
  h.update(String(fs.statSync(serverBin).mtimeMs));
  for (const dir of [path.join(root, 'db', 'migrations'), path.join(root, 'server', 'sql')]) {
    if (!fs.existsSync(dir)) continue;
    for (const name of fs.readdirSync(dir).sort()) {
      h.update(name + String(fs.statSync(path.join(dir, name)).mtimeMs));
    }
  }
  return h.digest('hex').slice(0, 16);
}

// One initialised data folder per server build and schema, shared by every test process;
// each server gets a copy (cp -a keeps the postgres user's ownership).
export async function templateDataDir() {
  const dir = path.join(os.tmpdir(), `korvana-template-${templateKey()}`);
  if (fs.existsSync(path.join(dir, 'data', 'pgdata', 'PG_VERSION'))) {
    const now = new Date();
    fs.utimesSync(dir, now, now); // in use: not stale
    return path.join(dir, 'data');
  }
  removeStaleTemplates();
  const work = makeTempDir('korvana-template-new-');
  const data = path.join(work, 'data');
  const server = await launch({ dataDir: data, extraArgs: [] }, []);
  await server.stop();
  fs.rmSync(path.join(data, 'mail'), { recursive: true, force: true });
  fs.rmSync(path.join(data, 'postgres.log'), { force: true });
  try {
    fs.renameSync(work, dir);
  } catch {
    fs.rmSync(work, { recursive: true, force: true }); // another process won the race
  }
  return path.join(dir, 'data');
}

// Templates of earlier builds, unused for an hour, only take space.
function removeStaleTemplates() {
  const hourAgo = Date.now() - 3600 * 1000;
  for (const name of fs.readdirSync(os.tmpdir())) {
    if (!name.startsWith('korvana-template-')) continue;
    const dir = path.join(os.tmpdir(), name);
    try {
      if (fs.statSync(dir).mtimeMs < hourAgo) fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // another process removed it first
    }
  }
}

function copyDir(from, to) {
  return new Promise((resolve, reject) => {
    execFile('cp', ['-a', from, to], (err, _o, stderr) =>
      err ? reject(new Error(`cp -a failed: ${stderr}`)) : resolve());
  });
}

async function launch(opts, extraFlags) {
  const port = await freePort();
  const args = [
    '--listen', `127.0.0.1:${port}`,
    '--data-dir', opts.dataDir,
    '--password-hashing', 'fast',
    '--postgres-option', testPgOptions,
    ...(opts.rateLimits ? [] : ['--rate-limits', 'off']),
    ...(opts.requireEmailConfirmation ? ['--require-email-confirmation'] : []),
    ...(opts.accessTokenTtl ? ['--access-token-ttl', String(opts.accessTokenTtl)] : []),
    ...extraFlags,
    ...(opts.extraArgs || []),
  ];
  const env = { ...process.env, ...(opts.env || {}) };
  for (const k of Object.keys(env)) {
    if (k.startsWith('KORVANA_') && !(opts.env && k in opts.env)) delete env[k];
  }
  const child = spawn(serverBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => {
    output += chunk.toString();
    if (output.length > 200000) output = output.slice(-100000);
    if (process.env.KORVANA_TEST_VERBOSE) process.stderr.write(chunk);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });

  const url = `http://127.0.0.1:${port}`;
  const server = {
    url,
    port,
    dataDir: opts.dataDir,
    mailDir: path.join(opts.dataDir, 'mail'),
    anonKey: null,
    process: child,
    output: () => output,
    exited: () => exited,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
        await exitPromise;
        clearTimeout(timer);
      }
      if (opts.ownDataDir) fs.rmSync(opts.ownDataDir, { recursive: true, force: true });
      return exited;
    },
    psql: (sql) => psql(opts.dataDir, sql),
  };

  try {
    await waitFor(
      async () => {
        if (exited) {
          throw new Error(`korvana-server exited (${JSON.stringify(exited)}) during start:\n${output}`);
        }
        const keyFile = path.join(opts.dataDir, 'publishable-key');
        if (!server.anonKey && fs.existsSync(keyFile)) {
          server.anonKey = fs.readFileSync(keyFile, 'utf8').trim();
        }
        const key = opts.publishableKey || server.anonKey;
        if (!key) return false;
        try {
          const res = await fetch(`${url}/auth/v1/health`, { headers: { apikey: key } });
          if (res.ok) server.anonKey = key;
          return res.ok;
        } catch {
          return false;
        }
      },
      { timeoutMs: 120000, intervalMs: 25, what: 'korvana-server to answer /auth/v1/health' },
    );
  } catch (err) {
    await server.stop();
    throw err;
  }
  return server;
}

/**
 * Starts korvana-server on a free port. opts: requireEmailConfirmation, accessTokenTtl,
 * rateLimits (default off), extraArgs, env, dataDir (an existing folder to use and keep;
 * default: a fresh copy of an initialised cluster that stop() removes).
 */
export async function startServer(opts = {}) {
  const o = { ...opts };
  const keyIdx = (o.extraArgs || []).indexOf('--publishable-key');
  if (keyIdx >= 0) o.publishableKey = o.extraArgs[keyIdx + 1];
  if (!o.dataDir) {
    const template = await templateDataDir();
    const dir = makeTempDir();
    o.dataDir = path.join(dir, 'data');
    o.ownDataDir = dir;
    await copyDir(template, o.dataDir);
  }
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      return await launch(o, []);
    } catch (err) {
      lastError = err;
      if (!/cannot listen/.test(String(err.message))) break; // only a lost port race is retried
    }
  }
  if (o.ownDataDir) fs.rmSync(o.ownDataDir, { recursive: true, force: true });
  throw lastError;
}

/** Runs SQL as the cluster's superuser through its socket; resolves to rows of text values. */
export function psql(dataDir, sql) {
  return new Promise((resolve, reject) => {
    execFile(
      'psql',
      ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '--csv', '-h', path.join(dataDir, 'run'),
        '-U', 'postgres', '-d', 'postgres', '-c', sql],
      { env: { ...process.env, PGCONNECT_TIMEOUT: '10' }, maxBuffer: 64 << 20 },
      (err, stdout, stderr) => (err ? reject(new Error(`psql: ${stderr || err.message}`)) : resolve(parseCsv(stdout))),
    );
  });
}

function parseCsv(text) {
  const records = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n') { row.push(field); records.push(row); row = []; field = ''; }
    else field += c;
  }
  if (field || row.length) { row.push(field); records.push(row); }
  if (records.length === 0) return [];
  const [header, ...rows] = records;
  return rows.map((r) => Object.fromEntries(header.map((h, i) => [h, r[i]])));
}

function memoryStorage() {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => { items.set(k, String(v)); },
    removeItem: (k) => { items.delete(k); },
  };
}

/**
 * A backend-library client for the server, created as the pages create it; in node it also
 * gets the ws transport and its own in-memory session storage.
 */
export function newClient(server, options = {}) {
  const { createClient } = require('@supabase/supabase-js');
  const { WebSocket } = require('ws');
  return createClient(server.url, server.anonKey, {
    ...options,
    auth: { storage: memoryStorage(), ...(options.auth || {}) },
    realtime: { transport: WebSocket, ...(options.realtime || {}) },
  });
}

export async function signUp(client, email, password) {
  const { data, error } = await client.auth.signUp({ email, password });
  if (error) throw new Error(`sign-up of ${email} failed: ${error.message}`);
  return data;
}

function decodeHeader(value) {
  return value.replace(/=\?UTF-8\?B\?([^?]*)\?=/gi, (_m, b64) => Buffer.from(b64, 'base64').toString('utf8'));
}

/** The mails the server wrote, oldest first: { file, to, subject, body, links }. */
export function readMails(server) {
  const dir = server.mailDir;
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).sort().map((f) => {
    const text = fs.readFileSync(path.join(dir, f), 'utf8').replace(/\r\n/g, '\n');
    const split = text.indexOf('\n\n');
    const head = text.slice(0, split);
    const body = text.slice(split + 2);
    const headers = {};
    for (const line of head.split('\n')) {
      const i = line.indexOf(':');
      if (i > 0) headers[line.slice(0, i).toLowerCase()] = decodeHeader(line.slice(i + 1).trim());
    }
    return {
      file: path.join(dir, f),
      to: (headers.to || '').replace(/^<|>$/g, ''),
      subject: headers.subject || '',
      headers,
      body,
      links: body.match(/https?:\/\/[^\s<>"]+/g) || [],
    };
  });
}
