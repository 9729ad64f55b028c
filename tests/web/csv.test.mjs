// CSV exports: the settlement of one pilot and of the whole team, the quote and the order list,
// byte for byte in both languages, with names that would break a naive CSV or run as formulas.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

const ctx = loadWorkspaceLogic({
  scripts: [...LOGIC_SCRIPTS, 'logic/quote.js', 'logic/settlement.js', 'logic/order-list.js', 'logic/csv.js'],
});

const NASTY = '=Csavar; M8 "hosszú"\nkészlet';

// Two pilots, one quote line, a part whose name holds a semicolon, quotes, a line break and a
// leading "=", custom items that start like formulas, one of them a negative amount.
function teamDocument(lang, currency = 'EUR') {
  return {
    lang, currency, exchangeRates: { HUF: 400, GBP: null },
    pilots: [{ id: 1, name: 'Anna' }, { id: 2, name: 'Bence' }],
    tracks: [{ id: 1, name: 'Lonato', distanceKm: 0, countryId: null }],
    countries: [],
    team: { name: 'Győr Kart', baseDailyCost: 100 },
    quote: { lines: [{ id: 1, pilotId: 1, trackId: 1, days: 2 }] },
    settlement: {
      catalog: [
        { id: 3, name: 'Chain 219', buyPrice: 20, sellPrice: 30, stock: 0, minStock: 2 },
        { id: 7, name: NASTY, buyPrice: 1, sellPrice: 2.5, stock: 5, minStock: 8 },
      ],
      usage: { 1: { 7: 4, 3: 2 }, 2: { 3: 1 } },
      stockSourced: {},
      extras: {
        1: { tirePricePerSet: 600, tireSetsUsed: 2, engineRebuildAmount: 150, engineRebuildNote: 'Dugattyú',
          customItems: [{ id: 1, name: '-10% kedvezmény', amount: -12.5 }] },
        2: { tirePricePerSet: 0, tireSetsUsed: 0, engineRebuildAmount: 0, engineRebuildNote: '', customItems: [{ id: 2, name: '@reklám', amount: 5 }] },
      },
    },
  };
}

const lines = (...rows) => '\uFEFF' + rows.map((r) => r + '\r\n').join('');

describe('settlement CSV', () => {
  test('the whole team in Hungarian: semicolons, decimal commas, quoted and neutralised names', () => {
    ctx.state = teamDocument('hu');
    assert.equal(ctx.teamSettlementCsv(), lines(
      'Pilóta;Jelleg;Megnevezés;Mennyiség;Egységár;Összeg;Pénznem',
      'Anna;Alkatrész;Chain 219;2;30,00;60,00;EUR',
      'Anna;Alkatrész;"\'=Csavar; M8 ""hosszú""\nkészlet";4;2,50;10,00;EUR',
      'Anna;Gumiabroncs;Gumiszett;2;600,00;1200,00;EUR',
      'Anna;Motorfelújítás;Dugattyú;;;150,00;EUR',
      "Anna;Egyedi tétel;'-10% kedvezmény;;;-12,50;EUR",
      'Anna;Elszámolás összesen;;;;1407,50;EUR',
      'Anna;Ajánlat összesen;;;;200,00;EUR',
      'Anna;Mindösszesen;;;;1607,50;EUR',
      'Bence;Alkatrész;Chain 219;1;30,00;30,00;EUR',
      "Bence;Egyedi tétel;'@reklám;;;5,00;EUR",
      'Bence;Elszámolás összesen;;;;35,00;EUR',
      'Bence;Ajánlat összesen;;;;0,00;EUR',
      'Bence;Mindösszesen;;;;35,00;EUR',
      'Csapat mindösszesen;;;;;1642,50;EUR',
    ));
  });

  test('the whole team in English: commas, decimal points', () => {
    ctx.state = teamDocument('en');
    assert.equal(ctx.teamSettlementCsv(), lines(
      'Driver,Kind,Description,Quantity,Unit price,Amount,Currency',
      'Anna,Part,Chain 219,2,30.00,60.00,EUR',
      'Anna,Part,"\'=Csavar; M8 ""hosszú""\nkészlet",4,2.50,10.00,EUR',
      'Anna,Tires,Tire set,2,600.00,1200.00,EUR',
      'Anna,Engine rebuild,Dugattyú,,,150.00,EUR',
      "Anna,Custom item,'-10% kedvezmény,,,-12.50,EUR",
      'Anna,Settlement total,,,,1407.50,EUR',
      'Anna,Quote total,,,,200.00,EUR',
      'Anna,Combined,,,,1607.50,EUR',
      'Bence,Part,Chain 219,1,30.00,30.00,EUR',
      "Bence,Custom item,'@reklám,,,5.00,EUR",
      'Bence,Settlement total,,,,35.00,EUR',
      'Bence,Quote total,,,,0.00,EUR',
      'Bence,Combined,,,,35.00,EUR',
      'Team grand total,,,,,1642.50,EUR',
    ));
  });

  test('one pilot in forints: whole amounts at the day\'s rate, the file named after team and pilot', () => {
    ctx.state = teamDocument('hu', 'HUF');
    assert.equal(ctx.pilotSettlementCsv(2), lines(
      'Pilóta;Jelleg;Megnevezés;Mennyiség;Egységár;Összeg;Pénznem',
      'Bence;Alkatrész;Chain 219;1;12000;12000;HUF',
      "Bence;Egyedi tétel;'@reklám;;;2000;HUF",
      'Bence;Elszámolás összesen;;;;14000;HUF',
      'Bence;Ajánlat összesen;;;;0;HUF',
      'Bence;Mindösszesen;;;;14000;HUF',
    ));
    assert.equal(ctx.pilotSettlementCsvFileName(2), 'Gy_r_Kart_elszamolas_Bence.csv');
    assert.equal(ctx.teamSettlementCsvFileName(), 'Gy_r_Kart_elszamolas_csapat.csv');
    // Without such a pilot only the header.
    assert.equal(ctx.pilotSettlementCsv(9), lines('Pilóta;Jelleg;Megnevezés;Mennyiség;Egységár;Összeg;Pénznem'));
  });
});

