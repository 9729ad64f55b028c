// Tables and procedures through the backend library: row-level security decides, values
// travel as parameters, errors arrive in the service's shape.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newClient, signUp } from '../lib/server.mjs';

let server;
let alice;
let bob;
let anon;

before(async () => {
  server = await startServer();
  await server.psql(`
    create table public.rls_notes (
      id bigserial primary key,
      owner uuid not null default auth.uid(),
      body text not null
    );
    alter table public.rls_notes enable row level security;
    create policy own_rows on public.rls_notes
      using (owner = auth.uid()) with check (owner = auth.uid());

    create table public.kv_docs (
      user_id uuid primary key,
      data jsonb not null,
      updated_at timestamptz not null
    );
    alter table public.kv_docs enable row level security;
    create policy own_doc on public.kv_docs
      using (user_id = auth.uid()) with check (user_id = auth.uid());

    create function public.add_numbers(p_a integer, p_b integer default 10) returns integer
      language sql as $$ select p_a + p_b $$;
    create function public.whoami() returns json
      language sql stable as $$ select json_build_object('uid', auth.uid(), 'role', auth.role()) $$;
    create function public.check_code(p_code text) returns void
      language plpgsql as $$ begin
        if p_code <> '123456' then raise exception 'Érvénytelen kód: %', p_code; end if;
      end $$;
    create function public.list_numbers(p_n integer) returns setof integer
      language sql as $$ select generate_series(1, p_n) $$;
  `);
  alice = newClient(server);
  bob = newClient(server);
  anon = newClient(server);
  await signUp(alice, `alice-${process.pid}@example.com`, 'secret-1');
  await signUp(bob, `bob-${process.pid}@example.com`, 'secret-1');
});
after(async () => { await server?.stop(); });

const uid = async (client) => (await client.auth.getUser()).data.user.id;

describe('row-level security', () => {
  test('two users cannot read or change each other\'s rows', async () => {
    const ins = await alice.from('rls_notes').insert({ body: "alice's; drop table x --" }).select();
    assert.equal(ins.error, null);
    assert.equal(ins.status, 201);
    const noteId = ins.data[0].id;
    assert.equal(ins.data[0].owner, await uid(alice));

    const seen = await bob.from('rls_notes').select('id, body').eq('id', noteId);
    assert.deepEqual(seen.data, []);
    const anonSeen = await anon.from('rls_notes').select('*');
    assert.deepEqual(anonSeen.data, []);

    const upd = await bob.from('rls_notes').update({ body: 'bob was here' }).eq('id', noteId).select();
    assert.deepEqual(upd.data, []);
    const del = await bob.from('rls_notes').delete().eq('id', noteId);
    assert.equal(del.error, null);

    const forged = await bob.from('rls_notes').insert({ owner: await uid(alice), body: 'forged' });
    assert.equal(forged.status, 403);
    assert.match(forged.error.message, /row-level security/);

    const mine = await alice.from('rls_notes').select('id, text:body').eq('id', noteId).single();
    assert.deepEqual(mine.data, { id: noteId, text: "alice's; drop table x --" });
  });

  test('update and delete with filters change only the matching own rows', async () => {
    const { data } = await bob.from('rls_notes').insert([{ body: 'one' }, { body: 'two' }]).select('id');
    const [a, b] = data.map((r) => r.id);
    const upd = await bob.from('rls_notes').update({ body: 'uno' }).eq('id', a).select('body');
    assert.deepEqual(upd.data, [{ body: 'uno' }]);
    await bob.from('rls_notes').delete().in('id', [b]);
    const left = await bob.from('rls_notes').select('body').in('id', [a, b]).order('id');
    assert.deepEqual(left.data, [{ body: 'uno' }]);
  });
});

describe('upsert and select', () => {
  test('upsert on the primary key inserts, then merges; maybeSingle reads one row or none', async () => {
    const id = await uid(alice);
    const first = await alice.from('kv_docs').upsert({ user_id: id, data: { n: 1, s: 'á' }, updated_at: '2026-01-01T00:00:00Z' });
    assert.equal(first.error, null);
    assert.equal(first.status, 201);
    const second = await alice.from('kv_docs').upsert({ user_id: id, data: { n: 2, list: [1, 2] }, updated_at: '2026-01-02T00:00:00Z' });
    assert.equal(second.error, null);

    const row = await alice.from('kv_docs').select('data, updated_at').eq('user_id', id).maybeSingle();
    assert.equal(row.error, null);
    assert.deepEqual(row.data.data, { n: 2, list: [1, 2] });
    assert.equal(new Date(row.data.updated_at).toISOString(), '2026-01-02T00:00:00.000Z');

    const none = await bob.from('kv_docs').select('data').eq('user_id', await uid(bob)).maybeSingle();
    assert.equal(none.error, null);
    assert.equal(none.data, null);
    const single = await bob.from('kv_docs').select('data').eq('user_id', await uid(bob)).single();
    assert.equal(single.error.code, 'PGRST116');
  });
});

