// The quick switcher's ranking: notes by title as the person types, the
// letters in order anywhere in the title, tighter and earlier matches
// first, then the notes opened most recently. Titles are the back end's.
import { signal } from "@preact/signals";

export interface SwitchEntry {
  id: string;
  title: string;
  folder: readonly string[];
}

export interface Ranked<T> {
  item: T;
  score: number;
  /** The title's matched positions (UTF-16), for highlighting. */
  hits: number[];
}

/** The notes opened most recently, newest first (ids). */
export const recentNotes = signal<readonly string[]>([]);
const RECENT_MAX = 50;

export function noteOpened(id: string): void {
  recentNotes.value = [id, ...recentNotes.value.filter((x) => x !== id)].slice(0, RECENT_MAX);
}

/**
 * How well `query` matches `text`: null when its letters are not all there
 * in order. Higher is better: a run of letters, a letter at a word's start
 * and an early first letter count; a case-folded whole-word prefix most.
 */
export function fuzzyScore(query: string, text: string): { score: number; hits: number[]; rest: number } | null {
  const q = query.toLowerCase().replace(/\s+/g, " ").trim();
  if (q === "") return { score: 0, hits: [], rest: 0 };
  const t = text.toLowerCase();
  const rest = Math.max(0, t.length - q.length);
  // A substring match beats any scattered one.
  const at = t.indexOf(q);
  if (at >= 0) {
    const wordStart = at === 0 || /[\s\-_/.(]/.test(t[at - 1] ?? "");
    return { score: 1000 - at + (wordStart ? 200 : 0) + (at === 0 ? 300 : 0), hits: [...Array(q.length).keys()].map((i) => at + i), rest };
  }
  const hits: number[] = [];
  let score = 0;
  let i = 0;
  for (const ch of q) {
    if (ch === " ") continue;
    const j = t.indexOf(ch, i);
    if (j < 0) return null;
    const last = hits[hits.length - 1];
    if (last !== undefined && j === last + 1) score += 15;
    if (j === 0 || /[\s\-_/.(]/.test(t[j - 1] ?? "")) score += 10;
    score -= Math.min(j - i, 20);
    hits.push(j);
    i = j + 1;
  }
  return { score, hits, rest };
}

/**
 * The entries matching `query`, best first; with no query the recent ones
 * first, then by title. At most `limit`.
 */
export function rankNotes<T extends SwitchEntry>(query: string, entries: Iterable<T>, recent: readonly string[], limit = 50): Ranked<T>[] {
  const recency = new Map(recent.map((id, i) => [id, i]));
  const out: (Ranked<T> & { recent: number; rest: number })[] = [];
  for (const e of entries) {
    const m = fuzzyScore(query, e.title);
    if (!m) continue;
    out.push({ item: e, score: m.score, hits: m.hits, recent: recency.get(e.id) ?? recent.length, rest: m.rest });
  }
  // A better match always leads; recent notes lead only among matches as
  // good, before the shorter title. Plain comparisons: a locale-aware one
  // was most of a keystroke's time at 10,000 notes.
  out.sort(
    (a, b) =>
      b.score - a.score ||
      a.recent - b.recent ||
      a.rest - b.rest ||
      (a.item.title < b.item.title ? -1 : a.item.title > b.item.title ? 1 : a.item.id < b.item.id ? -1 : 1),
  );
  return out.slice(0, limit).map(({ item, score, hits }) => ({ item, score, hits }));
}

/** Whether the query names a note exactly (then no "create" offer). */
export function namesExactly(query: string, entries: Iterable<SwitchEntry>): boolean {
  const q = query.trim().toLowerCase();
  for (const e of entries) if (e.title.toLowerCase() === q) return true;
  return false;
}
