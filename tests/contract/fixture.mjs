// Shared set-up of the contract tests: one server per test file, and per test a
// fresh team of three accounts (leader, mechanic, stranger) talking through the
// real backend library, so that tests never see each other's rows.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startServer, newClient, signUp } from '../lib/server.mjs';

export { startServer, newClient };

// A state document as the workspace writes it, reduced to what the backend reads
// plus a few members it must leave alone.
export function sampleDocument() {
  return {
    lang: 'hu',
    currency: 'HUF',
    exchangeRates: { HUF: 391.2, GBP: 0.85 },
    nextPilotId: 3,
    pilots: [
      { id: 1, name: 'Kovács Anna' },
      { id: 2, name: 'Tóth Béla' },
    ],
    team: { name: 'Zöld Villám', hq: 'Budapest', consumption: 9.5, logo: null },
    quote: { client: 'Ügyfél', date: '2026-03-07', lines: [] },
    settlement: {
      admin: { username: 'admin', passwordHash: 'aa11', passwordSalt: 'bb22' },
      nextPartId: 4,
      catalog: [
        { id: 1, name: 'Axle D50 x 1030 mm', buyPrice: 150, sellPrice: 156, stock: 2 },
        { id: 2, name: 'Brake pad set', buyPrice: 20.5, sellPrice: 31.25, stock: 0 },
        { id: 3, name: 'Nassau panel, M11', buyPrice: 200, sellPrice: 232, stock: 7 },
      ],
      activePilotId: 1,
      usage: { 2: { 3: 4 } },
      stockSourced: { 2: { 3: 1 } },
      extras: { 1: { tirePricePerSet: 180, tireSetsUsed: 2, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [] } },
      nextCustomItemId: 1,
    },
    kartshopImportV1Done: true,
  };
}

// A signed-in account of its own client.
export async function newUser(server, name) {
  const client = newClient(server);
  const email = `${name}-${randomUUID().slice(0, 8)}@example.test`;
  const data = await signUp(client, email, 'secret-pass-1');
  const id = data?.user?.id ?? data?.session?.user?.id;
  assert.ok(id, `sign-up of ${email} yielded no user id`);
  return { client, email, id };
}

// Calls a procedure and fails the test on an error.
export async function call(user, fn, args) {
  const { data, error } = await user.client.rpc(fn, args);
  assert.equal(error, null, `${fn} failed: ${error?.message}`);
  return data;
}

// Calls a procedure that must be refused, and returns the error's message.
export async function refused(user, fn, args) {
  const { data, error } = await user.client.rpc(fn, args);
  assert.ok(error, `${fn}(${JSON.stringify(args ?? {})}) was accepted and returned ${JSON.stringify(data)}`);
  assert.equal(typeof error.message, 'string');
  return error.message;
}

export async function saveDocument(leader, doc, updatedAt = new Date().toISOString()) {
  const { error } = await leader.client.from('team_data').upsert({ user_id: leader.id, data: doc, updated_at: updatedAt });
  assert.equal(error, null, `upsert failed: ${error?.message}`);
  return updatedAt;
}

// The leader's row as the leader reads it.
export async function readRow(leader) {
  const { data, error } = await leader.client.from('team_data').select('data, updated_at').eq('user_id', leader.id).maybeSingle();
  assert.equal(error, null, `select failed: ${error?.message}`);
  return data;
}

// A leader with the sample document saved, a mechanic bound to pilot 1 and a
// stranger who has neither a team nor a membership.
export async function newTeam(server, doc = sampleDocument()) {
  const [leader, mechanic, stranger] = await Promise.all([
    newUser(server, 'leader'),
    newUser(server, 'mechanic'),
    newUser(server, 'stranger'),
  ]);
  await saveDocument(leader, doc);
  const code = await call(leader, 'generate_pilot_code', { p_pilot_id: 1 });
  await call(mechanic, 'join_team_via_pilot_code', { p_code: code });
  return { leader, mechanic, stranger };
}

export async function signOutAll(...users) {
  await Promise.all(users.map(async (u) => {
    u.client.realtime?.disconnect?.();
    await u.client.auth.signOut().catch(() => {});
  }));
}
