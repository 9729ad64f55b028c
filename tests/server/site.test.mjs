// The published web folder: content types, revalidation, index pages, refused paths and
// the generated client configuration.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import vm from 'node:vm';
import { startServer, makeTempDir } from '../lib/server.mjs';

// Sends one raw request line (fetch would normalise "..") and returns the status.
function rawStatus(port, target, extraHeaders = '') {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write(`GET ${target} HTTP/1.1\r\nHost: x\r\n${extraHeaders}Connection: close\r\n\r\n`);
    });
    let data = '';
    sock.on('data', (d) => { data += d; });
    sock.on('end', () => resolve(Number(data.split(' ')[1])));
    sock.on('error', reject);
  });
}

describe('site', () => {
  let server;
  let root;
  before(async () => {
    root = makeTempDir('korvana-web-');
    const web = path.join(root, 'web');
    fs.mkdirSync(path.join(web, 'sub'), { recursive: true });
    fs.mkdirSync(path.join(web, 'empty'));
    fs.writeFileSync(path.join(web, 'index.html'), '<!doctype html><title>home</title>');
    fs.writeFileSync(path.join(web, 'app.js'), 'console.log(1)');
    fs.writeFileSync(path.join(web, 'style.css'), 'body{}');
    fs.writeFileSync(path.join(web, 'manifest.json'), '{}');
    fs.writeFileSync(path.join(web, 'icon.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47]));
    fs.writeFileSync(path.join(web, 'font.woff2'), 'w');
    fs.writeFileSync(path.join(web, 'sub', 'index.html'), 'sub index');
    fs.writeFileSync(path.join(web, '.env'), 'hidden');
    fs.writeFileSync(path.join(root, 'secret.txt'), 'outside');
    fs.mkdirSync(path.join(root, 'private'));
    fs.writeFileSync(path.join(root, 'private', 'index.html'), 'outside index');
    // Links that lead out of the web folder, and one that stays inside.
    fs.symlinkSync(path.join(root, 'secret.txt'), path.join(web, 'secret.txt'));
    fs.symlinkSync(path.join(root, 'private'), path.join(web, 'private'));
    fs.symlinkSync('/etc/hostname', path.join(web, 'sub', 'host.txt'));
    fs.symlinkSync(path.join(web, 'app.js'), path.join(web, 'same.js'));
    server = await startServer({ extraArgs: ['--web-dir', web] });
  });
  after(async () => {
    await server?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('content types by extension, no-cache, query strings ignored', async () => {
    const cases = [
      ['/', 'text/html; charset=utf-8', '<!doctype html><title>home</title>'],
      ['/index.html?v=3', 'text/html; charset=utf-8'],
      ['/app.js?v=2', 'text/javascript; charset=utf-8'],
      ['/style.css', 'text/css; charset=utf-8'],
      ['/manifest.json', 'application/json; charset=utf-8'],
      ['/icon.png', 'image/png'],
      ['/font.woff2', 'font/woff2'],
      ['/sub/', 'text/html; charset=utf-8', 'sub index'],
      ['/sub', 'text/html; charset=utf-8', 'sub index'],
    ];
    for (const [p, type, body] of cases) {
      const res = await fetch(server.url + p);
      assert.equal(res.status, 200, p);
      assert.equal(res.headers.get('content-type'), type, p);
      assert.equal(res.headers.get('cache-control'), 'no-cache', p);
      const text = await res.text();
      if (body) assert.equal(text, body, p);
    }
  });

  test('ETag revalidation answers 304 until the file changes', async () => {
    const first = await fetch(`${server.url}/app.js`);
    const etag = first.headers.get('etag');
    assert.ok(etag);
    const again = await fetch(`${server.url}/app.js?v=9`, { headers: { 'If-None-Match': etag } });
    assert.equal(again.status, 304);
    fs.writeFileSync(path.join(root, 'web', 'app.js'), 'console.log(22)');
    const changed = await fetch(`${server.url}/app.js`, { headers: { 'If-None-Match': etag } });
    assert.equal(changed.status, 200);
    assert.equal(await changed.text(), 'console.log(22)');
    assert.notEqual(changed.headers.get('etag'), etag);
  });

  test('missing files, folders without an index and hidden files are 404; no listings', async () => {
    for (const p of ['/missing.html', '/empty/', '/.env', '/sub/missing.js']) {
      const res = await fetch(server.url + p);
      assert.equal(res.status, 404, p);
      assert.doesNotMatch(await res.text(), /app\.js|index\.html/);
    }
  });

  test('symbolic links are followed only within the web folder', async () => {
    for (const p of ['/secret.txt', '/private/', '/private/index.html', '/sub/host.txt']) {
      const res = await fetch(server.url + p);
      assert.equal(res.status, 404, p);
      assert.doesNotMatch(await res.text(), /outside/, p);
    }
    const inside = await fetch(`${server.url}/same.js`);
    assert.equal(inside.status, 200);
    assert.equal(await inside.text(), fs.readFileSync(path.join(root, 'web', 'app.js'), 'utf8'));
  });

  test('path traversal and NUL bytes are refused', async () => {
    for (const target of ['/../secret.txt', '/sub/../../secret.txt', '/%2e%2e/secret.txt', '/..%2fsecret.txt', '/index.html%00.js', '/%zz']) {
      assert.equal(await rawStatus(server.port, target), 400, target);
    }
  });

  test('oversized headers and malformed requests are refused; the server keeps serving', async () => {
    assert.equal(await rawStatus(server.port, '/', `X-Big: ${'a'.repeat(20000)}\r\n`), 431);
    assert.equal(await rawStatus(server.port, 'no-slash'), 400);
    assert.equal((await fetch(`${server.url}/`)).status, 200);
  });

  test('HEAD answers headers only; other methods are refused', async () => {
    const head = await fetch(`${server.url}/app.js`, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers.get('content-length'), String(fs.statSync(path.join(root, 'web', 'app.js')).size));
    const post = await fetch(`${server.url}/app.js`, { method: 'POST', body: 'x' });
    assert.equal(post.status, 405);
  });

  test('/config.js is generated for this server', async () => {
    const res = await fetch(`${server.url}/config.js?v=2`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/javascript; charset=utf-8');
    const text = await res.text();
    assert.match(text, /row-level security/);
    const window = {};
    vm.runInNewContext(text, { window });
    assert.deepEqual({ ...window.ZEVEVE_CONFIG }, { SUPABASE_URL: server.url, SUPABASE_ANON_KEY: server.anonKey });
  });
});

describe('site settings', () => {
  test('--config-js serves a given file and --public-url sets the configured address', async () => {
    const dir = makeTempDir('korvana-cfg-');
    const file = path.join(dir, 'config.js');
    fs.writeFileSync(file, 'window.ZEVEVE_CONFIG = { SUPABASE_URL: "https://example.test" };');
    const custom = await startServer({ extraArgs: ['--config-js', file] });
    const proxied = await startServer({ extraArgs: ['--public-url', 'https://korvana.example.test/'] });
    try {
      assert.equal(await (await fetch(`${custom.url}/config.js`)).text(), fs.readFileSync(file, 'utf8'));
      const window = {};
      vm.runInNewContext(await (await fetch(`${proxied.url}/config.js`)).text(), { window });
      assert.equal(window.ZEVEVE_CONFIG.SUPABASE_URL, 'https://korvana.example.test');
    } finally {
      await custom.stop();
      await proxied.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
