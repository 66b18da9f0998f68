// Imported first by every script here. Node 18 (Debian 12's nodejs) has no
// global Web Crypto in ES modules, and the reference libraries look for
// globalThis.crypto when they draw randomness; newer Node already has it.
import { webcrypto } from 'node:crypto';

if (typeof globalThis.crypto?.getRandomValues !== 'function') {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, writable: true, configurable: true });
}
