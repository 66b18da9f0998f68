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
// closed is known only from the whole text, so it reads the input once.
function inputOf(cx: BlockContext): Input | null {
  const input = (cx as unknown as { input?: Input }).input;
  return input && typeof input.read === "function" ? input : null;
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
        const s = splitFrontmatter(input.read(0, input.length));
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
 * The editor's parser ends a paragraph at the first line past this many
 * characters. A paragraph's inline content is parsed in one uninterrupted
 * step, after every change inside it: in a note that is one long paragraph
 * (a pasted log, lines without blank ones between) each keystroke cost
 * seconds. Cut this way the work stays in steps the editor can schedule;
 * only the highlighting of a span crossing the cut can differ.
 */
export const EDITOR_PARAGRAPH_CHARS = 8192;

const LongParagraphs: MarkdownConfig = {
  parseBlock: [{ name: "LongParagraph", endLeaf: (_cx, _line, leaf) => leaf.content.length > EDITOR_PARAGRAPH_CHARS }],
};

/**
 * How the editor's parser keeps the tree it already has after a change.
 * The markdown parser takes over an old tree's blocks only up to its last
 * blank line before the change, or before the end of a tree not parsed to
 * the end (the editor parses a long note only a little beyond what is
 * shown). In a long note without blank lines each keystroke parsed
 * everything from the start of the text, and a hundred kilobytes past the
 * screen, anew. A long paragraph cut above ends where it ends whatever
 * follows its next line: when that line is unchanged too, the old tree is
 * kept up to it.
 */
function closedAtCut(f: TreeFragment): TreeFragment {
  if (!f.openEnd) return f;
  const from = f.from + f.offset;
  const to = f.to + f.offset;
  let next = f.tree.topNode.childBefore(to);
  if (next && next.to > to) next = next.prevSibling;
  // A few blocks back at most: a note with blank lines has them.
  let steps = 0;
  while (next && steps++ < 64) {
    const p = next.prevSibling;
    if (!p || p.from < from) break;
    if (p.name === "Paragraph" && p.to - p.from > EDITOR_PARAGRAPH_CHARS)
      return new TreeFragment(f.from, p.to - f.offset, f.tree, f.offset, f.openStart, false);
    next = p;
  }
  return f;
}

class EditorParser extends Parser {
  constructor(private readonly inner: Parser) {
    super();
  }

  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    return this.inner.startParse(input, fragments.map(closedAtCut), ranges);
  }
}

/** The editor's language; the rendered view and the indices parse with `markdownParser` itself. */
export const noteLanguage = new Language(
  markdownLanguage.data,
  new EditorParser(markdownParser.configure([LongParagraphs])),
  [],
  "markdown",
);
