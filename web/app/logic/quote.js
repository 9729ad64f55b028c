// Quote cost formulas: the travel-sharing divisor and the cost of one quote line.
// Pure: reads the current state document `state` and changes nothing, so node tests load it
// as the page does. Amounts are euros and are never rounded here (only when shown).

// A team setting that is null or not a number counts as 0.
function teamAmount(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// A day count: rounded to the nearest whole number (halves up), at least 1; anything that is
// not a number or rounds to 0 gives 1.
function normalizeDays(value) {
  var n = typeof value === 'number' ? value : (value === '' || value === null || value === undefined ? NaN : Number(value));
  if (!Number.isFinite(n)) return 1;
  var r = Math.round(n);
  return r >= 1 ? r : 1;
}

function findById(list, id) {
  if (!Array.isArray(list) || id === null || id === undefined) return null;
  for (var i = 0; i < list.length; i++) {
    if (list[i] && list[i].id === id) return list[i];
  }
  return null;
}

// How many different pilots have a line at the line's track (the line itself included): the
// number the trip's travel cost is shared by when no divisor is typed. Pilots are counted, not
// lines, and every pilot with a line there counts, whether their line shares or not.
function autoTravelShareDivisor(line) {
  if (!line || line.trackId === null || line.trackId === undefined) return 1;
  var pilots = {};
  var count = 0;
  var lines = state && state.quote && Array.isArray(state.quote.lines) ? state.quote.lines : [];
  lines.forEach(function (other) {
    if (!other || other.trackId !== line.trackId) return;
    var key = String(other.pilotId);
    if (!pilots[key]) {
      pilots[key] = true;
      count++;
    }
  });
  // The line itself counts even when it is not (yet) in the list.
  if (!pilots[String(line.pilotId)]) count++;
  return Math.max(1, count);
}

// The cost breakdown of one quote line (all amounts in EUR, unrounded).
function computeLine(line) {
  var team = (state && state.team) || {};
  var track = findById(state && state.tracks, line.trackId);

  var oneWay = track ? numberOrZero(track.distanceKm) : 0;
  var distanceRound = 2 * oneWay;
  var litres = distanceRound * teamAmount(team.consumption) / 100;
  var effectiveFuelPrice = track && typeof track.routeFuelPrice === 'number' && Number.isFinite(track.routeFuelPrice)
    ? track.routeFuelPrice
    : teamAmount(team.fuelPrice);
  // A trip of some length priced without fuel: the travel cost is the toll alone, and the cards
  // and the print summary say so instead of passing it off as the whole trip.
  var fuelPriceMissing = distanceRound > 0 && !(effectiveFuelPrice > 0);
  var consumptionMissing = distanceRound > 0 && !(teamAmount(team.consumption) > 0);
  var rawTravelCost = litres * effectiveFuelPrice + teamAmount(team.tollPrice);

  var autoDivisor = autoTravelShareDivisor(line);
  var manual = typeof line.travelShareManual === 'number' && Number.isFinite(line.travelShareManual) && line.travelShareManual > 0
    ? line.travelShareManual
    : null;
  var travelShareDivisor = 1;
  var travelCost = rawTravelCost;
  if (line.shareTravelOn) {
    travelShareDivisor = manual !== null ? manual : autoDivisor;
    travelCost = rawTravelCost / travelShareDivisor;
  }

  var days = normalizeDays(line.days);
  var rentalRaw = typeof line.rentalDays === 'number' ? line.rentalDays : Number(line.rentalDays);
  var rentalDays = Number.isFinite(rentalRaw) && line.rentalDays !== null && line.rentalDays !== '' && Math.round(rentalRaw) !== 0
    ? Math.max(1, Math.round(rentalRaw))
    : days;

  var chassisCost = line.chassisOn ? teamAmount(team.chassisPrice) * rentalDays : 0;
  var engineCost = line.engineOn ? teamAmount(team.enginePrice) * rentalDays : 0;
  var mechanicRate = numberOrZero(line.mechanicRate);
  var mechanicCost = mechanicRate * days;
  var baseCost = teamAmount(team.baseDailyCost) * days;

  var country = track && track.countryId !== null && track.countryId !== undefined
    ? findById(state.countries, track.countryId)
    : null;
  var accomCost = country ? numberOrZero(country.accommodationPrice) * days : 0;
  var foodCost = country ? numberOrZero(country.foodPrice) * days : 0;
  var entryFee = numberOrZero(line.entryFee);

  return {
    distanceRound: distanceRound,
    rawTravelCost: rawTravelCost,
    travelCost: travelCost,
    travelShareDivisor: travelShareDivisor,
    autoDivisor: autoDivisor,
    effectiveFuelPrice: effectiveFuelPrice,
    fuelPriceMissing: fuelPriceMissing,
    consumptionMissing: consumptionMissing,
    chassisCost: chassisCost,
    engineCost: engineCost,
    days: days,
    rentalDays: rentalDays,
    mechanicRate: mechanicRate,
    mechanicCost: mechanicCost,
    baseCost: baseCost,
    country: country,
    accomCost: accomCost,
    foodCost: foodCost,
    entryFee: entryFee,
    total: travelCost + chassisCost + engineCost + mechanicCost + baseCost + accomCost + foodCost + entryFee
  };
}

// The seven category sums and the grand total over the given lines (all quote lines by default),
// and how many of those lines have a trip whose fuel is not priced (`linesWithoutFuel`).
function quoteTotals(lines) {
  var sums = { travel: 0, rental: 0, base: 0, mechanic: 0, accom: 0, food: 0, entry: 0, total: 0, linesWithoutFuel: 0 };
  (lines || (state && state.quote && state.quote.lines) || []).forEach(function (line) {
    var c = computeLine(line);
    sums.travel += c.travelCost;
    sums.rental += c.chassisCost + c.engineCost;
    sums.base += c.baseCost;
    sums.mechanic += c.mechanicCost;
    sums.accom += c.accomCost;
    sums.food += c.foodCost;
    sums.entry += c.entryFee;
    if (c.fuelPriceMissing || c.consumptionMissing) sums.linesWithoutFuel++;
  });
  sums.total = sums.travel + sums.rental + sums.base + sums.mechanic + sums.accom + sums.food + sums.entry;
  return sums;
}

// The name a PDF download gets: the base name (or "Korvana" when empty) with every run of
// characters other than ASCII letters, digits, "_" and "-" turned into one "_", then ".pdf".
function pdfFileName(base) {
  var name = base === null || base === undefined || String(base) === '' ? 'Korvana' : String(base);
  return name.replace(/[^A-Za-z0-9_-]+/g, '_') + '.pdf';
}
