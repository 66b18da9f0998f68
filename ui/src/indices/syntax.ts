// The markdown dialect of Kelo notes on top of GFM: wiki links and embeds
// ([[Note]], ![[Note]]) and tags (#tag, #a/b). The facts extractor parses
// with it, cutting long paragraphs as the editor's parser does.
import { GFM, type InlineContext, type MarkdownConfig, parser as baseParser } from "@lezer/markdown";
import { LongParagraphs } from "../editor/paragraphs";

const BANG = 33;
const HASH = 35;
const OPEN = 91; // [
const CLOSE = 93; // ]
const NEWLINE = 10;

/** The end of the wiki link whose "[[" opens at `from`, or -1. */
export function wikiLinkEnd(text: string, from: number, limit = text.length): number {
  return wikiLinkScan(text, from, limit)[0];
}

/** The end of the wiki link at `from` (or -1), and where the scan stopped. */
function wikiLinkScan(text: string, from: number, limit: number): [end: number, stopped: number] {
  if (text.charCodeAt(from) !== OPEN || text.charCodeAt(from + 1) !== OPEN) return [-1, from];
  for (let i = from + 2; i < limit - 1; i++) {
    const c = text.charCodeAt(i);
    if (c === NEWLINE || (c === OPEN && text.charCodeAt(i + 1) === OPEN)) return [-1, i];
    if (c === CLOSE && text.charCodeAt(i + 1) === CLOSE) return [i === from + 2 ? -1 : i + 2, i];
  }
  return [-1, limit];
}

// A tag's letters: any letter, digit or mark, "_", "-" and "/" for nesting.
const TAG_CHAR = /[\p{L}\p{N}\p{M}_\-/]/u;
const TAG_BEFORE = /[\s([{,;:!?"'>*_~]/u;

/**
 * Where the letters of a tag starting at `from` end (before `limit`), and
 * whether any of them is more than a digit, "/", "_" or "-".
 */
function tagRun(text: string, from: number, limit: number): [end: number, letters: boolean] {
  let i = from;
  let letters = false;
  while (i < limit) {
    const cp = text.codePointAt(i) ?? 0;
    const ch = String.fromCodePoint(cp);
    if (!TAG_CHAR.test(ch)) break;
    if (!/[\p{N}/_-]/u.test(ch)) letters = true;
    i += ch.length;
  }
  return [i, letters];
}

// A trailing "/" is no level of its own.
function withoutTrailingSlashes(text: string, from: number, end: number): number {
  while (end > from + 1 && text.charCodeAt(end - 1) === 47) end--;
  return end;
}

/** The end of the tag whose "#" is at `from`, or -1 (a heading, a number, "#" alone). */
export function tagEnd(text: string, from: number, limit = text.length): number {
  if (text.charCodeAt(from) !== HASH) return -1;
  if (from > 0 && !TAG_BEFORE.test(text[from - 1] ?? "")) return -1;
  const [end, letters] = tagRun(text, from + 1, limit);
  return letters ? withoutTrailingSlashes(text, from, end) : -1;
}

// The inline parsers read the text after a mark in windows growing with what
// they find: reading the rest of the paragraph at every "#" or "[" made a
// note of one long paragraph cost its length squared (minutes for 2 MB).
const FIRST_WINDOW = 64;

export const WikiLinks: MarkdownConfig = {
  defineNodes: [{ name: "WikiLink" }, { name: "WikiEmbed" }, { name: "WikiMark" }],
  parseInline: [
    {
      name: "WikiLink",
      parse(cx: InlineContext, next: number, pos: number): number {
        const embed = next === BANG;
        const open = embed ? pos + 1 : pos;
        if ((embed ? cx.char(open) !== OPEN : next !== OPEN) || cx.char(open + 1) !== OPEN) return -1;
        for (let n = FIRST_WINDOW; ; n *= 4) {
          const to = Math.min(cx.end, open + n);
          const text = cx.slice(open, to);
          const [end, stopped] = wikiLinkScan(text, 0, text.length);
          // Ran into the window's end: the link may close past it.
          if (end < 0 && stopped >= text.length - 1 && to < cx.end) continue;
          if (end < 0) return -1;
          const close = open + end;
          return cx.addElement(
            cx.elt(embed ? "WikiEmbed" : "WikiLink", pos, close, [cx.elt("WikiMark", pos, open + 2), cx.elt("WikiMark", close - 2, close)]),
          );
        }
      },
      before: "Link",
    },
  ],
};

export const Tags: MarkdownConfig = {
  defineNodes: [{ name: "Tag" }],
  parseInline: [
    {
      name: "Tag",
      parse(cx: InlineContext, next: number, pos: number): number {
        if (next !== HASH) return -1;
        const before = pos > cx.offset ? cx.slice(pos - 1, pos) : " ";
        if (!TAG_BEFORE.test(before)) return -1;
        for (let n = FIRST_WINDOW; ; n *= 4) {
          const to = Math.min(cx.end, pos + n);
          const text = cx.slice(pos, to);
          const [end, letters] = tagRun(text, 1, text.length);
          // At the window's end (or a character pair cut by it): the tag may go on.
          if (end >= text.length - 1 && to < cx.end) continue;
          if (!letters) return -1;
          return cx.addElement(cx.elt("Tag", pos, pos + withoutTrailingSlashes(text, 0, end)));
        }
      },
    },
  ],
};

/**
 * GFM with Kelo's extensions: what the facts extractor parses with. Long
 * paragraphs are cut as the editor cuts them: parsed whole, a note of one
 * paragraph of 2 MB took seconds for every save (the inline parser's work
 * grows with the links before each link in a paragraph).
 */
export const keloParser = baseParser.configure([GFM, WikiLinks, Tags, LongParagraphs]);
