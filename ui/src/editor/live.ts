// Live preview: the markup of the lines the caret is not on is hidden and
// drawn as what it means (headings, emphasis, code, links, task boxes,
// embeds). Only decorations: the text stays exactly as typed.
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { type ChangeSet, type EditorState, Prec, type Range, RangeSetBuilder, StateEffect, StateField, type Transaction } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, keymap, ViewPlugin, type ViewUpdate, WidgetType } from "@codemirror/view";
import type { SyntaxNodeRef } from "@lezer/common";
import { attachmentUrl, propertiesBlock, renderMarkdown } from "./render";
import { toggleTaskAt } from "./format";
import { parsedLength, typedUnparsed } from "./markdown";

export type LiveRangeKind = "hide" | "task" | "embed" | "wikilink";

/** One decorated range of a line the caret is not on. */
export interface LiveRange {
  from: number;
  to: number;
  kind: LiveRangeKind;
  /** A task box: ticked. */
  checked?: boolean;
  /** An embed or wiki link: what is inside the brackets. */
  target?: string;
}

/** The lines (by number) a selection touches: their markup stays shown. */
function activeLines(s: EditorState): Set<number> {
  const out = new Set<number>();
  for (const r of s.selection.ranges) for (let n = s.doc.lineAt(r.from).number; n <= s.doc.lineAt(r.to).number; n++) out.add(n);
  return out;
}

const HIDDEN_MARKS = new Set(["EmphasisMark", "StrikethroughMark"]);

/** What live preview decorates between `from` and `to`, in document order. */
export function liveRanges(s: EditorState, from = 0, to = s.doc.length): LiveRange[] {
  const active = activeLines(s);
  const out: LiveRange[] = [];
  const onActive = (n: SyntaxNodeRef) => active.has(s.doc.lineAt(n.from).number) || active.has(s.doc.lineAt(n.to).number);
  const hide = (a: number, b: number) => {
    if (b > a) out.push({ from: a, to: b, kind: "hide" });
  };
  syntaxTree(s).iterate({
    from,
    to,
    enter: (n) => {
      switch (n.name) {
        case "Frontmatter":
        case "FencedCode":
        case "CodeBlock":
          return false;
        case "Table":
          // Drawn as a block (the caret away from it): nothing inside it to decorate.
          if (!touchedBy(s, s.doc.lineAt(n.from).from, s.doc.lineAt(n.to).to)) return false;
          return;
        case "HeaderMark": {
          if (onActive(n) || n.node.parent?.name.startsWith("SetextHeading")) return;
          // The mark and the space after it.
          const next = s.sliceDoc(n.to, n.to + 1);
          hide(n.from, next === " " ? n.to + 1 : n.to);
          return;
        }
        case "InlineCode": {
          if (onActive(n)) return false;
          for (let c = n.node.firstChild; c; c = c.nextSibling) if (c.name === "CodeMark") hide(c.from, c.to);
          return false;
        }
        case "Link": {
          if (onActive(n)) return false;
          // "[text](url)": the text stays, the brackets and the address go.
          const marks = n.node.getChildren("LinkMark");
          const open = marks[0];
          const close = marks[1];
          if (!open || !close || s.sliceDoc(open.from, open.to) !== "[") return;
          hide(open.from, open.to);
          hide(close.from, n.to);
          return false;
        }
        case "ListMark": {
          // A task shows its box alone, not the list's mark before it.
          if (onActive(n) || !n.node.parent?.getChild("Task")) return;
          hide(n.from, s.sliceDoc(n.to, n.to + 1) === " " ? n.to + 1 : n.to);
          return;
        }
        case "TaskMarker": {
          // The box is a box unless the caret is in it.
          const sel = s.selection.ranges.some((r) => r.from <= n.to && r.to >= n.from);
          if (!sel) out.push({ from: n.from, to: n.to, kind: "task", checked: /x/i.test(s.sliceDoc(n.from, n.to)) });
          return;
        }
        case "Image": {
          // An image of the vault's own attachments is drawn; an address elsewhere stays text.
          if (onActive(n)) return false;
          const url = n.node.getChild("URL");
          const id = url ? /^attachment:\/\/localhost\/([0-9a-f]{64})$/.exec(s.sliceDoc(url.from, url.to))?.[1] : undefined;
          if (id) out.push({ from: n.from, to: n.to, kind: "embed", target: `att:${id}` });
          return false;
        }
        case "WikiEmbed": {
          if (onActive(n)) return false;
          out.push({ from: n.from, to: n.to, kind: "embed", target: s.sliceDoc(n.from + 3, n.to - 2) });
          return false;
        }
        case "WikiLink": {
          if (onActive(n)) return false;
          const inner = s.sliceDoc(n.from + 2, n.to - 2);
          const bar = inner.indexOf("|");
          // "[[Note|shown]]" shows "shown"; "[[Note]]" shows "Note".
          const textFrom = bar >= 0 ? n.from + 2 + bar + 1 : n.from + 2;
          hide(n.from, textFrom);
          out.push({ from: textFrom, to: n.to - 2, kind: "wikilink", target: bar >= 0 ? inner.slice(0, bar) : inner });
          hide(n.to - 2, n.to);
          return false;
        }
        default:
          if (HIDDEN_MARKS.has(n.name) && !onActive(n)) hide(n.from, n.to);
      }
    },
  });
  return out;
}

