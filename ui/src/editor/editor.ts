// The note editor: CodeMirror with the markdown language, soft wrap, find
// and replace, and one undo history per note (kept while the person moves
// between a few notes).
import "../idle";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdownKeymap } from "@codemirror/lang-markdown";
import { HighlightStyle, LanguageSupport, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Annotation, Compartment, EditorState, StateEffect, Transaction, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, keymap, placeholder, tooltips } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import type { LocalSplice } from "../api/commands";
import type { EditorPort } from "../state/notes-session";
import { normalized } from "../state/notes-splices";
import { onForgetEditorTexts, onPlacesToHandOver, takeHandedPlaces } from "../state/editor-texts";
import type { NotePlace } from "../state/hand-over";
import { noteLanguage } from "./markdown";
import { typedInput } from "./typing";
import { tableKeymap } from "./table-keys";
import { settingsExtensions } from "./settings";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { completions, type CompleteOptions } from "./complete";
import { EDITS } from "./format";
import { embedNames, lineDirections, livePreview, type LiveLookups } from "./live";
import { noteTag } from "./markdown";
import { splitFrontmatter } from "../state/notes-text";

/** What a link in the text points at. */
export type LinkTarget = { kind: "wiki"; target: string } | { kind: "url"; url: string };

/** The link at `pos` in a state, or null. */
export function linkAt(state: EditorState, pos: number): LinkTarget | null {
  for (const side of [1, -1] as const)
    for (let n: ReturnType<ReturnType<typeof syntaxTree>["resolveInner"]> | null = syntaxTree(state).resolveInner(pos, side); n; n = n.parent) {
      if (n.name === "WikiLink" || n.name === "WikiEmbed") {
        const inner = state.sliceDoc(n.from + (n.name === "WikiEmbed" ? 3 : 2), n.to - 2);
        return { kind: "wiki", target: inner };
      }
      if (n.name === "Link" || n.name === "Image") {
        const url = n.getChild("URL");
        return url ? { kind: "url", url: state.sliceDoc(url.from, url.to) } : null;
      }
      if (n.name === "URL" || n.name === "Autolink") {
        const u = n.name === "URL" ? n : n.getChild("URL");
        return u ? { kind: "url", url: state.sliceDoc(u.from, u.to) } : null;
      }
    }
  return null;
}

/**
 * Where the caret is when a note opens: at the start of its text after the
 * frontmatter (live preview draws that block unless the caret is in it).
 */
export function openingCaret(text: string): number {
  return splitFrontmatter(text).bodyStart;
}

/** How the editor shows the note: all markup, or the markup of the caret's lines only. */
export type EditMode = "source" | "live";

/** Changes the editor did not get from the person's typing. */
const fromSession = Annotation.define<boolean>();

const highlight = HighlightStyle.define([
  { tag: tags.heading1, class: "md-h md-h1" },
  { tag: tags.heading2, class: "md-h md-h2" },
  { tag: [tags.heading3, tags.heading4, tags.heading5, tags.heading6], class: "md-h" },
  { tag: tags.emphasis, class: "md-em" },
  { tag: tags.strong, class: "md-strong" },
  { tag: tags.strikethrough, class: "md-strike" },
  { tag: [tags.link, tags.url], class: "md-link" },
  { tag: tags.monospace, class: "md-code" },
  { tag: tags.quote, class: "md-quote" },
  { tag: [tags.processingInstruction, tags.contentSeparator, tags.labelName], class: "md-mark" },
  { tag: tags.meta, class: "md-meta" },
  { tag: tags.list, class: "md-list" },
  { tag: noteTag, class: "md-tag" },
]);

export interface EditorOptions {
  /** The nonce the window's policy accepts on the editor's <style> elements. */
  nonce: string;
  /** The person changed the text. */
  onChange(): void;
  /** The cursor or selection moved. */
  onSelection?(): void;
  label: string;
  /** Live preview or source, as the note opens. */
  mode?: EditMode;
  live?: LiveLookups;
  complete?: CompleteOptions;
  /** A link was followed (Ctrl+click, or a click on a drawn wiki link). */
  follow?(link: LinkTarget): void;
}

/** The last few notes' editor states, so undo survives a visit to another note. */
const kept = new Map<string, EditorState>();
const KEEP = 8;
/** The first line in sight of each kept note, as its editor left it. */
const keptTops = new Map<string, number>();

/**
 * Where the notes a lock took down stood: the caret and the first line in
 * sight, positions only (the lock drops the texts and their histories). A
 * note opened after the unlock takes its place once, clamped to its text.
 */
const lockedPlaces = new Map<string, NotePlace>(takeHandedPlaces());
/** The editors on the page, whose notes' places a lock hands on. */
const live = new Set<NoteEditor>();

/** How long the outline may wait for the rest of a long note's parse. */
const HEADINGS_PARSE_MS = 100;

export interface OutlineHeading {
  level: number;
  text: string;
  from: number;
}

