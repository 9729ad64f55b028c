// Loads the workspace's pure-logic scripts into a fresh VM context, as the page would in order.
import vm from 'node:vm';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const appDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'app');

export const LOGIC_SCRIPTS = [
  'logic/texts.js', 'logic/money.js', 'logic/categories.js', '../vendor/noble-hashes.js', 'logic/sha256.js',
  'logic/passwords.js', 'logic/seed-catalogue.js', 'logic/simplify.js', 'logic/state.js',
];

// An in-memory stand-in for the browser's local storage. `failWrites` makes every write throw,
// as a full or blocked storage does.
export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.failWrites = false;
  }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
}

// Returns the context; its globals (state, t, formatEur, ...) are the scripts' globals.
export function loadWorkspaceLogic({ storage = new MemoryStorage(), scripts = LOGIC_SCRIPTS } = {}) {
  const context = vm.createContext({
    localStorage: storage, crypto: globalThis.crypto, TextEncoder, Intl, btoa, atob, console,
  });
  for (const file of scripts) {
    vm.runInContext(fs.readFileSync(path.join(appDir, file), 'utf8'), context, { filename: file });
  }
  return context;
}

// Runs an expression inside the context (for top-level `let`/`const`-free access, e.g. assignments).
export function run(context, code) {
  return vm.runInContext(code, context);
}