class TaskBox extends WidgetType {
  constructor(readonly checked: boolean) {
    super();
  }
  override eq(o: TaskBox): boolean {
    return o.checked === this.checked;
  }
  toDOM(view: EditorView): HTMLElement {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "cm-live-task";
    box.checked = this.checked;
    box.setAttribute("aria-label", this.checked ? "Done task" : "Open task");
    box.addEventListener("mousedown", (e) => e.preventDefault());
    box.addEventListener("click", (e) => {
      e.preventDefault();
      const change = toggleTaskAt(view.state, view.posAtDOM(box));
      if (change) view.dispatch(change);
    });
    return box;
  }
  override ignoreEvent(): boolean {
    return true;
  }
}

/** What the live preview asks of the vault. */
export interface LiveLookups {
  attachment(id: string): { name: string; contentType: string } | null;
}

class EmbedView extends WidgetType {
  constructor(
    readonly target: string,
    readonly lookups: LiveLookups,
  ) {
    super();
  }
  override eq(o: EmbedView): boolean {
    return o.target === this.target;
  }
  toDOM(): HTMLElement {
    const m = /^att:([0-9a-f]{64})(?:\|.*)?$/s.exec(this.target);
    const span = document.createElement("span");
    span.className = "cm-live-embed";
    if (!m || m[1] === undefined) {
      span.textContent = this.target;
      return span;
    }
    const info = this.lookups.attachment(m[1]);
    if (info?.contentType.startsWith("image/")) {
      const img = document.createElement("img");
      img.src = attachmentUrl(m[1]);
      img.alt = info.name;
      span.append(img);
    } else {
      span.textContent = `📎 ${info?.name ?? "attachment"}`;
    }
    return span;
  }
}

const hidden = Decoration.replace({});

/** A stretch of the text, `from` to `to`. */
export interface Span {
  from: number;
  to: number;
}

/**
 * The inline decorations of live preview and the parts of the text they were
 * computed for (what the view showed). A keystroke maps them through its
 * change and computes again only the blocks that the change, the parse, the
 * selection or the scroll touched: in a long note, computing all the view
 * shows at every key made typing in live preview slower than in the source.
 */
export interface LiveInline {
  /** Every decoration computed, overlapping replacements included. */
  raw: DecorationSet;
  covered: readonly Span[];
}

/** How much text live preview has decorated anew since the page loaded, in characters. */
export const liveInlineCounts = { decorated: 0 };

function decorate(s: EditorState, lookups: LiveLookups, from: number, to: number, out: Range<Decoration>[]): void {
  liveInlineCounts.decorated += to - from;
  for (const p of liveRanges(s, from, to)) {
    if (p.kind === "hide") out.push(hidden.range(p.from, p.to));
    else if (p.kind === "task") out.push(Decoration.replace({ widget: new TaskBox(p.checked === true) }).range(p.from, p.to));
    else if (p.kind === "embed") out.push(Decoration.replace({ widget: new EmbedView(p.target ?? "", lookups) }).range(p.from, p.to));
    else if (p.to > p.from)
      out.push(Decoration.mark({ class: "cm-live-wikilink", attributes: { "data-target": p.target ?? "" } }).range(p.from, p.to));
  }
}

const bySide = (a: Range<Decoration>, b: Range<Decoration>) => a.from - b.from || a.value.startSide - b.value.startSide;

