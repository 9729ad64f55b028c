// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (FIPS 180-4, RFC 2104, RFC 8018) in plain JS.
// The workspace is also served over plain HTTP on local networks, where the browser withholds
// its built-in crypto API; this code works in every context and gives the same bytes.
// Inputs and outputs are Uint8Arrays.

var zeveveSha256 = (function () {
  'use strict';

  var K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
  ]);
  var H0 = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

  // One compression: `w` holds the 16 words of the block (its 64 slots are used as the schedule);
  // the result is written into `out`, which may be `state` itself.
  function compress(state, w, out) {
    var i, s0, s1, t1, t2;
    for (i = 16; i < 64; i++) {
      var x = w[i - 15], y = w[i - 2];
      s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    var a = state[0], b = state[1], c = state[2], d = state[3];
    var e = state[4], f = state[5], g = state[6], h = state[7];
    for (i = 0; i < 64; i++) {
      s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      t1 = (h + s1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
      s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      t2 = (s0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    out[0] = (state[0] + a) | 0; out[1] = (state[1] + b) | 0;
    out[2] = (state[2] + c) | 0; out[3] = (state[3] + d) | 0;
    out[4] = (state[4] + e) | 0; out[5] = (state[5] + f) | 0;
    out[6] = (state[6] + g) | 0; out[7] = (state[7] + h) | 0;
  }

  // Hashes `bytes` starting from `initial` (a state after `prefixLength` bytes already hashed).
  function hashFrom(initial, prefixLength, bytes) {
    var state = new Int32Array(initial);
    var w = new Int32Array(64);
    var total = prefixLength + bytes.length;
    var padded = new Uint8Array(((bytes.length + 8) >> 6 << 6) + 64);
    padded.set(bytes);
    padded[bytes.length] = 0x80;
    var bits = total * 8;
    var end = padded.length;
    padded[end - 4] = bits >>> 24; padded[end - 3] = bits >>> 16;
    padded[end - 2] = bits >>> 8; padded[end - 1] = bits;
    padded[end - 5] = Math.floor(total / 0x20000000);
    for (var off = 0; off < end; off += 64) {
      for (var i = 0; i < 16; i++) {
        var p = off + i * 4;
        w[i] = (padded[p] << 24) | (padded[p + 1] << 16) | (padded[p + 2] << 8) | padded[p + 3];
      }
      compress(state, w, state);
    }
    return state;
  }

  function wordsToBytes(words, count) {
    var out = new Uint8Array(count * 4);
    for (var i = 0; i < count; i++) {
      out[i * 4] = words[i] >>> 24; out[i * 4 + 1] = words[i] >>> 16;
      out[i * 4 + 2] = words[i] >>> 8; out[i * 4 + 3] = words[i];
    }
    return out;
  }

  function sha256(bytes) {
    return wordsToBytes(hashFrom(H0, 0, bytes), 8);
  }

  // States after the inner and outer key blocks of HMAC.
  function hmacStates(key) {
    if (key.length > 64) key = sha256(key);
    var inner = new Uint8Array(64), outer = new Uint8Array(64);
    for (var i = 0; i < 64; i++) {
      var k = i < key.length ? key[i] : 0;
      inner[i] = k ^ 0x36; outer[i] = k ^ 0x5c;
    }
    var w = new Int32Array(64);
    function absorb(block) {
      for (var j = 0; j < 16; j++) {
        w[j] = (block[j * 4] << 24) | (block[j * 4 + 1] << 16) | (block[j * 4 + 2] << 8) | block[j * 4 + 3];
      }
      var s = new Int32Array(H0);
      compress(s, w, s);
      return s;
    }
    return { inner: absorb(inner), outer: absorb(outer) };
  }

  function hmac(key, message) {
    var st = hmacStates(key);
    var innerHash = wordsToBytes(hashFrom(st.inner, 64, message), 8);
    return wordsToBytes(hashFrom(st.outer, 64, innerHash), 8);
  }

  // PBKDF2 with HMAC-SHA-256. Each iteration hashes a 32-byte value under a precomputed key
  // state, so it costs exactly two compressions.
  function pbkdf2(password, salt, iterations, length) {
    var st = hmacStates(password);
    var blocks = Math.ceil(length / 32);
    var out = new Uint8Array(blocks * 32);
    var w = new Int32Array(64);
    var u = new Int32Array(8), acc = new Int32Array(8), tmp = new Int32Array(8);
    for (var block = 1; block <= blocks; block++) {
      var first = new Uint8Array(salt.length + 4);
      first.set(salt);
      first[salt.length] = block >>> 24; first[salt.length + 1] = block >>> 16;
      first[salt.length + 2] = block >>> 8; first[salt.length + 3] = block;
      var innerHash = wordsToBytes(hashFrom(st.inner, 64, first), 8);
      u.set(hashFrom(st.outer, 64, innerHash));
      acc.set(u);
      for (var i = 1; i < iterations; i++) {
        // inner = H(ipad || u), outer = H(opad || inner); both messages are 32 bytes long.
        w.set(u); w[8] = 0x80000000; w.fill(0, 9, 15); w[15] = (64 + 32) * 8;
        compress(st.inner, w, tmp);
        w.set(tmp); w[8] = 0x80000000; w.fill(0, 9, 15); w[15] = (64 + 32) * 8;
        compress(st.outer, w, u);
        for (var j = 0; j < 8; j++) acc[j] ^= u[j];
      }
      out.set(wordsToBytes(acc, 8), (block - 1) * 32);
    }
    return out.subarray(0, length);
  }

  return { sha256: sha256, hmac: hmac, pbkdf2: pbkdf2 };
})();
