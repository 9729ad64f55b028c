// Texts, display currency, money conversion and formatting, escaping.
// Everything here reads the current state document `state` (language, currency, rates) and
// touches no page element, so it runs the same in the page and in node tests.

var CURRENCY_META = {
  EUR: { localeHu: 'hu-HU', localeEn: 'en-IE', decimals: 2, symbol: '€' },
  HUF: { localeHu: 'hu-HU', localeEn: 'hu-HU', decimals: 0, symbol: 'Ft' },
  GBP: { localeHu: 'en-GB', localeEn: 'en-GB', decimals: 2, symbol: '£' }
};

function currentLang() {
  return state && state.lang === 'en' ? 'en' : 'hu';
}

// Reads a value as a number; anything that is not a finite number counts as 0.
function numberOrZero(value) {
  var n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

// A typed amount or a table cell: empty, not a number or negative counts as 0.
function nonNegativeNumber(raw) {
  var n = raw === '' || raw === null || raw === undefined ? 0 : Number(raw);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// Units of `code` per euro, or null when none is known.
function exchangeRateFor(code) {
  var rates = state && state.exchangeRates;
  var rate = rates ? rates[code] : null;
  return typeof rate === 'number' && Number.isFinite(rate) && rate > 0 ? rate : null;
}

// The currency amounts are shown in: the chosen one when it is EUR or has a known rate, else EUR.
function effectiveCurrency() {
  var cur = state && state.currency;
  if (cur === 'HUF' || cur === 'GBP') return exchangeRateFor(cur) ? cur : 'EUR';
  return 'EUR';
}

function currencyUnitSymbol() {
  return CURRENCY_META[effectiveCurrency()].symbol;
}

function convertFromEur(amountEur) {
  var cur = effectiveCurrency();
  var n = numberOrZero(amountEur);
  return cur === 'EUR' ? n : n * exchangeRateFor(cur);
}

function convertToEur(amountDisplay) {
  var cur = effectiveCurrency();
  var n = numberOrZero(amountDisplay);
  return cur === 'EUR' ? n : n / exchangeRateFor(cur);
}

// Rounds to the effective currency's decimals, halves going up.
function roundMoney(n) {
  var factor = Math.pow(10, CURRENCY_META[effectiveCurrency()].decimals);
  return Math.round(numberOrZero(n) * factor) / factor;
}

function toDisplayNumber(eurAmount) {
  return roundMoney(convertFromEur(numberOrZero(eurAmount)));
}

function toEurNumber(displayAmount) {
  return convertToEur(displayAmount);
}

var moneyFormatters = {};

function moneyFormatter(cur, lang) {
  var key = cur + '/' + lang;
  if (!moneyFormatters[key]) {
    var meta = CURRENCY_META[cur];
    moneyFormatters[key] = new Intl.NumberFormat(lang === 'en' ? meta.localeEn : meta.localeHu, {
      style: 'currency',
      currency: cur,
      minimumFractionDigits: meta.decimals,
      maximumFractionDigits: meta.decimals,
      // Group thousands in four-digit amounts too (1 234,50 EUR), as in larger ones.
      useGrouping: 'always'
    });
  }
  return moneyFormatters[key];
}

// Formats an amount stored in euros in the effective display currency.
function formatEur(n) {
  var cur = effectiveCurrency();
  var value = convertFromEur(numberOrZero(n));
  // An amount that rounds to zero shows as zero, never as a negative zero ("-0,00 EUR").
  if (Math.abs(value) * Math.pow(10, CURRENCY_META[cur].decimals) < 0.5) value = 0;
  return moneyFormatter(cur, currentLang()).format(value);
}

// Looks a text up in the current language and fills its placeholders (see texts.js).
function t(key) {
  var table = translations[currentLang()];
  var entry = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  if (entry === undefined) return key;
  var names = TEXT_ARGS[key] || [];
  var named = {};
  for (var i = 0; i < names.length; i++) named[names[i]] = arguments[i + 1];
  var template = typeof entry === 'function' ? entry(named) : entry;
  return template.replace(/\{(\w+)\}/g, function (whole, name) {
    if (name === 'unit') return currencyUnitSymbol();
    if (name === 'source' && TEXT_SOURCES[key]) return TEXT_SOURCES[key];
    if (Object.prototype.hasOwnProperty.call(named, name)) {
      var v = named[name];
      return v === undefined || v === null ? '' : String(v);
    }
    return whole;
  });
}

var HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(s) {
  return String(s === undefined || s === null ? '' : s).replace(/[&<>"']/g, function (c) {
    return HTML_ESCAPES[c];
  });
}

// The exchange-rate hint's rate: at most four fraction digits in the language's locale.
function formatRate(rate) {
  return new Intl.NumberFormat(currentLang() === 'en' ? 'en-GB' : 'hu-HU', { maximumFractionDigits: 4 }).format(rate);
}
