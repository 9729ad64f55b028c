// A mechanic's tap changes only its own paths of the leader's document: the pilot's usage and
// stock-sourced entries and the part's stock. Everything else stays exactly as stored, down to
// the written form of its numbers and members the backend does not know.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newTeam, call, readRow, signOutAll } from './fixture.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

// Written as text, so that numbers keep their written scale (1.50, 7.0) and string ids stay
// strings: a document rebuilt from parsed values would lose them.
function documentText({ usage = '{"2": {"3": 4}}', stockSourced = '{"2": {"3": 1}}' } = {}) {
  return `{
    "lang": "hu", "currency": "HUF", "exchangeRates": {"HUF": 391.20, "GBP": 0.850},
    "futureMember": {"deep": [1.50, 2.000, {"x": "ünnepi \\"idézet\\" <b>"}], "empty": {}},
    "pilots": [{"id": 1, "name": "Kovács Anna", "extra": true}, {"id": 2, "name": "Tóth Béla"}],
    "tracks": [{"id": 1, "routeGeometry": [[47.50000, 19.04000], [47.49950, 19.03830]]}],
    "quote": {"lines": [{"id": 1, "pilotId": 1, "entryFee": 250.00}]},
    "settlement": {
      "admin": {"username": "admin", "passwordHash": "aa11"},
      "nextPartId": 4,
      "catalog": [
        {"id": 1, "name": "Axle D50", "buyPrice": 150.00, "sellPrice": 156, "stock": 2, "note": "x"},
        {"id": "2", "name": "Brake pad set", "sellPrice": 31.25, "stock": 0},
        {"id": 3, "name": "Nassau panel", "sellPrice": 232.0, "stock": 7.0}
      ],
      "usage": ${usage},
      "stockSourced": ${stockSourced},
      "extras": {"1": {"customItems": [{"id": 1, "amount": 12.30}]}},
      "unknownSettlementMember": [null, false]
    }
  }`;
}

const sqlText = (s) => `'${s.replace(/'/g, "''")}'`;

async function storedText(leader) {
  const [row] = await server.psql(`select data::text as data, updated_at::text as at from public.team_data where user_id = ${sqlText(leader.id)}`);
  return row;
}

// The stored document with the paths a tap may change taken out, as text.
async function withoutChangedPaths(text, partIndex) {
  const [row] = await server.psql(`select (${sqlText(text)}::jsonb
      #- '{settlement,usage,1}' #- '{settlement,stockSourced,1}' #- '{settlement,catalog,${partIndex},stock}')::text as rest`);
  return row.rest;
}

test('a tap leaves every other member of the document as it was stored', async () => {
  const { leader, mechanic, stranger } = await newTeam(server);
  await server.psql(`update public.team_data set data = ${sqlText(documentText())}::jsonb where user_id = ${sqlText(leader.id)}`);
  const steps = [
    // part id, delta, its catalogue index, pilot 1's usage afterwards
    [1, +1, 0, { 1: 1 }],    // taken from stock
    [2, +1, 1, { 1: 1, 2: 1 }], // a string id in the catalogue, no stock
    [3, +1, 2, { 1: 1, 2: 1, 3: 1 }],
    [1, -1, 0, { 2: 1, 3: 1 }], // returned to stock, the entry removed
    [1, -1, 0, { 2: 1, 3: 1 }], // already 0: the stored document is not changed at all
  ];
  for (const [part, delta, index, usage] of steps) {
    const before = await storedText(leader);
    await call(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: part, p_delta: delta });
    const afterwards = await storedText(leader);
    assert.equal(await withoutChangedPaths(afterwards.data, index), await withoutChangedPaths(before.data, index),
      `part ${part}, ${delta}: something beyond its own paths changed`);
    assert.notEqual(afterwards.at, before.at);
    assert.deepEqual((await readRow(leader)).data.settlement.usage['1'] ?? {}, usage);
  }
  const last = await storedText(leader);
  assert.match(last.data, /"futureMember": \{"deep": \[1\.50, 2\.000/);
  await signOutAll(leader, mechanic, stranger);
});

test('usage and stock-sourced maps that are null or missing become the pilot\'s own entry', async () => {
  const cases = [
    // document maps, pilot 1's usage and stock-sourced entries afterwards (part 1 has stock)
    [{ usage: 'null', stockSourced: 'null' }, { 1: 1 }, { 1: 1 }],
    [{ usage: '{}', stockSourced: '{"1": null}' }, { 1: 1 }, { 1: 1 }],
    [{ usage: '{"1": null, "2": {"3": 4}}', stockSourced: '{"2": {"3": 1}}' }, { 1: 1 }, { 1: 1 }],
  ];
  for (const [maps, usage1, sourced1] of cases) {
    const { leader, mechanic, stranger } = await newTeam(server);
    await server.psql(`update public.team_data set data = ${sqlText(documentText(maps))}::jsonb where user_id = ${sqlText(leader.id)}`);
    await call(mechanic, 'record_part_usage', { p_pilot_id: 1, p_part_id: 1, p_delta: 1 });
    const { data } = await readRow(leader);
    assert.deepEqual(data.settlement.usage['1'], usage1, JSON.stringify(maps));
    assert.deepEqual(data.settlement.stockSourced['1'], sourced1, JSON.stringify(maps));
    assert.equal(data.settlement.catalog[0].stock, 1);
    await signOutAll(leader, mechanic, stranger);
  }
});
