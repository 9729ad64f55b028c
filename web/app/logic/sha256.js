// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 for the admin password, taken from the audited
// @noble/hashes library (web/vendor/noble-hashes.js, loaded before this file). It works in every
// context, also where the workspace is served over plain HTTP on a local network and the browser
// withholds its built-in crypto API, and it runs synchronously, as the document intake needs.
// Inputs and outputs are Uint8Arrays.

var zeveveSha256 = (function () {
  'use strict';
  var lib = nobleHashes;

  function sha256(bytes) {
    return lib.sha256(bytes);
  }

  function hmac(key, message) {
    return lib.hmac(lib.sha256, key, message);
  }

  function pbkdf2(password, salt, iterations, length) {
    return lib.pbkdf2(lib.sha256, password, salt, { c: iterations, dkLen: length });
  }

  return { sha256: sha256, hmac: hmac, pbkdf2: pbkdf2 };
})();