/** The inline decorations of `visible`, computed from nothing. */
export function liveInline(s: EditorState, lookups: LiveLookups, visible: readonly Span[]): LiveInline {
  const out: Range<Decoration>[] = [];
  for (const { from, to } of visible) decorate(s, lookups, from, to, out);
  return { raw: Decoration.set(out.sort(bySide)), covered: visible.map(({ from, to }) => ({ from, to })) };
}

/** Sorted, overlapping or touching spans joined. */
function joined(spans: Span[]): Span[] {
  spans.sort((a, b) => a.from - b.from);
  const out: Span[] = [];
  for (const r of spans) {
    const last = out[out.length - 1];
    if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
    else out.push({ from: r.from, to: r.to });
  }
  return out;
}

function intersect(a: readonly Span[], b: readonly Span[]): Span[] {
  const out: Span[] = [];
  for (const x of a)
    for (const y of b) {
      const from = Math.max(x.from, y.from);
      const to = Math.min(x.to, y.to);
      if (from < to || (from === to && x.from === x.to)) out.push({ from, to });
    }
  return out;
}

/** The parts of `a` not in `b`. */
function without(a: readonly Span[], b: readonly Span[]): Span[] {
  const out: Span[] = [];
  for (const x of a) {
    let from = x.from;
    for (const y of b) {
      if (y.to <= from || y.from >= x.to) continue;
      if (y.from > from) out.push({ from, to: y.from });
      from = Math.max(from, y.to);
    }
    if (from < x.to) out.push({ from, to: x.to });
  }
  return out;
}

/**
 * The top-level blocks `from`–`to` reaches into, from the first one's line
 * to the last one's: no inline markup crosses a top-level block, so what a
 * change does to the decorations stays within them.
 */
function blocksOver(s: EditorState, from: number, to: number): Span {
  const top = syntaxTree(s).topNode;
  const first = top.childAfter(from);
  const last = top.childBefore(Math.max(to, from + 1));
  const a = first && first.from < from ? first.from : from;
  const b = last && last.to > to ? last.to : to;
  return { from: s.doc.lineAt(Math.min(a, s.doc.length)).from, to: s.doc.lineAt(Math.min(b, s.doc.length)).to };
}

/**
 * Where a change's effect on the parse ends: at the first top-level block
 * past it that starts where one started before (the text from there parses
 * as it did), else at `limit`.
 */
function reparsedTo(u: LiveStep, toB: number, limit: number): number {
  const tree = syntaxTree(u.state);
  const old = syntaxTree(u.startState).topNode;
  const parsed = Math.min(parsedLength(tree), tree.length);
  for (let n = tree.topNode.childAfter(toB); n && n.from <= limit; n = n.nextSibling) {
    if (n.from <= toB) continue;
    if (n.to > parsed) return limit;
    const at = u.changes.invertedDesc.mapPos(n.from, 1);
    const was = old.childAfter(at);
    if (was && was.from === at && was.name === n.name) return n.from;
  }
  return limit;
}

/** The active lines of a selection, as spans of the text. */
function selectionLines(s: EditorState, ranges: readonly Span[]): Span[] {
  return ranges.map((r) => ({ from: s.doc.lineAt(r.from).from, to: s.doc.lineAt(r.to).to }));
}

/** What an update of the view brings that the decorations depend on (a `ViewUpdate` has it). */
export interface LiveStep {
  startState: EditorState;
  state: EditorState;
  changes: ChangeSet;
  docChanged: boolean;
  selectionSet: boolean;
}

