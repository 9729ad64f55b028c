// The Debian packages: built with CPack from the main build, unpacked into a throw-away
// root, the server started from there as its systemd unit would start it, and the desktop
// program's menu entry and icons checked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { root, serverBin, freePort, makeTempDir, waitFor } from '../lib/server.mjs';

const buildDir = process.env.KORVANA_BUILD_DIR || path.dirname(path.dirname(serverBin));
let work;
let debs;

before(() => {
  work = makeTempDir('korvana-packages-');
  const out = path.join(work, 'out');
  execFileSync(path.join(root, 'scripts/package'), ['--existing', buildDir, '--output', out], { stdio: 'pipe' });
  debs = Object.fromEntries(fs.readdirSync(out).filter((f) => f.endsWith('.deb'))
    .map((f) => [f.split('_')[0], path.join(out, f)]));
});
after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const field = (deb, name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
const unpack = (deb, name) => {
  const dir = path.join(work, name);
  execFileSync('dpkg-deb', ['-x', deb, dir]);
  return dir;
};

// Key = value pairs of a systemd unit, values of repeated keys in a list.
function parseUnit(text) {
  const unit = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Za-z]+)=(.*)$/.exec(line.trim());
    if (m) (unit[m[1]] ||= []).push(m[2]);
  }
  return unit;
}

test('the server package declares its dependencies, settings file and maintainer scripts', () => {
  const deb = debs['korvana-server'];
  assert.ok(deb, 'korvana-server package written');
  const depends = field(deb, 'Depends');
  for (const dep of ['postgresql-15', 'adduser', 'libpq5', 'libsodium23']) {
    assert.match(depends, new RegExp(`(^|, )${dep}( |,|$)`), dep);
  }
  const control = path.join(work, 'server-control');
  execFileSync('dpkg-deb', ['-e', deb, control]);
  assert.equal(fs.readFileSync(path.join(control, 'conffiles'), 'utf8').trim(), '/etc/korvana/korvana-server.env');
  for (const script of ['postinst', 'prerm', 'postrm']) {
    const file = path.join(control, script);
    assert.ok(fs.statSync(file).mode & 0o111, `${script} is executable`);
    execFileSync('sh', ['-n', file]);
  }
  const postinst = fs.readFileSync(path.join(control, 'postinst'), 'utf8');
  assert.match(postinst, /adduser --system --group --home \/var\/lib\/korvana/);
  assert.match(postinst, /chmod 0640 \/etc\/korvana\/korvana-server\.env/);
});

test('the installed server runs as its unit says, from the installed files, and serves its config.js', async () => {
  const rootDir = unpack(debs['korvana-server'], 'server-root');
  const unitFile = path.join(rootDir, 'lib/systemd/system/korvana-server.service');
  const unit = parseUnit(fs.readFileSync(unitFile, 'utf8'));
  assert.deepEqual(
    [unit.User, unit.Group, unit.StateDirectory, unit.Restart, unit.EnvironmentFile],
    [['korvana'], ['korvana'], ['korvana'], ['on-failure'], ['-/etc/korvana/korvana-server.env']]);
  const envFile = path.join(rootDir, 'etc/korvana/korvana-server.env');
  assert.equal(fs.statSync(envFile).mode & 0o077, 0o040, 'settings are not readable by others');

  if (spawnSync('systemd-analyze', ['--version']).status === 0) {
    // Verified as written, only with the program where the package put it in this root.
    const copy = path.join(work, 'verify', 'korvana-server.service');
    fs.mkdirSync(path.dirname(copy));
    fs.writeFileSync(copy, fs.readFileSync(unitFile, 'utf8')
      .replace('ExecStart=/usr/bin/', `ExecStart=${rootDir}/usr/bin/`));
    const verify = spawnSync('systemd-analyze', ['verify', copy], { encoding: 'utf8' });
    const complaints = (verify.stderr + verify.stdout).split('\n')
      .filter((l) => l.includes('korvana-server.service'));
    assert.deepEqual(complaints, [], 'systemd-analyze verify');
  }

  // The unit's command line with its installed paths moved into the throw-away root.
  const [program, ...args] = unit.ExecStart[0].split(/\s+/);
  const data = path.join(makeTempDir('korvana-pkg-data-'), 'data');
  const moved = args.map((a) => (a.startsWith('/usr/') ? path.join(rootDir, a) : a));
  moved[moved.indexOf('--data-dir') + 1] = data;
  for (const a of moved.filter((x) => x.startsWith(rootDir))) assert.ok(fs.existsSync(a), a);
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('KORVANA_')));
  const child = spawn(path.join(rootDir, program), [...moved, '--listen', `127.0.0.1:${port}`,
    '--password-hashing', 'fast', '--postgres-option', 'fsync=off'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    const url = `http://127.0.0.1:${port}`;
    const config = await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`the installed server ended:\n${output}`);
      const res = await fetch(`${url}/config.js`).catch(() => null);
      return res?.ok ? res.text() : null;
    }, { timeoutMs: 120000, intervalMs: 100, what: 'the installed server' });
    const key = fs.readFileSync(path.join(data, 'publishable-key'), 'utf8').trim();
    assert.match(config, new RegExp(`SUPABASE_URL: "${url}"`));
    assert.ok(config.includes(`SUPABASE_ANON_KEY: "${key}"`));
    for (const page of ['/index.html', '/login.html', '/vendor/supabase.js', '/version.json']) {
      assert.equal((await fetch(url + page)).status, 200, page);
    }
    // The backend contract was applied from the installed migrations.
    const access = await fetch(`${url}/rest/v1/rpc/get_access_info`, {
      method: 'POST', headers: { apikey: key, 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.notEqual(access.status, 404, await access.text());
  } finally {
    child.kill('SIGTERM');
    await exited;
    fs.rmSync(path.dirname(data), { recursive: true, force: true });
  }
});

test('the desktop package holds the program, its menu entry and its icons', () => {
  const deb = debs['korvana-desktop'];
  assert.ok(deb, 'korvana-desktop package written');
  assert.match(field(deb, 'Depends'), /libwebkit2gtk-4\.1-0/);
  const rootDir = unpack(deb, 'desktop-root');
  assert.ok(fs.statSync(path.join(rootDir, 'usr/bin/korvana')).mode & 0o111);
  const entryFile = path.join(rootDir, 'usr/share/applications/com.korvana.desktop.desktop');
  const entry = parseUnit(fs.readFileSync(entryFile, 'utf8'));
  assert.deepEqual([entry.Type, entry.Exec, entry.Icon], [['Application'], ['korvana'], ['com.korvana.desktop']]);
  if (spawnSync('desktop-file-validate', ['--help']).status === 0) {
    execFileSync('desktop-file-validate', [entryFile]);
  }
  for (const size of [32, 128, 256, 512]) {
    const png = fs.readFileSync(path.join(rootDir, `usr/share/icons/hicolor/${size}x${size}/apps/com.korvana.desktop.png`));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], `${size} px icon`);
  }
  assert.ok(fs.existsSync(path.join(rootDir, 'usr/share/icons/hicolor/scalable/apps/com.korvana.desktop.svg')));
});
