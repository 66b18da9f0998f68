// Suggestions while writing: the slash menu's entries after "/", note
// titles after "[[" (then the chosen note's headings after "#" and block ids
// after "#^"), and the vault's tags after "#".
import { autocompletion, type Completion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import type { EditorView } from "@codemirror/view";

export interface LinkLookups {
  /** The notes a link can name. */
  titles(): readonly { title: string; folder: readonly string[] }[];
  /** The vault's tags, as written. */
  tags(): Promise<readonly string[]>;
  /** The headings and block ids of the note of a title. */
  anchors(title: string): Promise<{ headings: readonly string[]; blocks: readonly string[] }>;
}

export interface SlashItem {
  id: string;
  label: string;
}

export interface CompleteOptions {
  links: LinkLookups;
  /** The slash menu's entries, in the order and without the hidden ones the settings say. */
  slash(): readonly SlashItem[];
  run(view: EditorView, id: string): void;
}

const WIKI = /\[\[([^\][|#\n]*)$/;
const ANCHOR = /\[\[([^\][|#\n]+)#(\^?)([^\][|#\n]*)$/;
const TAG = /(?:^|[\s([{,;:!?"'>*_~])#([\p{L}\p{N}\p{M}_\-/]*)$/u;
const SLASH = /(?:^|\s)\/([\p{L}\p{N} -]{0,24})$/u;

/** What closes a link after its text, unless the text after the caret already does. */
function closing(view: EditorView, at: number): string {
  return view.state.sliceDoc(at, at + 2) === "]]" ? "" : "]]";
}

function linkSource(o: CompleteOptions) {
  return async (cx: CompletionContext): Promise<CompletionResult | null> => {
    const line = cx.state.doc.lineAt(cx.pos);
    const before = line.text.slice(0, cx.pos - line.from);
    const anchor = ANCHOR.exec(before);
    if (anchor) {
      const [, title = "", caret = "", typed = ""] = anchor;
      const found = await o.links.anchors(title.trim());
      const from = cx.pos - typed.length;
      const names = caret === "^" ? found.blocks : found.headings;
      const options = names.map(
        (n): Completion => ({
          label: n,
          type: caret === "^" ? "constant" : "property",
          apply: (view, _c, f, t) => view.dispatch({ changes: { from: f, to: t, insert: n + closing(view, t) }, selection: { anchor: f + n.length + 2 } }),
        }),
      );
      return { from, options, validFor: /^[^\][|#\n]*$/ };
    }
    const wiki = WIKI.exec(before);
    if (wiki) {
      const typed = wiki[1] ?? "";
      const options = o.links.titles().map(
        (n): Completion => ({
          label: n.title,
          ...(n.folder.length > 0 ? { detail: n.folder.join("/") } : {}),
          type: "text",
          apply: (view, _c, f, t) => {
            const end = closing(view, t);
            view.dispatch({ changes: { from: f, to: t, insert: n.title + end }, selection: { anchor: f + n.title.length + 2 } });
          },
        }),
      );
      return { from: cx.pos - typed.length, options, validFor: /^[^\][|#\n]*$/ };
    }
    const tag = TAG.exec(before);
    if (tag && (cx.explicit || (tag[1] ?? "") !== "")) {
      const typed = tag[1] ?? "";
      const tags = await o.links.tags();
      return { from: cx.pos - typed.length, options: tags.map((t) => ({ label: t, type: "keyword" })), validFor: /^[\p{L}\p{N}\p{M}_\-/]*$/u };
    }
    return null;
  };
}

function slashSource(o: CompleteOptions) {
  return (cx: CompletionContext): CompletionResult | null => {
    const line = cx.state.doc.lineAt(cx.pos);
    const m = SLASH.exec(line.text.slice(0, cx.pos - line.from));
    if (!m) return null;
    const typed = m[1] ?? "";
    const slashAt = cx.pos - typed.length - 1;
    return {
      from: slashAt,
      filter: false,
      options: o
        .slash()
        .filter((s) => s.label.toLowerCase().includes(typed.toLowerCase()))
        .map((s) => ({
          label: `/${s.label}`,
          displayLabel: s.label,
          type: "function",
          apply: (view: EditorView, _c: Completion, f: number, t: number) => {
            view.dispatch({ changes: { from: f, to: t } });
            o.run(view, s.id);
          },
        })),
    };
  };
}

export function completions(o: CompleteOptions) {
  return autocompletion({
    override: [slashSource(o), linkSource(o)],
    icons: false,
    activateOnTyping: true,
  });
}
