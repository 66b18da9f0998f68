// Where the editor's parser cuts a long paragraph in parts: a paragraph's
// inline content is parsed in one step after every change inside it, so one
// of a hundred kilobytes cost every keystroke that much. The facts of a note
// are read with the same cuts. Needs nothing of the editor's view.
import { Tree, type Input } from "@lezer/common";
import type { BlockContext, MarkdownConfig } from "@lezer/markdown";

// The block parser sees one line at a time; whether an opening fence is
// closed is known only from the text after it, so it reads the input.
export function inputOf(cx: BlockContext): Input | null {
  const input = (cx as unknown as { input?: Input }).input;
  return input && typeof input.read === "function" ? input : null;
}

/**
 * A paragraph of at most this many characters is one paragraph to the
 * editor's parser too; a longer one it cuts in parts. A paragraph's inline
 * content is parsed in one uninterrupted step, after every change inside it:
 * in a note that is one long paragraph (a pasted log, lines without blank
 * ones between) each keystroke cost seconds. Cut this way the work stays in
 * steps the editor can schedule; only the highlighting of a span crossing a
 * cut can differ.
 */
export const EDITOR_PARAGRAPH_CHARS = 8192;
/** Past this many characters a paragraph ends at its next line whatever that line is. */
export const EDITOR_PARAGRAPH_MAX_CHARS = EDITOR_PARAGRAPH_CHARS + 2048;
/**
 * A top-level paragraph that certainly goes on past `EDITOR_PARAGRAPH_CHARS`
 * is cut in parts of one to two times this size: a keystroke reparses one of
 * them (in the view, parts twice this size made its parse twice as long).
 */
export const EDITOR_PART_CHARS = 1024;
// About one cut point per this many characters of lines: past a paragraph's
// ordinary size, and in the small parts (sparser there, so that a cut moved
// by typing finds the old ones again within a part or two).
const CUT_SPACING = 512;
const PART_CUT_SPACING = 1024;
export const HEAD = 32;
// Longer lines end the look ahead: it reads a bounded stretch of the text.
export const PLAIN_LINE_MAX = 1024;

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
function cutAfter(length: number, head: string, spacing: number): boolean {
  const bits = 32 - Math.clz32(length);
  let h = 0x811c9dc5 ^ bits;
  for (let i = 0; i < head.length; i++) h = Math.imul(h ^ head.charCodeAt(i), 0x01000193);
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return (h >>> 0) % Math.max(1, spacing >> bits) === 0;
}

const isDigit = (c: number) => c >= 48 && c <= 57;

/**
 * Whether a line (its first characters, and its length) goes on a top-level
 * paragraph before it whatever comes after it: not blank, not too long, and
 * starting with nothing that could begin another block (a letter, a digit
 * that is no list number, any non-ASCII character), or indented as a
 * continuation. A paragraph line followed by such a line is no table header.
 */
export function plainLine(head: string, length: number): boolean {
  if (length === 0 || length > PLAIN_LINE_MAX) return false;
  let indent = 0;
  let i = 0;
  for (; i < head.length; i++) {
    const c = head.charCodeAt(i);
    if (c === 32) indent++;
    else if (c === 9) indent += 4 - (indent % 4);
    else break;
  }
  if (i === head.length) return false;
  if (indent >= 4) return true;
  const c = head.charCodeAt(i);
  if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c >= 128) return true;
  if (!isDigit(c)) return false;
  while (i < head.length && isDigit(head.charCodeAt(i))) i++;
  if (i === head.length) return false;
  const after = head.charCodeAt(i);
  return after !== 46 && after !== 41;
}

/**
 * The input's lines from a line start on, read once per parse: whether the
 * lines that go on a paragraph reach a line starting past a position.
 */
class PlainRuns {
  private from = -1;
  // Every line from `from` up to `pos` goes on a paragraph; `last` is the start of the last of them.
  private pos = -1;
  private last = -1;
  private stopped = false;
  // The input read ahead, from `bufFrom`.
  private buf = "";
  private bufFrom = 0;

  constructor(private readonly input: Input) {}