/** The inline decorations after an update of the view, `visible` being what it shows now. */
export function updateLiveInline(prev: LiveInline, u: LiveStep, lookups: LiveLookups, visible: readonly Span[]): LiveInline {
  const s = u.state;
  const end = visible.length ? visible[visible.length - 1]!.to : 0;
  const covered = prev.covered.map((r) => ({ from: u.changes.mapPos(r.from, -1), to: u.changes.mapPos(r.to, 1) }));
  // What may decorate otherwise than before, in the new text.
  const dirty: Span[] = without(visible, covered);
  u.changes.iterChangedRanges((_fa, _ta, fromB, toB) => dirty.push({ from: fromB, to: Math.max(toB, reparsedTo(u, toB, end)) }));
  const oldTree = syntaxTree(u.startState);
  const tree = syntaxTree(s);
  if (oldTree !== tree) {
    // The parse went on (or stopped sooner): from the block where the old one stopped.
    const was = u.changes.mapPos(Math.min(parsedLength(oldTree), oldTree.length), -1);
    const now = Math.min(parsedLength(tree), tree.length);
    if (was !== now) dirty.push({ from: Math.min(was, now), to: Math.max(was, now, Math.min(was, now) + 1) });
    // What was typed and drawn before its parse: the parse may make it markup.
    for (const r of typedUnparsed(oldTree)) {
      const to = u.changes.mapPos(r.to, 1);
      dirty.push({ from: u.changes.mapPos(r.from, -1), to: Math.max(to, reparsedTo(u, to, end)) });
    }
  }
  if (u.selectionSet || u.docChanged) {
    const mapped = u.startState.selection.ranges.map((r) => ({ from: u.changes.mapPos(r.from, -1), to: u.changes.mapPos(r.to, 1) }));
    dirty.push(...selectionLines(s, mapped), ...selectionLines(s, s.selection.ranges));
  }
  // Whole blocks go, and come again where they are in view.
  const gone = joined(intersect(joined(dirty.map((d) => ({ from: Math.min(d.from, s.doc.length), to: Math.min(d.to, s.doc.length) }))), [{ from: 0, to: s.doc.length }]).map((d) => blocksOver(s, d.from, d.to)));
  const redo = joined(intersect(gone, visible));
  const add: Range<Decoration>[] = [];
  for (const r of redo) decorate(s, lookups, r.from, r.to, add);
  const shown = (f: number, t: number) => visible.some((v) => f <= v.to && t >= v.from);
  const inGone = (f: number, t: number) => gone.some((g) => f < g.to && t > g.from) || gone.some((g) => f === t && f >= g.from && f <= g.to);
  const mapped = prev.raw.map(u.changes);
  // The view shows what it showed: only the blocks gone are looked at.
  const same = covered.length === visible.length && covered.every((c, i) => c.from === visible[i]!.from && c.to === visible[i]!.to);
  if (same && gone.length === 0) return { raw: mapped, covered };
  const raw = same
    ? mapped.update({ add: add.sort(bySide), filter: (f, t) => !inGone(f, t), filterFrom: gone[0]!.from, filterTo: gone[gone.length - 1]!.to })
    : mapped.update({ add: add.sort(bySide), filter: (f, t) => shown(f, t) && !inGone(f, t) });
  return { raw, covered: visible.map(({ from, to }) => ({ from, to })) };
}

/** What the view draws of the decorations, and the ranges the caret skips over. */
function drawn(raw: DecorationSet): { all: DecorationSet; atomic: DecorationSet } {
  const all = new RangeSetBuilder<Decoration>();
  const atomic = new RangeSetBuilder<Decoration>();
  let last = -1;
  let lastMark: [number, number, Decoration] | null = null;
  for (let c = raw.iter(); c.value; c.next()) {
    const v = c.value;
    const replaces = v.spec.widget !== undefined || v === hidden;
    if (replaces) {
      // Overlapping replacements cannot be drawn: the first wins (a
      // replacement computed twice, for two parts of the view, is one).
      if (c.from < last) continue;
      last = c.to;
      atomic.add(c.from, c.to, v);
    } else if (lastMark && lastMark[0] === c.from && lastMark[1] === c.to && lastMark[2].eq(v)) continue;
    else lastMark = [c.from, c.to, v];
    all.add(c.from, c.to, v);
  }
  return { all: all.finish(), atomic: atomic.finish() };
}

/** A block drawn in place of its lines: the frontmatter's properties, a table. */
export interface LiveBlock {
  from: number;
  to: number;
  kind: "properties" | "table";
}

const touchedBy = (s: EditorState, from: number, to: number) => s.selection.ranges.some((r) => r.from <= to && r.to >= from);

/**
 * Each top-level block live preview may draw, as far as the tree is parsed.
 * The tree's top-level nodes start and end on line boundaries, so their own
 * positions are the lines' (`to` may sit before the last line's break).
 */
function eachBlock(s: EditorState, f: (from: number, to: number, kind: LiveBlock["kind"]) => void, upto = Infinity): void {
  const c = syntaxTree(s).cursor();
  if (!c.firstChild()) return;
  do {
    if (c.to >= upto) return;
    if (c.name !== "Frontmatter" && c.name !== "Table") continue;
    const from = s.doc.lineAt(c.from).from;
    const to = s.doc.lineAt(c.to).to;
    f(from, to, c.name === "Table" ? "table" : "properties");
  } while (c.nextSibling());
}

