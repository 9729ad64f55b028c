// Start-up of the workspace, in order. Runs last, after every card's script has been loaded.
(function startWorkspace() {
  initState();
  attachFrameHandlers();

  document.documentElement.lang = state.lang;
  // The first redraw shows the local document while the gate's overlay still covers the page.
  renderAll();

  fetchExchangeRatesIfNeeded();
  fetchFuelPricesIfNeeded();

  checkForUpdate();
  setInterval(checkForUpdate, UPDATE_CHECK_INTERVAL_MS);

  // Cloud sync hooks into saving from here on.
  installCloudSaveHook();

  if (window.zeveveGateReady && typeof window.zeveveGateReady.then === 'function') {
    window.zeveveGateReady.then(function (access) {
      if (!access) return; // the gate is sending the user elsewhere
      initCloudSync(window.zeveveSession);
      subscribeToCloudChanges(window.zeveveSession);
      showTeamManagePanel(access);
    });
  }

  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible' && window.zeveveSession && cloudSyncReady) {
      initCloudSync(window.zeveveSession);
    }
  });

  window.addEventListener('load', function () {
    if ('serviceWorker' in navigator) {
      navigator.serviceWorker.register('sw.js').catch(function () {});
    }
  });
})();