  /** Whether from the line start `from` on, lines going on a paragraph reach one that starts past `past`. */
  reach(from: number, past: number): boolean {
    if (from < this.from || from > this.pos) {
      this.from = this.pos = from;
      this.last = -1;
      this.stopped = false;
    }
    const input = this.input;
    while (this.last <= past) {
      if (this.stopped || this.pos >= input.length) {
        this.stopped = true;
        return false;
      }
      const start = this.pos;
      let at = start - this.bufFrom;
      let nl = at >= 0 && at < this.buf.length ? this.buf.indexOf("\n", at) : -1;
      if (nl < 0 && (at < 0 || at >= this.buf.length || this.bufFrom + this.buf.length < input.length)) {
        this.bufFrom = start;
        this.buf = input.read(start, Math.min(input.length, start + 4 * PLAIN_LINE_MAX));
        at = 0;
        nl = this.buf.indexOf("\n");
      }
      const length = (nl < 0 ? this.buf.length : nl) - at;
      if (!plainLine(this.buf.slice(at, at + HEAD), length)) {
        this.stopped = true;
        return false;
      }
      this.last = start;
      if (nl < 0) this.stopped = true;
      this.pos = start + length + 1;
    }
    return true;
  }
}

const runsOf = new WeakMap<Input, PlainRuns>();
function runs(input: Input): PlainRuns {
  let r = runsOf.get(input);
  if (!r) runsOf.set(input, (r = new PlainRuns(input)));
  return r;
}

/**
 * Whether the editor's parser ends a paragraph (or a part of one) that
 * starts at `from` (`top`: not inside a list or quote), whose text so far is
 * `length` characters long and whose first line `plainStart` says could be no
 * table or link reference, after its last line (`last`: its length and first
 * characters), the next line starting at `next`. A top-level paragraph of at
 * most `EDITOR_PARAGRAPH_CHARS` is cut only when the lines after it make the
 * whole one longer than that; the others only past that size.
 */
export function cutsHere(
  input: Input | null,
  top: boolean,
  from: number,
  length: number,
  plainStart: () => boolean,
  last: () => [number, string],
  next: number,
  part: boolean,
): boolean {
  if (length <= EDITOR_PART_CHARS) return false;
  if (length > EDITOR_PARAGRAPH_MAX_CHARS) return true;
  const [n, head] = last();
  if (length > EDITOR_PARAGRAPH_CHARS) return cutAfter(n, head, CUT_SPACING);
  return (
    (length > 2 * EDITOR_PART_CHARS || cutAfter(n, head, PART_CUT_SPACING)) &&
    top &&
    plainStart() &&
    input !== null &&
    // A part after a cut belongs to a paragraph already past its ordinary
    // size: its last parts are cut as small as those before them, with no
    // look ahead (where a person adds to a long note, at its end, each key
    // reparsed a last part of up to ten thousand characters).
    (part || runs(input).reach(next, from + EDITOR_PARAGRAPH_CHARS + 1))
  );
}

/** Whether a top-level paragraph starting at `start` follows a cut: a paragraph ends on the line before (only a cut ends one there). */
export function followsCut(before: { name: string; to: number } | null | undefined, start: number): boolean {
  return !!before && before.name === "Paragraph" && before.to === start - 1;
}

/** The last block a parse has added at the top level. */
function blockBefore(cx: BlockContext): { name: string; to: number } | null {
  const block = (cx as unknown as { block?: { from: number; children: readonly unknown[]; positions: readonly number[] } }).block;
  if (!block || !Array.isArray(block.children) || block.children.length === 0) return null;
  let i = block.children.length - 1;
  let node = block.children[i];
  let at = block.from + block.positions[i]!;
  // Blocks taken over from an old tree may come grouped in unnamed nodes: their last one.
  while (node instanceof Tree && node.type.isAnonymous && node.children.length > 0) {
    i = node.children.length - 1;
    at += node.positions[i]!;
    node = node.children[i];
  }
  return node instanceof Tree ? { name: node.type.name, to: at + node.length } : null;
}

export function plainFirstLine(text: string): boolean {
  if (text.charCodeAt(0) === 91) return false;
  const nl = text.indexOf("\n");
  return !(nl < 0 ? text : text.slice(0, nl)).includes("|");
}

/**
 * Whether a paragraph starting at `nextStart` is a part of the one ending at
 * `prevEnd` that the parser cut: it starts on the very next line.
 */
export function continuesParagraph(text: string, prevEnd: number, nextStart: number): boolean {
  const nl = text.indexOf("\n", prevEnd);
  return nl >= 0 && nl < nextStart && text.lastIndexOf("\n", nextStart - 1) === nl;
}

export const LongParagraphs: MarkdownConfig = {
  parseBlock: [
    {
      name: "LongParagraph",
      endLeaf: (cx, _line, leaf) =>
        cutsHere(
          inputOf(cx),
          cx.depth === 1,
          leaf.start,
          leaf.content.length,
          () => plainFirstLine(leaf.content),
          () => {
            const start = leaf.content.lastIndexOf("\n") + 1;
            return [leaf.content.length - start, leaf.content.slice(start, start + HEAD)];
          },
          cx.lineStart,
          cx.depth === 1 && followsCut(blockBefore(cx), leaf.start),
        ),
    },
  ],
};
