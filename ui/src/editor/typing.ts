// A typed character goes into the editor's text as a transaction at once,
// instead of WebKit inserting it into the DOM and the editor reading the
// change back a moment later: that typing command and the read-back were a
// few milliseconds of every keystroke in a long note. Everything that is not
// plain typing at the editor's own caret or selection (an input method's
// composition, several cursors, a read-only editor, a target the editor's
// selection does not match yet) stays with the browser and the editor's own
// reading of the DOM.
import type { Transaction } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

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
 * Inserts what the event types as the editor would from the DOM: through the
 * editor's input handlers first, as "input.type" (so undo groups it with the
 * typing around it). True when it did, and the browser must not.
 */
export function insertTyped(view: EditorView, event: InputEvent): boolean {
  const text = typedText(view, event);
  if (text === null) return false;
  const { from, to } = view.state.selection.main;
  let tr: Transaction | null = null;
  const insert = () => (tr ??= view.state.update(view.state.replaceSelection(text), { userEvent: "input.type", scrollIntoView: true }));
  if (!view.state.facet(EditorView.inputHandler).some((h) => h(view, from, to, text, insert))) view.dispatch(insert());
  return true;
}

/** The editor's handling of typed characters. */
export const typedInput = EditorView.domEventHandlers({
  beforeinput: (event, view) => insertTyped(view, event),
});
