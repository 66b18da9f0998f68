// A typed character goes into the editor's text as a transaction at once,
// instead of WebKit inserting it into the DOM and the editor reading the
// change back a moment later: that typing command and the read-back were a
// few milliseconds of every keystroke in a long note. Everything that is not
// plain typing at the editor's own caret or selection (an input method's
// composition, several cursors, a read-only editor, a target the editor's
// selection does not match yet) stays with the browser and the editor's own
// reading of the DOM.
import { forceParsing, syntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import { Prec, type Transaction } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { noteTypedInsertion } from "./typed-tree";

/** The text an `insertText` event inserts, where the editor may insert it itself; null leaves it to the browser. */
function typedText(view: EditorView, event: InputEvent): string | null {
  if (event.inputType !== "insertText" || !event.cancelable || event.defaultPrevented) return null;
  if (event.isComposing || view.composing || view.compositionStarted) return null;
  const text = event.data;
  // Line breaks come as their own input types; one inside typed data is no keystroke.
  if (!text || /[\r\n]/.test(text)) return null;
  const state = view.state;
  if (state.readOnly || !state.facet(EditorView.editable) || state.selection.ranges.length !== 1) return null;
  // The browser's target is the editor's selection: the selection the page
  // shows may have moved (a click just before the key) without the editor
  // having read it yet.
  const targets = typeof event.getTargetRanges === "function" ? event.getTargetRanges() : [];
  if (targets.length !== 1) return null;
  const target = targets[0]!;
  const content = view.contentDOM;
  if (!content.contains(target.startContainer) || !content.contains(target.endContainer)) return null;
  let from: number;
  let to: number;
  try {
    from = view.posAtDOM(target.startContainer, target.startOffset);
    to = view.posAtDOM(target.endContainer, target.endOffset);
  } catch {
    return null;
  }
  const main = state.selection.main;
  return Math.min(from, to) === main.from && Math.max(from, to) === main.to ? text : null;
}

/**
 * Whether the line of `pos` sits inside what the editor shows, with room to
 * wrap once, so that typing there needs no scrolling: the editor then skips
 * bringing the caret into view, a second measuring of the view after each
 * keystroke. Read from the layout the last frame left; not through the
 * view's own geometry, which would run the measuring the key has scheduled
 * at once instead of in the frame.
 */
function lineWellInView(view: EditorView, pos: number): boolean {
  const { node } = view.domAtPos(pos);
  const line = (node.nodeType === 1 ? (node as Element) : node.parentElement)?.closest(".cm-line");
  if (!line || !view.contentDOM.contains(line)) return false;
  const at = line.getBoundingClientRect();
  const room = 2 * view.defaultLineHeight;
  let { top, bottom, left, right } = view.scrollDOM.getBoundingClientRect();
  const doc = view.dom.ownerDocument;
  const win = doc.defaultView;
  if (win) {
    top = Math.max(top, 0);
    left = Math.max(left, 0);
    bottom = Math.min(bottom, win.innerHeight);
    right = Math.min(right, win.innerWidth);
  }
  // Clipped by the boxes that scroll it in turn.
  for (let el = view.scrollDOM.parentElement; el && el !== doc.body; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const box = el.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
    left = Math.max(left, box.left);
    right = Math.min(right, box.right);
  }
  return at.top - room >= top && at.bottom + room <= bottom && at.left >= left && at.right <= right;
}

/**
 * Inserts what the event types as the editor would from the DOM: through the
 * editor's input handlers first, as "input.type" (so undo groups it with the
 * typing around it). True when it did, and the browser must not.
 */
export function insertTyped(view: EditorView, event: InputEvent): boolean {
  const text = typedText(view, event);
  if (text === null) return false;
  const { from, to } = view.state.selection.main;
  let tr: Transaction | null = null;
  const insert = () => {
    if (tr) return tr;
    const before = view.state;
    tr = before.update(before.replaceSelection(text), { userEvent: "input.type", scrollIntoView: !lineWellInView(view, from) });
    // The insertion is parsed once the typing pauses; the tree takes it in meanwhile.
    if (from === to) noteTypedInsertion(tr.newDoc, { tree: syntaxTree(before), at: from, length: text.length });
    return tr;
  };
  if (!view.state.facet(EditorView.inputHandler).some((h) => h(view, from, to, text, insert))) view.dispatch(insert());
  return true;
}

/** A key that types a character (and so runs no command of the editor's). */
function typesCharacter(event: KeyboardEvent): boolean {
  return [...event.key].length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
}

/**
 * The editor's handling of typed characters; before any other key's command
 * runs (a list continued by Enter, say), the typed text it may look at is
 * parsed.
 */
export const typedInput = [
  EditorView.domEventHandlers({
    beforeinput: (event, view) => insertTyped(view, event),
  }),
  Prec.highest(
    EditorView.domEventHandlers({
      keydown: (event, view) => {
        if (!typesCharacter(event) && !syntaxTreeAvailable(view.state, view.viewport.to)) forceParsing(view, view.viewport.to, 100);
        return false;
      },
    }),
  ),
];
