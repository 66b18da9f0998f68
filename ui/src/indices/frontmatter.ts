// The frontmatter block as the back end finds it, and the small part of
// YAML notes use in it: "key: value", "key: [a, b]" and "key:" followed by
// "- item" lines. Anything else is kept as text.
import type { PropertyEntry, PropertyScalar } from "../api/commands";

export interface Frontmatter {
  /** The block between the two "---" lines, or null. */
  text: string | null;
  /** Where the block's text begins in the note (after "---\n"). */
  textStart: number;
  /** Where the body begins in the note. */
  bodyStart: number;
}

/** The back end's rule: "---\n" at the very start, closed by a line that is exactly "---". */
export function scanFrontmatter(note: string): Frontmatter {
  const none = { text: null, textStart: 0, bodyStart: 0 };
  if (!note.startsWith("---\n")) return none;
  let at = 4;
  while (at <= note.length) {
    const nl = note.indexOf("\n", at);
    const line = nl < 0 ? note.slice(at) : note.slice(at, nl);
    if (line === "---") return { text: note.slice(4, at), textStart: 4, bodyStart: nl < 0 ? note.length : nl + 1 };
    if (nl < 0) break;
    at = nl + 1;
  }
  return none;
}

// Unicode White_Space, the set the back end trims: JavaScript's trim() also
// takes U+FEFF and leaves U+0085.
const WS = "[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
const EDGE_WS = new RegExp(`^${WS}+|${WS}+$`, "g");

/** The text without Unicode white space at either end, as the back end trims. */
export function trimWs(s: string): string {
  return s.replace(EDGE_WS, "");
}

/** A scalar as the back end reads it: trimmed, one pair of matching quotes removed. */
export function unquote(raw: string): string {
  let v = trimWs(raw);
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0]) v = trimWs(v.slice(1, -1));
  return v;
}

/** The value of "key:" at column 0, as the back end's title and folder rules read it. */
export function fmScalar(fm: string, key: string): string | null {
  for (const line of fm.split("\n")) {
    if (!line.startsWith(key)) continue;
    const v = trimWs(line.slice(key.length));
    if (v === "" || v.startsWith(">") || v.startsWith("|")) return null;
    const u = unquote(v);
    return u === "" ? null : u;
  }
  return null;
}

/**
 * The back end's title rule over a note's title material: the frontmatter
 * "title:" value, else the text of the first "# " line of the body; null
 * when neither gives one.
 */
export function titleOf(fm: string | null, headingLine: string | null): string | null {
  const t = fm === null ? null : fmScalar(fm, "title:");
  if (t !== null) return t;
  if (headingLine === null || !headingLine.startsWith("# ")) return null;
  const h = trimWs(headingLine.slice(2));
  return h === "" ? null : h;
}

const DATE = /^\d{4}-\d{2}-\d{2}$/;
const DATETIME = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/;

export function scalarType(value: string): string {
  if (value === "true" || value === "false") return "checkbox";
  if (/^-?\d+(\.\d+)?$/.test(value)) return "number";
  if (DATE.test(value)) return "date";
  if (DATETIME.test(value)) return "datetime";
  return "text";
}

function stripComment(v: string): string {
  if (v.startsWith('"') || v.startsWith("'")) return v;
  const hash = v.search(/\s#/);
  return hash < 0 ? v : v.slice(0, hash);
}

function splitFlow(inner: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quote = "";
  for (const ch of inner) {
    if (quote) {
      if (ch === quote) quote = "";
      cur += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      cur += ch;
    } else if (ch === ",") {
      out.push(cur);
      cur = "";
    } else cur += ch;
  }
  out.push(cur);
  return out.map(unquote).filter((s) => s !== "");
}

const KEY_LINE = /^([^\s#:\-][^:]*?)\s*:(?:\s+(.*))?$/;
const ITEM_LINE = /^\s*-\s+(.*)$/;

/** The top-level properties of a frontmatter block, in their order. */
export function parseProperties(fm: string): PropertyEntry[] {
  const out: PropertyEntry[] = [];
  const lines = fm.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
  let current: PropertyEntry | null = null;
  for (const line of lines) {
    const key = KEY_LINE.exec(line);
    if (key) {
      const name = (key[1] ?? "").trim();
      const raw = stripComment((key[2] ?? "").trim()).trim();
      if (raw.startsWith("[") && raw.endsWith("]")) {
        const elements = splitFlow(raw.slice(1, -1)).map((v): PropertyScalar => ({ type: scalarType(v), value: v }));
        current = { key: name, type: "list", value: null, elements };
      } else if (raw === "") {
        current = { key: name, type: "text", value: null, elements: null };
      } else {
        const v = unquote(raw);
        current = { key: name, type: scalarType(v), value: v, elements: null };
      }
      out.push(current);
      continue;
    }
    const item = ITEM_LINE.exec(line);
    if (item && current && current.value === null) {
      const v = unquote(stripComment((item[1] ?? "").trim()));
      if (v === "") continue;
      current.type = "list";
      (current.elements ??= []).push({ type: scalarType(v), value: v });
      continue;
    }
    // A continuation line of a block scalar, or something this reader does not know.
    if (line.trim() !== "" && !/^\s/.test(line)) current = null;
  }
  return out;
}

/** The value of a property as one text, or null. */
export function propertyText(props: PropertyEntry[], key: string): string | null {
  const p = props.find((x) => x.key === key);
  if (!p) return null;
  if (p.value !== null) return p.value;
  if (p.elements && p.elements.length > 0) return p.elements.map((e) => e.value).join(", ");
  return null;
}