describe('procedures', () => {
  test('named arguments, defaults, sets and the caller\'s claims', async () => {
    assert.equal((await anon.rpc('add_numbers', { p_a: 2, p_b: 3 })).data, 5);
    assert.equal((await anon.rpc('add_numbers', { p_a: 2 })).data, 12);
    assert.deepEqual((await anon.rpc('list_numbers', { p_n: 3 })).data, [1, 2, 3]);
    const who = await alice.rpc('whoami');
    assert.deepEqual(who.data, { uid: await uid(alice), role: 'authenticated' });
    assert.deepEqual((await anon.rpc('whoami')).data, { uid: null, role: 'anon' });
  });

  test('a raised exception reaches the caller unchanged', async () => {
    const ok = await alice.rpc('check_code', { p_code: '123456' });
    assert.equal(ok.error, null);
    const { error, status } = await alice.rpc('check_code', { p_code: "x'; --" });
    assert.equal(status, 400);
    assert.equal(error.code, 'P0001');
    assert.equal(error.message, "Érvénytelen kód: x'; --");
  });

  test('a missing function or argument name is a 404 naming it', async () => {
    const missing = await alice.rpc('no_such_function', { p_x: 1 });
    assert.equal(missing.status, 404);
    assert.equal(missing.error.code, 'PGRST202');
    assert.match(missing.error.message, /public\.no_such_function\(p_x\)/);
    const wrongArg = await alice.rpc('add_numbers', { p_c: 1 });
    assert.equal(wrongArg.status, 404);
  });

  test('a function created after start is found without a restart', async () => {
    await server.psql(`create function public.late_fn() returns text language sql as $$ select 'late' $$`);
    assert.equal((await anon.rpc('late_fn')).data, 'late');
  });
});

describe('gatekeeping and bad input', () => {
  const api = (path, init = {}) => fetch(`${server.url}${path}`, {
    ...init,
    headers: { apikey: server.anonKey, 'Content-Type': 'application/json', ...(init.headers || {}) },
  });

  test('a wrong or missing API key is refused everywhere', async () => {
    const wrong = newClient({ ...server, anonKey: 'sb_publishable_wrongwrongwrongwrongwrongwrong12' });
    const rpc = await wrong.rpc('add_numbers', { p_a: 1 });
    assert.equal(rpc.status, 401);
    assert.equal(rpc.error.message, 'Invalid API key');
    const signIn = await wrong.auth.signInWithPassword({ email: 'a@example.com', password: 'secret-1' });
    assert.equal(signIn.error.message, 'Invalid API key');
    const none = await fetch(`${server.url}/rest/v1/kv_docs`);
    assert.equal(none.status, 401);
    assert.equal((await none.json()).message, 'No API key found in request');
  });

  test('the publishable key has the service\'s form', () => {
    assert.match(server.anonKey, /^sb_publishable_[A-Za-z0-9_]{31}$/);
  });

  const cases = [
    { name: 'malformed JSON', path: '/rest/v1/rls_notes', method: 'POST', body: '{"body": ', status: 400, code: 'PGRST102' },
    { name: 'unknown table', path: '/rest/v1/no_table?select=*', status: 404, code: 'PGRST205' },
    { name: 'unknown column in select', path: '/rest/v1/kv_docs?select=nope', status: 400, code: '42703' },
    { name: 'unknown column in a filter', path: '/rest/v1/kv_docs?nope=eq.1', status: 400, code: '42703' },
    { name: 'unsupported operator', path: '/rest/v1/kv_docs?user_id=fts.x', status: 400, code: 'PGRST100' },
    { name: 'logical filter', path: '/rest/v1/kv_docs?or=(a.eq.1,b.eq.2)', status: 400, code: 'PGRST100' },
    { name: 'embedded resource', path: '/rest/v1/kv_docs?select=*,other(*)', status: 400, code: 'PGRST100' },
    { name: 'unknown column in the body', path: '/rest/v1/rls_notes', method: 'POST', body: '{"nope":1}', status: 400, code: 'PGRST204' },
    { name: 'value of the wrong type', path: '/rest/v1/kv_docs?user_id=eq.not-a-uuid', status: 400, code: '22P02' },
    { name: 'other schema', path: '/rest/v1/users', headers: { 'Accept-Profile': 'auth' }, status: 406, code: 'PGRST106' },
    { name: 'invalid JWT', path: '/rest/v1/kv_docs', headers: { Authorization: 'Bearer a.b.c' }, status: 401, code: 'PGRST301' },
  ];
  for (const c of cases) {
    test(`${c.name} → ${c.status} ${c.code}`, async () => {
      const res = await api(c.path, { method: c.method || 'GET', body: c.body, headers: c.headers });
      assert.equal(res.status, c.status);
      const body = await res.json();
      assert.equal(body.code, c.code);
      assert.equal(typeof body.message, 'string');
    });
  }

  test('an oversized body is refused with 413, nothing is written, the server keeps serving', async () => {
    const before = await server.psql('select count(*) as n from public.rls_notes');
    const big = JSON.stringify({ body: 'x'.repeat(17 << 20) });
    const res = await api('/rest/v1/rls_notes', { method: 'POST', body: big });
    assert.equal(res.status, 413);
    assert.match((await res.json()).message, /larger than 16 MiB/);
    const after = await server.psql('select count(*) as n from public.rls_notes');
    assert.equal(after[0].n, before[0].n);
    assert.equal((await anon.rpc('add_numbers', { p_a: 1, p_b: 1 })).data, 2);
  });

  test('CORS: any origin, preflight answered with the library\'s headers', async () => {
    const pre = await fetch(`${server.url}/rest/v1/rpc/add_numbers`, {
      method: 'OPTIONS',
      headers: { Origin: 'http://elsewhere.test', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'apikey, authorization, content-profile, content-type, x-client-info' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), '*');
    assert.match(pre.headers.get('access-control-allow-headers'), /content-profile/);
    assert.match(pre.headers.get('access-control-allow-methods'), /POST/);
    const res = await api('/auth/v1/health', { headers: { Origin: 'http://elsewhere.test' } });
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
    assert.match(res.headers.get('access-control-expose-headers'), /X-Supabase-Api-Version/);
  });
});
