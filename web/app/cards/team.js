// The team's master data: name, home base, logo, cost basics, the quote's recipient and date,
// and the pilots, countries and tracks lists with their add forms.

var LOGO_MAX_SIDE = 300;

// An amount stored in EUR as the number an input shows in the display currency; '' when unset.
function displayOrBlank(eurAmount) {
  if (eurAmount === null || eurAmount === undefined) return '';
  return toDisplayNumber(eurAmount);
}

function fillTeamInputs() {
  var team = state.team;
  setValuePreserveFocus('settingTeamName', team.name || '');
  setValuePreserveFocus('settingHq', team.hq || '');
  setValuePreserveFocus('settingConsumption', team.consumption === null || team.consumption === undefined ? '' : team.consumption);
  setValuePreserveFocus('settingChassisPrice', displayOrBlank(team.chassisPrice));
  setValuePreserveFocus('settingEnginePrice', displayOrBlank(team.enginePrice));
  setValuePreserveFocus('settingBaseDaily', displayOrBlank(team.baseDailyCost));
  setValuePreserveFocus('settingTollPrice', displayOrBlank(team.tollPrice));
  setValuePreserveFocus('settingFuelPrice', displayOrBlank(team.fuelPrice));
  setValuePreserveFocus('quoteClient', state.quote.client || '');
  setValuePreserveFocus('quoteDate', state.quote.date || '');
}

// ---- Small DOM helpers -----------------------------------------------------------------------

function manageChip(name, meta, id, onDelete) {
  var chip = document.createElement('span');
  chip.className = 'manage-chip';
  var label = document.createElement('span');
  label.className = 'chip-name';
  label.textContent = name;
  chip.appendChild(label);
  if (meta !== null && meta !== undefined) {
    var m = document.createElement('span');
    m.className = 'chip-meta';
    m.textContent = meta;
    chip.appendChild(m);
  }
  var del = document.createElement('button');
  del.type = 'button';
  del.className = 'del-chip';
  del.textContent = '✕';
  del.setAttribute('data-id', String(id));
  del.title = name;
  del.addEventListener('click', function () { onDelete(id); });
  chip.appendChild(del);
  return chip;
}

function fillManageList(listId, items, emptyKey, chipOf) {
  var list = byId(listId);
  list.textContent = '';
  if (!items.length) {
    var empty = document.createElement('div');
    empty.className = 'manage-empty';
    empty.textContent = t(emptyKey);
    list.appendChild(empty);
    return;
  }
  var fragment = document.createDocumentFragment();
  items.forEach(function (item) { fragment.appendChild(chipOf(item)); });
  list.appendChild(fragment);
}

// Redraws everything that shows the pilots: this list, the quote lines, the settlement tab, the
// combined summary and the pilot codes.
function redrawAfterPilotChange() {
  renderPilotsManage();
  callIfPresent('renderLines');
  callIfPresent('renderGrandTotal');
  if (typeof window.renderSettlementTab === 'function') window.renderSettlementTab();
  callIfPresent('renderCombinedSummary');
  callIfPresent('renderPilotCodes');
}

function redrawQuoteFigures() {
  callIfPresent('renderLines');
  callIfPresent('renderGrandTotal');
}

// The team's fuel price was set from elsewhere (a map lookup that found a live price): its field
// and every line priced with it follow.
function teamFuelPriceChanged() {
  setValuePreserveFocus('settingFuelPrice', displayOrBlank(state.team.fuelPrice));
  redrawQuoteFigures();
}

// Whether the operator has set up a fuel price service (config.js FUEL_PRICE_URL): without one
// no track gets a live route price, and the team's own price is the only one.
function fuelPriceServiceConfigured() {
  return typeof serviceUrl === 'function' && serviceUrl('FUEL_PRICE_URL') !== '';
}

// ---- Logo ------------------------------------------------------------------------------------

function renderTeamLogoPreview() {
  var img = byId('teamLogoPreview');
  var has = typeof state.team.logo === 'string' && state.team.logo !== '';
  if (has) {
    if (img.getAttribute('src') !== state.team.logo) img.src = state.team.logo;
    img.alt = t('teamLogoLabel');
  } else {
    img.removeAttribute('src');
  }
  img.hidden = !has;
  byId('teamLogoRemoveBtn').hidden = !has;
}

