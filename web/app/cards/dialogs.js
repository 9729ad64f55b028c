// The workspace's own confirm and alert dialogs (never the browser's): one overlay, reused.
// Both resolve true for OK or Enter, false for Cancel, Escape or a press on the dim layer.

function showAppDialog(message, withCancel) {
  var overlay = document.getElementById('confirmModal');
  var okBtn = document.getElementById('confirmModalOkBtn');
  var cancelBtn = document.getElementById('confirmModalCancelBtn');
  document.getElementById('confirmModalTitle').textContent = t(withCancel ? 'confirmTitle' : 'alertTitle');
  document.getElementById('confirmModalMsg').textContent = String(message);
  okBtn.textContent = t('confirmOk');
  cancelBtn.textContent = t('confirmCancel');
  cancelBtn.hidden = !withCancel;
  overlay.classList.add('open');
  okBtn.focus();
  // A dialog opened by a key press (Enter in a field that adds something) must not be answered
  // by that same press: neither when it reaches the document's listener below, nor by the
  // press turning into a click on the OK button that now has the focus.
  var openingEvent = window.event;
  var openedAt = performance.now();
  if (openingEvent && openingEvent.type === 'keydown') openingEvent.preventDefault();

  return new Promise(function (resolve) {
    function finish(answer) {
      overlay.classList.remove('open');
      okBtn.removeEventListener('click', onOk);
      cancelBtn.removeEventListener('click', onCancel);
      overlay.removeEventListener('mousedown', onBackdrop);
      document.removeEventListener('keydown', onKey);
      resolve(answer);
    }
    function onOk() { finish(true); }
    function onCancel() { finish(false); }
    function onBackdrop(e) { if (e.target === overlay) finish(false); }
    function onKey(e) {
      if (e === openingEvent || e.timeStamp < openedAt) return;
      if (e.key === 'Escape') finish(false);
      else if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    }
    okBtn.addEventListener('click', onOk);
    cancelBtn.addEventListener('click', onCancel);
    overlay.addEventListener('mousedown', onBackdrop);
    document.addEventListener('keydown', onKey);
  });
}

function appConfirm(message) {
  return showAppDialog(message, true);
}

function appAlert(message) {
  return showAppDialog(message, false);
}
