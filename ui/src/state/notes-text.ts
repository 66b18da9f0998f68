// What the notes screens read from and write into a note's markdown: the
// frontmatter block, the title, the folder and the removal markers. The
// block and key rules are the back end's, so the list shows what the
// search index and the title batch see.
import { fmScalar as fmTitleScalar, titleOf } from "../indices/frontmatter";

export interface Split {
  /** The frontmatter text between the fences (its last line keeps its line feed), or null. */
  frontmatter: string | null;
  /** Where the block's text starts (after the opening fence line). */
  fmStart: number;
  /** Where the closing fence line starts. */
  fmEnd: number;
  /** Where the body starts (after the closing fence line). */
  bodyStart: number;
}

/** A block exists only when the text opens with "---\n" and a later line is exactly "---". */
export function splitFrontmatter(text: string): Split {
  const none = { frontmatter: null, fmStart: 0, fmEnd: 0, bodyStart: 0 };
  if (!text.startsWith("---\n")) return none;
  let lineStart = 4;
  while (lineStart <= text.length) {
    const nl = text.indexOf("\n", lineStart);
    const lineEnd = nl < 0 ? text.length : nl;
    if (lineEnd - lineStart === 3 && text.startsWith("---", lineStart)) {
      return {
        frontmatter: text.slice(4, lineStart),
        fmStart: 4,
        fmEnd: lineStart,
        bodyStart: nl < 0 ? text.length : nl + 1,
      };
    }
    if (nl < 0) break;
    lineStart = nl + 1;
  }
  return none;
}

const isBlank = (c: string | undefined) => c === " " || c === "\t";

/** The value part of the first line whose key is `key` (leading blanks allowed), or null. */
function keyLine(fm: string, key: string): { start: number; end: number; valueStart: number } | null {
  let at = 0;
  while (at <= fm.length) {
    const nl = fm.indexOf("\n", at);
    const end = nl < 0 ? fm.length : nl;
    let i = at;
    while (i < end && isBlank(fm[i])) i++;
    if (fm.startsWith(key, i)) {
      i += key.length;
      while (i < end && isBlank(fm[i])) i++;
      if (i < end && fm[i] === ":") {
        i++;
        while (i < end && isBlank(fm[i])) i++;
        return { start: at, end, valueStart: i };
      }
    }
    if (nl < 0) break;
    at = nl + 1;
  }
  return null;
}

/** The scalar under `key`: quoted text unquoted, a plain value without its comment; null when empty or a block. */
export function fmScalar(fm: string | null, key: string): string | null {
  if (fm === null) return null;
  const line = keyLine(fm, key);
  if (!line) return null;
  const raw = fm.slice(line.valueStart, line.end).replace(/\r$/, "");
  const v = raw.trim();
  if (v === "") return null;
  const q = v[0];
  if (q === '"' || q === "'") {
    const close = v.indexOf(q, 1);
    if (close > 0) {
      const after = v.slice(close + 1).trimStart();
      if (after === "" || after.startsWith("#")) return v.slice(1, close);
    }
  } else if (q === ">" || q === "|") {
    return null;
  }
  const hash = raw.search(/(^|[ \t])#/);
  const plain = (hash < 0 ? raw : raw.slice(0, hash)).trim();
  return plain === "" ? null : plain;
}

/** A complete RFC 3339 date-time with a zone, as the removal markers need. */
export function isStrictTimestamp(s: string): boolean {
  return /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]\d\d:\d\d)$/.test(s);
}

export type Marker = "deleted" | "trashed" | "archived";
export const MARKERS: readonly Marker[] = ["deleted", "trashed", "archived"];

/** The first removal marker the frontmatter carries, or null. */
export function markerOf(fm: string | null): Marker | null {
  for (const m of MARKERS) {
    const v = fmScalar(fm, m);
    if (v !== null && isStrictTimestamp(v)) return m;
  }
  return null;
}

/** The title from a note's title material, by the back end's rule ("" for none). */
export function titleFrom(fm: string | null, firstH1: string | null): string {
  return titleOf(fm, firstH1) ?? "";
}

/** Whether the frontmatter gives the title (so renaming writes there). */
const fmHasTitle = (fm: string | null) => fm !== null && fmTitleScalar(fm, "title:") !== null;

