// The markdown language of the editor and the rendered view: the parser of
// lang-markdown's `markdownLanguage` (CommonMark with the GFM extensions),
// plus the frontmatter block at the top of a note. Built without
// `markdown()`, which would bring the HTML, CSS and JavaScript parsers.
import { Language, ParseContext } from "@codemirror/language";
import { markdownLanguage } from "@codemirror/lang-markdown";
import { Parser, Tree, TreeFragment, type Input, type PartialParse } from "@lezer/common";
import type { Text } from "@codemirror/state";
import { styleTags, Tag as HighlightTag, tags } from "@lezer/highlight";
import type { BlockContext, Line, MarkdownConfig, MarkdownParser } from "@lezer/markdown";
import { splitFrontmatter } from "../state/notes-text";
import { takeTypedInsertion, treeWithInsertion } from "./typed-tree";
import { Tags, WikiLinks } from "../indices/syntax";
import {
  EDITOR_PART_CHARS,
  EDITOR_PARAGRAPH_CHARS,
  HEAD,
  LongParagraphs,
  PLAIN_LINE_MAX,
  cutsHere,
  followsCut,
  inputOf,
  plainFirstLine,
  plainLine,
} from "./paragraphs";

export { EDITOR_PARAGRAPH_CHARS, EDITOR_PARAGRAPH_MAX_CHARS, EDITOR_PART_CHARS } from "./paragraphs";

/** An editor document, read a line at a time without joining it into one string. */
interface Lines {
  readonly length: number;
  iterLines(): Iterator<string>;
}

function linesOf(input: Input): Lines | null {
  const doc = (input as { doc?: Partial<Lines> }).doc;
  return input.lineChunks && doc && typeof doc.iterLines === "function" && doc.length === input.length ? (doc as Lines) : null;
}

