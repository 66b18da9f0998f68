// Loads every oracle package; prints one line per package.
import './prelude.mjs';
import * as am from '@automerge/automerge';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const hex = (b) => Buffer.from(b).toString('hex');
console.log('sha256', hex(sha256(new TextEncoder().encode('abc'))));
console.log('automerge', typeof am.from);
console.log('ml-kem', typeof ml_kem768.keygen);
console.log('ml-dsa', typeof ml_dsa65.sign);
console.log('ed25519', typeof ed25519.sign);
console.log('xchacha', typeof xchacha20poly1305);
console.log('webcrypto', typeof globalThis.crypto?.getRandomValues);
