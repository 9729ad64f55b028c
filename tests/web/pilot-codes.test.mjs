// A pilot code as the team panel shows it: grouped for reading aloud, and the end of its validity
// in either language, with the time of day only when it is near.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWorkspaceLogic, LOGIC_SCRIPTS } from './load-scripts.mjs';

process.env.TZ = 'Europe/Budapest';
const ctx = loadWorkspaceLogic({ scripts: [...LOGIC_SCRIPTS, 'logic/pilot-codes.js'] });

test('six digits read in two groups; anything else as it is', () => {
  const cases = [['204305', '204 305'], ['000007', '000 007'], ['20430', '20430'], ['ABC123', 'ABC123'], [null, ''], [204305, '204 305']];
  for (const [code, shown] of cases) assert.equal(ctx.groupPilotCode(code), shown, String(code));
});

test('the expiry reads as a day, or as a day and a time within two days, in local time', () => {
  const now = Date.parse('2026-12-15T10:00:00+01:00');
  const cases = [
    // a week ahead: the day only
    ['2026-12-22T10:00:00+01:00', 'hu', 'dec. 22'],
    ['2026-12-22T10:00:00+01:00', 'en', '22 Dec'],
    // stored in UTC late in the evening: the local day is the next one
    ['2026-12-21T23:30:00Z', 'hu', 'dec. 22'],
    ['2027-01-03T12:00:00+01:00', 'hu', 'jan. 3'],
    ['2027-09-30T12:00:00+02:00', 'hu', 'szept. 30'],
    // within two days: with the time
    ['2026-12-15T18:05:00+01:00', 'hu', 'dec. 15. 18:05'],
    ['2026-12-16T09:00:00+01:00', 'en', '16 Dec, 09:00'],
    // unreadable
    ['not a time', 'hu', ''],
    [null, 'en', ''],
  ];
  for (const [at, lang, shown] of cases) assert.equal(ctx.formatPilotCodeExpiry(at, lang, now), shown, `${at} ${lang}`);
});

test('the panel texts put the date into its sentence', () => {
  ctx.state = { lang: 'hu', currency: 'EUR' };
  assert.equal(ctx.t('teamPilotCodeValidUntil', 'dec. 22'), 'érvényes: dec. 22-ig');
  ctx.state = { lang: 'en', currency: 'EUR' };
  assert.equal(ctx.t('teamPilotCodeValidUntil', '22 Dec'), 'valid until 22 Dec');
});