/** The blocks of the whole note live preview would draw, those the selection is not in (it draws those around what is in view). */
export function liveBlocks(s: EditorState): LiveBlock[] {
  const out: LiveBlock[] = [];
  eachBlock(s, (from, to, kind) => {
    if (!touchedBy(s, from, to)) out.push({ from, to, kind });
  });
  return out;
}

/** How many blocks live preview has built (a widget made from a block's text) since the page loaded. */
export const liveBlockCounts = { built: 0 };

class BlockView extends WidgetType {
  constructor(
    readonly kind: LiveBlock["kind"],
    readonly text: string,
  ) {
    super();
    liveBlockCounts.built++;
  }
  override eq(o: BlockView): boolean {
    return o.kind === this.kind && o.text === this.text;
  }
  // Near what it takes once drawn (a row a line, less the delimiter row):
  // the editor draws the blocks that come into view, and no more, only
  // when it does not take each one not yet drawn for a single line.
  override get estimatedHeight(): number {
    let lines = 1;
    for (let i = this.text.indexOf("\n"); i >= 0; i = this.text.indexOf("\n", i + 1)) lines++;
    return this.kind === "table" ? Math.max(1, lines - 1) * 30 + 16 : Math.max(1, lines - 2) * 24 + 16;
  }
  toDOM(view: EditorView): HTMLElement {
    const box = document.createElement("div");
    box.className = `cm-live-block md-rendered cm-live-${this.kind}`;
    if (this.kind === "properties") box.append(propertiesBlock(document, this.text.split("\n").slice(1, -1).join("\n")));
    else renderMarkdown(box, this.text, { cellOffsets: true });
    // A click in the drawn block puts the caret where it points in the
    // block's text, which then shows as source.
    box.addEventListener("mousedown", (e) => {
      if (e.button !== 0 || (e.target as HTMLElement | null)?.closest?.("a, button, input")) return;
      e.preventDefault();
      const from = view.posAtDOM(box);
      view.dispatch({ selection: { anchor: from + this.offsetAt(e, box) }, scrollIntoView: true, userEvent: "select.pointer" });
      view.focus();
    });
    return box;
  }
  /** Where in the block's text a click in its drawing points. */
  private offsetAt(e: MouseEvent, box: HTMLElement): number {
    const first = this.text.indexOf("\n") + 1;
    const cell = (e.target as HTMLElement | null)?.closest?.("[data-source-from]") as HTMLElement | null;
    if (!cell || !box.contains(cell)) return this.kind === "properties" ? first : 0;
    const from = Number(cell.dataset["sourceFrom"]);
    const to = Number(cell.dataset["sourceTo"]);
    if (!Number.isInteger(from) || !Number.isInteger(to) || from < 0 || to > this.text.length || from > to) return 0;
    // Within a cell drawn as its own characters, at the character clicked.
    const source = this.text.slice(from, to);
    const at = caretIn(e, cell);
    return at !== null && cell.textContent === source ? from + at : from;
  }
}

/** The offset of a click within the text of `cell`, or null when the view cannot say. */
function caretIn(e: MouseEvent, cell: HTMLElement): number | null {
  const d = cell.ownerDocument as Document & { caretRangeFromPoint?(x: number, y: number): { startContainer: Node; startOffset: number } | null };
  const r = d.caretRangeFromPoint?.(e.clientX, e.clientY);
  if (!r || !cell.contains(r.startContainer) || r.startContainer.nodeType !== 3) return null;
  let at = 0;
  const walk = d.createTreeWalker(cell, 4);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (n === r.startContainer) return at + r.startOffset;
    at += n.textContent?.length ?? 0;
  }
  return null;
}

function blockDeco(s: EditorState, from: number, to: number, kind: LiveBlock["kind"]): Range<Decoration> {
  return Decoration.replace({ widget: new BlockView(kind, s.sliceDoc(from, to)), block: true }).range(from, to);
}

/**
 * The part of the note live preview draws its blocks in: what the view
 * shows, and some way around it. Every block of a long note drawn at once
 * made each keystroke's layout go over all of them (their heights, their
 * decorations compared with the last ones): a note of thousands of tables
 * spent most of a keystroke there.
 */
export interface DrawnRange {
  from: number;
  to: number;
}

/** How far past what the view shows the blocks are drawn, in characters. */
export const DRAWN_MARGIN = 16 * 1024;

/** The range around `from`–`to` the blocks are drawn in, within the text. */
function drawnAround(s: EditorState, from: number, to: number): DrawnRange {
  return { from: Math.max(0, from - DRAWN_MARGIN), to: Math.min(s.doc.length, to + DRAWN_MARGIN) };
}

