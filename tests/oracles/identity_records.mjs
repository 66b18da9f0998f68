// Independent check of the shared-vault identity records with the public
// reference libraries: derives every key from its seeds, rebuilds each
// signed message from the record's own fields, verifies both signatures,
// and opens what was sealed (invite payload, wrapped keys, sealed roster,
// device-binding and member-name blobs).
//
// stdin: JSON built by protocol/tests/identity_records_oracle_test.cpp (every
// section), or a part of it (the sections whose input is present); a names
// section may give the group key instead of the names subkey, which is then
// derived here.
// stdout: JSON {checks: {name: bool}, items_key, group_key, invite_payload,
//               roster_text, bindings_plain, names_plain}
import './prelude.mjs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { extract, hkdf } from '@noble/hashes/hkdf.js';
import { xchacha20, xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const ascii = (s) => new Uint8Array(Buffer.from(s, 'utf8'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let off = 0;
  for (const p of parts) { out.set(p, off); off += p.length; }
  return out;
};
const be = (n, width) => {
  let v = BigInt(n);
  const out = new Uint8Array(width);
  for (let i = width - 1; i >= 0; i--) { out[i] = Number(v & 0xffn); v >>= 8n; }
  return out;
};
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The system's fixed labels.
const V02 = ascii('kelo-v0.2:');
const FINGERPRINT_LABEL = ascii('kelo-person-fingerprint-v01');
const WRAP_LABEL = ascii('person-wrapped-secret');
const HYBRID_SALT = ascii('kelo-hybrid-wrap-key-v1');
const SUBKEY_TEXT = ascii('kelo-sk0.2');
const L = {
  inviteAad: ascii('vault-invite-blob'),
  inviteSig: ascii('kelo-vault-invite-v1|'),
  packageSig: ascii('kelo-group-package-v1|'),
  rosterPerson: ascii('kelo-group-roster-v1|'),
  rosterDevice: ascii('kelo-group-roster-v2|'),
  rosterAad: ascii('group-roster-blob'),
  rosterKey: ascii('group-roster-key'),
  retirement: ascii('kelo-group-retirement-v1|'),
  transition: ascii('kelo-person-key-transition-v1|'),
  bindingV1: ascii('kelo-device-binding-v1|'),
  bindingV2: ascii('kelo-device-binding-v2|'),
  bindingsAad: ascii('device-binding-blob'),
  memberName: ascii('kelo-member-name-v1|'),
  namesAad: ascii('member-names-blob'),
  namesKey: ascii('member-names-key'),
};

function ctxSeal(key, nonce, plaintext, aad) {
  const std = xchacha20poly1305(key, nonce, aad).encrypt(plaintext);
  const ct = std.subarray(0, plaintext.length);
  const tag = std.subarray(plaintext.length);
  return cat(ct, sha256(cat(key, nonce, be(aad.length, 4), aad, tag)));
}
function ctxOpen(key, nonce, sealed, aad) {
  const ct = sealed.subarray(0, sealed.length - 32);
  const pt = xchacha20(key, nonce, ct, new Uint8Array(ct.length), 1);
  const again = ctxSeal(key, nonce, pt, aad);
  return equal(again, sealed) ? pt : null;
}
const labelled = (label) => cat(V02, new Uint8Array([0x02]), be(label.length, 2), label);
const dhScalar = (seed) => {
  const s = sha512(seed).slice(0, 32);
  s[0] &= 0xf8; s[31] &= 0x3f; s[31] |= 0x40;
  return s;
};

function personFrom(seeds) {
  const kem = ml_kem768.keygen(unhex(seeds.kem_seed));
  const edSeed = unhex(seeds.ed_seed);
  const edPk = ed25519.getPublicKey(edSeed);
  const dsa = ml_dsa65.keygen(unhex(seeds.mldsa_seed));
  const fingerprint = sha256(cat(FINGERPRINT_LABEL, kem.publicKey, edPk, dsa.publicKey));
  return { kem, edSeed, edPk, dsaPk: dsa.publicKey, fingerprint };
}
function deviceFrom(seeds) {
  return { edPk: ed25519.getPublicKey(unhex(seeds.ed_seed)), dsaPk: ml_dsa65.keygen(unhex(seeds.mldsa_seed)).publicKey };
}
function verifyPair(keys, message, sig) {
  if (sig.length !== 3373) return false;
  return ed25519.verify(sig.subarray(0, 64), message, keys.edPk, { zip215: false }) &&
    ml_dsa65.verify(sig.subarray(64), message, keys.dsaPk);
}
function openSealed(person, parts, aad) {
  const K = ml_kem768.decapsulate(parts.kemCt, person.kem.secretKey);
  const S = x25519.getSharedSecret(dhScalar(person.edSeed), ed25519.utils.toMontgomery(parts.eph));
  return ctxOpen(extract(sha256, cat(S, K), HYBRID_SALT), parts.nonce, parts.sealed, aad);
}
// ephemeral_pk 32 | kem_ct 1088 | nonce 24 | sealed
function unwrapStored(person, wrappedHex, ctx) {
  const b = unhex(wrappedHex);
  const parts = { eph: b.subarray(0, 32), kemCt: b.subarray(32, 1120), nonce: b.subarray(1120, 1144), sealed: b.subarray(1144) };
  return openSealed(person, parts, cat(labelled(WRAP_LABEL), person.fingerprint, ctx));
}
function unframe(frame) {
  const n = Number(new DataView(frame.buffer, frame.byteOffset).getUint32(0));
  if (n === 0 || frame.length !== n + 3377) return null;
  return { body: frame.subarray(4, 4 + n), sig: frame.subarray(4 + n) };
}

const input = JSON.parse(await new Promise((resolve) => {
  let data = '';
  process.stdin.on('data', (c) => (data += c));
  process.stdin.on('end', () => resolve(data));
}));

const owner = input.owner && personFrom(input.owner);
const member = personFrom(input.member);
const dev = input.device && deviceFrom(input.device);
const vault = unhex(input.vault);
const checks = {};
const out = { checks };

// Invite: owner keys in the clear, the signature over the sealed envelope,
// the payload opened by the invitee and the items key inside it.
if (input.invite_wire) {
  const w = JSON.parse(input.invite_wire);
  checks.invite_clear_fields = w.owner_kem_ek_hex === hex(owner.kem.publicKey) && w.owner_ed25519_pk_hex === hex(owner.edPk) &&
    w.owner_mldsa_vk_hex === hex(owner.dsaPk) && w.owner_fingerprint_hex === hex(owner.fingerprint) &&
    w.member_fingerprint_hex === hex(member.fingerprint) && w.account_number_hash_hex === input.vault;
  const parts = { kemCt: unhex(w.env_ml_kem_ct_hex), eph: unhex(w.env_ed_ephemeral_pk_hex), nonce: unhex(w.nonce_hex), sealed: unhex(w.enc_payload_hex) };
  const message = cat(L.inviteSig, parts.kemCt, parts.eph, parts.nonce, parts.sealed);
  checks.invite_signature = verifyPair(owner, message, cat(unhex(w.signature_ed25519_hex), unhex(w.signature_mldsa_hex)));
  const payload = openSealed(member, parts, labelled(L.inviteAad));
  checks.invite_opens = payload !== null;
  if (payload) {
    out.invite_payload = Buffer.from(payload).toString('utf8');
    const p = JSON.parse(out.invite_payload);
    const items = unwrapStored(member, p.wrapped_items_key_hex, vault);
    out.items_key = items ? hex(items) : null;
  }
}

// Group package: frame, signature over label || JSON, the group key inside.
if (input.package_frame) {
  const f = unframe(unhex(input.package_frame));
  checks.package_frame = f !== null;
  checks.package_signature = f !== null && verifyPair(owner, cat(L.packageSig, f.body), f.sig);
  if (f) {
    const p = JSON.parse(Buffer.from(f.body).toString('utf8'));
    checks.package_fields = p.account_number_hash_hex === input.vault && p.recipient_fingerprint_hex === hex(member.fingerprint) &&
      p.group_key_epoch === input.package_epoch;
    const key = unwrapStored(member, p.wrapped_group_key_hex, vault);
    out.group_key = key ? hex(key) : null;
    // The attestation inside, when there is one: the owner's v2 binding of
    // the device keys.
    const a = p.owner_device;
    if (a) {
      const e = a.entry;
      const msg = cat(L.bindingV2, unhex(a.device_id_hex), owner.fingerprint, be(e.version, 8), new Uint8Array([e.tombstone ? 1 : 0]), dev.edPk, dev.dsaPk);
      checks.package_attestation = e.device_ed_pk === hex(dev.edPk) && verifyPair(owner, msg, unhex(e.signature_hex));
    }
  }
}

// Rosters: person (v1) and device (v2) signatures over label || text, and
// the sealed roster opened under the roster subkey of the group key.
if (input.roster_person) {
  const r = input.roster_person;
  checks.roster_person_signature = verifyPair(owner, cat(L.rosterPerson, ascii(r.text)), unhex(r.signature));
  checks.roster_person_not_device = !verifyPair(dev, cat(L.rosterDevice, ascii(r.text)), unhex(r.signature));
  const d = input.roster_device;
  checks.roster_device_signature = verifyPair(dev, cat(L.rosterDevice, ascii(d.text)), unhex(d.signature));
}
if (input.sealed_roster) {
  const s = input.sealed_roster;
  const key = hkdf(sha256, unhex(s.group_key), new Uint8Array(32), cat(SUBKEY_TEXT, L.rosterKey), 32);
  const sealed = unhex(s.sealed);
  const aad = cat(labelled(L.rosterAad), vault, be(s.epoch, 8));
  const frame = ctxOpen(key, sealed.subarray(0, 24), sealed.subarray(24), aad);
  const f = frame && unframe(frame);
  checks.sealed_roster_opens = !!f;
  if (f) {
    out.roster_text = Buffer.from(f.body).toString('utf8');
    checks.sealed_roster_signature = verifyPair(owner, cat(L.rosterPerson, f.body), f.sig);
  }
}

// Retirements and the key transition, rebuilt from their fields.
if (input.retirements) {
  const r = input.retirements;
  checks.retirements = r.length === 2 && r.every((x, i) => verifyPair(owner,
    cat(L.retirement, be(x.retired, 8), be(x.retired + 1, 8), new Uint8Array([i + 1]), unhex(i === 0 ? input.vault : input.second_namespace)),
    unhex(x.signature)));
  const t = input.transition;
  checks.transition = verifyPair(owner, cat(L.transition, owner.kem.publicKey, owner.edPk, owner.dsaPk, member.fingerprint), unhex(t.signature));
}

// Device bindings and member names: messages from their fields, blobs opened.
if (input.bindings) {
  const b = input.bindings;
  const plain = ctxOpenBlob(b, 'KLU5', L.bindingsAad);
  checks.bindings_blob_opens = plain !== null;
  if (plain) {
    out.bindings_plain = plain;
    const map = JSON.parse(plain);
    checks.bindings_signatures = Object.entries(map).every(([id, e]) => {
      const head = cat(unhex(id), unhex(e.person_fingerprint), be(e.version, 8), new Uint8Array([e.tombstone ? 1 : 0]));
      const msg = e.device_ed_pk ? cat(L.bindingV2, head, unhex(e.device_ed_pk), unhex(e.device_mldsa_vk)) : cat(L.bindingV1, head);
      return verifyPair(e.person_fingerprint === hex(owner.fingerprint) ? owner : member, msg, unhex(e.signature_hex));
    }) && Object.keys(map).length === 2;
  }
}
if (input.names) {
  const n = input.names;
  if (n.group_key) n.key = hex(hkdf(sha256, unhex(n.group_key), new Uint8Array(32), cat(SUBKEY_TEXT, L.namesKey), 32));
  const names = ctxOpenBlob(n, 'KLO5', L.namesAad);
  checks.names_blob_opens = names !== null;
  if (names) {
    out.names_plain = names;
    const map = JSON.parse(names);
    checks.names_signatures = Object.entries(map).every(([id, e]) =>
      verifyPair(member, cat(L.memberName, unhex(id), be(e.version, 8), new Uint8Array([e.tombstone ? 1 : 0]), ascii(e.name)), unhex(e.signature_hex)))
      && Object.keys(map).length === 1;
  }
}

function ctxOpenBlob(b, magic, label) {
  const blob = unhex(b.blob);
  if (Buffer.from(blob.subarray(0, 4)).toString('ascii') !== magic || blob[4] !== 1) return null;
  const len = new DataView(blob.buffer, blob.byteOffset).getUint32(30);
  const aad = cat(labelled(label), vault, be(b.epoch, 8));
  const pt = ctxOpen(unhex(b.key), blob.subarray(6, 30), blob.subarray(34, 34 + len), aad);
  return pt && Buffer.from(pt).toString('utf8');
}

console.log(JSON.stringify(out));