// The target size of a logo: never larger, the longer side at most 300 px.
function logoTargetSize(width, height) {
  var scale = Math.min(1, LOGO_MAX_SIDE / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

function readFileAsDataUrl(file) {
  return new Promise(function (resolve, reject) {
    var reader = new FileReader();
    reader.onload = function () { resolve(reader.result); };
    reader.onerror = function () { reject(reader.error); };
    reader.readAsDataURL(file);
  });
}

function decodeImage(src) {
  return new Promise(function (resolve, reject) {
    var img = new Image();
    img.onload = function () { resolve(img); };
    img.onerror = function () { reject(new Error('not an image')); };
    img.src = src;
  });
}

async function storeLogoFile(file) {
  if (!file) return;
  if (!/^image\//.test(file.type || '')) {
    appAlert(t('teamLogoInvalidAlert'));
    return;
  }
  var img;
  try {
    img = await decodeImage(await readFileAsDataUrl(file));
    if (!img.naturalWidth || !img.naturalHeight) throw new Error('empty image');
  } catch (e) {
    appAlert(t('teamLogoInvalidAlert'));
    return;
  }
  var size = logoTargetSize(img.naturalWidth, img.naturalHeight);
  var canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.getContext('2d').drawImage(img, 0, 0, size.width, size.height);
  state.team.logo = canvas.toDataURL('image/png');
  saveState();
  renderTeamLogoPreview();
  callIfPresent('renderPrintSummary');
}

// ---- Pilots ----------------------------------------------------------------------------------

function renderPilotsManage() {
  fillManageList('pilotsManageList', state.pilots, 'pilotsEmptyHint', function (p) {
    return manageChip(p.name, null, p.id, deletePilot);
  });
}

function addPilot() {
  var input = byId('newPilotName');
  var name = input.value.trim();
  if (!name) return;
  var id = state.nextPilotId++;
  state.pilots.push({ id: id, name: name });
  if (state.settlement.activePilotId === null || state.settlement.activePilotId === undefined || state.settlement.activePilotId === '') {
    state.settlement.activePilotId = id;
  }
  input.value = '';
  saveState();
  redrawAfterPilotChange();
  input.focus();
}

// Removes a pilot and everything that is theirs; parts taken from stock go back to it.
function removePilotFromDocument(id) {
  var s = state.settlement;
  var key = String(id);
  var usage = isObject(s.usage) ? s.usage[key] : null;
  if (isObject(usage)) {
    var sourced = isObject(s.stockSourced) && isObject(s.stockSourced[key]) ? s.stockSourced[key] : {};
    Object.keys(usage).forEach(function (partId) {
      var part = findById(s.catalog, Number(partId));
      if (!part) return;
      var back = numberOrZero(sourced[partId]);
      if (back > 0) part.stock = numberOrZero(part.stock) + back;
    });
  }
  if (isObject(s.usage)) delete s.usage[key];
  if (isObject(s.stockSourced)) delete s.stockSourced[key];
  if (isObject(s.extras)) delete s.extras[key];
  state.pilots = state.pilots.filter(function (p) { return p.id !== id; });
  if (s.activePilotId === id) s.activePilotId = state.pilots.length ? state.pilots[0].id : null;
  state.quote.lines = state.quote.lines.filter(function (line) { return line.pilotId !== id; });
}

async function deletePilot(id) {
  var pilot = findById(state.pilots, id);
  if (!pilot) return;
  if (!(await appConfirm(t('pilotDeleteConfirm', pilot.name)))) return;
  // The document may have been replaced while the question was open.
  if (!findById(state.pilots, id)) return;
  removePilotFromDocument(id);
  saveState();
  redrawAfterPilotChange();
}

// ---- Countries -------------------------------------------------------------------------------

function countryMeta(c) {
  var accom = formatEur(c.accommodationPrice), food = formatEur(c.foodPrice);
  return currentLang() === 'en' ? accom + '/night · ' + food + '/day' : accom + '/éj · ' + food + '/nap';
}

function renderCountriesManage() {
  fillManageList('countriesManageList', state.countries, 'countriesEmptyHint', function (c) {
    return manageChip(c.name, countryMeta(c), c.id, deleteCountry);
  });
  var select = byId('newTrackCountry');
  select.setAttribute('aria-label', t('countryNamePh'));
  var chosen = select.value;
  select.textContent = '';
  var none = document.createElement('option');
  none.value = '';
  none.textContent = t('countrySelectNone');
  select.appendChild(none);
  state.countries.forEach(function (c) {
    var opt = document.createElement('option');
    opt.value = String(c.id);
    opt.textContent = c.name;
    select.appendChild(opt);
  });
  select.value = findById(state.countries, Number(chosen)) ? chosen : '';
}

function countryByName(name) {
  var wanted = String(name).trim().toLocaleLowerCase();
  for (var i = 0; i < state.countries.length; i++) {
    if (String(state.countries[i].name).trim().toLocaleLowerCase() === wanted) return state.countries[i];
  }
  return null;
}

// The id of the country of that name (any letter case), made with prices 0 when missing. Does not save.
function findOrCreateCountryByName(name) {
  var trimmed = String(name === null || name === undefined ? '' : name).trim();
  if (!trimmed) return null;
  var found = countryByName(trimmed);
  if (found) return found.id;
  var id = state.nextCountryId++;
  state.countries.push({ id: id, name: trimmed, accommodationPrice: 0, foodPrice: 0 });
  return id;
}

function addCountry() {
  var nameInput = byId('newCountryName'), accomInput = byId('newCountryAccom'), foodInput = byId('newCountryFood');
  var name = nameInput.value.trim();
  if (!name) {
    appAlert(t('countryNameRequiredAlert'));
    return;
  }
  if (countryByName(name)) {
    appAlert(t('countryExistsAlert'));
    return;
  }
  state.countries.push({
    id: state.nextCountryId++,
    name: name,
    accommodationPrice: toEurNumber(nonNegativeNumber(accomInput.value)),
    foodPrice: toEurNumber(nonNegativeNumber(foodInput.value))
  });
  nameInput.value = '';
  accomInput.value = '';
  foodInput.value = '';
  saveState();
  renderCountriesManage();
  redrawQuoteFigures();
  nameInput.focus();
}

async function deleteCountry(id) {
  var country = findById(state.countries, id);
  if (!country) return;
  if (!(await appConfirm(t('countryDeleteConfirm', country.name)))) return;
  if (!findById(state.countries, id)) return;
  state.countries = state.countries.filter(function (c) { return c.id !== id; });
  state.tracks.forEach(function (track) {
    if (track.countryId === id) track.countryId = null;
  });
  saveState();
  renderCountriesManage();
  renderTracksManage();
  redrawQuoteFigures();
}

// ---- Tracks ----------------------------------------------------------------------------------

function trackMeta(track) {
  var en = currentLang() === 'en';
  var text = track.distanceKm + ' km';
  if (isObject(track.coords)) {
    text += track.distanceSource === 'road' ? (en ? ' · by road' : ' · úton') : (en ? ' · estimated' : ' · becsült');
  }
  var country = track.countryId !== null && track.countryId !== undefined ? findById(state.countries, track.countryId) : null;
  if (country) text += ' · ' + country.name;
  if (typeof track.routeFuelPrice === 'number') {
    text += ' · ' + formatEur(track.routeFuelPrice) + '/l';
    if (Array.isArray(track.routeFuelCountries)) text += ' (' + track.routeFuelCountries.join(', ') + ')';
  }
  return text;
}

function renderTracksManage() {
  fillManageList('tracksManageList', state.tracks, 'tracksEmptyHint', function (track) {
    return manageChip(track.name, trackMeta(track), track.id, deleteTrack);
  });
  byId('tracksFuelHint').textContent = t(fuelPriceServiceConfigured() ? 'tracksFuelHint' : 'tracksFuelHintOwnPrice');
}

function addTrack() {
  // A map lookup under way is for the track being typed: it must land on that track, so no track
  // is added until it has ended, whichever way the add was asked for.
  if (callIfPresent('trackLookupRunning')) return;
  var nameInput = byId('newTrackName'), kmInput = byId('newTrackKm'), countrySelect = byId('newTrackCountry');
  var name = nameInput.value.trim();
  if (!name) {
    appAlert(t('trackNameRequiredAlert'));
    return;
  }
  var kmText = kmInput.value.trim();
  var km = kmText === '' ? 0 : Number(kmText);
  // A number input holding text that is not a number reports an empty value but bad input.
  if (!Number.isFinite(km) || km < 0 || (kmText === '' && kmInput.validity && kmInput.validity.badInput)) {
    appAlert(t('trackKmInvalidAlert'));
    return;
  }
  var track = { id: state.nextTrackId++, name: name, distanceKm: km, countryId: null };
  var geo = typeof pendingTrackGeo !== 'undefined' ? pendingTrackGeo : null;
  var chosen = Number(countrySelect.value);
  if (countrySelect.value !== '' && findById(state.countries, chosen)) {
    track.countryId = chosen;
  } else if (geo && geo.countryName) {
    track.countryId = findOrCreateCountryByName(geo.countryName);
  }
  if (geo) {
    track.coords = { lat: geo.coords.lat, lon: geo.coords.lon };
    track.routeGeometry = geo.geometry;
    track.distanceSource = geo.source;
    if (typeof geo.routeFuelPrice === 'number') {
      track.routeFuelPrice = geo.routeFuelPrice;
      track.routeFuelCountries = geo.routeFuelCountries;
    }
  }
  state.tracks.push(track);
  if (typeof pendingTrackGeo !== 'undefined') pendingTrackGeo = null;
  nameInput.value = '';
  byId('newTrackAddress').value = '';
  kmInput.value = '';
  countrySelect.value = '';
  callIfPresent('setDistanceStatus', '', 'muted');
  saveState();
  renderCountriesManage();
  renderTracksManage();
  redrawQuoteFigures();
  callIfPresent('updateMap');
  nameInput.focus();
}

async function deleteTrack(id) {
  var track = findById(state.tracks, id);
  if (!track) return;
  if (!(await appConfirm(t('trackDeleteConfirm', track.name)))) return;
  if (!findById(state.tracks, id)) return;
  state.tracks = state.tracks.filter(function (tr) { return tr.id !== id; });
  state.quote.lines = state.quote.lines.filter(function (line) { return line.trackId !== id; });
  saveState();
  renderTracksManage();
  redrawQuoteFigures();
  callIfPresent('updateMap');
}

// ---- Handlers --------------------------------------------------------------------------------

function onEnter(id, fn) {
  byId(id).addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      fn();
    }
  });
}

