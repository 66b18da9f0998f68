// Independent model of a person's hybrid identity, built from the public
// reference libraries: derives the keys from the three seeds, computes the
// fingerprint and a vault-head author id, opens what our side sealed to the
// person, seals a key back for our side to open, verifies our signature pair
// and signs a message for our side to verify.
//
// stdin: JSON {kem_seed, ed_seed, mldsa_seed, context_id, scope_id, message,
//              signature, wrapped: {sealed, kem_ct, ephemeral_pk, nonce},
//              wrap_key, device: {ed_seed, mldsa_seed, signature}}  (all hex)
// stdout: JSON {kem_ek, ed_pk, mldsa_vk, fingerprint, author_id, opened,
//               our_signature_ed, our_signature_mldsa, their_signature,
//               device_ed_pk, device_mldsa_vk, device_our_signature,
//               device_their_signature, their_wrap: {sealed, kem_ct, ephemeral_pk, nonce}}
import './prelude.mjs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { extract } from '@noble/hashes/hkdf.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { xchacha20, xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const ascii = (s) => new Uint8Array(Buffer.from(s, 'ascii'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let off = 0;
  for (const p of parts) { out.set(p, off); off += p.length; }
  return out;
};
const be = (n, width) => {
  const out = new Uint8Array(width);
  for (let i = width - 1; i >= 0; i--) { out[i] = n & 0xff; n = Math.floor(n / 256); }
  return out;
};
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The system's fixed labels (values chosen by the system; widths by format).
const V02 = ascii('kelo-v0.2:');
const FINGERPRINT_LABEL = ascii('kelo-person-fingerprint-v01');
const WRAP_LABEL = ascii('person-wrapped-secret');
const HYBRID_SALT = ascii('kelo-hybrid-wrap-key-v1');
const AUTHOR_LABEL = ascii('kelo-head-author-v01');

// The committing cipher: XChaCha20-Poly1305 ciphertext, then
// SHA-256(key || nonce || be32(len aad) || aad || poly1305 tag) in place of the tag.
function ctxSeal(key, nonce, plaintext, aad) {
  const std = xchacha20poly1305(key, nonce, aad).encrypt(plaintext);
  const ct = std.subarray(0, plaintext.length);
  const tag = std.subarray(plaintext.length);
  return cat(ct, sha256(cat(key, nonce, be(aad.length, 4), aad, tag)));
}
function ctxOpen(key, nonce, sealed, aad) {
  const ct = sealed.subarray(0, sealed.length - 32);
  const commitment = sealed.subarray(sealed.length - 32);
  // Keystream from block 1 on gives the candidate plaintext; re-sealing it
  // gives the standard tag, which the commitment must cover.
  const pt = xchacha20(key, nonce, ct, new Uint8Array(ct.length), 1);
  const again = ctxSeal(key, nonce, pt, aad);
  if (!equal(again.subarray(0, ct.length), ct) || !equal(again.subarray(ct.length), commitment)) return null;
  return pt;
}

const aadPersonWrap = (fingerprint, ctx) => cat(V02, new Uint8Array([0x02]), be(WRAP_LABEL.length, 2), WRAP_LABEL, fingerprint, ctx);
const dhScalar = (seed) => {
  const s = sha512(seed).slice(0, 32);
  s[0] &= 0xf8; s[31] &= 0x3f; s[31] |= 0x40;
  return s;
};
const wrapKey = (S, K) => extract(sha256, cat(S, K), HYBRID_SALT);

const input = JSON.parse(await new Promise((resolve) => {
  let data = '';
  process.stdin.on('data', (c) => (data += c));
  process.stdin.on('end', () => resolve(data));
}));

const kemSeed = unhex(input.kem_seed);
const edSeed = unhex(input.ed_seed);
const mldsaSeed = unhex(input.mldsa_seed);
const ctx = unhex(input.context_id);

const kem = ml_kem768.keygen(kemSeed);
const edPk = ed25519.getPublicKey(edSeed);
const dsa = ml_dsa65.keygen(mldsaSeed);
const fingerprint = sha256(cat(FINGERPRINT_LABEL, kem.publicKey, edPk, dsa.publicKey));
const authorId = sha256(cat(AUTHOR_LABEL, kem.publicKey, edPk, dsa.publicKey, unhex(input.scope_id))).slice(0, 16);

// Open what our side wrapped to this person.
const w = input.wrapped;
const K = ml_kem768.decapsulate(unhex(w.kem_ct), kem.secretKey);
const S = x25519.getSharedSecret(dhScalar(edSeed), ed25519.utils.toMontgomery(unhex(w.ephemeral_pk)));
const opened = ctxOpen(wrapKey(S, K), unhex(w.nonce), unhex(w.sealed), aadPersonWrap(fingerprint, ctx));

// Our signature pair over the message.
const message = unhex(input.message);
const sig = unhex(input.signature);
const ourEd = ed25519.verify(sig.subarray(0, 64), message, edPk, { zip215: false });
const ourPq = ml_dsa65.verify(sig.subarray(64), message, dsa.publicKey);

// Their signature pair, for our side to verify.
const theirSig = cat(ed25519.sign(message, edSeed), ml_dsa65.sign(message, dsa.secretKey));

// The device identity signs the same way with keys of its own.
const dev = input.device;
const devEdPk = ed25519.getPublicKey(unhex(dev.ed_seed));
const devDsa = ml_dsa65.keygen(unhex(dev.mldsa_seed));
const devSig = unhex(dev.signature);
const devOurOk = ed25519.verify(devSig.subarray(0, 64), message, devEdPk, { zip215: false }) &&
  ml_dsa65.verify(devSig.subarray(64), message, devDsa.publicKey);
const devTheirSig = cat(ed25519.sign(message, unhex(dev.ed_seed)), ml_dsa65.sign(message, devDsa.secretKey));

// Their wrap of a key to this person, for our side to open.
const m = randomBytes(32);
const { cipherText, sharedSecret } = ml_kem768.encapsulate(kem.publicKey, m);
const e = randomBytes(32);
const ephPk = ed25519.getPublicKey(e);
const S2 = x25519.getSharedSecret(dhScalar(e), ed25519.utils.toMontgomery(edPk));
const nonce = randomBytes(24);
const sealed = ctxSeal(wrapKey(S2, sharedSecret), nonce, unhex(input.wrap_key), aadPersonWrap(fingerprint, ctx));

console.log(JSON.stringify({
  kem_ek: hex(kem.publicKey),
  ed_pk: hex(edPk),
  mldsa_vk: hex(dsa.publicKey),
  fingerprint: hex(fingerprint),
  author_id: hex(authorId),
  opened: opened === null ? null : hex(opened),
  our_signature_ed: ourEd,
  our_signature_mldsa: ourPq,
  their_signature: hex(theirSig),
  device_ed_pk: hex(devEdPk),
  device_mldsa_vk: hex(devDsa.publicKey),
  device_our_signature: devOurOk,
  device_their_signature: hex(devTheirSig),
  their_wrap: { sealed: hex(sealed), kem_ct: hex(cipherText), ephemeral_pk: hex(ephPk), nonce: hex(nonce) },
}));
