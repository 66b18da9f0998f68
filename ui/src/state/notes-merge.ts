// Two versions of one note that both moved on from the same text: a merge
// that never drops a line of either. Where both changed the same lines,
// both versions stay, between markers the person edits away.

export const MINE_MARK = "<<<<<<< This device";
export const SPLIT_MARK = "=======";
export const THEIRS_MARK = ">>>>>>> Saved version";

function lines(t: string): string[] {
  return t.split("\n");
}

export interface Merged {
  text: string;
  /** False when both versions changed the same lines and the markers are in the text. */
  clean: boolean;
}

export function mergeTexts(base: string, mine: string, theirs: string): Merged {
  if (mine === theirs || theirs === base) return { text: mine, clean: true };
  if (mine === base) return { text: theirs, clean: true };
  const b = lines(base);
  const m = lines(mine);
  const t = lines(theirs);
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
  const mid = (x: string[]) => x.slice(pre, x.length - suf);
  const same = (x: string[], y: string[]) => x.length === y.length && x.every((v, i) => v === y[i]);
  const bm = mid(b);
  const mm = mid(m);
  const tm = mid(t);
  let middle: string[];
  let clean = true;
  if (same(mm, bm)) middle = tm;
  else if (same(tm, bm) || same(tm, mm)) middle = mm;
  else {
    clean = false;
    middle = [MINE_MARK, ...mm, SPLIT_MARK, ...tm, THEIRS_MARK];
  }
  return { text: [...m.slice(0, pre), ...middle, ...m.slice(m.length - suf)].join("\n"), clean };
}