/** Says which part of the note the view shows (it draws the blocks there). */
const setDrawn = StateEffect.define<DrawnRange>();

/** The drawn blocks and the part of the note they are drawn in. */
interface DrawnBlocks {
  deco: DecorationSet;
  range: DrawnRange;
}

function blockSet(s: EditorState, r: DrawnRange, old: DecorationSet = Decoration.none): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  const kept = old.iter(r.from);
  const tree = syntaxTree(s);
  const upto = Math.min(parsedLength(tree), tree.length);
  const parsed = upto >= s.doc.length ? Infinity : upto;
  const top = tree.topNode;
  for (let n = top.childBefore(r.from) ?? top.firstChild; n && n.from <= r.to; n = n.nextSibling) {
    if (n.to >= parsed) break;
    if ((n.name !== "Frontmatter" && n.name !== "Table") || n.to < r.from) continue;
    const kind: LiveBlock["kind"] = n.name === "Table" ? "table" : "properties";
    const from = s.doc.lineAt(n.from).from;
    const to = s.doc.lineAt(n.to).to;
    if (touchedBy(s, from, to)) continue;
    // A block drawn before, its text the same, is drawn as it was.
    while (kept.value && kept.from < from) kept.next();
    const same = kept.value && kept.from === from && kept.to === to && (kept.value.spec.widget as BlockView).text === s.sliceDoc(from, to);
    b.add(from, to, same ? kept.value! : blockDeco(s, from, to, kind).value);
  }
  return b.finish();
}

/**
 * The drawn blocks after a transaction: the old ones mapped through its
 * changes, and only those a change, the selection or the parse touched
 * built again. A keystroke in a note of thousands of tables builds none,
 * and looks at the blocks around what it changed only: past a change, once
 * a block is found where the old one was, the text after it parses as it
 * did (a top-level block ends in the same state whatever came before it).
 * A new tree without a change of text (the parse going on) is looked
 * through in the whole drawn range.
 */
function updateBlocks(d: DecorationSet, tr: Transaction, r: DrawnRange): DecorationSet {
  const s = tr.state;
  const mapped = tr.docChanged ? d.map(tr.changes) : d;
  const changed: [number, number][] = [];
  tr.changes.iterChangedRanges((_fa, _ta, fromB, toB) => changed.push([fromB, toB]));
  // Text changed inside a block (a change at its edge leaves its text, and
  // moves it when it joins its line: its positions then differ).
  const edited = (from: number, to: number) => changed.some(([a, b]) => a < to && b > from);
  // The editor parses a long note only a little past the screen: after
  // that its tree holds nothing yet, and the block where a parse stopped
  // may be unfinished.
  const tree = syntaxTree(s);
  const end = Math.min(parsedLength(tree), tree.length);
  const parsed = end >= s.doc.length ? Infinity : end;
  // Where the walk must look: everything, or around the changes and the selection.
  let near: [number, number] | null = null;
  if (syntaxTree(tr.startState) === tree || tr.docChanged) {
    let a = Infinity;
    let b = -Infinity;
    const take = (x: number, y: number) => ((a = Math.min(a, x)), (b = Math.max(b, y)));
    for (const [x, y] of changed) take(x, y);
    for (const r of tr.startState.selection.ranges) take(tr.changes.mapPos(r.from, -1), tr.changes.mapPos(r.to, 1));
    for (const r of s.selection.ranges) take(r.from, r.to);
    near = [a, b];
  }
  const top = tree.topNode;
  const start = Math.max(near ? near[0] : 0, r.from);
  let n = top.childBefore(start) ?? top.firstChild;
  if (near && n?.prevSibling) n = n.prevSibling;
  const old = mapped.iter(n ? n.from : 0);
  const removed = new Set<Decoration>();
  const added: Range<Decoration>[] = [];
  let lo = Infinity;
  let hi = -Infinity;
  const drop = () => {
    if (old.value) removed.add(old.value);
    lo = Math.min(lo, old.from);
    hi = Math.max(hi, old.to);
    old.next();
  };
  let done = false;
  // Past the drawn range there are no blocks: the walk ends there.
  let pastRange = false;
  for (; n && !done; n = n.nextSibling) {
    if (n.to >= parsed) break;
    if (n.from > r.to) {
      pastRange = true;
      break;
    }
    if ((n.name !== "Frontmatter" && n.name !== "Table") || n.to < r.from) continue;
    const kind: LiveBlock["kind"] = n.name === "Table" ? "table" : "properties";
    // A block drawn before starts and ends on its lines: no need to look them up.
    const atOld = old.value !== null && old.from === n.from && old.to === n.to;
    const from = atOld ? n.from : s.doc.lineAt(n.from).from;
    const to = atOld ? n.to : s.doc.lineAt(n.to).to;
    // A block whose text was cut away entirely maps to nothing.
    while (old.value && (old.from < from || old.from === old.to)) drop();
    const shown = !touchedBy(s, from, to);
    const same =
      old.value !== null && old.from === from && old.to === to && (old.value.spec.widget as BlockView).kind === kind && !edited(from, to);
    if (same && near && from > near[1]) done = true;
    if (same && shown) {
      old.next();
      continue;
    }
    if (old.value && old.from === from) drop();
    if (shown) {
      added.push(blockDeco(s, from, to, kind));
      lo = Math.min(lo, from);
      hi = Math.max(hi, to);
    }
  }
  // Past what is parsed yet the old blocks stay until the parse gets there.
  if (!done) while (old.value && (pastRange ? old.from <= r.to : old.to < parsed)) drop();
  if (removed.size === 0 && added.length === 0) return mapped;
  return mapped.update({ add: added, filter: (_f, _t, v) => !removed.has(v), filterFrom: lo, filterTo: hi });
}