export class NoteEditor {
  readonly view: EditorView;
  private noteId: string | null = null;
  private readonly extensions: Extension[];
  private typed = false;
  private readonly modeSlot = new Compartment();
  private mode: EditMode;

  /**
   * With `first`, the view starts on that note: its document is drawn once,
   * not an empty one and then the note.
   */
  constructor(parent: HTMLElement, private readonly opts: EditorOptions, first?: { noteId: string; text: string }) {
    this.mode = opts.mode ?? "source";
    this.extensions = [
      this.modeSlot.of(this.modeExtension(this.mode)),
      lineDirections,
      ...(opts.complete ? [completions(opts.complete)] : []),
      EditorView.domEventHandlers({
        mousedown: (e, view) => {
          const el = e.target as HTMLElement | null;
          const drawn = this.mode === "live" && !e.shiftKey ? el?.closest?.(".cm-live-wikilink") : null;
          if (!(e.ctrlKey || drawn) || e.button !== 0 || !opts.follow) return false;
          const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
          const link = pos === null ? null : linkAt(view.state, pos);
          if (!link) return false;
          e.preventDefault();
          opts.follow(link);
          return true;
        },
      }),
      EditorView.cspNonce.of(opts.nonce),
      // Popups (the link completion, the slash menu) over the whole window:
      // inside the note's column the panel beside it cut them off.
      tooltips({ parent: document.body }),
      history(),
      drawSelection(),
      highlightActiveLine(),
      EditorView.lineWrapping,
      typedInput,
      new LanguageSupport(noteLanguage),
      syntaxHighlighting(highlight),
      search({ top: true }),
      highlightSelectionMatches(),
      placeholder("Start writing…"),
      ...settingsExtensions(),
      keymap.of([...tableKeymap, ...markdownKeymap, ...searchKeymap, ...historyKeymap, ...defaultKeymap, indentWithTab]),
      EditorView.contentAttributes.of({ "aria-label": opts.label, "aria-multiline": "true", spellcheck: "true" }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged && !u.transactions.some((t) => t.annotation(fromSession))) this.opts.onChange();
        if (u.selectionSet) this.opts.onSelection?.();
      }),
    ];
    // Input since the last settle: only then can typing still be on its way
    // into the editor's text.
    for (const type of ["keydown", "beforeinput", "input", "compositionend", "paste", "drop", "cut"])
      parent.addEventListener(type, () => (this.typed = true), true);
    const state = first ? this.stateFor(first.noteId, first.text) : EditorState.create({ doc: "", extensions: this.extensions });
    this.view = new EditorView({ parent, state });
    if (first) this.noteId = first.noteId;
    live.add(this);
    this.scrollToPlace();
  }

  /** The first line in sight of a note shown from its place after an unlock. */
  private placeTop: number | null = null;

  private scrollToPlace(): void {
    const top = this.placeTop;
    this.placeTop = null;
    if (top === null) return;
    this.view.dispatch({ effects: EditorView.scrollIntoView(Math.min(top, this.view.state.doc.length), { y: "start" }) });
  }

  private modeExtension(mode: EditMode): Extension {
    const lookups = this.opts.live ?? { attachment: () => null };
    return mode === "live" ? livePreview(lookups) : embedNames(lookups);
  }

  /** Switches between source and live preview; the text is untouched. */
  setMode(mode: EditMode): void {
    if (mode === this.mode) return;
    this.mode = mode;
    // A note shown later in this editor opens in the same mode.
    this.extensions[0] = this.modeSlot.of(this.modeExtension(mode));
    this.view.dispatch({ effects: this.modeSlot.reconfigure(this.modeExtension(mode)) });
  }

  /** Runs a formatting or insert action on the text; false when it is none of those. */
  runEdit(id: string): boolean {
    const edit = EDITS[id];
    if (!edit) return false;
    const change = edit(this.view.state);
    if (change) this.view.dispatch(this.view.state.update(change, { scrollIntoView: true, userEvent: "input.format" }));
    this.view.focus();
    return true;
  }

  /** The link at the caret, or null. */
  linkAtCaret(): LinkTarget | null {
    return linkAt(this.view.state, this.view.state.selection.main.head);
  }

  /** Shows a note; its kept state (with its undo history) when its text is the same. */
  show(noteId: string, text: string): void {
    this.keep();
    const state = this.stateFor(noteId, text);
    this.noteId = noteId;
    this.view.setState(state);
    this.scrollToPlace();
  }

  private stateFor(noteId: string, text: string): EditorState {
    const old = kept.get(noteId);
    kept.delete(noteId);
    // A kept state carries the extensions of the editor that made it (its
    // change listener reports to that editor): it takes this one's, and
    // keeps its undo history.
    if (old && old.doc.length === text.length && old.doc.toString() === text)
      return old.update({ effects: StateEffect.reconfigure.of(this.extensions) }).state;
    const place = lockedPlaces.get(noteId);
    lockedPlaces.delete(noteId);
    this.placeTop = place ? place.top : null;
    const selection = place
      ? { anchor: Math.min(place.anchor, text.length), head: Math.min(place.head, text.length) }
      : { anchor: openingCaret(text) };
    return EditorState.create({ doc: text, selection, extensions: this.extensions });
  }

  private keep(): void {
    if (this.noteId === null) return;
    kept.delete(this.noteId);
    kept.set(this.noteId, this.view.state);
    keptTops.set(this.noteId, this.firstLineInSight());
    while (kept.size > KEEP) {
      const first = kept.keys().next().value;
      if (first === undefined) break;
      kept.delete(first);
      keptTops.delete(first);
    }
  }

  private firstLineInSight(): number {
    const v = this.view;
    return v.lineBlockAtHeight(Math.max(0, v.scrollDOM.getBoundingClientRect().top - v.documentTop)).from;
  }

  /** Forgets a note's undo history (it was deleted). */
  static forget(noteId: string): void {
    kept.delete(noteId);
    keptTops.delete(noteId);
    lockedPlaces.delete(noteId);
  }

  /** Forgets every note's kept state (the vault locked), keeping only where each stood. */
  static forgetAll(): void {
    // Added to, not replaced: the lock's teardown may run this more than once.
    for (const [id, state] of kept) {
      const m = state.selection.main;
      lockedPlaces.delete(id);
      lockedPlaces.set(id, { anchor: m.anchor, head: m.head, top: keptTops.get(id) ?? 0 });
    }
    while (lockedPlaces.size > KEEP) {
      const first = lockedPlaces.keys().next().value;
      if (first === undefined) break;
      lockedPlaces.delete(first);
    }
    kept.clear();
    keptTops.clear();
  }

  port(): EditorPort {
    return {
      text: () => this.view.state.doc.toString(),
      apply: (splices: readonly LocalSplice[], undoable = false) => {
        const len = this.view.state.doc.length;
        const changes = normalized(splices).map((s) => ({
          from: Math.min(s.from, len),
          to: Math.min(Math.max(s.to, s.from), len),
          insert: s.insert,
        }));
        if (changes.length === 0) return;
        this.view.dispatch({
          changes,
          annotations: [fromSession.of(true), Transaction.addToHistory.of(undoable)],
        });
      },
      selection: () => {
        const m = this.view.state.selection.main;
        return { anchor: m.anchor, head: m.head };
      },
      // The editor reads what was typed into its DOM on the next frame; a
      // hidden window may have none, so a short timeout stands in. Without
      // input since the last settle there is nothing to wait for (leaving a
      // note settles twice: the save, then the close).
      settle: () => {
        if (!this.typed) return Promise.resolve();
        this.typed = false;
        return new Promise<void>((resolve) => {
          const t = setTimeout(resolve, 50);
          requestAnimationFrame(() => {
            clearTimeout(t);
            resolve();
          });
        });
      },
    };
  }

  /** The note's headings as the editor parsed them, each with where its line starts. */
  headings(): OutlineHeading[] {
    const state = this.view.state;
    const tree = ensureSyntaxTree(state, state.doc.length, HEADINGS_PARSE_MS) ?? syntaxTree(state);
    const out: OutlineHeading[] = [];
    tree.iterate({
      enter: (n) => {
        const m = /^(ATX|Setext)Heading(\d)$/.exec(n.name);
        if (!m) return;
        const line = state.doc.lineAt(n.from);
        const raw = m[1] === "ATX" ? state.sliceDoc(n.from, n.to).replace(/^#+[ \t]*/, "").replace(/[ \t]+#+[ \t]*$/, "") : line.text;
        out.push({ level: Number(m[2]), text: raw.trim(), from: n.from });
        return false;
      },
    });
    return out;
  }

  /** Focuses the text, with the caret at `at` when given. */
  focus(at?: number): void {
    if (at !== undefined)
      this.view.dispatch({ selection: { anchor: Math.min(at, this.view.state.doc.length) }, scrollIntoView: true });
    this.view.focus();
  }

  destroy(): void {
    live.delete(this);
    this.keep();
    this.noteId = null;
    this.view.destroy();
  }

  /**
   * Where every note stands, for the page that replaces this one at a lock:
   * those a lock already took down, the kept ones, then those on screen.
   */
  static placesNow(): [string, NotePlace][] {
    const now = new Map(lockedPlaces);
    const put = (id: string, state: EditorState, top: number) => {
      const m = state.selection.main;
      now.delete(id);
      now.set(id, { anchor: m.anchor, head: m.head, top });
    };
    for (const [id, state] of kept) put(id, state, keptTops.get(id) ?? 0);
    for (const e of live) if (e.noteId !== null) put(e.noteId, e.view.state, e.firstLineInSight());
    return [...now].slice(-KEEP);
  }
}

onForgetEditorTexts(() => NoteEditor.forgetAll());
onPlacesToHandOver(() => NoteEditor.placesNow());
