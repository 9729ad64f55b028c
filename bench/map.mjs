#!/usr/bin/env node
// How the map card draws a road route as stored (at the map's resolution) against the route as
// the routing service answered it: Leaflet (web/vendor) in headless chromium, a map of the card's
// size (800 x 340 pixels), the route line as the card draws it (weight 3), once with each route,
// the same view; then the share of the line's pixels that lie more than one pixel away from the
// other line, by zoom: the fitted view of a whole route, and views at zoom 9 to 19 (the tiles'
// maximum) centred near the start, the middle and the end of 8 of the benchmark's 30 routes.
//
//   node bench/map.mjs [--tolerance METRES]   (default: the workspace's own, ROUTE_TOLERANCE_M)
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { chromium } from 'playwright-core';
import { root } from '../tests/lib/server.mjs';
import { CHROMIUM_ARGS } from '../tests/e2e/harness.mjs';
import { roadDocument } from './documents.mjs';

const simplifier = vm.createContext({});
vm.runInContext(fs.readFileSync(path.join(root, 'web', 'app', 'logic', 'simplify.js'), 'utf8'), simplifier);
const toleranceArg = process.argv.indexOf('--tolerance');
const TOLERANCE = toleranceArg > 0 ? Number(process.argv[toleranceArg + 1]) : simplifier.ROUTE_TOLERANCE_M;
const ZOOMS = [9, 12, 14, 15, 16, 17, 18, 19];

const road = roadDocument();
const chosen = [0, 4, 8, 12, 16, 20, 24, 28].map((i) => road.tracks[i].routeGeometry);
const routes = chosen.map((full) => ({ full, small: JSON.parse(JSON.stringify(simplifier.simplifyRoute(full, TOLERANCE))) }));

const browser = await chromium.launch({ executablePath: process.env.KORVANA_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 500 } });
  await page.setContent('<!DOCTYPE html><div id="m" style="width:800px;height:340px"></div>');
  await page.addStyleTag({ content: fs.readFileSync(path.join(root, 'web', 'vendor', 'leaflet', 'leaflet.css'), 'utf8') });
  await page.addScriptTag({ content: fs.readFileSync(path.join(root, 'web', 'vendor', 'leaflet', 'leaflet.js'), 'utf8') });
  const results = await page.evaluate(async ({ routes, zooms }) => {
    // The canvas renderer, so that the drawn pixels can be read back.
    const map = L.map('m', { preferCanvas: true, fadeAnimation: false, zoomAnimation: false, markerZoomAnimation: false });
    const W = 800, H = 340;
    let line = null;
    const draw = async (route) => {
      if (line) map.removeLayer(line);
      line = L.polyline(route, { color: '#FF5A1F', weight: 3 }).addTo(map);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const canvas = document.querySelector('#m canvas');
      return canvas.getContext('2d').getImageData(0, 0, W, H).data;
    };
    const inkNear = (img, x, y) => {
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const xx = x + dx, yy = y + dy;
          if (xx >= 0 && yy >= 0 && xx < W && yy < H && img[(yy * W + xx) * 4 + 3] > 32) return true;
        }
      }
      return false;
    };
    const compare = async (full, small) => {
      const a = await draw(full), b = await draw(small);
      let ink = 0, apart = 0;
      for (let y = 0; y < H; y++) {
        for (let x = 0; x < W; x++) {
          const i = (y * W + x) * 4 + 3;
          if (a[i] > 128) { ink++; if (!inkNear(b, x, y)) apart++; }
          if (b[i] > 128) { ink++; if (!inkNear(a, x, y)) apart++; }
        }
      }
      return { ink, apart };
    };
    const out = {};
    const add = (key, r) => {
      out[key] = out[key] || { views: 0, ink: 0, apart: 0 };
      out[key].views++;
      out[key].ink += r.ink;
      out[key].apart += r.apart;
    };
    for (const { full, small } of routes) {
      map.fitBounds(full, { padding: [30, 30], animate: false });
      add('the whole route', await compare(full, small));
      for (const z of zooms) {
        for (const at of [0.03, 0.5, 0.97]) {
          map.setView(full[Math.floor(at * (full.length - 1))], z, { animate: false });
          add(`zoom ${z}`, await compare(full, small));
        }
      }
    }
    return out;
  }, { routes, zooms: ZOOMS });
  const points = (key) => routes.reduce((n, r) => n + r[key].length, 0);
  console.log(`map: ${routes.length} routes, ${points('full')} points as answered, ${points('small')} as stored (tolerance ${TOLERANCE} m)`);
  for (const [key, r] of Object.entries(results)) {
    console.log(`map: ${key.padEnd(16)} ${String(r.views).padStart(3)} views: ${(100 * r.apart / Math.max(1, r.ink)).toFixed(2).padStart(6)} % of the line's pixels more than 1 px from the other line`);
  }
} finally {
  await browser.close();
}
