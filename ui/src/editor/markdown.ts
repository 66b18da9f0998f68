// The markdown language of the editor and the rendered view: the parser of
// lang-markdown's `markdownLanguage` (CommonMark with the GFM extensions),
// plus the frontmatter block at the top of a note. Built without
// `markdown()`, which would bring the HTML, CSS and JavaScript parsers.
import { Language } from "@codemirror/language";
import { markdownLanguage } from "@codemirror/lang-markdown";
import { Parser, TreeFragment, type Input, type PartialParse } from "@lezer/common";
import { styleTags, tags } from "@lezer/highlight";
import type { BlockContext, Line, MarkdownConfig, MarkdownParser } from "@lezer/markdown";
import { splitFrontmatter } from "../state/notes-text";

// The block parser sees one line at a time; whether an opening fence is
// closed is known only from the text after it, so it reads the input.
function inputOf(cx: BlockContext): Input | null {
  const input = (cx as unknown as { input?: Input }).input;
  return input && typeof input.read === "function" ? input : null;
}

// The block's bounds, from as much of the text as it takes: a keystroke at
// the top of a long note read all of it.
function frontmatterOf(input: Input): ReturnType<typeof splitFrontmatter> {
  for (let n = 4096; ; n *= 2) {
    const whole = n >= input.length;
    const s = splitFrontmatter(input.read(0, whole ? input.length : n));
    // A fence at the very end of a part may be the start of a longer line.
    if (whole || (s.frontmatter !== null && s.bodyStart < n)) return s;
  }
}

export const Frontmatter: MarkdownConfig = {
  defineNodes: [
    { name: "Frontmatter", block: true },
    { name: "FrontmatterMark" },
  ],
  props: [styleTags({ Frontmatter: tags.meta, FrontmatterMark: tags.processingInstruction })],
  parseBlock: [
    {
      name: "Frontmatter",
      before: "HorizontalRule",
      parse(cx: BlockContext, line: Line): boolean {
        if (cx.lineStart !== 0 || line.text !== "---") return false;
        const input = inputOf(cx);
        if (!input) return false;
        const s = frontmatterOf(input);
        // An opening fence without a closing one is body text, as for the back end.
        if (s.frontmatter === null) return false;
        const closeEnd = s.fmEnd + 3;
        const marks = [cx.elt("FrontmatterMark", 0, 3), cx.elt("FrontmatterMark", s.fmEnd, closeEnd)];
        while (cx.lineStart < s.fmEnd && cx.nextLine()) {
          // Walks to the closing fence line.
        }
        cx.nextLine();
        cx.addElement(cx.elt("Frontmatter", 0, closeEnd, marks));
        return true;
      },
    },
  ],
};

export const markdownParser: MarkdownParser = (markdownLanguage.parser as MarkdownParser).configure([Frontmatter]);

/**
 * The editor's parser may end a paragraph once it holds this many
 * characters. A paragraph's inline content is parsed in one uninterrupted
 * step, after every change inside it: in a note that is one long paragraph
 * (a pasted log, lines without blank ones between) each keystroke cost
 * seconds. Cut this way the work stays in steps the editor can schedule;
 * only the highlighting of a span crossing the cut can differ. Shorter
 * paragraphs are never cut.
 */
export const EDITOR_PARAGRAPH_CHARS = 8192;
/** Past this many characters a paragraph ends at its next line whatever that line is. */
export const EDITOR_PARAGRAPH_MAX_CHARS = EDITOR_PARAGRAPH_CHARS + 2048;
// About one cut point per this many characters of lines.
const CUT_SPACING = 512;

/**
 * Whether a long paragraph may end after a line of `length` characters that
 * begins with `head`: decided by the line's own text, so that typing moves
 * only the cut next to it. (A cut decided by the paragraph's length alone
 * moved with every line's worth of typing, and with it every cut after it:
 * nothing of the old tree past the change was kept.) Only the line's start
 * and the power of two of its length count, so that typing at the end of a
 * line seldom moves a cut; long lines are cut points more often, so that the
 * parts stay near their size.
 */
