// Splices of a live note: lists whose positions (UTF-16 code units, like
// the editor's) all refer to the text before the list, as the back end
// sends them.
import type { LocalSplice } from "../api/commands";

/** Sorted, with overlaps resolved by moving the later start to the earlier end. */
export function normalized(list: readonly LocalSplice[]): LocalSplice[] {
  const out = list.map((s, i) => ({ ...s, i })).sort((a, b) => a.from - b.from || a.i - b.i);
  let end = 0;
  return out.map(({ from, to, insert }) => {
    const f = Math.max(from, end);
    const t = Math.max(to, f);
    end = t;
    return { from: f, to: t, insert };
  });
}

export function applySplices(text: string, list: readonly LocalSplice[]): string {
  let out = "";
  let at = 0;
  for (const s of normalized(list)) {
    const from = Math.min(s.from, text.length);
    const to = Math.min(s.to, text.length);
    out += text.slice(at, Math.max(at, from)) + s.insert;
    at = Math.max(at, to);
  }
  return out + text.slice(at);
}

/**
 * A position carried through a list: inside a replaced range it lands after
 * the replacement; at an insertion point after the insertion, or before it
 * when `before` is set (the end of a range stays ahead of what was added).
 */
export function mapPosition(pos: number, list: readonly LocalSplice[], before = false): number {
  let shift = 0;
  for (const s of list) {
    if (pos < s.from || (before && pos === s.from)) return pos + shift;
    if (pos < s.to) return shift + s.from + s.insert.length;
    shift += s.from - s.to + s.insert.length;
  }
  return pos + shift;
}

/** `theirs` (made against the same text as `mine`) expressed against the text `mine` produces. */
export function rebase(theirs: readonly LocalSplice[], mine: readonly LocalSplice[]): LocalSplice[] {
  const m = normalized(mine);
  return normalized(theirs).map((s) => {
    const from = mapPosition(s.from, m);
    const to = s.to === s.from ? from : mapPosition(s.to, m, true);
    return { from, to: Math.max(from, to), insert: s.insert };
  });
}

/** The one splice that turns `a` into `b` (common start and end kept). */
export function diffSplice(a: string, b: string): LocalSplice | null {
  if (a === b) return null;
  let p = 0;
  const max = Math.min(a.length, b.length);
  while (p < max && a.charCodeAt(p) === b.charCodeAt(p)) p++;
  let s = 0;
  while (s < max - p && a.charCodeAt(a.length - 1 - s) === b.charCodeAt(b.length - 1 - s)) s++;
  return { from: p, to: a.length - s, insert: b.slice(p, b.length - s) };
}
