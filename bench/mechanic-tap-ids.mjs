// Part of bench/mechanic.mjs: what the tap id and the usage history cost, inside PostgreSQL, in
// the same run as the procedure as it was before tap ids (db/migrations/0005_usage_in_place.sql,
// installed beside today's under another name):
//
//   - record_part_usage before tap ids (the baseline), today's without an id (the history row
//     alone), today's with a new id (the id's look-ups, its row and the pruning as well), and a
//     repeated id (answered from the id, the document untouched);
//   - a write of the leader's row that changes a count, with the history trigger skipped (the
//     baseline) and with the trigger recording it (what every push of the workspace now pays).
//
// The kinds take turns, so that a change in the machine's load moves all of them alike; each
// reports wall time per statement and the database backend's CPU per statement.
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { summary, nowMs, fmt } from './lib.mjs';

const CLOCK_TICK_MS = 10;
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * CLOCK_TICK_MS;
}

// The procedure of 0005 under another name (it returned nothing and took no id).
export function procedureBeforeTapIds(root) {
  const text = fs.readFileSync(path.join(root, 'db', 'migrations', '0005_usage_in_place.sql'), 'utf8');
  const start = text.indexOf('create or replace function public.record_part_usage(');
  const end = text.indexOf('end $$;', start) + 'end $$;'.length;
  if (start < 0 || end < start) throw new Error('record_part_usage not found in 0005_usage_in_place.sql');
  return text.slice(start, end).replace('public.record_part_usage(', 'public.bench_before_tap_ids_record_part_usage(')
    + '\ngrant execute on function public.bench_before_tap_ids_record_part_usage(bigint, bigint, integer) to authenticated;';
}

// Parts 201 to 250 of pilot 1 (the other stages use parts 7, 9 and 101 to 200); the leader's
// writes change pilot 9999's count of part 1, which no other stage reads, and take it out again.
export async function measureTapIds({ db, backendPid, leaderId, mechanicId, pilot, rounds, capMs, line }) {
  const as = (sub) => `set local role authenticated; select set_config('request.jwt.claims', '${JSON.stringify({ sub, role: 'authenticated' })}', true);`;
  const mechanic = as(mechanicId);
  const leader = as(leaderId);
  const kinds = {
    before: { label: 'SQL: record_part_usage before tap ids (baseline)', times: [], cpu: 0 },
    noId: { label: 'SQL: record_part_usage now, no tap id', times: [], cpu: 0 },
    withId: { label: 'SQL: record_part_usage now, a new tap id', times: [], cpu: 0 },
    repeat: { label: 'SQL: record_part_usage now, a repeated tap id', times: [], cpu: 0 },
    leaderPlain: { label: 'SQL: leader\'s write of a count, no history (baseline)', times: [], cpu: 0 },
    leaderHistory: { label: 'SQL: leader\'s write of a count, history trigger', times: [], cpu: 0 },
  };
  let repeated = null;
  const statements = (r) => {
    const part = 201 + (r % 50);
    const delta = r % 4 < 2 ? 1 : -1;
    const id = randomUUID();
    repeated = repeated || { part, delta, id };
    // Every kind sets one setting, so that they all make the same round trips: the baseline
    // marks its write as a tap, as today's procedure does, so the trigger stays out of it.
    const change = `update public.team_data set data = jsonb_set(data, '{settlement,usage,9999}', '{"1": ${r + 1}}')
      where user_id = '${leaderId}';`;
    return {
      before: `begin; ${mechanic} select set_config('korvana.usage_write', 'tap', true);
        select public.bench_before_tap_ids_record_part_usage(${pilot}, ${part}, ${delta}); commit;`,
      noId: `begin; ${mechanic} select set_config('korvana.bench', 'x', true);
        select public.record_part_usage(${pilot}, ${part}, ${delta}); commit;`,
      withId: `begin; ${mechanic} select set_config('korvana.bench', 'x', true);
        select public.record_part_usage(${pilot}, ${part}, ${delta}, '${id}'); commit;`,
      repeat: `begin; ${mechanic} select set_config('korvana.bench', 'x', true);
        select public.record_part_usage(${pilot}, ${repeated.part}, ${repeated.delta}, '${repeated.id}'); commit;`,
      leaderPlain: `begin; ${leader} select set_config('korvana.usage_write', 'tap', true); ${change} commit;`,
      leaderHistory: `begin; ${leader} select set_config('korvana.bench', 'x', true); ${change} commit;`,
    };
  };
  const started = nowMs();
  for (let r = 0; r < rounds && nowMs() - started < capMs; r++) {
    for (const [key, sql] of Object.entries(statements(r))) {
      const c0 = cpuMs(backendPid);
      const t0 = nowMs();
      await db.query(sql);
      kinds[key].times.push(nowMs() - t0);
      kinds[key].cpu += cpuMs(backendPid) - c0;
    }
  }
  await db.query(`update public.team_data set data = data #- '{settlement,usage,9999}' where user_id = '${leaderId}'`);
  for (const k of Object.values(kinds)) {
    line(`  ${k.label}`, summary(k.times), `   CPU ${fmt(k.cpu / k.times.length, 1)} ms per call`);
  }
  const ratio = (label, a, b) => console.log(`${`  ratio ${label}`.padEnd(52)} p50 ${fmt(summary(a.times).p50 / summary(b.times).p50)}`
    + `   CPU ${fmt(a.cpu / Math.max(1, b.cpu))}`);
  ratio('new tap id / before tap ids', kinds.withId, kinds.before);
  ratio('no tap id / before tap ids', kinds.noId, kinds.before);
  ratio('repeated tap id / before tap ids', kinds.repeat, kinds.before);
  ratio('leader\'s write, history / none', kinds.leaderHistory, kinds.leaderPlain);
}
