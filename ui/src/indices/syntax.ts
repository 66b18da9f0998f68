// The markdown dialect of Kelo notes on top of GFM: wiki links and embeds
// ([[Note]], ![[Note]]) and tags (#tag, #a/b). The facts extractor parses
// with it; the editor takes the same extensions so both read a note alike.
import { GFM, type InlineContext, type MarkdownConfig, parser as baseParser } from "@lezer/markdown";

const BANG = 33;
const HASH = 35;
const OPEN = 91; // [
const CLOSE = 93; // ]
const NEWLINE = 10;

/** The end of the wiki link whose "[[" opens at `from`, or -1. */
export function wikiLinkEnd(text: string, from: number, limit = text.length): number {
  if (text.charCodeAt(from) !== OPEN || text.charCodeAt(from + 1) !== OPEN) return -1;
  for (let i = from + 2; i < limit - 1; i++) {
    const c = text.charCodeAt(i);
    if (c === NEWLINE || (c === OPEN && text.charCodeAt(i + 1) === OPEN)) return -1;
    if (c === CLOSE && text.charCodeAt(i + 1) === CLOSE) return i === from + 2 ? -1 : i + 2;
  }
  return -1;
}

// A tag's letters: any letter, digit or mark, "_", "-" and "/" for nesting.
const TAG_CHAR = /[\p{L}\p{N}\p{M}_\-/]/u;
const TAG_BEFORE = /[\s([{,;:!?"'>*_~]/u;

/** The end of the tag whose "#" is at `from`, or -1 (a heading, a number, "#" alone). */
export function tagEnd(text: string, from: number, limit = text.length): number {
  if (text.charCodeAt(from) !== HASH) return -1;
  if (from > 0 && !TAG_BEFORE.test(text[from - 1] ?? "")) return -1;
  let i = from + 1;
  let letters = false;
  while (i < limit) {
    const cp = text.codePointAt(i) ?? 0;
    const ch = String.fromCodePoint(cp);
    if (!TAG_CHAR.test(ch)) break;
    if (!/[\p{N}/_-]/u.test(ch)) letters = true;
    i += ch.length;
  }
  // A trailing "/" is no level of its own.
  while (i > from + 1 && text.charCodeAt(i - 1) === 47) i--;
  return letters ? i : -1;
}

export const WikiLinks: MarkdownConfig = {
  defineNodes: [{ name: "WikiLink" }, { name: "WikiEmbed" }, { name: "WikiMark" }],
  parseInline: [
    {
      name: "WikiLink",
      parse(cx: InlineContext, next: number, pos: number): number {
        const embed = next === BANG;
        const open = embed ? pos + 1 : pos;
        if (embed ? cx.char(open) !== OPEN : next !== OPEN) return -1;
        const text = cx.slice(open, cx.end);
        const end = wikiLinkEnd(text, 0);
        if (end < 0) return -1;
        const to = open + end;
        return cx.addElement(
          cx.elt(embed ? "WikiEmbed" : "WikiLink", pos, to, [cx.elt("WikiMark", pos, open + 2), cx.elt("WikiMark", to - 2, to)]),
        );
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
        const rest = cx.slice(pos, cx.end);
        const end = tagEnd(" " + rest, 1);
        if (end < 0) return -1;
        return cx.addElement(cx.elt("Tag", pos, pos + end - 1));
      },
    },
  ],
};

/** The extensions the editor adds to its markdown language. */
export const keloMarkdownExtensions = [WikiLinks, Tags];

/** GFM with Kelo's extensions: what the facts extractor parses with. */
export const keloParser = baseParser.configure([GFM, WikiLinks, Tags]);
