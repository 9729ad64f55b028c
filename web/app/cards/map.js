// "Distance from map": the lookup of a track's road distance, country and route fuel price, its
// status line, and the Leaflet map of the home base and the tracks found on it.

// The result of the last successful lookup, attached to the next track added (cards/team.js).
var pendingTrackGeo = null;

var mapInstance = null;
var mapLayerGroup = null;
var mapInitAttempts = 0;
var mapRetryPending = false;

var MAP_MAX_ATTEMPTS = 20;
var MAP_RETRY_MS = 250;
var MAP_CENTER = [47.1625, 19.5033];
var MAP_ZOOM = 6;
var ROUTE_COLOUR = '#FF5A1F';
var DEFAULT_TILE_URL = 'https://tile.openstreetmap.org';
var DEFAULT_LEAFLET_IMAGES = 'vendor/leaflet/images/';

function setDistanceStatus(text, kind) {
  var line = byId('distanceCalcStatus');
  if (!line) return;
  line.textContent = text || '';
  line.classList.toggle('status-ok', kind === 'ok');
  line.classList.toggle('status-error', kind === 'error');
}

// Whether a lookup is under way. While it runs no track is added (cards/team.js asks here, for
// the add button and for Enter alike), and the name and address it is searching for stay as
// they were, so that its result lands on the track it was made for.
var lookupRunning = false;

function trackLookupRunning() {
  return lookupRunning;
}

function setLookupBusy(busy) {
  lookupRunning = busy;
  byId('calcDistanceBtn').disabled = busy;
  byId('addTrackBtn').disabled = busy;
  byId('newTrackName').readOnly = busy;
  byId('newTrackAddress').readOnly = busy;
}

// Countries along the route are looked up only when their fuel prices can be had: from the
// configured fuel price service, or from prices cached in the document.
function routeFuelPricesAvailable() {
  return serviceUrl('FUEL_PRICE_URL') !== '' || isObject(state.fuelPrices);
}

// ---- The lookup ------------------------------------------------------------------------------

async function calcDistanceFromMap() {
  var query = byId('newTrackAddress').value.trim() || byId('newTrackName').value.trim();
  if (!query) {
    setDistanceStatus(t('distanceQueryRequired'), 'error');
    return;
  }
  if (!String(state.team.hq || '').trim()) {
    setDistanceStatus(t('hqRequired'), 'error');
    return;
  }
  if (lookupRunning) return;
  setDistanceStatus(t('searching'), 'muted');
  setLookupBusy(true);
  try {
    var hq = await geocodeHqIfNeeded();
    if (!hq) {
      setDistanceStatus(t('hqNotFound'), 'error');
      return;
    }
    var place = await geocodePlace(query);
    if (!place) {
      setDistanceStatus(t('trackNotFound'), 'error');
      return;
    }
    var route = null;
    try {
      route = await fetchRoute(hq, place);
    } catch (e) {
      route = null;
    }
    var road = !!route;
    var km = road ? route.km : straightLineEstimateKm(hq, place);
    var rounded = Math.round(km);
    byId('newTrackKm').value = String(rounded);
    var geo = {
      coords: { lat: place.lat, lon: place.lon },
      geometry: road && route.geometry.length ? route.geometry : null,
      source: road ? 'road' : 'straight',
      countryName: place.country || null
    };
    pendingTrackGeo = geo;
    var message = road ? t('foundRoad', rounded) : t('foundStraight', rounded);
    if (place.country) message += t('foundCountrySuffix', place.country);

    if (road && geo.geometry && routeFuelPricesAvailable()) {
      setDistanceStatus(message + ' ' + t('detectingFuelCountries'), 'muted');
      await fetchFuelPricesIfNeeded();
      var codes = await detectRouteCountryCodes(geo.geometry);
      var price = await averagedRouteFuelPriceEur(codes);
      if (typeof price === 'number' && price > 0) {
        geo.routeFuelPrice = price;
        geo.routeFuelCountries = codes;
        message += t('foundFuelPrice', formatEur(price), codes.join(', '));
        state.team.fuelPrice = price;
        saveState();
        callIfPresent('teamFuelPriceChanged');
      }
    }
    setDistanceStatus(message, road ? 'ok' : 'muted');
  } catch (e) {
    console.warn('Map lookup failed', e);
    setDistanceStatus(t('networkError'), 'error');
  } finally {
    setLookupBusy(false);
  }
}

// ---- The map ---------------------------------------------------------------------------------

function mapConfig(key, fallback) {
  var cfg = window.ZEVEVE_CONFIG || {};
  return cfg[key] ? String(cfg[key]) : fallback;
}

function showMapFallback(message) {
  var box = byId('distanceMap');
  if (!box) return;
  box.textContent = '';
  var note = document.createElement('div');
  note.className = 'map-fallback';
  note.textContent = message;
  box.appendChild(note);
}

// Tries again a moment later; redraws in the meantime share the one waiting try.
function retryMapLater() {
  if (mapRetryPending) return;
  mapRetryPending = true;
  setTimeout(function () {
    mapRetryPending = false;
    updateMap();
  }, MAP_RETRY_MS);
}

