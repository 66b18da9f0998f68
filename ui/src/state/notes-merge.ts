// Two versions of one note that both moved on from the same text: a merge
// by lines that never drops a line of either. Where both changed the same
// lines, both versions stay, between markers the person edits away.

export const MINE_MARK = "<<<<<<< This device";
export const SPLIT_MARK = "=======";
export const THEIRS_MARK = ">>>>>>> Saved version";

export interface Merged {
  text: string;
  /** False when both versions changed the same lines and the markers are in the text. */
  clean: boolean;
}

// Beyond this many line pairs the differing middle is not aligned line by
// line: it is kept whole from both sides.
const MAX_CELLS = 4_000_000;

/** For each line of `a[a0..a1)`, the matched line of `b[b0..b1)` (longest common subsequence), or -1. */
function match(a: string[], a0: number, a1: number, b: string[], b0: number, b1: number): Int32Array | null {
  const n = a1 - a0;
  const m = b1 - b0;
  const out = new Int32Array(n).fill(-1);
  if (n === 0 || m === 0) return out;
  if (n * m > MAX_CELLS) return null;
  const w = m + 1;
  const dp = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      dp[i * w + j] = a[a0 + i] === b[b0 + j] ? dp[(i + 1) * w + j + 1]! + 1 : Math.max(dp[(i + 1) * w + j]!, dp[i * w + j + 1]!);
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[a0 + i] === b[b0 + j]) {
      out[i] = b0 + j;
      i++;
      j++;
    } else if (dp[(i + 1) * w + j]! >= dp[i * w + j + 1]!) i++;
    else j++;
  }
  return out;
}

const same = (x: string[], y: string[]) => x.length === y.length && x.every((v, i) => v === y[i]);

export function mergeTexts(base: string, mine: string, theirs: string): Merged {
  if (mine === theirs || theirs === base) return { text: mine, clean: true };
  if (mine === base) return { text: theirs, clean: true };
  const b = base.split("\n");
  const m = mine.split("\n");
  const t = theirs.split("\n");
  // Lines all three share at the start and the end are kept as they are.
  let pre = 0;
  while (pre < b.length && pre < m.length && pre < t.length && b[pre] === m[pre] && b[pre] === t[pre]) pre++;
  let suf = 0;
  while (
    suf < b.length - pre &&
    suf < m.length - pre &&
    suf < t.length - pre &&
    b[b.length - 1 - suf] === m[m.length - 1 - suf] &&
    b[b.length - 1 - suf] === t[t.length - 1 - suf]
  )
    suf++;
  const bEnd = b.length - suf;
  const mEnd = m.length - suf;
  const tEnd = t.length - suf;
  const toM = match(b, pre, bEnd, m, pre, mEnd);
  const toT = match(b, pre, bEnd, t, pre, tEnd);
  const out: string[] = m.slice(0, pre);
  let clean = true;
  const chunk = (bc: string[], mc: string[], tc: string[]) => {
    if (same(mc, bc)) out.push(...tc);
    else if (same(tc, bc) || same(tc, mc)) out.push(...mc);
    else {
      clean = false;
      out.push(MINE_MARK, ...mc, SPLIT_MARK, ...tc, THEIRS_MARK);
    }
  };
  if (!toM || !toT) {
    chunk(b.slice(pre, bEnd), m.slice(pre, mEnd), t.slice(pre, tEnd));
  } else {
    let i = pre;
    let jm = pre;
    let jt = pre;
    for (let k = pre; k < bEnd; k++) {
      const km = toM[k - pre]!;
      const kt = toT[k - pre]!;
      // A base line both versions kept: what lies before it is one chunk.
      if (km < 0 || kt < 0) continue;
      chunk(b.slice(i, k), m.slice(jm, km), t.slice(jt, kt));
      out.push(b[k]!);
      i = k + 1;
      jm = km + 1;
      jt = kt + 1;
    }
    chunk(b.slice(i, bEnd), m.slice(jm, mEnd), t.slice(jt, tEnd));
  }
  out.push(...m.slice(mEnd));
  return { text: out.join("\n"), clean };
}