/** The first body line of at least two characters that begins with "# ": [start, end) or null. */
function firstH1(text: string, from: number): [number, number] | null {
  let at = from;
  while (at < text.length) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    if (end - at >= 2 && text.startsWith("# ", at)) return [at, end];
    if (nl < 0) break;
    at = nl + 1;
  }
  return null;
}

export interface NoteFacts {
  title: string;
  /** Folder path segments, as the "folder" key gives them ("Work/Plans" → ["Work", "Plans"]). */
  folder: string[];
  marker: Marker | null;
  /** The frontmatter "updated" value when it is a timestamp, in ms; else null. */
  updated: number | null;
}

export function folderPath(folder: string | null): string[] {
  if (folder === null) return [];
  return folder
    .split("/")
    .map((s) => s.trim())
    .filter((s) => s !== "" && s !== ".");
}

/** The facts from title material; `resolved` is the back end's title when it sent one. */
export function factsFromSlice(fm: string | null, h1: string | null, resolved?: string | null): NoteFacts {
  const updatedText = fmScalar(fm, "updated");
  const updated = updatedText !== null && isStrictTimestamp(updatedText) ? Date.parse(updatedText) : NaN;
  return {
    title: resolved !== undefined ? (resolved ?? "") : titleFrom(fm, h1),
    folder: folderPath(fmScalar(fm, "folder")),
    marker: markerOf(fm),
    updated: Number.isNaN(updated) ? null : updated,
  };
}

export function factsOf(text: string): NoteFacts {
  const s = splitFrontmatter(text);
  const h = firstH1(text, s.bodyStart);
  return factsFromSlice(s.frontmatter, h ? text.slice(h[0], h[1]) : null);
}

