// Admin password hashing for the settlement tab's lock.
//
// passwordSalt: 16 random bytes, base64.
// passwordHash: "pbkdf2-sha256$<iterations>$<base64 of the 32-byte key>", so the algorithm and
// its cost are read back from the stored text and can be raised later without breaking old hashes.
// Hashing runs synchronously (about 0.2 s) so that document intake can upgrade a clear password.

var ADMIN_HASH_ALGORITHM = 'pbkdf2-sha256';
var ADMIN_HASH_ITERATIONS = 210000;
// A stored cost above this is refused rather than freezing the page.
var ADMIN_HASH_MAX_ITERATIONS = 10000000;

function bytesToBase64(bytes) {
  var s = '';
  for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s);
}

function base64ToBytes(text) {
  var s = atob(text);
  var out = new Uint8Array(s.length);
  for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function utf8Bytes(text) {
  return new TextEncoder().encode(String(text));
}

function newPasswordSalt() {
  var salt = new Uint8Array(16);
  crypto.getRandomValues(salt);
  return bytesToBase64(salt);
}

function hashAdminPassword(password, saltText, iterations) {
  var cost = iterations || ADMIN_HASH_ITERATIONS;
  var key = zeveveSha256.pbkdf2(utf8Bytes(password), base64ToBytes(saltText), cost, 32);
  return ADMIN_HASH_ALGORITHM + '$' + cost + '$' + bytesToBase64(key);
}

// Writes new credentials into `admin` (the document's settlement.admin): the trimmed user name,
// a fresh salt and the hash. The clear password is never stored.
function setAdminCredentials(admin, username, password) {
  var salt = newPasswordSalt();
  admin.username = String(username).trim();
  admin.passwordSalt = salt;
  admin.passwordHash = hashAdminPassword(password, salt);
  delete admin.password;
}

function adminCredentialsSet(admin) {
  return !!(admin && typeof admin.passwordHash === 'string' && admin.passwordHash);
}

// True when the password hashes to the stored hash under the stored salt and cost.
function verifyAdminPassword(admin, password) {
  if (!adminCredentialsSet(admin) || typeof admin.passwordSalt !== 'string') return false;
  var parts = admin.passwordHash.split('$');
  if (parts.length !== 3 || parts[0] !== ADMIN_HASH_ALGORITHM || !/^[1-9][0-9]*$/.test(parts[1])) return false;
  var cost = Number(parts[1]);
  if (cost > ADMIN_HASH_MAX_ITERATIONS) return false;
  var actual;
  try {
    actual = hashAdminPassword(password, admin.passwordSalt, cost);
  } catch (e) {
    return false; // salt that is not base64
  }
  // Compare without stopping at the first difference.
  var expected = admin.passwordHash;
  if (actual.length !== expected.length) return false;
  var diff = 0;
  for (var i = 0; i < actual.length; i++) diff |= actual.charCodeAt(i) ^ expected.charCodeAt(i);
  return diff === 0;
}

// A login succeeds when the trimmed user name equals the stored one exactly and the password
// (as typed, blanks included) matches.
function checkAdminLogin(admin, username, password) {
  if (!adminCredentialsSet(admin)) return false;
  var nameOk = String(username).trim() === String(admin.username == null ? '' : admin.username);
  var passOk = verifyAdminPassword(admin, password);
  return nameOk && passOk;
}