// Blocks that span lines can only come from the state, not from a view
// plugin. Until the view says what it shows they are drawn around the
// caret, where a note opens.
const blocks = StateField.define<DrawnBlocks>({
  create: (s) => {
    const head = s.selection.main.head;
    const range = drawnAround(s, head, head);
    return { deco: blockSet(s, range), range };
  },
  update: (v, tr) => {
    let moved: DrawnRange | null = null;
    for (const e of tr.effects) if (e.is(setDrawn)) moved = e.value;
    if (moved) {
      const range = { from: Math.min(moved.from, tr.state.doc.length), to: Math.min(moved.to, tr.state.doc.length) };
      return { deco: blockSet(tr.state, range, tr.docChanged ? Decoration.none : v.deco), range };
    }
    const range = tr.docChanged ? { from: tr.changes.mapPos(v.range.from, -1), to: tr.changes.mapPos(v.range.to, 1) } : v.range;
    if (tr.docChanged || tr.selection || syntaxTree(tr.startState) !== syntaxTree(tr.state))
      return { deco: updateBlocks(v.deco, tr, range), range };
    return v;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.deco),
});

/** The part of the note live preview draws its blocks in now. */
export function drawnRange(s: EditorState): DrawnRange | null {
  return s.field(blocks, false)?.range ?? null;
}

/** How long the view may wait for the text that came into view to be parsed. */
const PARSE_IN_VIEW_MS = 100;

/**
 * Follows what the view shows: once it goes past the part the blocks are
 * drawn in, they are drawn around it instead. Text that came into view not
 * yet parsed is parsed first: its blocks would otherwise be drawn once the
 * background parse got there, after the view had measured and scrolled, and
 * moved what it had scrolled to (Ctrl+End in a long note of tables left the
 * end below the screen).
 */
const followView = ViewPlugin.fromClass(
  class {
    private gone = false;
    constructor(view: EditorView) {
      this.follow(view, false);
    }
    update(u: ViewUpdate) {
      if (u.viewportChanged || u.docChanged) this.follow(u.view, u.viewportChanged);
    }
    private follow(view: EditorView, moved: boolean) {
      const { from, to } = view.viewport;
      const r = view.state.field(blocks).range;
      const unparsed = moved && parsedLength(syntaxTree(view.state)) < to;
      if (from >= r.from && to <= r.to && !unparsed) return;
      // A plugin may not change the state inside an update: right after it.
      queueMicrotask(() => {
        if (this.gone) return;
        const vp = view.viewport;
        const tree = syntaxTree(view.state);
        const parsed = unparsed && parsedLength(tree) < vp.to ? ensureSyntaxTree(view.state, vp.to, PARSE_IN_VIEW_MS) : null;
        const now = view.state.field(blocks).range;
        const effects = vp.from < now.from || vp.to > now.to ? [setDrawn.of(drawnAround(view.state, vp.from, vp.to))] : [];
        // The state takes the newer tree with the next transaction.
        if (effects.length > 0 || (parsed && parsed !== tree)) view.dispatch({ effects });
      });
    }
    destroy() {
      this.gone = true;
    }
  },
);