// Where the block's closing fence starts, or null without a block. Until
// the person has typed the closing fence, every keystroke near the top
// looks for it through the whole note: read a line at a time that is well
// under a millisecond in a long note, where reading the text into strings
// took more than a keystroke's whole time.
function closingFence(input: Input): number | null {
  const lines = linesOf(input);
  if (lines) {
    const it = lines.iterLines();
    const first = it.next();
    if (first.done || first.value !== "---") return null;
    let at = first.value.length + 1;
    // The text opens with the fence and a line break.
    if (at > lines.length) return null;
    for (let line = it.next(); !line.done; line = it.next()) {
      if (line.value === "---") return at;
      at += line.value.length + 1;
    }
    return null;
  }
  // Any other input: from as much of the text as it takes.
  for (let n = 4096; ; n *= 2) {
    const whole = n >= input.length;
    const s = splitFrontmatter(input.read(0, whole ? input.length : n));
    // A fence at the very end of a part may be the start of a longer line.
    if (whole || (s.frontmatter !== null && s.bodyStart < n)) return s.frontmatter === null ? null : s.fmEnd;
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
        const fmEnd = closingFence(input);
        // An opening fence without a closing one is body text, as for the back end.
        if (fmEnd === null) return false;
        const closeEnd = fmEnd + 3;
        const marks = [cx.elt("FrontmatterMark", 0, 3), cx.elt("FrontmatterMark", fmEnd, closeEnd)];
        while (cx.lineStart < fmEnd && cx.nextLine()) {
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
 * The same, cutting long paragraphs in parts as the editor does: what the
 * rendered view reads a note with (a part of a paragraph goes on the one
 * before it there).
 */
export const cutParser: MarkdownParser = markdownParser.configure([LongParagraphs]);


/**
 * Whether, in the new text, the editor's parser still parses the old tree's
 * top-level paragraph `from`–`to` (its text unchanged) as the old tree has
 * it: no cut inside it, and at its end a cut when `cut` says the old tree
 * cut it there (else whatever ended it lies inside the old tree's unchanged
 * text). The look ahead of a cut reads text after the paragraph.
 */
function parsedAlike(input: Input, from: number, to: number, cut: boolean | "if plain next", part: boolean): boolean {
  const text = input.read(from, to);
  const plainStart = () => plainFirstLine(text);
  const lines: number[] = [];
  for (let at = 0; ; ) {
    lines.push(at);
    const nl = text.indexOf("\n", at);
    if (nl < 0) break;
    at = nl + 1;
  }
  const ends = (i: number, next: number) => {
    const start = lines[i]!;
    const end = i + 1 < lines.length ? lines[i + 1]! - 1 : text.length;
    return cutsHere(input, true, from, end, plainStart, () => [end - start, text.slice(start, start + HEAD)], next, part);
  };
  const indented = (line: string) => /^(?: {4}| {0,3}\t)/.test(line);
  for (let i = 0; i + 1 < lines.length; i++) {
    const nextLine = text.slice(lines[i + 1], lines[i + 1]! + HEAD);
    if (!indented(nextLine) && ends(i, from + lines[i + 1]!)) return false;
  }
  if (to >= input.length) return true;
  // Its last line goes on past the unchanged text.
  if (input.read(to, to + 1) !== "\n") return false;
  const after = input.read(to + 1, Math.min(input.length, to + 1 + HEAD));
  const afterEnd = after.indexOf("\n");
  const afterHead = afterEnd < 0 ? after : after.slice(0, afterEnd);
  if (cut === "if plain next") {
    if (!plainLine(afterHead, afterEnd < 0 ? PLAIN_LINE_MAX : afterEnd)) return true;
  } else if (!cut || afterHead.trim() === "") return true;
  // Cut there by the old tree: the next line is read by the cut rule only when not indented.
  return !/^[ \t]/.test(afterHead) && ends(lines.length - 1, to + 1);
}

// How far past a paragraph's start its look ahead reads at most: to the
// start of the first line past the whole paragraph's size, and that line.
const LOOK_AHEAD = EDITOR_PARAGRAPH_CHARS + 2 * (PLAIN_LINE_MAX + 2);

/**
 * How the editor's parser keeps the tree it already has after a change.
 * The markdown parser takes over an old tree's blocks only up to its last
 * blank line before the change, or before the end of a tree not parsed to
 * the end (the editor parses a long note only a little beyond what is
 * shown). In a long note without blank lines each keystroke parsed
 * everything from the start of the text, and a hundred kilobytes past the
 * screen, anew. A long paragraph cut above ends where the new text still
 * cuts it, and the parts before it whose look ahead reaches past the old
 * tree's unchanged text still parse alike: the old tree is kept up to it.
 */
function closedAtCut(f: TreeFragment, input: Input): TreeFragment {
  if (!f.openEnd) return f;
  const from = f.from + f.offset;
  const to = f.to + f.offset;
  const off = f.offset;
  let p = f.tree.topNode.childBefore(to);
  // A few blocks back at most: a note with blank lines has them.
  for (let steps = 0; p && p.from >= from && steps < 64; steps++, p = p.prevSibling) {
    if (p.to > to || p.name !== "Paragraph" || p.to - p.from <= EDITOR_PART_CHARS) continue;
    // What comes before a block is unchanged text: it follows a cut as it did.
    if (!parsedAlike(input, p.from - off, p.to - off, true, followsCut(p.prevSibling, p.from))) continue;
    let ok = true;
    // The parts right before it, as far as their look ahead reaches past the unchanged text.
    for (let b = p.prevSibling, after = p; b && ok && b.from + LOOK_AHEAD > to; after = b, b = b.prevSibling) {
      // Another block, or a blank line, ends the look ahead of those before it;
      // a part the fragment does not hold is parsed anew.
      if (b.name !== "Paragraph" || b.to + 1 !== after.from || b.from < from) break;
      ok = parsedAlike(input, b.from - off, b.to - off, "if plain next", followsCut(b.prevSibling, b.from));
    }
    if (ok) return new TreeFragment(f.from, p.to - off, f.tree, off, f.openStart, false);
  }
  return f;
}

/**
 * How far past the editor's viewport a parse that follows no change (the
 * editor's background parse, a parse after scrolling) goes on parsing text
 * anew. The editor's own look ahead is a hundred kilobytes, parsed in slices
 * of up to 100 ms that a keystroke waits behind where the view has no idle
 * callbacks (WebKit).
 */
export const PARSE_AHEAD_CHARS = 32 * 1024;

// A step of the parse past this many characters took over old blocks (a
// block parsed anew, a part of a long paragraph, is shorter): no new work.
const REUSED_STEP = LOOK_AHEAD;

/** Where the parsed content of a tree that ends in text not yet parsed ends. */
const parsedEnd = new WeakMap<Tree, number>();

/** How far a tree of the editor's holds parsed blocks (the text after it waits until it is in view). */
export function parsedLength(tree: Tree): number {
  return parsedEnd.get(tree) ?? tree.length;
}

/**
 * A parse that stops parsing anew once it is past `limit` (a keystroke's
 * parse: the viewport's end), between top-level blocks, and leaves the rest
 * to be parsed when it comes into view. Blocks taken over from the old tree
 * are no new work and go on past the limit. Without this, a change that
 * moves the cuts of a long paragraph (in text of identical lines they never
 * find the old ones again) made the keystroke parse up to where the old
 * tree was parsed, a hundred kilobytes past the screen.
 */
class ViewportParse implements PartialParse {
  /** Where the caller asked the parse to stop. */
  private asked: number | null = null;
  /** Where this parse stopped of its own. */
  private ownStop: number | null = null;

  constructor(
    private readonly inner: PartialParse,
    private readonly fragments: readonly TreeFragment[],
    private readonly cx: ParseContext,
    private readonly length: number,
    private readonly limit: number,
  ) {}

  get parsedPos(): number {
    return this.inner.parsedPos;
  }

  get stoppedAt(): number | null {
    return this.asked;
  }

  stopAt(pos: number): void {
    this.asked = pos;
    if (this.inner.stoppedAt === null || this.inner.stoppedAt > pos) this.inner.stopAt(pos);
  }

  advance(): Tree | null {
    const before = this.inner.parsedPos;
    if (this.mayStop(before) && !this.reusableAt(before)) this.stop(before);
    const tree = this.inner.advance();
    if (tree) return this.finish(tree);
    const at = this.inner.parsedPos;
    // A block past the limit parsed anew although the old tree reached past
    // it: the old blocks after it no longer fit (they are parsed when in view).
    if (before >= this.limit && at - before < REUSED_STEP && this.mayStop(at)) this.stop(at);
    return null;
  }

  // Past the limit, between top-level blocks (none left open for the stop to end).
  private mayStop(pos: number): boolean {
    return (
      this.ownStop === null &&
      pos >= this.limit &&
      (this.asked === null || pos < this.asked) &&
      (this.inner as unknown as Partial<BlockContext>).depth === 1
    );
  }

  private stop(pos: number): void {
    this.ownStop = pos;
    // Ends before the block at `pos` is parsed.
    this.inner.stopAt(pos - 1);
  }

  // Whether the old tree holds parsed blocks right after `pos`.
  private reusableAt(pos: number): boolean {
    return this.fragments.some((f) => f.from <= pos && Math.min(f.to, (parsedEnd.get(f.tree) ?? f.tree.length) - f.offset) > pos + 1);
  }

  // A tree stopped here spans what the caller asked for, the rest of it
  // marked as not parsed until it is in view.
  private finish(tree: Tree): Tree {
    const end = this.asked ?? this.length;
    if (this.ownStop === null || tree.length >= end) return tree;
    this.cx.skipUntilInView(tree.length, end);
    const whole = new Tree(tree.type, tree.children, tree.positions, end, tree.propValues);
    parsedEnd.set(whole, tree.length);
    return whole;
  }
}

/**
 * An old tree's blocks after a change, from the second line start past it
 * on. Whether a paragraph is a part of a longer one depends on the line
 * before it: an old block is taken over only where that line, and the
 * line break before it, are unchanged text.
 */
function pastChangedLine(f: TreeFragment, input: Input): TreeFragment | null {
  if (!f.openStart) return f;
  for (let at = f.from; at < f.to; at += 4096) {
    const nl = input.read(at, Math.min(f.to, at + 4096)).indexOf("\n");
    if (nl >= 0) return at + nl + 1 < f.to ? new TreeFragment(at + nl + 1, f.to, f.tree, f.offset, true, f.openEnd) : null;
  }
  return null;
}

// Parse contexts whose tree took in a typed insertion unparsed: their next
// parse is the keystroke's, put off, and parses no further than it would have.
const typedContexts = new WeakSet<ParseContext>();

/**
 * The parse of a text an insertion was typed into: the old tree with the
 * insertion taken in, at once, its range left to the next parse (the
 * editor's background parse, once the typing pauses, or the one a command
 * key asks for). Where that tree is not the one asked for (the parse is to
 * stop elsewhere), the text is parsed.
 */
class TypedParse implements PartialParse {
  stoppedAt: number | null = null;
  private parse: PartialParse | null = null;

  constructor(
    private readonly tree: Tree,
    private readonly typed: readonly { from: number; to: number }[],
    private readonly length: number,
    private readonly start: () => PartialParse,
  ) {}

  get parsedPos(): number {
    return this.parse ? this.parse.parsedPos : 0;
  }

  stopAt(pos: number): void {
    this.stoppedAt = pos;
    this.parse?.stopAt(pos);
  }

  advance(): Tree | null {
    if (this.parse) return this.parse.advance();
    const cx = ParseContext.get();
    if (cx && (this.stoppedAt === null ? this.tree.length === this.length : this.stoppedAt <= this.tree.length)) {
      (cx as unknown as { tempSkipped: { from: number; to: number }[] }).tempSkipped.push(...this.typed);
      typedContexts.add(cx);
      return this.tree;
    }
    this.parse = this.start();
    if (this.stoppedAt !== null) this.parse.stopAt(this.stoppedAt);
    return this.parse.advance();
  }
}

// Blocks whose text alone parses as it does in the note, with a blank line
// (or the note's edge) on each side: none of them takes in what follows a
// blank line, and what precedes one does not reach into them.
const SELF_CONTAINED = new Set(["Paragraph", "ATXHeading1", "ATXHeading2", "ATXHeading3", "ATXHeading4", "ATXHeading5", "ATXHeading6", "Table"]);

/**
 * `tree` with its node `old` (starting at `at`) replaced by `by`, as long
 * or longer (the text typed right after it, which no node held); null when
 * it is not found.
 */
function withNodeReplaced(tree: Tree, old: Tree, at: number, by: Tree): Tree | null {
  for (let i = 0; i < tree.children.length; i++) {
    const start = tree.positions[i]!;
    const child = tree.children[i]!;
    if (start > at || start + child.length < at + old.length) continue;
    let inner: Tree | null = null;
    if (child === old && start === at) inner = by;
    else if (child instanceof Tree) inner = withNodeReplaced(child, old, at - start, by);
    if (!inner) return null;
    const children = tree.children.slice();
    children[i] = inner;
    return new Tree(tree.type, children, tree.positions, Math.max(tree.length, start + inner.length), tree.propValues);
  }
  return null;
}

/**
 * The parse after typing: the editor's tree took the typed text in
 * unparsed, the rest of it parsed. Where each such text lies inside a
 * block, or right after it on its last line, and that block parses alone
 * as it does in the note, it alone is parsed again and put in the tree in
 * its place: the rest of the note stays as it is. The markdown parser
 * would take over every block of the note one by one, and balance them
 * again, twice a second while a person types into a long note. Null where
 * that does not hold (the text typed changed the kind of its block, say):
 * the note is parsed.
 */
function typedBlocksParsed(parser: Parser, input: Input, tree: Tree, waiting: readonly { from: number; to: number }[]): Tree | null {
  if (tree.length !== input.length || waiting.length === 0) return null;
  const top = tree.topNode;
  // Each block typed into, and the text of it to parse again.
  const blocks = new Map<Tree, { name: string; from: number; to: number }>();
  // Characters typed one after another are one range.
  const merged: { from: number; to: number }[] = [];
  for (const r of [...waiting].sort((a, b) => a.from - b.from)) {
    const last = merged[merged.length - 1];
    if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
    else merged.push({ ...r });
  }
  for (const { from, to } of merged) {
    const b = top.childBefore(to);
    const old = b?.tree;
    if (!b || !old || b.from > from || (b.to < to && b.to !== from)) return null;
    const known = blocks.get(old);
    blocks.set(old, { name: b.name, from: b.from, to: Math.max(known?.to ?? b.to, to) });
  }
  let out = tree;
  for (const [old, { name, from, to }] of blocks) {
    if (!SELF_CONTAINED.has(name) || to - from > EDITOR_PART_CHARS) return null;
    const text = input.read(from, to);
    // An indented first line may belong to a list above it.
    if (/^[ \t]/.test(text)) return null;
    if (from > 0 && (from < 2 || input.read(from - 2, from) !== "\n\n")) return null;
    const after = input.read(to, Math.min(input.length, to + 2));
    if (to < input.length && after !== "\n\n" && !(after === "\n" && to + 1 === input.length)) return null;
    const alone = parser.parse(text);
    const node = alone.children.length === 1 ? alone.children[0] : null;
    if (!(node instanceof Tree) || alone.positions[0] !== 0 || node.type !== old.type || node.length !== to - from) return null;
    const replaced = withNodeReplaced(out, old, from, node);
    if (!replaced) return null;
    out = replaced;
  }
  const end = parsedEnd.get(tree);
  if (end !== undefined) parsedEnd.set(out, end);
  return out;
}

/**
 * The text typed into a tree and not parsed since. A keystroke's tree takes
 * it over from the one before: the editor, handed a keystroke's tree, takes
 * all of it for parsed but what that parse says it skipped, and the text a
 * key typed into one block before the caret moved to another kept its old
 * markup (a closed emphasis never drawn) until that block was edited again.
 */
const unparsed = new WeakMap<Tree, { from: number; to: number }[]>();

/** The text typed into `tree` that its parse has not read yet (the tree holds it where it was typed). */
export function typedUnparsed(tree: Tree): readonly { from: number; to: number }[] {
  return unparsed.get(tree) ?? [];
}

/** A parse whose tree is known before it starts. */
class KnownParse implements PartialParse {
  stoppedAt: number | null = null;
  constructor(
    private readonly tree: Tree,
    private readonly length: number,
    private readonly otherwise: () => PartialParse,
  ) {}
  private parse: PartialParse | null = null;
  get parsedPos(): number {
    return this.parse ? this.parse.parsedPos : 0;
  }
  stopAt(pos: number): void {
    this.stoppedAt = pos;
    this.parse?.stopAt(pos);
  }
  advance(): Tree | null {
    if (this.parse) return this.parse.advance();
    if (this.stoppedAt === null ? this.tree.length === this.length : this.stoppedAt <= this.tree.length) return this.tree;
    this.parse = this.otherwise();
    if (this.stoppedAt !== null) this.parse.stopAt(this.stoppedAt);
    return this.parse.advance();
  }
}

class EditorParser extends Parser {
  constructor(private readonly inner: Parser) {
    super();
  }

  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    const cx = ParseContext.get();
    const whole = ranges.length === 1 && ranges[0]!.from === 0 && ranges[0]!.to === input.length;
    const doc = (input as { doc?: Text }).doc;
    const typed = cx && whole && doc ? takeTypedInsertion(doc) : null;
    // The first parse after the typed change (the keystroke's own).
    if (typed && cx && (cx as unknown as { treeLen?: number }).treeLen === 0) {
      const end = parsedEnd.get(typed.tree) ?? typed.tree.length;
      // Typed into what the old tree parsed, or at the end of a note parsed to its end.
      const inside = typed.at < end || (typed.at === end && end === typed.tree.length && end + typed.length === input.length);
      const tree = inside ? treeWithInsertion(typed.tree, typed.at, typed.length) : null;
      if (tree) {
        if (end < typed.tree.length) parsedEnd.set(tree, end + typed.length);
        // The text typed before it and not parsed yet stays to be parsed.
        const waiting = (unparsed.get(typed.tree) ?? []).map(({ from, to }) => ({
          from: from >= typed.at ? from + typed.length : from,
          to: to >= typed.at ? to + typed.length : to,
        }));
        waiting.push({ from: typed.at, to: typed.at + typed.length });
        unparsed.set(tree, waiting);
        return new TypedParse(tree, waiting, input.length, () => this.parseOf(input, fragments, ranges));
      }
    }
    // The parse after a keystroke's (the editor's background parse): the
    // text typed since the last parse, in the tree the keystrokes left.
    const last = cx && whole ? (cx as unknown as { tree?: Tree }).tree : undefined;
    const waiting = last ? unparsed.get(last) : undefined;
    if (last && waiting) {
      const known = typedBlocksParsed(this.inner, input, last, waiting);
      if (known) return new KnownParse(known, input.length, () => this.parseOf(input, fragments, ranges));
    }
    return this.parseOf(input, fragments, ranges);
  }

  private parseOf(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    const closed = fragments.flatMap((f) => {
      const kept = pastChangedLine(closedAtCut(f, input), input);
      return kept ? [kept] : [];
    });
    const parse = this.inner.startParse(input, closed, ranges);
    const cx = ParseContext.get();
    if (!cx || ranges.length !== 1 || ranges[0]!.from !== 0 || ranges[0]!.to !== input.length) return parse;
    // The first parse after a change has no tree yet: it is the one the
    // keystroke waits for, and stops a little past the viewport's end (so
    // that the viewport growing a line does not reach the unparsed text).
    // A keystroke's parse put off is one too.
    const afterChange = (cx as unknown as { treeLen?: number }).treeLen === 0 || typedContexts.has(cx);
    typedContexts.delete(cx);
    const limit = cx.viewport.to + (afterChange ? EDITOR_PART_CHARS : PARSE_AHEAD_CHARS);
    return limit < input.length ? new ViewportParse(parse, closed, cx, input.length, limit) : parse;
  }
}

/** Tags drawn in their own colour; wiki links and embeds as links. */
export const noteTag = HighlightTag.define();

// The editor also knows Kelo's wiki links and tags, as the facts extractor
// does: live preview draws them, and tags are coloured.
const editorParser: MarkdownParser = cutParser.configure([
  WikiLinks,
  Tags,
  { props: [styleTags({ Tag: noteTag, "WikiLink WikiEmbed": tags.link, WikiMark: tags.processingInstruction })] },
]);

/** The editor's language; the rendered view and the indices parse with `markdownParser` itself. */
export const noteLanguage = new Language(
  markdownLanguage.data,
  new EditorParser(editorParser),
  [],
  "markdown",
);
