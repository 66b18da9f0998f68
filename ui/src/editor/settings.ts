// What the settings change in the editor, live: line numbers, Vim keys, the
// cursor line kept in the middle, and spell checking.
import { Compartment, Prec, type Extension } from "@codemirror/state";
import { vim } from "@replit/codemirror-vim";
import { EditorView, lineNumbers, ViewPlugin } from "@codemirror/view";
import { effect } from "@preact/signals";
import { spellExtension } from "../spell/extension";
import { activePrefs } from "../state/prefs";

const numbers = new Compartment();
const vimKeys = new Compartment();

// What the compartments hold when an editor is made (both off).
const AS_MADE = "false|false";

const follow = ViewPlugin.define((view) => {
  // An editor whose settings are as it was made is not configured again:
  // that would be a second full update of a note just opened.
  let shown: string | null = AS_MADE;
  let gone = false;
  const stop = effect(() => {
    const record = activePrefs.value?.record.value;
    const on = record?.editor_line_numbers === true;
    const keys = record?.editor_vim_mode === true;
    const now = `${on}|${keys}`;
    if (now === shown) return;
    shown = now;
    // Not inside the editor's own update: right after it.
    void Promise.resolve().then(() => {
      if (!gone)
        view.dispatch({
          effects: [
            numbers.reconfigure(on ? lineNumbers() : []),
            // Vim's keys go before every other key binding of the editor.
            vimKeys.reconfigure(keys ? Prec.highest(vim()) : []),
          ],
        });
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
  return [vimKeys.of([]), numbers.of([]), follow, typewriter, spellExtension()];
}
