// Independent decoder of the sealed device-wide records of the app config
// directory, built only on the published primitives (XChaCha20,
// XChaCha20-Poly1305, SHA-256, Argon2id), so a test can check that what the
// C++ code writes opens at the documented offsets under the documented
// associated data.
//
// stdin: one JSON object. "kind" selects the record:
//   account_record:  file_hex, key_hex, aad_label
//                    -> {"plaintext": "<JSON text>"}
//   person_keypair:  file_hex, phrase, salt_label, person_id_label,
//                    aad_version_label, aad_label
//                    -> {"plaintext_hex": ..., "memory_kib", "iterations", "parallelism"}
// Any failure prints {"error": "..."}.
import './prelude.mjs';
import { xchacha20, xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { argon2id } from '@noble/hashes/argon2.js';

const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');
const ascii = (s) => new TextEncoder().encode(s);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const be16 = (n) => Uint8Array.of(n >> 8, n & 0xff);
const be32 = (n) => Uint8Array.of(n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff);
const readBe32 = (b, o) => ((b[o] << 24) >>> 0) + (b[o + 1] << 16) + (b[o + 2] << 8) + b[o + 3];
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The key-committing open: the stored 32-byte tag is SHA-256 over key,
// nonce, be32(aad length), aad and the standard Poly1305 tag.
function ctxOpen(key, nonce, sealed, aad) {
  if (sealed.length < 32) throw new Error('sealed value too short');
  const body = sealed.subarray(0, sealed.length - 32);
  const commitment = sealed.subarray(sealed.length - 32);
  const plaintext = xchacha20(key, nonce, body, undefined, 1);
  const standard = xchacha20poly1305(key, nonce, aad).encrypt(plaintext);
  if (!equal(standard.subarray(0, body.length), body)) throw new Error('keystream mismatch');
  const tag = standard.subarray(body.length);
  const expected = sha256(concat(key, nonce, be32(aad.length), aad, tag));
  if (!equal(expected, commitment)) throw new Error('commitment mismatch');
  return plaintext;
}

// "KLAC" | 0x01 | nonce(24) | ciphertext; the associated data is the label alone.
function openAccountRecord(req) {
  const f = fromHex(req.file_hex);
  if (f.length < 61) throw new Error('too short');
  if (!equal(f.subarray(0, 4), ascii('KLAC'))) throw new Error('magic');
  if (f[4] !== 1) throw new Error('version');
  const plain = ctxOpen(fromHex(req.key_hex), f.subarray(5, 29), f.subarray(29), ascii(req.aad_label));
  return { plaintext: new TextDecoder().decode(plain) };
}

// salt(16) | 0x01 | memory be32 | iterations be32 | lanes | 0x13 | nonce(24) | sealed pair.
function openPersonKeypair(req) {
  const f = fromHex(req.file_hex);
  if (f.length <= 82) throw new Error('too short');
  if (f[16] !== 1 || f[26] !== 0x13) throw new Error('parameter block');
  const salt = f.subarray(0, 16);
  const memory = readBe32(f, 17);
  const iterations = readBe32(f, 21);
  const parallelism = f[25];
  const phrase = ascii(req.phrase);
  const personId = sha256(concat(ascii(req.person_id_label), phrase)).subarray(0, 16);
  const argonSalt = sha256(concat(ascii(req.salt_label), personId, salt)).subarray(0, 16);
  const key = argon2id(phrase, argonSalt, { m: memory, t: iterations, p: parallelism, dkLen: 32, version: 0x13 });
  const aad = concat(ascii(req.aad_version_label), Uint8Array.of(2), be16(req.aad_label.length), ascii(req.aad_label));
  const plain = ctxOpen(key, f.subarray(27, 51), f.subarray(51), aad);
  return { plaintext_hex: toHex(plain), memory_kib: memory, iterations, parallelism };
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (c) => { input += c; });
process.stdin.on('end', () => {
  try {
    const req = JSON.parse(input);
    const handlers = { account_record: openAccountRecord, person_keypair: openPersonKeypair };
    if (!handlers[req.kind]) throw new Error('unknown kind');
    process.stdout.write(JSON.stringify(handlers[req.kind](req)));
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: String(e.message || e) }));
  }
});
