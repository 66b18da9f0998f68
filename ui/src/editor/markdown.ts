// The markdown language of the editor and the rendered view: the parser of
// lang-markdown's `markdownLanguage` (CommonMark with the GFM extensions),
// plus the frontmatter block at the top of a note. Built without
// `markdown()`, which would bring the HTML, CSS and JavaScript parsers.
import { Language } from "@codemirror/language";
import { markdownLanguage } from "@codemirror/lang-markdown";
import type { Input } from "@lezer/common";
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

/** The editor's language; the rendered view and the indices parse with `markdownParser` itself. */
export const noteLanguage = new Language(
  markdownLanguage.data,
  markdownParser.configure([LongParagraphs]),
  [],
  "markdown",
);
