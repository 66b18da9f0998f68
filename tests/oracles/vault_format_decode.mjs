// Independent decoder of sealed vault formats, built only on the published
// primitives (XChaCha20, XChaCha20-Poly1305, SHA-256, HKDF, Argon2id), so a
// test can check that what the C++ code seals opens at the documented
// offsets under the documented associated data.
//
// stdin: one JSON object. "kind" selects the format:
//   envelope:   blob_hex, key_hex, magic, formats [..], version (1|2),
//               label, ids_hex (bytes bound after the label), cap,
//               record (byte 4 holds the version), labels {aad_v01, aad_v02}
//               (or root_key_hex and subkey_info in place of key_hex: the
//               key is then derived here, HKDF over the root key)
//               -> {"plaintext_hex": ...}
//   vault_meta: meta_hex, password, labels {...}
//               -> {"root_key_hex": ..., "items_key_hex": ...}
//   item_blob:  blob_hex, items_key_hex, version (1|2), bound_hex (the ids
//               after the version prefix: items-key id and note id, or
//               items-key id and attachment id), content_type
//               -> {"plaintext_hex": ...}   (note and attachment blobs)
//   account_record: file_hex, key_hex, aad_label
//               -> {"plaintext": "<JSON text>"}   (account.json)
//   person_keypair: file_hex, phrase, person_id_label, salt_label,
//               aad_version_label, aad_label
//               -> {"plaintext_hex": ...}   (person_keypair.sealed)
// Any failure prints {"error": "..."}.
import './prelude.mjs';
import { xchacha20, xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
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

// Version label, version byte, then optionally be16 length and label.
function aad(versionLabel, version, label, ...fields) {
  const head = concat(ascii(versionLabel), Uint8Array.of(version));
  const lab = label === null ? new Uint8Array(0) : concat(be16(label.length), ascii(label));
  return concat(head, lab, ...fields);
}

function openEnvelope(req) {
  const blob = fromHex(req.blob_hex);
  if (blob.length < 34) throw new Error('too short');
  if (!equal(blob.subarray(0, 4), ascii(req.magic))) throw new Error('magic');
  // Records carry the protocol version in byte 4; the envelope always 0x01.
  if (blob[4] !== (req.record ? req.version : 1)) throw new Error('version');
  if (!req.formats.includes(blob[5])) throw new Error('format');
  const n = readBe32(blob, 30);
  if (n > req.cap + 32) throw new Error('too large');
  if (blob.length < 34 + n) throw new Error('truncated');
  const versionLabel = req.version === 1 ? req.labels.aad_v01 : req.labels.aad_v02;
  const a = aad(versionLabel, req.version, req.label, fromHex(req.ids_hex));
  const key = req.root_key_hex
    ? hkdf(sha256, fromHex(req.root_key_hex), new Uint8Array(32), ascii(req.subkey_info), 32)
    : fromHex(req.key_hex);
  return { plaintext_hex: toHex(ctxOpen(key, blob.subarray(6, 30), blob.subarray(34, 34 + n), a)) };
}

function openVaultMeta(req) {
  const m = fromHex(req.meta_hex);
  const magic = new TextDecoder().decode(m.subarray(0, 4));
  const v02 = magic !== 'KLV1';
  const version = v02 ? 2 : 1;
  if (m[4] !== version) throw new Error('version byte');
  const L = req.labels;
  const anh = m.subarray(6, 22);
  const params = m.subarray(22, 33);  // KDF id, memory, iterations, parallelism, version
  const memory = readBe32(m, 23), iterations = readBe32(m, 27), parallelism = m[31];
  const pwSalt = m.subarray(33, 49);
  const salt = sha256(concat(ascii(v02 ? L.salt_password_v02 : L.salt_password_v01), anh, pwSalt)).subarray(0, 16);
  const wrapKey = argon2id(ascii(req.password), salt, { t: iterations, m: memory, p: parallelism, dkLen: 32, version: 0x13 });
  const versionLabel = v02 ? L.aad_v02 : L.aad_v01;
  const root = ctxOpen(wrapKey, m.subarray(65, 89), m.subarray(89, 153), aad(versionLabel, version, L.password_wrap, params));
  if (root.length !== 32) throw new Error('root key length');
  const itemsKeyId = m.subarray(241, 257);
  let wrapper;
  if (req.group_key_hex) {
    wrapper = hkdf(sha256, fromHex(req.group_key_hex), new Uint8Array(32), concat(ascii(L.subkey_v02), ascii(L.sk_items_key_wrap)), 32);
  } else {
    wrapper = hkdf(sha256, root, new Uint8Array(32), concat(ascii(v02 ? L.subkey_v02 : L.subkey_v01), ascii(L.sk_items_key_wrap)), 32);
  }
  const items = ctxOpen(wrapper, m.subarray(257, 281), m.subarray(281, 345), aad(versionLabel, version, null, itemsKeyId));
  const out = { root_key_hex: toHex(root), items_key_hex: toHex(items) };
  if (req.group_key_hex) {
    // Group tail: the group key under the owner's root-key subkey, bound to
    // the epoch and the account-number hash.
    const owner = hkdf(sha256, root, new Uint8Array(32), concat(ascii(L.subkey_v02), ascii(L.sk_group_key_wrap)), 32);
    const epoch = m.subarray(433, 441);
    const group = ctxOpen(owner, m.subarray(345, 369), m.subarray(369, 433), aad(L.aad_v02, 2, L.group_key_wrap, epoch, anh));
    out.group_key_hex = toHex(group);
  }
  return out;
}

// The 140-byte head shared by notes and attachments: per-file key at 48
// under the items key, content at 140 under the per-file key.
function openItemBlob(req) {
  const b = fromHex(req.blob_hex);
  if (b.length < 140 || b[4] !== req.version || b[5] !== 0 || b[46] !== 0 || b[47] !== 64) throw new Error('header');
  const n = readBe32(b, 136);
  if (b.length !== 140 + n) throw new Error('length');
  const versionLabel = req.version === 1 ? req.labels.aad_v01 : req.labels.aad_v02;
  const bound = fromHex(req.bound_hex);
  const fileKey = ctxOpen(fromHex(req.items_key_hex), b.subarray(22, 46), b.subarray(48, 112),
                          aad(versionLabel, req.version, null, bound));
  const type = ascii(req.content_type);
  const content = ctxOpen(fileKey, b.subarray(112, 136), b.subarray(140),
                          aad(versionLabel, req.version, null, bound, be16(type.length), type));
  return { plaintext_hex: toHex(content) };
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

// salt(16) | 0x01 | memory be32 | iterations be32 | lanes | 0x13 | nonce(24) | sealed pair,
// under Argon2id of the phrase salted with SHA-256(label, person id, salt).
function openPersonKeypair(req) {
  const f = fromHex(req.file_hex);
  if (f.length <= 82) throw new Error('too short');
  if (f[16] !== 1 || f[26] !== 0x13) throw new Error('parameter block');
  const phrase = ascii(req.phrase);
  const personId = sha256(concat(ascii(req.person_id_label), phrase)).subarray(0, 16);
  const salt = sha256(concat(ascii(req.salt_label), personId, f.subarray(0, 16))).subarray(0, 16);
  const key = argon2id(phrase, salt, { m: readBe32(f, 17), t: readBe32(f, 21), p: f[25], dkLen: 32, version: 0x13 });
  const plain = ctxOpen(key, f.subarray(27, 51), f.subarray(51), aad(req.aad_version_label, 2, req.aad_label));
  return { plaintext_hex: toHex(plain) };
}

let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  try {
    const req = JSON.parse(input);
    const out = req.kind === 'envelope' ? openEnvelope(req)
      : req.kind === 'item_blob' ? openItemBlob(req)
      : req.kind === 'account_record' ? openAccountRecord(req)
      : req.kind === 'person_keypair' ? openPersonKeypair(req) : openVaultMeta(req);
    process.stdout.write(JSON.stringify(out));
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: String(e.message || e) }));
  }
});