function ensureMap() {
  if (mapInstance || mapRetryPending) return;
  if (typeof window.L === 'undefined') {
    mapInitAttempts++;
    if (mapInitAttempts <= MAP_MAX_ATTEMPTS) retryMapLater();
    else showMapFallback(t('mapLeafletFailed'));
    return;
  }
  var box = byId('distanceMap');
  if (!box) return;
  if (!box.offsetWidth || !box.offsetHeight) {
    // The quote tab is hidden: the map is made when it is shown.
    mapInitAttempts++;
    if (mapInitAttempts <= MAP_MAX_ATTEMPTS) retryMapLater();
    return;
  }
  try {
    var images = mapConfig('LEAFLET_IMAGES_URL', DEFAULT_LEAFLET_IMAGES).replace(/\/?$/, '/');
    delete L.Icon.Default.prototype._getIconUrl;
    L.Icon.Default.mergeOptions({
      iconUrl: images + 'marker-icon.png',
      iconRetinaUrl: images + 'marker-icon-2x.png',
      shadowUrl: images + 'marker-shadow.png'
    });
    var map = L.map(box).setView(MAP_CENTER, MAP_ZOOM);
    var tiles = L.tileLayer(mapConfig('TILE_URL', DEFAULT_TILE_URL).replace(/\/+$/, '') + '/{z}/{x}/{y}.png', {
      attribution: '&copy; OpenStreetMap contributors',
      maxZoom: 19
    }).addTo(map);
    watchMapTiles(map, tiles);
    mapLayerGroup = L.layerGroup().addTo(map);
    mapInstance = map;
    setTimeout(function () { map.invalidateSize(); }, 200);
    drawMapMarkers();
  } catch (e) {
    console.warn('Map start failed', e);
    mapInstance = null;
    mapLayerGroup = null;
    showMapFallback(t('mapInitFailed'));
  }
}

// Tiles: after MAP_TILE_GIVE_UP failures in a row with no tile loaded between them, the tile
// service counts as unreachable for the rest of the page's life: the tile layer is taken off the
// map, so that panning, zooming and redraws ask for no more tiles, and a line under the map says
// why it is empty. Markers and route lines stay.
var MAP_TILE_GIVE_UP = 4;
var mapTileFailuresInRow = 0;
var mapTilesGivenUp = false;

function watchMapTiles(map, layer) {
  layer.on('tileload', function () {
    mapTileFailuresInRow = 0;
  });
  layer.on('tileerror', function () {
    if (mapTilesGivenUp) return;
    mapTileFailuresInRow++;
    if (mapTileFailuresInRow < MAP_TILE_GIVE_UP) return;
    mapTilesGivenUp = true;
    map.removeLayer(layer);
    var line = byId('mapTileStatus');
    if (line) line.hidden = false;
  });
}

function updateMap() {
  ensureMap();
  if (mapInstance) drawMapMarkers();
}

// What the map shows, to skip a redraw that would draw the same again: route geometries are
// compared by identity (a document from the cloud or an import brings new ones), the rest by value.
var mapDrawnKey = null;
var mapDrawnRoutes = [];

function mapContentUnchanged() {
  var hq = isObject(state.team.hqCoords) ? state.team.hqCoords : null;
  var key = JSON.stringify([currentLang(), state.team.hq, hq && [hq.lat, hq.lon], state.tracks.map(function (tr) {
    return [tr.id, tr.name, tr.distanceKm, isObject(tr.coords) ? [tr.coords.lat, tr.coords.lon] : null];
  })]);
  var routes = state.tracks.map(function (tr) { return tr.routeGeometry; });
  var same = key === mapDrawnKey && routes.length === mapDrawnRoutes.length &&
    routes.every(function (r, i) { return r === mapDrawnRoutes[i]; });
  mapDrawnKey = key;
  mapDrawnRoutes = routes;
  return same;
}

function drawMapMarkers() {
  if (!mapInstance || !mapLayerGroup) return;
  if (mapContentUnchanged()) return;
  mapLayerGroup.clearLayers();
  var points = [];
  var hq = isObject(state.team.hqCoords) ? state.team.hqCoords : null;
  if (hq) {
    L.marker([hq.lat, hq.lon]).bindPopup(escapeHtml(t('hqPopup', state.team.hq || ''))).addTo(mapLayerGroup);
    points.push([hq.lat, hq.lon]);
  }
  state.tracks.forEach(function (track) {
    if (!isObject(track.coords)) return;
    var at = [track.coords.lat, track.coords.lon];
    L.marker(at).bindPopup(escapeHtml(t('trackPopup', track.name, track.distanceKm))).addTo(mapLayerGroup);
    points.push(at);
    if (Array.isArray(track.routeGeometry) && track.routeGeometry.length) {
      L.polyline(track.routeGeometry, { color: ROUTE_COLOUR, weight: 3 }).addTo(mapLayerGroup);
    } else if (hq) {
      L.polyline([[hq.lat, hq.lon], at], { color: ROUTE_COLOUR, weight: 2, dashArray: '6 6' }).addTo(mapLayerGroup);
    }
  });
  if (points.length) mapInstance.fitBounds(points, { padding: [30, 30] });
}

function attachMapHandlers() {
  byId('calcDistanceBtn').addEventListener('click', calcDistanceFromMap);
  window.addEventListener('resize', function () {
    if (mapInstance) mapInstance.invalidateSize();
  });
}

attachMapHandlers();
