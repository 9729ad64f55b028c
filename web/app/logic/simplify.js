// Road routes at the map's resolution. The routing service answers with every node of the road,
// tens of thousands of points for a long drive; the map draws the route as a line 3 pixels wide.
// A route is stored with only the points that keep the drawn line within ROUTE_TOLERANCE_M of
// the full answer (Douglas–Peucker, the first and last point always kept).
//
// Distances are measured where the map draws: Leaflet joins two points by a straight segment in
// the Web Mercator plane, so a point is dropped only when the segment drawn in its place passes
// within the tolerance of it, in metres on the ground at that point's latitude. The kept line then
// stays within the tolerance of the full line everywhere, both ways.
//
// Simplifying a simplified route changes nothing (each point kept was the farthest one from the
// segment it split, and stays so among the kept points), so a stored route is simplified once:
// later passes hand back the very same array. Each pass still costs a walk over the route, so the
// arrays already brought to the map's resolution are remembered, and a document coming in whose
// route equals the one the page holds for that track takes the page's array.
// No page element, no request.

var ROUTE_TOLERANCE_M = 3;
var MERCATOR_EARTH_RADIUS_M = 6378137;
// Web Mercator stops here; a route beyond it is not drawn by the map either.
var MERCATOR_MAX_LATITUDE = 85.0511287798;

// The route with the points the drawn line needs, or the same array when it needs all of them or
// is not a list of [latitude, longitude] pairs. The points kept are the route's own entries.
function simplifyRoute(route, toleranceM) {
  if (!Array.isArray(route) || route.length < 3) return route;
  var tolerance = typeof toleranceM === 'number' && toleranceM > 0 ? toleranceM : ROUTE_TOLERANCE_M;
  var n = route.length;
  var xs = new Float64Array(n), ys = new Float64Array(n), scale = new Float64Array(n);
  var rad = Math.PI / 180;
  for (var i = 0; i < n; i++) {
    var p = route[i];
    if (!Array.isArray(p) || p.length < 2) return route;
    var lat = p[0], lon = p[1];
    if (typeof lat !== 'number' || typeof lon !== 'number' || !Number.isFinite(lon) ||
        !(Math.abs(lat) <= MERCATOR_MAX_LATITUDE)) return route;
    xs[i] = lon * rad;
    ys[i] = Math.log(Math.tan(Math.PI / 4 + lat * rad / 2));
    // Ground metres per unit of the plane at this latitude.
    scale[i] = MERCATOR_EARTH_RADIUS_M * Math.cos(lat * rad);
  }

  var keep = new Uint8Array(n);
  keep[0] = 1;
  keep[n - 1] = 1;
  var kept = 2;
  var stack = [0, n - 1];
  while (stack.length) {
    var last = stack.pop(), first = stack.pop();
    var ax = xs[first], ay = ys[first];
    var dx = xs[last] - ax, dy = ys[last] - ay;
    var len2 = dx * dx + dy * dy;
    var farthest = -1, farthest2 = 0;
    for (var k = first + 1; k < last; k++) {
      var px = xs[k] - ax, py = ys[k] - ay;
      // Distance to the segment (not the line through it), squared, in ground metres.
      var f = len2 > 0 ? (px * dx + py * dy) / len2 : 0;
      if (f < 0) f = 0; else if (f > 1) f = 1;
      var ex = px - f * dx, ey = py - f * dy;
      var d2 = (ex * ex + ey * ey) * scale[k] * scale[k];
      if (d2 > farthest2) {
        farthest2 = d2;
        farthest = k;
      }
    }
    if (farthest >= 0 && farthest2 > tolerance * tolerance) {
      keep[farthest] = 1;
      kept++;
      stack.push(first, farthest, farthest, last);
    }
  }
  if (kept === n) return route;
  var out = new Array(kept);
  for (var j = 0, m = 0; j < n; j++) if (keep[j]) out[m++] = route[j];
  return out;
}

// The arrays known to be at the map's resolution (ROUTE_TOLERANCE_M).
var routesAtMapResolution = typeof WeakSet === 'function' ? new WeakSet() : null;

// The route at the map's resolution: simplified with ROUTE_TOLERANCE_M, remembered as such.
function mapResolutionRoute(route) {
  if (routesAtMapResolution && routesAtMapResolution.has(route)) return route;
  var small = simplifyRoute(route, ROUTE_TOLERANCE_M);
  if (routesAtMapResolution && Array.isArray(small)) routesAtMapResolution.add(small);
  return small;
}

// Whether two routes hold the same points (numbers only), in the same order.
function samePoints(a, b) {
  if (a.length !== b.length) return false;
  for (var i = 0; i < a.length; i++) {
    var p = a[i], q = b[i];
    if (p === q) continue;
    if (!Array.isArray(p) || !Array.isArray(q) || p.length !== q.length) return false;
    for (var j = 0; j < p.length; j++) {
      if (p[j] !== q[j] || typeof p[j] !== 'number') return false;
    }
  }
  return true;
}

// Brings every road route of a document to the map's resolution, in place: a route stored in full
// (by an earlier version, or by another device) is simplified once; a route equal to the one that
// `held` (the document the page holds, or null) has at the map's resolution for the same track is
// replaced by that array. Returns how many routes were made smaller.
function simplifyStoredRoutes(doc, held) {
  if (!doc || !Array.isArray(doc.tracks)) return 0;
  var heldRoutes = new Map();
  if (held && held !== doc && Array.isArray(held.tracks)) {
    held.tracks.forEach(function (track) {
      if (track !== null && typeof track === 'object' && Array.isArray(track.routeGeometry) &&
          routesAtMapResolution && routesAtMapResolution.has(track.routeGeometry)) {
        heldRoutes.set(String(track.id), track.routeGeometry);
      }
    });
  }
  var changed = 0;
  doc.tracks.forEach(function (track) {
    if (track === null || typeof track !== 'object' || !Array.isArray(track.routeGeometry)) return;
    var route = track.routeGeometry;
    var same = heldRoutes.get(String(track.id));
    if (same && (same === route || samePoints(same, route))) {
      track.routeGeometry = same;
      return;
    }
    var small = mapResolutionRoute(route);
    if (small !== route) {
      track.routeGeometry = small;
      changed++;
    }
  });
  return changed;
}
