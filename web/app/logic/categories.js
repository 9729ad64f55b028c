// Part categories, derived from the part's name (never stored). Used by the settlement tab's
// filter and the mechanic page.

var CATEGORY_LIST = [
  { key: 'all', label: 'catFilterAll' },
  { key: 'axle', label: 'catFilterAxle' },
  { key: 'brake', label: 'catFilterBrake' },
  { key: 'engine', label: 'catFilterEngine' },
  { key: 'body', label: 'catFilterBody' },
  { key: 'misc', label: 'catFilterMisc' }
];

// A word starts after anything that is not a basic Latin letter, digit or underscore.
var CATEGORY_RULES = [
  { key: 'brake', test: /brake|caliper|(?:^|[^a-z0-9_])dis[ck]|(?:^|[^a-z0-9_])pad(?![a-z0-9_])/ },
  { key: 'axle', test: /(?:^|[^a-z0-9_])axle|wheel spacer|wheel hub|stub axle|wheel hexagonal|wheel nut/ },
  { key: 'engine', test: /exhaust|engine|motor|silencer/ },
  { key: 'body', test: /spoiler|fairing|bodywork|nassau|number plate|side box|front bar|rear bar/ }
];

function categorizePart(name) {
  var lower = String(name === undefined || name === null ? '' : name).toLowerCase();
  for (var i = 0; i < CATEGORY_RULES.length; i++) {
    if (CATEGORY_RULES[i].test.test(lower)) return CATEGORY_RULES[i].key;
  }
  return 'misc';
}
