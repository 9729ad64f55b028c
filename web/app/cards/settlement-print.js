// The settlement print summary of the active pilot and its print button: a PDF inside the
// desktop window, the browser's print dialog elsewhere. The summary is built at each press only.

function settlementSection(box, titleKey, lines) {
  box.appendChild(newEl('div', 'ps-section', t(titleKey)));
  if (!lines.length) {
    box.appendChild(newEl('div', 'ps-none', t('settlementPrintNoneHint')));
    return;
  }
  lines.forEach(function (line) {
    var row = newEl('div', 'ps-line');
    row.appendChild(newEl('span', 'ps-line-label', line[0]));
    row.appendChild(newEl('span', 'ps-line-value', formatEur(line[1])));
    box.appendChild(row);
  });
}

function renderSettlementPrintSummary() {
  var box = byId('settlementPrintSummary');
  var d = settlementSummaryData(state.settlement.activePilotId);
  var fallback = t('printClientFallback');
  var fragment = document.createDocumentFragment();

  var head = newEl('div', 'ps-head');
  if (typeof state.team.logo === 'string' && state.team.logo !== '') {
    var logo = newEl('img', 'ps-logo');
    logo.src = state.team.logo;
    logo.alt = '';
    head.appendChild(logo);
  }
  var titles = newEl('div', 'ps-titles');
  titles.appendChild(newEl('div', 'ps-title', d.teamName || t('printTeamFallback')));
  titles.appendChild(newEl('div', 'ps-date', t('settlementPrintTitle', d.pilotName === null ? fallback : d.pilotName)));
  head.appendChild(titles);
  fragment.appendChild(head);

  settlementSection(fragment, 'settlementPrintQuoteSection', d.quoteLines.map(function (l) {
    return [l.name === null ? fallback : l.name, l.total];
  }));
  settlementSection(fragment, 'settlementPrintPartsSection', d.parts.map(function (p) {
    return [p.name + ' × ' + p.count, p.amount];
  }));
  settlementSection(fragment, 'settlementPrintTiresSection', d.tires
    ? [[t('tireSetsUsedLabel') + ': ' + d.tires.sets + ' × ' + formatEur(d.tires.pricePerSet), d.tires.total]]
    : []);
  settlementSection(fragment, 'settlementPrintEngineSection', d.engine
    ? [[d.engine.note || t('engineRebuildEyebrow'), d.engine.amount]]
    : []);
  settlementSection(fragment, 'settlementPrintCustomSection', d.custom.map(function (c) {
    return [c.name, c.amount];
  }));

  var grand = newEl('div', 'ps-grand');
  grand.appendChild(newEl('span', 'ps-grand-label', t('settlementPrintGrandLabel')));
  grand.appendChild(newEl('span', 'ps-grand-value', formatEur(d.grand)));
  fragment.appendChild(grand);

  box.textContent = '';
  box.appendChild(fragment);
}

function settlementPdfBaseName() {
  var name = state.team && typeof state.team.name === 'string' && state.team.name !== '' ? state.team.name : 'Korvana';
  return name + '_elszamolas';
}

function printSettlement() {
  renderSettlementPrintSummary();
  if (isDesktopShell()) return exportPrintSummaryAsPdf('settlementPrintSummary', settlementPdfBaseName());
  document.body.classList.add('print-mode-settlement');
  window.print();
  return undefined;
}

function attachSettlementPrintHandlers() {
  byId('settlementPrintBtn').addEventListener('click', printSettlement);
  // After printing (or cancelling) the browser's own print command prints the quote again.
  window.addEventListener('afterprint', function () {
    document.body.classList.remove('print-mode-settlement');
  });
}

attachSettlementPrintHandlers();
