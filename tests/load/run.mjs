#!/usr/bin/env node
// The long load run: `make load` (LOAD_TEAMS, LOAD_MECHANICS, LOAD_SECONDS, LOAD_PAUSE_MS).
import { startServer } from '../lib/server.mjs';
import { runLoad, describe } from './load.mjs';

const env = (name, fallback) => Number(process.env[name] ?? fallback);
const teams = env('LOAD_TEAMS', 10);
const mechanics = env('LOAD_MECHANICS', 200);
const options = {
  teams,
  mechanicsPerTeam: Math.max(1, Math.round(mechanics / teams)),
  seconds: env('LOAD_SECONDS', 60),
  meanPauseMs: env('LOAD_PAUSE_MS', 2000),
  slowSubscribers: env('LOAD_SLOW_SUBSCRIBERS', 2),
  log: (line) => console.log(line),
};
const server = await startServer();
try {
  console.log(`load: ${options.teams} teams × ${options.mechanicsPerTeam} mechanics, ${options.seconds} s, mean pause ${options.meanPauseMs} ms`);
  const result = await runLoad(server, options);
  console.log(describe(result));
  process.exitCode = result.problems.length || result.failed ? 1 : 0;
} finally {
  await server.stop();
}