/** A plain YAML scalar for a value a person typed: quoted when it would read otherwise. */
export function yamlScalar(v: string): string {
  const single = v.replace(/[\r\n]+/g, " ");
  if (single === "" || /^[\s"'>|#&*!%@`{[\]},?:-]|[:#]\s|\s$|:$/.test(single) || /^(true|false|null|~|yes|no)$/i.test(single))
    return JSON.stringify(single);
  return single;
}

/**
 * Sets (or with null removes) one frontmatter key, adding a block when the
 * note has none. Other lines stay as they are.
 */
export function setFrontmatterKey(text: string, key: string, value: string | null): string {
  const s = splitFrontmatter(text);
  if (s.frontmatter === null) {
    if (value === null) return text;
    return `---\n${key}: ${value}\n---\n${text}`;
  }
  const fm = s.frontmatter;
  const line = keyLine(fm, key);
  let next: string;
  if (line) {
    // The line and the indented lines under it (a block value) go together.
    let end = line.end;
    while (end < fm.length) {
      const nl = fm.indexOf("\n", end + 1);
      const lineEnd = nl < 0 ? fm.length : nl;
      const l = fm.slice(end + 1, lineEnd);
      if (l === "" || !isBlank(l[0])) break;
      end = lineEnd;
    }
    const after = fm.slice(Math.min(end + 1, fm.length));
    next = fm.slice(0, line.start) + (value === null ? "" : `${key}: ${value}\n`) + after;
  } else {
    if (value === null) return text;
    next = `${fm}${fm === "" || fm.endsWith("\n") ? "" : "\n"}${key}: ${value}\n`;
  }
  return text.slice(0, s.fmStart) + next + text.slice(s.fmEnd);
}

/**
 * The keys that say where a note lives and what state it is in: a note
 * brought in from outside (an import, a clip) carries none of its own, as
 * the back end's new-note rule has it; the import sets what it means to.
 */
export const PLACEMENT_KEYS = ["folder", "trashed", "deleted", "archived", "template", "conflict"] as const;

/**
 * The text with the frontmatter keys in `keys` taken out (ASCII case
 * ignored), each with the indented lines under it, and the keys it held
 * (as listed in `keys`, once each). A block that holds nothing else goes.
 */
export function withoutKeys(text: string, keys: readonly string[]): { text: string; removed: string[] } {
  const s = splitFrontmatter(text);
  if (s.frontmatter === null) return { text, removed: [] };
  const wanted = new Map(keys.map((k) => [k.toLowerCase(), k]));
  const removed: string[] = [];
  const kept: string[] = [];
  let skipping = false;
  const lines = s.frontmatter.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  for (const line of lines) {
    if (isBlank(line[0]) || line.trim() === "") {
      if (!skipping) kept.push(line);
      continue;
    }
    const colon = line.indexOf(":");
    const key = (colon < 0 ? line : line.slice(0, colon)).trim().toLowerCase();
    const named = wanted.get(key);
    if (named !== undefined) {
      if (!removed.includes(named)) removed.push(named);
      skipping = true;
    } else {
      kept.push(line);
      skipping = false;
    }
  }
  if (removed.length === 0) return { text, removed };
  const body = text.slice(s.bodyStart);
  if (kept.every((l) => l.trim() === "")) return { text: body, removed };
  return { text: `---\n${kept.map((l) => `${l}\n`).join("")}---\n${body}`, removed };
}

/**
 * Renames a note: a frontmatter title when it has one, else its first
 * level-one heading, else a new heading at the top of the body.
 */
export function setTitle(text: string, title: string): string {
  const clean = title.replace(/[\r\n]+/g, " ").trim();
  const s = splitFrontmatter(text);
  if (fmHasTitle(s.frontmatter)) return setFrontmatterKey(text, "title", yamlScalar(clean));
  const h = firstH1(text, s.bodyStart);
  if (h) return text.slice(0, h[0]) + `# ${clean}` + text.slice(h[1]);
  if (clean === "") return text;
  const body = text.slice(s.bodyStart);
  return text.slice(0, s.bodyStart) + `# ${clean}\n\n` + body;
}

/**
 * Where writing goes on from the title field: the start of the line after
 * the title's line (its level-one heading, or the frontmatter block that
 * holds it), that line added when the note ends on the title's. A note
 * without either starts at its top.
 */
export function afterTitle(text: string): { text: string; at: number } {
  const s = splitFrontmatter(text);
  const h = fmHasTitle(s.frontmatter) ? null : firstH1(text, s.bodyStart);
  const end = h ? h[1] : s.frontmatter !== null ? s.fmEnd + 3 : null;
  if (end === null) return { text, at: 0 };
  return { text: end === text.length ? text + "\n" : text, at: end + 1 };
}

/** The text of a new note, in the folder being looked at. */
/** A note with no title and no text past its frontmatter: one to start at its title. */
export function startsBlank(text: string): boolean {
  return text.slice(splitFrontmatter(text).bodyStart).trim() === "" && factsOf(text).title === "";
}

export function newNoteText(title: string, folder: string[]): string {
  const head = `# ${title}\n\n`;
  if (folder.length === 0) return head;
  return `---\nfolder: ${yamlScalar(folder.join("/"))}\n---\n${head}`;
}

/** The UUID v7 time of a note id in ms (its creation time), or 0. */
export function createdAt(id: string): number {
  const hex = id.replace(/-/g, "").slice(0, 12);
  const n = Number.parseInt(hex, 16);
  return Number.isFinite(n) ? n : 0;
}

const TASK_BOX = /^(\s*(?:>\s*)*(?:[-*+]|\d+[.)])\s+\[)[ xX](\])/;

/**
 * The text with one task line's box checked or cleared. The line is the one
 * the indices name (0-based, by line feeds); when the note has moved on
 * since, the one line still holding the same words is taken. Null when no
 * such line is left, or it is no task.
 */
export function setTaskDone(
  text: string,
  task: { lineIndex: number; rawLine: string; oversized: boolean },
  done: boolean,
): string | null {
  const { lineIndex, rawLine } = task;
  const lines = text.split("\n");
  // An oversized line reaches the indices cut short.
  const same = (l: string) => {
    const bare = l.endsWith("\r") ? l.slice(0, -1) : l;
    return task.oversized ? bare.startsWith(rawLine) : bare === rawLine;
  };
  let at = lineIndex >= 0 && lineIndex < lines.length && same(lines[lineIndex]!) ? lineIndex : -1;
  if (at < 0) {
    const found = lines.flatMap((l, i) => (same(l) ? [i] : []));
    if (found.length !== 1) return null;
    at = found[0]!;
  }
  const line = lines[at]!;
  if (!TASK_BOX.test(line)) return null;
  lines[at] = line.replace(TASK_BOX, `$1${done ? "x" : " "}$2`);
  return lines.join("\n");
}
