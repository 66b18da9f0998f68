// Search as the person types: the exact pass first, the folded pass (accents
// and case ignored) when the exact one finds nothing, ranked as the back end
// answers; a passage of each of the first results with its matched words.
import { batch, signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { SearchResult } from "../api/commands";
import { describeError } from "../api/errors";
import { scanFrontmatter } from "../indices/frontmatter";

export interface Segment {
  text: string;
  hit: boolean;
}

/** Lower case without accents, one code unit map back to the original per folded unit. */
export function foldWithMap(text: string): { folded: string; origin: number[] } {
  let folded = "";
  const origin: number[] = [];
  let i = 0;
  for (const ch of text) {
    const f = ch.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
    for (let k = 0; k < f.length; k++) origin.push(i);
    folded += f;
    i += ch.length;
  }
  origin.push(i);
  return { folded, origin };
}

export function queryWords(query: string): string[] {
  return foldWithMap(query)
    .folded.split(/[^\p{L}\p{N}]+/u)
    .filter((w) => w !== "");
}

const WORD_CHAR = /[\p{L}\p{N}]/u;
export const PASSAGE_CHARS = 160;

/**
 * A short passage of `note` around the first word that starts with one of
 * the query's words or of the index terms the back end says the hit matched
 * (the stem a stemmed query found), split into plain and matched pieces.
 * Null when no word of the body matches (a hit in the title only).
 */
export function passage(note: string, query: string, width = PASSAGE_CHARS, terms: readonly string[] = []): Segment[] | null {
  // A stem may end in a letter its words do not have ("make" of "making",
  // "happi" of "happy"): a term also matches, by all but its last letter, a
  // word at least as long as itself.
  const stems = new Set(terms.flatMap((t) => queryWords(t)));
  const words = [...new Set([...queryWords(query), ...stems])];
  if (words.length === 0) return null;
  // Markup at line starts and the title line become blanks, so offsets stay those of the note.
  const blank = (m: string) => " ".repeat(m.length);
  const body = note
    .slice(scanFrontmatter(note).bodyStart)
    .replace(/^\s*# .*$/m, blank)
    .replace(/^[ \t]*(?:#{1,6} |>+ ?|(?:[-*+]|\d+[.)]) (?:\[[ xX]\] )?)/gm, blank);
  const { folded, origin } = foldWithMap(body);
  const hits: [number, number][] = [];
  const seen = new Set<number>();
  for (const word of words) {
    const loose = stems.has(word) && [...word].length >= 4;
    const w = loose ? word.slice(0, -1) : word;
    for (let at = folded.indexOf(w); at >= 0; at = folded.indexOf(w, at + 1)) {
      if (at > 0 && WORD_CHAR.test(folded[at - 1] ?? "")) continue;
      // A word matches by its beginning; the whole word is marked.
      let end = at + w.length;
      while (end < folded.length && WORD_CHAR.test(folded[end] ?? "")) end++;
      if (loose && end - at < word.length) continue;
      if (seen.has(at)) continue;
      seen.add(at);
      hits.push([origin[at] ?? 0, origin[end] ?? body.length]);
    }
  }
  if (hits.length === 0) return null;
  hits.sort((a, b) => a[0] - b[0]);
  const first = hits[0]!;
  let start = Math.max(0, first[0] - Math.floor(width / 3));
  // Begin at a word boundary.
  if (start > 0) {
    const space = body.lastIndexOf(" ", start);
    start = space >= 0 && first[0] - space < width / 2 ? space + 1 : start;
  }
  let end = Math.min(body.length, start + width);
  if (end < body.length) {
    const space = body.indexOf(" ", end);
    if (space >= 0 && space - end < 20) end = space;
  }
  const out: Segment[] = [];
  const push = (text: string, hit: boolean) => {
    const t = (out.length === 0 ? text.trimStart() : text).replace(/\s+/gu, " ");
    if (t !== "") out.push({ text: t, hit });
  };
  if (start > 0) push("… ", false);
  let at = start;
  for (const [s, e] of hits) {
    if (e <= at || s >= end) continue;
    push(body.slice(at, Math.max(at, s)), false);
    push(body.slice(Math.max(at, s), Math.min(e, end)), true);
    at = Math.min(e, end);
  }
  push(body.slice(at, end), false);
  if (end < body.length) push(" …", false);
  return out;
}

export type PassName = "exact" | "folded";

// Passages are read for this many of the first results.
export const PASSAGE_RESULTS = 8;
export const PASSAGE_DELAY_MS = 120;

export class SearchModel {
  readonly query = signal("");
  readonly results = signal<SearchResult[]>([]);
  /** Which pass gave the results; null before the first answer. */
  readonly pass = signal<PassName | null>(null);
  readonly selected = signal(0);
  readonly busy = signal(false);
  readonly error = signal<string | null>(null);
  readonly passages = signal<ReadonlyMap<string, Segment[] | null>>(new Map());
  /** The query the shown results answer. */
  readonly answered = signal("");

  private seq = 0;

  constructor(private readonly client: Client) {}

  /** A keystroke: ask at once; an answer to an older query is dropped. */
  async type(query: string): Promise<void> {
    this.query.value = query;
    const mine = ++this.seq;
    if (query.trim() === "") {
      batch(() => {
        this.results.value = [];
        this.answered.value = query;
        this.pass.value = null;
        this.passages.value = new Map();
        this.error.value = null;
        this.busy.value = false;
      });
      return;
    }
    this.busy.value = true;
    try {
      let pass: PassName = "exact";
      let rows = await this.client.call("notes", "note_search", { query, pass });
      if (mine !== this.seq) return;
      if (rows.length === 0) {
        pass = "folded";
        rows = await this.client.call("notes", "note_search", { query, pass });
        if (mine !== this.seq) return;
      }
      batch(() => {
        this.results.value = rows;
        this.answered.value = query;
        this.pass.value = pass;
        this.selected.value = 0;
        this.error.value = null;
        this.busy.value = false;
        this.passages.value = new Map();
      });
      // Passages wait for a pause in the typing, so their reads do not slow the next keystroke's search.
      setTimeout(() => {
        if (mine === this.seq) void this.readPassages(mine, query, rows);
      }, PASSAGE_DELAY_MS);
    } catch (e) {
      if (mine !== this.seq) return;
      batch(() => {
        this.error.value = describeError(e);
        this.busy.value = false;
      });
    }
  }

  move(delta: number): void {
    const n = this.results.value.length;
    if (n === 0) return;
    this.selected.value = Math.min(n - 1, Math.max(0, this.selected.value + delta));
  }

  current(): SearchResult | null {
    return this.results.value[this.selected.value] ?? null;
  }

  private async readPassages(mine: number, query: string, rows: SearchResult[]): Promise<void> {
    const ids = [...new Set(rows.filter((r) => r.attachment_id === null).map((r) => r.note_id))].slice(0, PASSAGE_RESULTS);
    const termsOf = new Map(rows.filter((r) => r.attachment_id === null).map((r) => [r.note_id, r.terms ?? []]));
    await Promise.all(
      ids.map(async (id) => {
        let p: Segment[] | null = null;
        try {
          p = passage(await this.client.call("notes", "note_read", { noteId: id }), query, PASSAGE_CHARS, termsOf.get(id) ?? []);
        } catch {
          // The row keeps its title alone.
        }
        if (mine !== this.seq) return;
        const next = new Map(this.passages.value);
        next.set(id, p);
        this.passages.value = next;
      }),
    );
  }
}
