// Road distances and fuel prices, the arithmetic: great-circle distance, the straight-line
// estimate, the route points sampled for country detection and the averaged fuel price.
// Pure: touches no page element and makes no request (the requests are in services/routing.js).

var STRAIGHT_LINE_FACTOR = 1.3;
var EARTH_RADIUS_KM = 6371;
var ROUTE_SAMPLE_COUNT = 5;

// Great-circle distance in km between two points { lat, lon } in degrees.
function haversineKm(a, b) {
  var rad = Math.PI / 180;
  var dLat = (b.lat - a.lat) * rad;
  var dLon = (b.lon - a.lon) * rad;
  var h = Math.sin(dLat / 2) * Math.sin(dLat / 2) +
    Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) * Math.sin(dLon / 2);
  return 2 * EARTH_RADIUS_KM * Math.asin(Math.min(1, Math.sqrt(h)));
}

// The road distance estimated from the straight line when no route can be had.
function straightLineEstimateKm(a, b) {
  return haversineKm(a, b) * STRAIGHT_LINE_FACTOR;
}

// The indices of the route points sampled for country detection: the first, the last and three
// evenly spaced between them by index. Fewer than 2 points: none.
function routeSampleIndices(pointCount) {
  if (!(pointCount >= 2)) return [];
  var out = [];
  for (var i = 0; i < ROUTE_SAMPLE_COUNT; i++) {
    out.push(Math.round(i / (ROUTE_SAMPLE_COUNT - 1) * (pointCount - 1)));
  }
  return out;
}

// The plain mean of the petrol prices (EUR per litre) of the given countries, each country once.
// `rateFor(currency)` gives units per euro or null. A country without a petrol price or a rate is
// left out; null when nothing is left.
function averageFuelPriceEur(codes, fuelPrices, rateFor) {
  if (!isObject(fuelPrices) || !Array.isArray(codes) || !codes.length) return null;
  var prices = [];
  codes.forEach(function (code) {
    var entry = fuelPrices[code];
    if (!isObject(entry) || !isObject(entry.prices)) return;
    var petrol = entry.prices.gasoline;
    if (typeof petrol !== 'number' || !Number.isFinite(petrol)) return;
    var rate = rateFor(entry.currency);
    if (!(typeof rate === 'number' && Number.isFinite(rate) && rate > 0)) return;
    prices.push(petrol / rate);
  });
  if (!prices.length) return null;
  return prices.reduce(function (s, p) { return s + p; }, 0) / prices.length;
}

// The distinct codes in the order first seen.
function distinctInOrder(codes) {
  var seen = {};
  return codes.filter(function (c) {
    if (seen[c]) return false;
    seen[c] = true;
    return true;
  });
}