function attachTeamCardHandlers() {
  // Texts commit on change (leaving the field or Enter), then the print summary follows.
  [['settingTeamName', function (v) { state.team.name = v; }],
    ['settingHq', function (v) { state.team.hq = v; }],
    ['quoteClient', function (v) { state.quote.client = v; }],
    ['quoteDate', function (v) { state.quote.date = v; }]].forEach(function (pair) {
    byId(pair[0]).addEventListener('change', function (e) {
      pair[1](e.target.value);
      saveState();
      callIfPresent('renderPrintSummary');
      if (pair[0] === 'settingHq') callIfPresent('updateMap');
    });
  });
  byId('settingConsumption').addEventListener('change', function (e) {
    state.team.consumption = nonNegativeNumber(e.target.value);
    saveState();
    redrawQuoteFigures();
  });
  // The fuel price is kept unset (null) when the field is emptied: the lines then say it is missing.
  byId('settingFuelPrice').addEventListener('change', function (e) {
    state.team.fuelPrice = e.target.value === '' ? null : toEurNumber(nonNegativeNumber(e.target.value));
    saveState();
    redrawQuoteFigures();
  });
  [['settingChassisPrice', 'chassisPrice'], ['settingEnginePrice', 'enginePrice'],
    ['settingBaseDaily', 'baseDailyCost'], ['settingTollPrice', 'tollPrice']].forEach(function (pair) {
    byId(pair[0]).addEventListener('change', function (e) {
      state.team[pair[1]] = toEurNumber(nonNegativeNumber(e.target.value));
      saveState();
      redrawQuoteFigures();
    });
  });

  var logoInput = byId('teamLogoInput');
  byId('teamLogoUploadBtn').addEventListener('click', function () { logoInput.click(); });
  logoInput.addEventListener('change', async function () {
    var file = logoInput.files && logoInput.files[0];
    // Cleared at once so that the same file can be chosen again.
    logoInput.value = '';
    await storeLogoFile(file);
  });
  byId('teamLogoRemoveBtn').addEventListener('click', function () {
    state.team.logo = null;
    saveState();
    renderTeamLogoPreview();
    callIfPresent('renderPrintSummary');
  });

  byId('addPilotBtn').addEventListener('click', addPilot);
  onEnter('newPilotName', addPilot);
  byId('addCountryBtn').addEventListener('click', addCountry);
  onEnter('newCountryFood', addCountry);
  byId('addTrackBtn').addEventListener('click', addTrack);
  onEnter('newTrackKm', addTrack);
}

attachTeamCardHandlers();
