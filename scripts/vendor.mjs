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

let copied = 0;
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