/**
 * Up or down from the line beside a drawn block goes into its first or last
 * line (where the block shows as source), not past it.
 */
function intoBlock(forward: boolean, extend: boolean) {
  return (view: EditorView): boolean => {
    const s = view.state;
    const sel = s.selection.main;
    const next = view.moveVertically(sel, forward);
    let target: number | null = null;
    s.field(blocks).deco.between(Math.min(sel.head, next.head), Math.max(sel.head, next.head), (from, to) => {
      if (forward && from > sel.head && next.head >= from && target === null) target = from;
      if (!forward && to < sel.head && next.head <= to) target = to;
    });
    if (target === null) return false;
    const column = sel.head - s.doc.lineAt(sel.head).from;
    const line = s.doc.lineAt(target);
    const head = line.from + Math.min(column, line.length);
    view.dispatch({ selection: extend ? { anchor: sel.anchor, head } : { anchor: head }, scrollIntoView: true, userEvent: "select" });
    return true;
  };
}

const blockKeys = Prec.high(
  keymap.of([
    { key: "ArrowDown", run: intoBlock(true, false), shift: intoBlock(true, true) },
    { key: "ArrowUp", run: intoBlock(false, false), shift: intoBlock(false, true) },
  ]),
);

/** The live preview's extension. */
export function livePreview(lookups: LiveLookups) {
  return [
    ViewPlugin.fromClass(
      class {
        decorations: DecorationSet;
        atomic: DecorationSet;
        private inline: LiveInline;
        constructor(view: EditorView) {
          this.inline = liveInline(view.state, lookups, view.visibleRanges);
          ({ all: this.decorations, atomic: this.atomic } = drawn(this.inline.raw));
        }
        update(u: ViewUpdate) {
          if (u.docChanged || u.selectionSet || u.viewportChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) {
            this.inline = updateLiveInline(this.inline, u, lookups, u.view.visibleRanges);
            ({ all: this.decorations, atomic: this.atomic } = drawn(this.inline.raw));
          }
        }
      },
      {
        decorations: (v) => v.decorations,
        provide: (p) => EditorView.atomicRanges.of((view) => view.plugin(p)?.atomic ?? Decoration.none),
      },
    ),
    blocks,
    followView,
    blockKeys,
    EditorView.editorAttributes.of({ class: "cm-live" }),
  ];
}

/** Each line laid out in its own direction (a right-to-left paragraph right to left). */
export const lineDirections = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = this.build(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = this.build(u.view);
    }
    build(view: EditorView): DecorationSet {
      const b = new RangeSetBuilder<Decoration>();
      const auto = Decoration.line({ attributes: { dir: "auto" } });
      for (const { from, to } of view.visibleRanges)
        for (let pos = from; pos <= to; ) {
          const line = view.state.doc.lineAt(pos);
          b.add(line.from, line.from, auto);
          pos = line.to + 1;
        }
      return b.finish();
    }
  },
  { decorations: (v) => v.decorations },
);

class EmbedName extends WidgetType {
  constructor(readonly name: string) {
    super();
  }
  override eq(o: EmbedName): boolean {
    return o.name === this.name;
  }
  toDOM(): HTMLElement {
    const span = document.createElement("span");
    span.className = "cm-embed-name";
    span.textContent = this.name;
    return span;
  }
}

/** The attachments' embeds in the source view, each with its file's name after it. */
export function embedNames(lookups: LiveLookups) {
  const build = (view: EditorView): DecorationSet => {
    const b = new RangeSetBuilder<Decoration>();
    for (const { from, to } of view.visibleRanges)
      syntaxTree(view.state).iterate({
        from,
        to,
        enter: (n) => {
          if (n.name !== "WikiEmbed") return;
          const id = /^att:([0-9a-f]{64})(?:\|.*)?$/s.exec(view.state.sliceDoc(n.from + 3, n.to - 2))?.[1];
          const info = id ? lookups.attachment(id) : null;
          if (info) b.add(n.to, n.to, Decoration.widget({ widget: new EmbedName(info.name), side: 1 }));
          return false;
        },
      });
    return b.finish();
  };
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = build(view);
      }
      update(u: ViewUpdate) {
        if (u.docChanged || u.viewportChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) this.decorations = build(u.view);
      }
    },
    { decorations: (v) => v.decorations },
  );
}
