// Copies the pinned browser libraries and fonts from node_modules into web/vendor/.
// Runs from scripts/bootstrap; copies only what changed, and says what it does.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const nm = path.join(root, 'node_modules');
const vendor = path.join(root, 'web', 'vendor');

// [source under node_modules, destination under web/vendor]
const files = [
  ['@supabase/supabase-js/dist/umd/supabase.js', 'supabase.js'],
  ['leaflet/dist/leaflet.js', 'leaflet/leaflet.js'],
  ['leaflet/dist/leaflet.css', 'leaflet/leaflet.css'],
  ['leaflet/dist/images/layers.png', 'leaflet/images/layers.png'],
  ['leaflet/dist/images/layers-2x.png', 'leaflet/images/layers-2x.png'],
  ['leaflet/dist/images/marker-icon.png', 'leaflet/images/marker-icon.png'],
  ['leaflet/dist/images/marker-icon-2x.png', 'leaflet/images/marker-icon-2x.png'],
  ['leaflet/dist/images/marker-shadow.png', 'leaflet/images/marker-shadow.png'],
  ['html2pdf.js/dist/html2pdf.bundle.min.js', 'html2pdf.bundle.min.js'],
];

// Self-hosted fonts: latin and latin-ext subsets of the weights the pages use (each page's
// stylesheet under web/shared/fonts*.css declares only its own weights).
const fonts = {
  oswald: { pkg: '@fontsource/oswald', weights: [500, 600, 700] },
  'ibm-plex-sans': { pkg: '@fontsource/ibm-plex-sans', weights: [400, 500, 600] },
  'ibm-plex-mono': { pkg: '@fontsource/ibm-plex-mono', weights: [400, 500, 600] },
};
for (const [family, { pkg, weights }] of Object.entries(fonts)) {
  for (const w of weights) {
    for (const subset of ['latin', 'latin-ext']) {
      const name = `${family}-${subset}-${w}-normal.woff2`;
      files.push([`${pkg}/files/${name}`, `fonts/${name}`]);
    }
  }
}

// @noble/hashes ships ES modules only, and the pages load classic scripts (the admin password is
// hashed synchronously, so a module loaded later would not do). Its modules for SHA-256, HMAC
// and PBKDF2 are therefore wrapped, unchanged inside, into one classic script that defines
// `nobleHashes`: each module becomes a function whose imports read the exports of the modules
// before it. Only the plain import and export forms these modules use are accepted; anything
// else stops the step, so that a new release cannot be wrapped wrongly without notice.
const NOBLE_ENTRY = ['sha2.js', 'hmac.js', 'pbkdf2.js'];

function wrapModule(dir, file) {
  const lines = fs.readFileSync(path.join(dir, file), 'utf8').split('\n');
  const imports = [];
  const exported = [];
  const body = lines.map((line) => {
    let m;
    if (/^\/\/# sourceMappingURL=/.test(line)) return '';
    if ((m = /^import \{([^}]*)\} from '(\.\/[\w-]+\.js)';\s*$/.exec(line))) {
      imports.push(m[2]);
      const names = m[1].split(',').map((n) => n.trim()).filter(Boolean)
        .map((n) => n.replace(/^(\w+) as (\w+)$/, '$1: $2'));
      return `const { ${names.join(', ')} } = modules[${JSON.stringify(m[2])}];`;
    }
    if ((m = /^export ((?:async )?function\*? |class |const |let )(\w+)/.exec(line))) {
      exported.push(m[2]);
      return line.slice('export '.length);
    }
    if ((m = /^export \{([^}]*)\};\s*$/.exec(line))) {
      m[1].split(',').map((n) => n.trim()).filter(Boolean).forEach((n) => {
        if (!/^\w+$/.test(n)) throw new Error(`vendor: ${file}: unexpected export ${n}`);
        exported.push(n);
      });
      return '';
    }
    if (/^\s*(import|export)\b/.test(line) || /\bimport\s*\(|import\.meta/.test(line)) {
      throw new Error(`vendor: ${file}: a module form the wrapper does not handle: ${line.trim()}`);
    }
    return line;
  });
  const exports = exported.map((n) => `${n}: ${n}`).join(', ');
  return { imports, text: `modules[${JSON.stringify('./' + file)}] = (function () {\n'use strict';\n${body.join('\n')}\nreturn { ${exports} };\n})();\n` };
}

function nobleHashesScript() {
  const pkgDir = path.join(nm, '@noble', 'hashes');
  const version = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8')).version;
  const licence = fs.readFileSync(path.join(pkgDir, 'LICENSE'), 'utf8').trim();
  const done = new Map();
  const visit = (file) => {
    if (done.has(file)) return;
    done.set(file, null);
    const wrapped = wrapModule(pkgDir, file);
    wrapped.imports.forEach((dep) => visit(dep.slice(2)));
    done.delete(file);
    done.set(file, wrapped.text);
  };
  NOBLE_ENTRY.forEach(visit);
  return `/*! @noble/hashes ${version}: SHA-256, HMAC and PBKDF2, wrapped as a classic script by scripts/vendor.mjs.\n` +
    licence.split('\n').map((l) => ' * ' + l).join('\n').replace(/ +$/gm, '') + '\n */\n' +
    'var nobleHashes = (function () {\n\'use strict\';\nvar modules = {};\n' + [...done.values()].join('\n') +
    `return Object.freeze({ version: ${JSON.stringify(version)}, sha256: modules['./sha2.js'].sha256, ` +
    `hmac: modules['./hmac.js'].hmac, pbkdf2: modules['./pbkdf2.js'].pbkdf2 });\n})();\n`;
}

let copied = 0;
{
  const to = path.join(vendor, 'noble-hashes.js');
  if (!fs.existsSync(path.join(nm, '@noble', 'hashes', 'package.json'))) {
    console.error('vendor: missing @noble/hashes; run npm ci');
    process.exit(1);
  }
  const text = nobleHashesScript();
  if (!fs.existsSync(to) || fs.readFileSync(to, 'utf8') !== text) {
    fs.mkdirSync(vendor, { recursive: true });
    fs.writeFileSync(to, text);
    copied++;
  }
}
for (const [src, dst] of files) {
  const from = path.join(nm, src);
  const to = path.join(vendor, dst);
  if (!fs.existsSync(from)) {
    console.error(`vendor: missing ${src}; run npm ci`);
    process.exit(1);
  }
  const a = fs.statSync(from);
  if (fs.existsSync(to)) {
    const b = fs.statSync(to);
    if (b.size === a.size && b.mtimeMs >= a.mtimeMs) continue;
  }
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
  copied++;
}
console.log(copied ? `bootstrap: copied ${copied} vendored file(s) into web/vendor/` : 'bootstrap: web/vendor up to date');
