// The account pages' own texts for the errors of the backend's authentication service.
// The service answers in English; the pages speak Hungarian, so every error whose code is known
// here is shown in the page's words. Only an error of an unknown code shows the service's text.
// window.zeveveAuthErrorText(error) -> the text to show for an error of a sign-in, sign-up,
// password reset or password change.
(function () {
  'use strict';

  var TEXTS = {
    invalid_credentials: 'Hibás e-mail cím vagy jelszó.',
    user_already_exists: 'Ezzel az e-mail címmel már van fiók. Jelentkezz be, vagy kérj új jelszót az „Elfelejtett jelszó” linkkel.',
    email_exists: 'Ezzel az e-mail címmel már van fiók. Jelentkezz be, vagy kérj új jelszót az „Elfelejtett jelszó” linkkel.',
    email_address_invalid: 'Érvénytelen e-mail cím. Ellenőrizd, hogy jól írtad-e be.',
    email_not_confirmed: 'Az e-mail címed még nincs megerősítve. Nézd meg a postaládád a megerősítő linkért.',
    over_request_rate_limit: 'Túl sok próbálkozás rövid időn belül. Várj egy kicsit, és próbáld újra.',
    over_email_send_rate_limit: 'Túl sok e-mailt kértél rövid időn belül. Várj egy kicsit, és próbáld újra.',
    signup_disabled: 'Új fiók létrehozása most nem lehetséges.',
    email_provider_disabled: 'Új fiók létrehozása most nem lehetséges.',
    user_banned: 'Ez a fiók le van tiltva.',
    user_not_found: 'Nincs ilyen fiók.',
    same_password: 'Az új jelszó nem lehet ugyanaz, mint a régi.',
    session_not_found: 'A bejelentkezésed lejárt. Jelentkezz be újra.',
    session_expired: 'A bejelentkezésed lejárt. Jelentkezz be újra.',
    refresh_token_not_found: 'A bejelentkezésed lejárt. Jelentkezz be újra.',
    refresh_token_already_used: 'A bejelentkezésed lejárt. Jelentkezz be újra.',
    otp_expired: 'A link lejárt vagy már felhasználták. Kérj újat.',
    email_address_not_authorized: 'Erre az e-mail címre most nem tudunk levelet küldeni.',
    captcha_failed: 'Az ellenőrzés nem sikerült. Próbáld újra.',
    request_timeout: 'A szolgáltatás nem válaszolt időben. Próbáld újra.',
    unexpected_failure: 'Váratlan hiba történt a szolgáltatásnál. Próbáld újra később.'
  };
  var UNREACHABLE = 'A szolgáltatás most nem érhető el. Ellenőrizd az internetkapcsolatot, és próbáld újra.';
  var WEAK_PASSWORD = 'A jelszó túl gyenge. Válassz hosszabbat, amelyben betűk és számok is vannak.';
  var PWNED_PASSWORD = 'Ez a jelszó ismert adatszivárgásokban szerepel. Válassz másikat.';
  var INVALID_INPUT = 'Hibás adatok. Ellenőrizd az e-mail címet és a jelszót.';
  // How browsers word a request that got no answer at all.
  var FETCH_FAILED = /failed to fetch|networkerror|load failed|fetch failed/i;

  function passwordLength(n) {
    return 'A jelszónak legalább ' + n + ' karakter hosszúnak kell lennie.';
  }

  function weakPasswordText(error) {
    var reasons = (error && Array.isArray(error.reasons)) ? error.reasons : [];
    var message = String((error && error.message) || '');
    if (reasons.indexOf('pwned') !== -1) return PWNED_PASSWORD;
    var least = /at least (\d+)/i.exec(message);
    if (least && (reasons.length === 0 || reasons.indexOf('length') !== -1)) return passwordLength(least[1]);
    return WEAK_PASSWORD;
  }

  // validation_failed covers every malformed request; its message tells what was wrong.
  function validationText(error) {
    var message = String((error && error.message) || '');
    if (/email/i.test(message)) return TEXTS.email_address_invalid;
    var least = /password should be at least (\d+)/i.exec(message);
    if (least) return passwordLength(least[1]);
    var most = /password should be at most (\d+)/i.exec(message);
    if (most) return 'A jelszó legfeljebb ' + most[1] + ' karakter hosszú lehet.';
    return INVALID_INPUT;
  }

  function authErrorText(error) {
    if (!error) return '';
    var code = typeof error.code === 'string' ? error.code : '';
    if (code === 'weak_password' || error.name === 'AuthWeakPasswordError') return weakPasswordText(error);
    if (code === 'validation_failed') return validationText(error);
    if (code && Object.prototype.hasOwnProperty.call(TEXTS, code)) return TEXTS[code];
    // No answer, or a server failure the library reports without the body (status 0 or 5xx);
    // a failed request made by the browser itself (offline) also lands here.
    if (error.name === 'AuthRetryableFetchError' || (error instanceof TypeError && /fetch/i.test(String(error.message)))) {
      return UNREACHABLE;
    }
    if (!code && error.status === 429) return TEXTS.over_request_rate_limit;
    var text = String(error.message || '');
    if (!code && FETCH_FAILED.test(text)) return UNREACHABLE;
    return text || String(error);
  }

  // A procedure's error: its own text (the procedures answer in Hungarian), or the page's words
  // when the request never reached the backend.
  function serviceErrorText(error) {
    var text = String((error && error.message) || error || '');
    return FETCH_FAILED.test(text) && !(error && error.code) ? UNREACHABLE : text;
  }

  window.zeveveAuthErrorText = authErrorText;
  window.zeveveServiceErrorText = serviceErrorText;
})();
