// The order list: every part whose stock is below its minimum (`minStock`), with the quantity that
// brings it back up to the minimum and what that costs at the buy price.
// Pure: reads the catalogue it is given and the current language, touches no page element.

// The order categories come in the order of the settlement tab's filter chips.
var ORDER_CATEGORY_ORDER = CATEGORY_LIST.filter(function (c) { return c.key !== 'all'; });

var orderNameCollators = {};

function orderNameCollator() {
  var lang = currentLang();
  if (!orderNameCollators[lang]) {
    orderNameCollators[lang] = new Intl.Collator(lang === 'en' ? 'en' : 'hu', { sensitivity: 'base', numeric: true });
  }
  return orderNameCollators[lang];
}

// The part's minimum stock, or null when it has none.
function partMinStock(part) {
  return isObject(part) && 'minStock' in part ? minStockValue(part.minStock) : null;
}

function isBelowMinimum(part) {
  var min = partMinStock(part);
  return min !== null && numberOrZero(part.stock) < min;
}

// The dictionary key of a category's label.
function categoryLabelKey(category) {
  for (var i = 0; i < ORDER_CATEGORY_ORDER.length; i++) {
    if (ORDER_CATEGORY_ORDER[i].key === category) return ORDER_CATEGORY_ORDER[i].label;
  }
  return 'catFilterMisc';
}

function categoryRank(category) {
  for (var i = 0; i < ORDER_CATEGORY_ORDER.length; i++) {
    if (ORDER_CATEGORY_ORDER[i].key === category) return i;
  }
  return ORDER_CATEGORY_ORDER.length;
}

// The rows of the order list, sorted by category, then by name (in the language's collation),
// then by id: { part, name, category, stock, minStock, quantity, buyPrice, lineCost }. The
// quantity fills the stock up to the minimum in whole units; amounts are euros.
function orderListRows(catalog) {
  var rows = [];
  (Array.isArray(catalog) ? catalog : []).forEach(function (part) {
    if (!isBelowMinimum(part)) return;
    var stock = numberOrZero(part.stock);
    var min = partMinStock(part);
    var quantity = Math.ceil(min - stock);
    var name = String(part.name === undefined || part.name === null ? '' : part.name);
    var buy = numberOrZero(part.buyPrice);
    rows.push({
      part: part, name: name, category: categorizePart(name), stock: stock, minStock: min,
      quantity: quantity, buyPrice: buy, lineCost: buy * quantity
    });
  });
  var collator = orderNameCollator();
  rows.sort(function (a, b) {
    return (categoryRank(a.category) - categoryRank(b.category)) || collator.compare(a.name, b.name) ||
      (numberOrZero(a.part.id) - numberOrZero(b.part.id));
  });
  return rows;
}

// The order's cost in euros.
function orderListTotal(rows) {
  return rows.reduce(function (sum, row) { return sum + row.lineCost; }, 0);
}
