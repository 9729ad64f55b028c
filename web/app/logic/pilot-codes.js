// Pilot codes as the team panel shows them: grouped for reading aloud, with the day (and, near
// its end, the time) until which the code is valid, in the interface language.

// "204305" reads out as "204 305"; anything that is not six digits is shown as it is. The code
// sent and copied stays the six digits.
function groupPilotCode(code) {
  var text = String(code === undefined || code === null ? '' : code);
  return /^\d{6}$/.test(text) ? text.slice(0, 3) + ' ' + text.slice(3) : text;
}

var PILOT_CODE_MONTHS = {
  hu: ['jan.', 'febr.', 'márc.', 'ápr.', 'máj.', 'jún.', 'júl.', 'aug.', 'szept.', 'okt.', 'nov.', 'dec.'],
  en: ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
};
// A code that ends within this time is shown with the time of day as well.
var PILOT_CODE_EXPIRY_TIME_WITHIN_MS = 48 * 3600 * 1000;

function twoDigits(n) {
  return (n < 10 ? '0' : '') + n;
}

// The end of a code's validity in local time, for the `teamPilotCodeValidUntil` text:
// "dec. 22" / "22 Dec", or "dec. 22. 14:30" / "22 Dec, 14:30" within two days of `now`
// (milliseconds). Empty for a time that cannot be read.
function formatPilotCodeExpiry(expires, lang, now) {
  var at = new Date(expires === null || expires === undefined ? NaN : expires);
  if (!Number.isFinite(at.getTime())) return '';
  var withTime = at.getTime() - Number(now) < PILOT_CODE_EXPIRY_TIME_WITHIN_MS;
  var time = twoDigits(at.getHours()) + ':' + twoDigits(at.getMinutes());
  if (lang === 'en') return at.getDate() + ' ' + PILOT_CODE_MONTHS.en[at.getMonth()] + (withTime ? ', ' + time : '');
  return PILOT_CODE_MONTHS.hu[at.getMonth()] + ' ' + at.getDate() + (withTime ? '. ' + time : '');
}
