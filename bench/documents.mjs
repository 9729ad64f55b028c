// Documents shared by the benchmarks.

const round5 = (x) => Math.round(x * 1e5) / 1e5;

// The large workspace document: 300 parts, 50 quote lines, 30 tracks each with a 5 000-point road
// route (about 2.5 MB of JSON).
export function largeDocument() {
  const pilots = Array.from({ length: 12 }, (_, i) => ({ id: i + 1, name: `Pilot ${i + 1}` }));
  const countries = Array.from({ length: 8 }, (_, i) => ({ id: i + 1, name: `Country ${i + 1}`, accommodationPrice: 60 + i, foodPrice: 25 + i }));
  const tracks = Array.from({ length: 30 }, (_, i) => ({
    id: i + 1,
    name: `Track ${i + 1}`,
    distanceKm: 300 + i * 37,
    countryId: (i % 8) + 1,
    coords: { lat: 45 + i * 0.1, lon: 10 + i * 0.1 },
    // OSRM answers with coordinates of 5 decimals
    routeGeometry: Array.from({ length: 5000 }, (_, k) => [round5(47.5 - k * 0.0005 - i * 0.01), round5(19.04 - k * 0.0017)]),
    distanceSource: 'road',
    routeFuelPrice: 1.71 + i * 0.001,
    routeFuelCountries: ['HU', 'SI', 'IT'],
  }));
  const lines = Array.from({ length: 50 }, (_, i) => ({
    id: i + 1, pilotId: (i % 12) + 1, trackId: (i % 30) + 1, chassisOn: i % 2 === 0, engineOn: i % 3 === 0,
    days: 3, rentalDays: 2, mechanicRate: 120, entryFee: 250, shareTravelOn: i % 4 === 0, travelShareManual: null,
  }));
  const catalog = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, name: `Brake part ${i + 1}`, buyPrice: 10 + i, sellPrice: 14 + i, stock: i % 7 }));
  const usage = {};
  for (const p of pilots) usage[String(p.id)] = { 1: 2, 5: 1, 40: 3 };
  return {
    lang: 'hu', currency: 'HUF', exchangeRates: { HUF: 392.85, GBP: 0.84 }, lastRateDate: new Date().toISOString().slice(0, 10),
    nextPilotId: 13, pilots, nextCountryId: 9, countries, nextTrackId: 31, tracks, nextLineId: 51,
    team: { name: 'Bench Racing', hq: 'Budapest', consumption: 12, fuelPrice: 1.7, chassisPrice: 150, enginePrice: 200, baseDailyCost: 200, tollPrice: 40, logo: null },
    quote: { client: 'Client', date: '2026-05-01', lines },
    printSettings: { scope: 'team', pilotId: null, cols: { base: true, mechanic: true, accomFood: true, rental: true, entry: true, travel: true } },
    settlement: { admin: { username: '' }, nextPartId: 301, catalog, activePilotId: 1, usage, stockSourced: {}, extras: {}, nextCustomItemId: 1 },
    kartshopImportV1Done: true, kartshopImportV2Done: true, kartshopImportV3Done: true, kartshopImportV4Done: true,
  };
}

