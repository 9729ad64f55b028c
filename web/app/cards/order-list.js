// The order list card of admin mode: every part whose stock is below its minimum, the quantity
// to order and its cost, and the order's total; printed or saved as a PDF like the other
// summaries, and downloaded as CSV. The rows come from logic/order-list.js.

function orderCell(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  node.textContent = text;
  return node;
}

// One table row's cells: category, name, stock, minimum, quantity, buy price, line cost.
function orderRowCells(row) {
  return [
    [null, t(categoryLabelKey(row.category))],
    ['order-name', row.name],
    ['num', String(row.stock)],
    ['num', String(row.minStock)],
    ['num strong', String(row.quantity)],
    ['num', formatEur(row.buyPrice)],
    ['num', formatEur(row.lineCost)]
  ];
}

// Shows the card (and the whole team's CSV button of the settlement tab) in admin mode only, and
// fills it. Part of the settlement totals' redraw, so that it follows every stock change.
function renderOrderList() {
  var card = byId('orderListCard');
  var teamCsv = byId('teamSettlementCsvBtn');
  if (teamCsv) teamCsv.hidden = !isAdmin;
  card.hidden = !isAdmin;
  if (!isAdmin) return;
  var rows = orderListRows(state.settlement.catalog);
  var table = byId('orderListTable');
  var body = table.tBodies[0];
  var fragment = document.createDocumentFragment();
  rows.forEach(function (row) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-part-id', String(row.part.id));
    orderRowCells(row).forEach(function (cell) { tr.appendChild(orderCell('td', cell[0], cell[1])); });
    fragment.appendChild(tr);
  });
  body.textContent = '';
  body.appendChild(fragment);
  table.hidden = rows.length === 0;
  byId('orderListEmpty').hidden = rows.length > 0;
  byId('orderTotalOut').textContent = formatEur(orderListTotal(rows));
}

// ---- Print summary ---------------------------------------------------------------------------

var ORDER_PRINT_HEADERS = [
  [null, 'orderColCategory'], [null, 'colName'], ['num', 'orderColStock'], ['num', 'orderColMin'],
  ['num', 'orderColQty'], ['num', 'orderColBuy'], ['num', 'orderColCost']
];

function renderOrderPrintSummary() {
  var box = byId('orderPrintSummary');
  var rows = orderListRows(state.settlement.catalog);
  var fragment = document.createDocumentFragment();

  var head = orderCell('div', 'ps-head', '');
  if (typeof state.team.logo === 'string' && state.team.logo !== '') {
    var logo = document.createElement('img');
    logo.className = 'ps-logo';
    logo.src = state.team.logo;
    logo.alt = '';
    head.appendChild(logo);
  }
  var titles = orderCell('div', 'ps-titles', '');
  titles.appendChild(orderCell('div', 'ps-title', String(state.team.name || '').trim() || t('printTeamFallback')));
  titles.appendChild(orderCell('div', 'ps-date', t('orderPrintTitle', todayIso())));
  head.appendChild(titles);
  fragment.appendChild(head);

  var table = orderCell('table', 'ps-table', '');
  var thead = document.createElement('thead');
  var hr = document.createElement('tr');
  ORDER_PRINT_HEADERS.forEach(function (h) { hr.appendChild(orderCell('th', h[0], t(h[1]))); });
  thead.appendChild(hr);
  table.appendChild(thead);
  var tbody = document.createElement('tbody');
  rows.forEach(function (row) {
    var tr = document.createElement('tr');
    orderRowCells(row).forEach(function (cell) {
      tr.appendChild(orderCell('td', cell[0] && cell[0].indexOf('num') === 0 ? 'num' : null, cell[1]));
    });
    tbody.appendChild(tr);
  });
  table.appendChild(tbody);
  fragment.appendChild(table);
  if (!rows.length) fragment.appendChild(orderCell('div', 'ps-none', t('orderListEmpty')));

  var grand = orderCell('div', 'ps-grand', '');
  grand.appendChild(orderCell('span', 'ps-grand-label', t('orderTotalLabel')));
  grand.appendChild(orderCell('span', 'ps-grand-value', formatEur(orderListTotal(rows))));
  fragment.appendChild(grand);

  box.textContent = '';
  box.appendChild(fragment);
}

// A PDF inside the desktop window, the browser's print dialog elsewhere (the print rules then
// show the order summary alone).
function printOrderList() {
  renderOrderPrintSummary();
  if (isDesktopShell()) return exportPrintSummaryAsPdf('orderPrintSummary', orderFileBaseName());
  document.body.classList.remove('print-mode-settlement');
  document.body.classList.add('print-mode-order');
  window.print();
  return undefined;
}

function downloadOrderCsv() {
  downloadCsv(orderCsv(), csvFileName(orderFileBaseName()));
}

function attachOrderListHandlers() {
  byId('orderPrintBtn').addEventListener('click', printOrderList);
  byId('orderCsvBtn').addEventListener('click', downloadOrderCsv);
  window.addEventListener('afterprint', function () {
    document.body.classList.remove('print-mode-order');
  });
}

attachOrderListHandlers();
