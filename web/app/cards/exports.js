// CSV downloads: the active pilot's settlement and, in admin mode, the whole team's (settlement
// tab), and the quote (quote tab). The text comes from logic/csv.js; the file is handed over as a
// download, which a browser saves and the desktop window puts into the Downloads folder as it
// does the PDFs.

// Saves `text` as a file download named `fileName`.
function downloadTextFile(text, fileName, type) {
  var blob = new Blob([text], { type: type });
  var url = URL.createObjectURL(blob);
  var a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

function downloadCsv(text, fileName) {
  downloadTextFile(text, fileName, 'text/csv;charset=utf-8');
}

function downloadActivePilotSettlementCsv() {
  var id = state.settlement.activePilotId;
  downloadCsv(pilotSettlementCsv(id), pilotSettlementCsvFileName(id));
}

// The whole team's figures are the admin's: outside admin mode the button is hidden and does
// nothing.
function downloadTeamSettlementCsv() {
  if (!isAdmin) return;
  downloadCsv(teamSettlementCsv(), teamSettlementCsvFileName());
}

function downloadQuoteCsv() {
  downloadCsv(quoteCsv(), quoteCsvFileName());
}

function attachExportHandlers() {
  byId('settlementCsvBtn').addEventListener('click', downloadActivePilotSettlementCsv);
  byId('teamSettlementCsvBtn').addEventListener('click', downloadTeamSettlementCsv);
  byId('quoteCsvBtn').addEventListener('click', downloadQuoteCsv);
}

attachExportHandlers();
