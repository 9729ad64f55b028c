// In-page confirm and alert dialogs: window.appConfirm(message) and window.appAlert(message)
// resolve to true (OK, Enter) or false (Cancel, Escape, a click beside the box). The browser's
// own dialogs can return at once without showing anything inside an embedded web view, so the
// pages never use them. Self-contained: brings its own markup and styles, and fixed colours so
// that it looks the same on any page. Loading it twice changes nothing.
(function () {
  'use strict';
  if (typeof window.appConfirm === 'function') return;

  var TEXTS = {
    hu: { confirmTitle: 'Megerősítés szükséges', alertTitle: 'Figyelem', ok: 'Rendben', cancel: 'Mégse' },
    en: { confirmTitle: 'Confirmation needed', alertTitle: 'Notice', ok: 'OK', cancel: 'Cancel' }
  };
  var lang = (document.documentElement.getAttribute('lang') || '').toLowerCase();
  var texts = lang.indexOf('en') === 0 ? TEXTS.en : TEXTS.hu;

  var CSS =
    '.acm-overlay{position:fixed;inset:0;background:rgba(15,20,18,0.55);display:none;z-index:9999;' +
      'padding:16px;box-sizing:border-box;font-family:\'IBM Plex Sans\',sans-serif;}' +
    '.acm-overlay.open{display:flex;align-items:center;justify-content:center;}' +
    '.acm-box{background:#FFFFFF;border:1px solid #DBE1DF;border-top:3px solid #FF5A1F;border-radius:12px;' +
      'padding:22px;width:100%;max-width:340px;box-sizing:border-box;}' +
    '.acm-title{font-family:\'Oswald\',sans-serif;font-size:17px;text-transform:uppercase;' +
      'letter-spacing:.3px;margin:0 0 10px;color:#171A19;}' +
    '.acm-msg{font-size:14px;line-height:1.5;color:#171A19;margin:0 0 18px;white-space:pre-line;}' +
    '.acm-actions{display:flex;justify-content:flex-end;gap:8px;}' +
    // A notice hides Cancel also on pages whose own rules give buttons a display value.
    '.acm-overlay [hidden]{display:none !important;}' +
    '.acm-btn{border:1px solid #DBE1DF;border-radius:8px;background:#FFFFFF;color:#171A19;font-weight:600;' +
      'padding:9px 16px;font-size:13px;font-family:inherit;cursor:pointer;}' +
    '.acm-btn:hover{border-color:#FF5A1F;}' +
    '.acm-btn.primary{background:#FF5A1F;border-color:#FF5A1F;color:#2B1206;}' +
    '.acm-btn.primary:hover{background:#ff6b38;}';

  var style = document.createElement('style');
  style.textContent = CSS;
  document.head.appendChild(style);

  var overlay = document.createElement('div');
  overlay.className = 'acm-overlay';
  overlay.innerHTML =
    '<div class="acm-box" role="dialog" aria-modal="true" aria-labelledby="acmTitle">' +
      '<h3 class="acm-title" id="acmTitle"></h3>' +
      '<p class="acm-msg" id="acmMsg"></p>' +
      '<div class="acm-actions">' +
        '<button type="button" class="acm-btn" id="acmCancel"></button>' +
        '<button type="button" class="acm-btn primary" id="acmOk"></button>' +
      '</div>' +
    '</div>';
  var titleEl = overlay.querySelector('#acmTitle');
  var msgEl = overlay.querySelector('#acmMsg');
  var cancelBtn = overlay.querySelector('#acmCancel');
  var okBtn = overlay.querySelector('#acmOk');

  function attach() { document.body.appendChild(overlay); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();

  function show(isConfirm, message) {
    // Asked for before the document has been parsed: the dialog must be seen to be answered.
    if (!overlay.isConnected && document.body) attach();
    // A key press whose handler asks the question is still on its way up to the document, and
    // its keypress would press the OK button that now has the focus: it must not answer the
    // dialog it opened, so it is ignored below and its default action cancelled.
    var opener = window.event;
    if (opener && opener.type === 'keydown') opener.preventDefault();
    titleEl.textContent = isConfirm ? texts.confirmTitle : texts.alertTitle;
    msgEl.textContent = message == null ? '' : String(message);
    okBtn.textContent = texts.ok;
    cancelBtn.textContent = texts.cancel;
    cancelBtn.hidden = !isConfirm;
    overlay.classList.add('open');
    okBtn.focus();

    return new Promise(function (resolve) {
      function finish(answer) {
        overlay.classList.remove('open');
        okBtn.removeEventListener('click', onOk);
        cancelBtn.removeEventListener('click', onCancel);
        overlay.removeEventListener('mousedown', onBeside);
        document.removeEventListener('keydown', onKey);
        resolve(answer);
      }
      function onOk() { finish(true); }
      function onCancel() { finish(false); }
      function onBeside(e) { if (e.target === overlay) finish(false); }
      function onKey(e) {
        if (e === opener) return;
        if (e.key === 'Escape') finish(false);
        else if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      }
      okBtn.addEventListener('click', onOk);
      cancelBtn.addEventListener('click', onCancel);
      overlay.addEventListener('mousedown', onBeside);
      document.addEventListener('keydown', onKey);
    });
  }

  window.appConfirm = function (message) { return show(true, message); };
  window.appAlert = function (message) { return show(false, message); };
})();
