// Live preview: the markup of the lines the caret is not on is hidden and
// drawn as what it means (headings, emphasis, code, links, task boxes,
// embeds). Only decorations: the text stays exactly as typed.
import { syntaxTree } from "@codemirror/language";
import { type EditorState, type Range, RangeSetBuilder, StateField } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, ViewPlugin, type ViewUpdate, WidgetType } from "@codemirror/view";
import type { SyntaxNodeRef } from "@lezer/common";
import { attachmentUrl, propertiesBlock, renderMarkdown } from "./render";
import { toggleTaskAt } from "./format";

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

function build(view: EditorView, lookups: LiveLookups): { all: DecorationSet; atomic: DecorationSet } {
  const ranges: Range<Decoration>[] = [];
  for (const { from, to } of view.visibleRanges)
    for (const p of liveRanges(view.state, from, to)) {
      if (p.kind === "hide") ranges.push(hidden.range(p.from, p.to));
      else if (p.kind === "task") ranges.push(Decoration.replace({ widget: new TaskBox(p.checked === true) }).range(p.from, p.to));
      else if (p.kind === "embed") ranges.push(Decoration.replace({ widget: new EmbedView(p.target ?? "", lookups) }).range(p.from, p.to));
      else if (p.to > p.from)
        ranges.push(Decoration.mark({ class: "cm-live-wikilink", attributes: { "data-target": p.target ?? "" } }).range(p.from, p.to));
    }
  ranges.sort((a, b) => a.from - b.from || a.value.startSide - b.value.startSide);
  const all = new RangeSetBuilder<Decoration>();
  const atomic = new RangeSetBuilder<Decoration>();
  let last = -1;
  for (const r of ranges) {
    const replaces = r.value.spec.widget !== undefined || r.value === hidden;
    if (replaces) {
      // Overlapping replacements cannot be drawn: the first wins.
      if (r.from < last) continue;
      last = r.to;
      atomic.add(r.from, r.to, r.value);
    }
    all.add(r.from, r.to, r.value);
  }
  return { all: all.finish(), atomic: atomic.finish() };
}

/** A block drawn in place of its lines: the frontmatter's properties, a table. */
export interface LiveBlock {
  from: number;
  to: number;
  kind: "properties" | "table";
}

/** The blocks live preview draws, those the selection is not in. */
export function liveBlocks(s: EditorState): LiveBlock[] {
  const out: LiveBlock[] = [];
  const touched = (from: number, to: number) => s.selection.ranges.some((r) => r.from <= to && r.to >= from);
  for (let c = syntaxTree(s).topNode.firstChild; c; c = c.nextSibling) {
    if (c.name !== "Frontmatter" && c.name !== "Table") continue;
    const from = s.doc.lineAt(c.from).from;
    const to = s.doc.lineAt(c.to).to;
    if (!touched(from, to)) out.push({ from, to, kind: c.name === "Table" ? "table" : "properties" });
  }
  return out;
}

class BlockView extends WidgetType {
  constructor(
    readonly kind: LiveBlock["kind"],
    readonly text: string,
  ) {
    super();
  }
  override eq(o: BlockView): boolean {
    return o.kind === this.kind && o.text === this.text;
  }
  toDOM(): HTMLElement {
    const box = document.createElement("div");
    box.className = `cm-live-block md-rendered cm-live-${this.kind}`;
    if (this.kind === "properties") box.append(propertiesBlock(document, this.text.split("\n").slice(1, -1).join("\n")));
    else renderMarkdown(box, this.text);
    return box;
  }
}

function blockSet(s: EditorState): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  for (const p of liveBlocks(s))
    b.add(p.from, p.to, Decoration.replace({ widget: new BlockView(p.kind, s.sliceDoc(p.from, p.to)), block: true }));
  return b.finish();
}

// Blocks that span lines can only come from the state, not from a view plugin.
const blocks = StateField.define<DecorationSet>({
  create: blockSet,
  update: (d, tr) => (tr.docChanged || tr.selection || syntaxTree(tr.startState) !== syntaxTree(tr.state) ? blockSet(tr.state) : d),
  provide: (f) => EditorView.decorations.from(f),
});

/** The live preview's extension. */
export function livePreview(lookups: LiveLookups) {
  return [
    ViewPlugin.fromClass(
      class {
        decorations: DecorationSet;
        atomic: DecorationSet;
        constructor(view: EditorView) {
          ({ all: this.decorations, atomic: this.atomic } = build(view, lookups));
        }
        update(u: ViewUpdate) {
          if (u.docChanged || u.selectionSet || u.viewportChanged || syntaxTree(u.startState) !== syntaxTree(u.state))
            ({ all: this.decorations, atomic: this.atomic } = build(u.view, lookups));
        }
      },
      {
        decorations: (v) => v.decorations,
        provide: (p) => EditorView.atomicRanges.of((view) => view.plugin(p)?.atomic ?? Decoration.none),
      },
    ),
    blocks,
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
