// A short run of the load test: mechanics of two teams tapping for a few seconds
// with their leaders subscribed, one subscriber that stops reading.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../lib/server.mjs';
import { runLoad, describe } from '../load/load.mjs';

test('every answered tap is in the leader row, stock agrees and the last change reaches every open page', async () => {
  const server = await startServer();
  try {
    const result = await runLoad(server, { teams: 2, mechanicsPerTeam: 10, seconds: 6, meanPauseMs: 300, slowSubscribers: 1 });
    console.log(describe(result));
    assert.ok(result.ok > 50, `only ${result.ok} taps succeeded`);
    assert.equal(result.failed, 0, `refused taps: ${result.lastErrors.join('; ')}`);
    assert.deepEqual(result.problems, []);
  } finally {
    await server.stop();
  }
});
