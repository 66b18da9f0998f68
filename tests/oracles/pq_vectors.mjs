// ML-KEM-768 and ML-DSA-65 as an oracle for protocol::pq.
//
//   node pq_vectors.mjs generate   prints the vector table (JSON) that
//                                  protocol/tests/data/pq_vectors.json holds
//   node pq_vectors.mjs check      reads {"kem":[{dk,ct}],"dsa":[{pk,msg,sig}]}
//                                  on stdin; prints the reference's shared
//                                  secrets and verdicts
//   node pq_vectors.mjs derive     reads {"kem":[{seed,m}],"dsa":[{xi,msg,rnd}]}
//                                  on stdin; prints the digests of the
//                                  reference's keys, ciphertexts and
//                                  signatures, and its shared secrets
//   node pq_vectors.mjs serve      the reference's side of bench/pq_bench.cpp
//                                  (protocol in side_by_side.mjs)
//
// Inputs are fixed byte patterns, so the table regenerates identically.
import './prelude.mjs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { serve } from './side_by_side.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const digest = (b) => hex(sha256(b));

// n bytes of a fixed pattern, different for every tag.
function pattern(tag, n) {
  const out = new Uint8Array(n);
  let x = 0x9e3779b9 ^ tag;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

function generate() {
  const kem = [];
  for (let i = 0; i < 4; i++) {
    const seed = pattern(100 + i, 64);
    const m = pattern(200 + i, 32);
    const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(seed);
    const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
    // A ciphertext that is not the encryption of anything: decapsulation
    // must give the implicit-rejection key.
    const forged = ct.slice();
    forged[i * 97] ^= 1 << (i % 8);
    const rejected = ml_kem768.decapsulate(forged, dk);
    const row = {
      seed: hex(seed), m: hex(m),
      ek_sha256: digest(ek), dk_sha256: digest(dk), ct_sha256: digest(ct),
      shared_secret: hex(ss),
      forged_byte: i * 97, forged_mask: 1 << (i % 8), forged_shared_secret: hex(rejected),
    };
    if (i === 0) Object.assign(row, { ek: hex(ek), ct: hex(ct) });
    kem.push(row);
  }
  // Encapsulation keys with one coefficient at or above q are refused.
  const base = ml_kem768.keygen(pattern(100, 64)).publicKey;
  const bad_ek = [];
  for (const [index, value] of [[0, 3329], [511, 4095], [767, 3330]]) {
    const ek = base.slice();
    const off = Math.floor(index / 2) * 3;
    if (index % 2 === 0) {
      ek[off] = value & 0xff;
      ek[off + 1] = (ek[off + 1] & 0xf0) | (value >> 8);
    } else {
      ek[off + 1] = (ek[off + 1] & 0x0f) | ((value & 0x0f) << 4);
      ek[off + 2] = value >> 4;
    }
    let refused = false;
    try { ml_kem768.encapsulate(ek, pattern(300, 32)); } catch { refused = true; }
    bad_ek.push({ coefficient: index, value, ek: hex(ek), refused });
  }

  const dsa = [];
  const lengths = [0, 1, 77, 4096];
  for (let i = 0; i < lengths.length; i++) {
    const xi = pattern(400 + (i >> 1), 32);  // two messages per key
    const msg = pattern(500 + i, lengths[i]);
    const rnd = pattern(600 + i, 32);
    const { publicKey: pk, secretKey: sk } = ml_dsa65.keygen(xi);
    const sig = ml_dsa65.sign(msg, sk, { extraEntropy: rnd });
    if (!ml_dsa65.verify(sig, msg, pk)) throw new Error('reference failed to verify itself');
    const row = {
      xi: hex(xi), msg: hex(msg), rnd: hex(rnd),
      pk_sha256: digest(pk), sk_sha256: digest(sk), sig_sha256: digest(sig),
    };
    if (i === 1) Object.assign(row, { pk: hex(pk), sig: hex(sig) });
    dsa.push(row);
  }
  return { generator: '@noble/post-quantum 0.8.0', kem, bad_ek, dsa };
}

async function check() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const req = JSON.parse(input);
  const kem = (req.kem || []).map(({ dk, ct }) => hex(ml_kem768.decapsulate(unhex(ct), unhex(dk))));
  const dsa = (req.dsa || []).map(({ pk, msg, sig }) => {
    try { return ml_dsa65.verify(unhex(sig), unhex(msg), unhex(pk)); } catch { return false; }
  });
  return { kem, dsa };
}

async function derive() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const req = JSON.parse(input);
  const kem = (req.kem || []).map(({ seed, m }) => {
    const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(unhex(seed));
    const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, unhex(m));
    return { ek_sha256: digest(ek), dk_sha256: digest(dk), ct_sha256: digest(ct), shared_secret: hex(ss) };
  });
  const dsa = (req.dsa || []).map(({ xi, msg, rnd }) => {
    const { publicKey: pk, secretKey: sk } = ml_dsa65.keygen(unhex(xi));
    const sig = ml_dsa65.sign(unhex(msg), sk, { extraEntropy: unhex(rnd) });
    return { pk_sha256: digest(pk), sk_sha256: digest(sk), sig_sha256: digest(sig) };
  });
  return { kem, dsa };
}

// The reference's side of bench/pq_bench.cpp, on the table of inputs that
// the benchmark hands over (hex): the same keys, message and signing
// randomness, cycled in the same order. The info line is SHA-256 of
// ek || ct || ss || pk || sig, for the benchmark to compare with its own.
function bench(input) {
  const t = JSON.parse(input);
  const seed = unhex(t.kem_seed), m = unhex(t.kem_m), xi = unhex(t.dsa_xi), msg = unhex(t.msg);
  const rnds = t.rnds.map(unhex);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(seed);
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
  const { publicKey: pk, secretKey: sk } = ml_dsa65.keygen(xi);
  const sig = ml_dsa65.sign(msg, sk, { extraEntropy: rnds[0] });
  const all = new Uint8Array([...ek, ...ct, ...ss, ...pk, ...sig]);
  let k = 0;
  const ops = {
    kem_keygen: { run: () => ml_kem768.keygen(seed) },
    kem_encaps: { run: () => ml_kem768.encapsulate(ek, m) },
    kem_decaps: { run: () => ml_kem768.decapsulate(ct, dk) },
    dsa_keygen: { run: () => ml_dsa65.keygen(xi) },
    dsa_sign: {
      run: () => ml_dsa65.sign(msg, sk, { extraEntropy: rnds[k++ % rnds.length] }),
      reset: () => { k = 0; },
    },
    dsa_verify: { run: () => ml_dsa65.verify(sig, msg, pk) },
  };
  return { ops, info: digest(all) };
}

const mode = process.argv[2];
let out;
if (mode === 'generate') out = generate();
else if (mode === 'check') out = await check();
else if (mode === 'derive') out = await derive();
else if (mode === 'serve' || mode === 'cold') await serve(bench);
else {
  console.error('usage: pq_vectors.mjs generate|check|derive|serve|cold OP');
  process.exit(2);
}
console.log(JSON.stringify(out, null, mode === 'generate' ? 1 : 0));
