// SHA-256 of a text's UTF-8 bytes, as the back end's base guards compare
// it. Computed here rather than through crypto.subtle: the page's origin is
// not always a secure context, and a save must never wait on a promise
// that the view may refuse.

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);

// SHA-256 fed in parts: a long text is hashed in steps between which the
// page may handle input.
class Sha256 {
  private readonly h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  private readonly w = new Uint32Array(64);
  private readonly block = new Uint8Array(64);
  private readonly blockView = new DataView(this.block.buffer);
  private held = 0;
  private bytes = 0;

  update(data: Uint8Array): this {
    this.bytes += data.length;
    let i = 0;
    if (this.held > 0) {
      const take = Math.min(64 - this.held, data.length);
      this.block.set(data.subarray(0, take), this.held);
      this.held += take;
      i = take;
      if (this.held < 64) return this;
      this.compress(this.blockView, 0);
      this.held = 0;
    }
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
    for (; i + 64 <= data.length; i += 64) this.compress(view, i);
    this.block.set(data.subarray(i), 0);
    this.held = data.length - i;
    return this;
  }

  hex(): string {
    const bitLen = this.bytes * 8;
    const tail = new Uint8Array((this.held + 9 > 64 ? 128 : 64) - this.held);
    tail[0] = 0x80;
    const view = new DataView(tail.buffer);
    // Lengths up to 2^53 bits: the high word takes what exceeds 32 bits.
    view.setUint32(tail.length - 8, Math.floor(bitLen / 0x100000000));
    view.setUint32(tail.length - 4, bitLen >>> 0);
    this.update(tail);
    let out = "";
    for (const x of this.h) out += x.toString(16).padStart(8, "0");
    return out;
  }

  private compress(view: DataView, off: number): void {
    const w = this.w;
    const h = this.h;
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + i * 4);
    for (let i = 16; i < 64; i++) {
      const a = w[i - 15]!;
      const b = w[i - 2]!;
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
      w[i] = (w[i - 16]! + s0 + w[i - 7]! + s1) | 0;
    }
    let a = h[0]!, b = h[1]!, c = h[2]!, d = h[3]!, e = h[4]!, f = h[5]!, g = h[6]!, hh = h[7]!;
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const ch = (e & f) ^ (~e & g);
      const t1 = (hh + S1 + ch + K[i]! + w[i]!) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const maj = (a & b) ^ (a & c) ^ (b & c);
      const t2 = (S0 + maj) | 0;
      hh = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    h[0] = (h[0]! + a) | 0;
    h[1] = (h[1]! + b) | 0;
    h[2] = (h[2]! + c) | 0;
    h[3] = (h[3]! + d) | 0;
    h[4] = (h[4]! + e) | 0;
    h[5] = (h[5]! + f) | 0;
    h[6] = (h[6]! + g) | 0;
    h[7] = (h[7]! + hh) | 0;
  }
}

export function sha256Hex(text: string): string {
  return new Sha256().update(new TextEncoder().encode(text)).hex();
}

/** Characters hashed in one step: about a millisecond or two of work. */
export const HASH_STEP_CHARS = 64 * 1024;

// The last texts hashed in steps: a save hashes the base the previous save
// stored, which was hashed ahead while the person typed.
const recent: { text: string; hash: Promise<string> }[] = [];
const RECENT = 2;

/** Drops the texts kept with their hashes: no note's text outlives a lock here. */
export function forgetSteppedHashes(): void {
  recent.length = 0;
}

/**
 * `sha256Hex` of a long text in steps of `HASH_STEP_CHARS`, each in a task
 * of its own: hashing a note of 2 MB at once held the page for 50 ms and
 * more, and a keystroke with it. The hashes of the last few texts are kept.
 */
export function sha256HexStepped(text: string, next: (step: () => void) => void = (step) => setTimeout(step, 0)): Promise<string> {
  if (text.length <= HASH_STEP_CHARS) return Promise.resolve(sha256Hex(text));
  const known = recent.find((r) => r.text === text);
  if (known) return known.hash;
  const hash = new Promise<string>((resolve, reject) => {
    const sha = new Sha256();
    const encoder = new TextEncoder();
    let at = 0;
    const step = () => {
      try {
        let end = Math.min(text.length, at + HASH_STEP_CHARS);
        // A surrogate pair stays in one step (each half alone is encoded as U+FFFD).
        const last = text.charCodeAt(end - 1);
        if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
        sha.update(encoder.encode(text.slice(at, end)));
        at = end;
        if (at < text.length) next(step);
        else resolve(sha.hex());
      } catch (e) {
        reject(e);
      }
    };
    next(step);
  });
  const entry = { text, hash };
  recent.unshift(entry);
  recent.length = Math.min(recent.length, RECENT);
  hash.catch(() => recent.splice(recent.indexOf(entry) >>> 0, 1));
  return hash;
}
