// What the settings change in the editor, live: line numbers, the cursor
// line kept in the middle, and spell checking.
import { Compartment, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers, ViewPlugin } from "@codemirror/view";
import { effect } from "@preact/signals";
import { spellExtension } from "../../spell/extension";
import { activePrefs } from "./prefs-model";

const numbers = new Compartment();

const follow = ViewPlugin.define((view) => {
  let shown: boolean | null = null;
  let gone = false;
  const stop = effect(() => {
    const on = activePrefs.value?.record.value?.editor_line_numbers === true;
    if (on === shown) return;
    shown = on;
    // Not inside the editor's own update: right after it.
    void Promise.resolve().then(() => {
      if (!gone) view.dispatch({ effects: numbers.reconfigure(on ? lineNumbers() : []) });
    });
  });
  return {
    destroy() {
      gone = true;
      stop();
    },
  };
});

const typewriter = EditorView.updateListener.of((u) => {
  if (!u.selectionSet || activePrefs.value?.record.value?.editor_focus_typewriter !== true) return;
  const head = u.state.selection.main.head;
  requestAnimationFrame(() => u.view.dispatch({ effects: EditorView.scrollIntoView(head, { y: "center" }) }));
});

/** The editor's extensions that follow the open vault's settings. */
export function settingsExtensions(): Extension[] {
  return [numbers.of([]), follow, typewriter, spellExtension()];
}