describe('cells', () => {
  test('text that a spreadsheet would run is neutralised; numbers stay numbers', () => {
    const hu = { sep: ';', decimal: ',' };
    const cases = [
      ['=1+2', "'=1+2"], ['+36 30', "'+36 30"], ['-x', "'-x"], ['@SUM(A1)', "'@SUM(A1)"], ['\tx', "'\tx"],
      ['\r=x', "\"'\r=x\""], ['a=b', 'a=b'], ['a;b', '"a;b"'], ['a,b', 'a,b'], ['say "hi"', '"say ""hi"""'], ['', ''],
    ];
    for (const [text, cell] of cases) assert.equal(ctx.csvCell(text, hu), cell, JSON.stringify(text));
    ctx.state = { lang: 'hu', currency: 'EUR' };
    assert.deepEqual([ctx.csvCell(-3, hu), ctx.csvCell(2.5, hu), ctx.csvCell(ctx.csvAmount(-0.001), hu), ctx.csvCell(null, hu)], ['-3', '2,5', '0,00', '']);
  });
});

describe('quote and order CSV', () => {
  test('the quote lines with every cost and the column totals', () => {
    ctx.state = teamDocument('en');
    ctx.state.quote.lines.push({ id: 2, pilotId: 2, trackId: 1, days: 1, entryFee: 50, mechanicRate: 80 });
    assert.equal(ctx.quoteCsv(), lines(
      'Driver,Track,Number of days,Base/daily,Mechanic,Accommodation,Food,Chassis rental,Engine rental,Entry fee,Travel cost,Total,Currency',
      'Anna,Lonato,2,200.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,200.00,EUR',
      'Bence,Lonato,1,100.00,80.00,0.00,0.00,0.00,0.00,50.00,0.00,230.00,EUR',
      'Quote grand total,,,300.00,80.00,0.00,0.00,0.00,0.00,50.00,0.00,430.00,EUR',
    ));
    assert.equal(ctx.quoteCsvFileName(), 'Gy_r_Kart_ajanlat.csv');
  });

  test('the order list with its total', () => {
    ctx.state = teamDocument('hu');
    assert.equal(ctx.orderCsv(), lines(
      'Kategória;Név;Készlet;Minimum;Rendelendő;Vételi ár;Költség;Pénznem',
      'Csavarok / Egyéb;"\'=Csavar; M8 ""hosszú""\nkészlet";5;8;3;1,00;3,00;EUR',
      'Csavarok / Egyéb;Chain 219;0;2;2;20,00;40,00;EUR',
      'Rendelés összesen;;;;;;43,00;EUR',
    ));
  });
});