function cutAfter(length: number, head: string): boolean {
  const bits = 32 - Math.clz32(length);
  let h = 0x811c9dc5 ^ bits;
  for (let i = 0; i < head.length; i++) h = Math.imul(h ^ head.charCodeAt(i), 0x01000193);
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return (h >>> 0) % Math.max(1, CUT_SPACING >> bits) === 0;
}

const HEAD = 32;

/** Whether a paragraph of `length` characters ends before its next line, given its last line's length and start. */
function endsLong(length: number, last: () => [number, string]): boolean {
  if (length <= EDITOR_PARAGRAPH_CHARS) return false;
  if (length > EDITOR_PARAGRAPH_MAX_CHARS) return true;
  const [n, head] = last();
  return cutAfter(n, head);
}

const LongParagraphs: MarkdownConfig = {
  parseBlock: [
    {
      name: "LongParagraph",
      endLeaf: (_cx, _line, leaf) =>
        endsLong(leaf.content.length, () => {
          const start = leaf.content.lastIndexOf("\n") + 1;
          return [leaf.content.length - start, leaf.content.slice(start, start + HEAD)];
        }),
    },
  ],
};

// The start of the line that ends at `to`, not before `from`.
function lineStartBefore(input: Input, from: number, to: number): number {
  for (let end = to; end > from; ) {
    const start = Math.max(from, end - 4096);
    const nl = input.read(start, end).lastIndexOf("\n");
    if (nl >= 0) return start + nl + 1;
    end = start;
  }
  return from;
}

/**
 * Whether the new text still ends the top-level paragraph `from`–`to` (the
 * old tree's, its text unchanged) where the old tree ended it: cut there
 * after its own last line, and followed by a line that cannot continue it
 * (only an indented line is read as its text whatever it says).
 */
function stillCut(input: Input, from: number, to: number): boolean {
  const last = (): [number, string] => {
    const start = lineStartBefore(input, from, to);
    return [to - start, input.read(start, Math.min(to, start + HEAD))];
  };
  if (!endsLong(to - from, last)) return false;
  if (to >= input.length) return true;
  const next = input.read(to, Math.min(input.length, to + 2));
  return next[0] === "\n" && next[1] !== " " && next[1] !== "\t";
}

/**
 * How the editor's parser keeps the tree it already has after a change.
 * The markdown parser takes over an old tree's blocks only up to its last
 * blank line before the change, or before the end of a tree not parsed to
 * the end (the editor parses a long note only a little beyond what is
 * shown). In a long note without blank lines each keystroke parsed
 * everything from the start of the text, and a hundred kilobytes past the
 * screen, anew. A long paragraph cut above ends where it ends whatever the
 * text after it says, but for an indented next line: when the new text
 * still cuts it there, the old tree is kept up to it.
 */
function closedAtCut(f: TreeFragment, input: Input): TreeFragment {
  if (!f.openEnd) return f;
  const from = f.from + f.offset;
  const to = f.to + f.offset;
  let p = f.tree.topNode.childBefore(to);
  // A few blocks back at most: a note with blank lines has them.
  for (let steps = 0; p && p.from >= from && steps < 64; steps++, p = p.prevSibling) {
    if (p.to > to) continue;
    if (p.name === "Paragraph" && p.to - p.from > EDITOR_PARAGRAPH_CHARS && stillCut(input, p.from - f.offset, p.to - f.offset))
      return new TreeFragment(f.from, p.to - f.offset, f.tree, f.offset, f.openStart, false);
  }
  return f;
}

class EditorParser extends Parser {
  constructor(private readonly inner: Parser) {
    super();
  }

  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    return this.inner.startParse(input, fragments.map((f) => closedAtCut(f, input)), ranges);
  }
}

/** The editor's language; the rendered view and the indices parse with `markdownParser` itself. */
export const noteLanguage = new Language(
  markdownLanguage.data,
  new EditorParser(markdownParser.configure([LongParagraphs])),
  [],
  "markdown",
);
