// The notes open as tabs over the note pane: one press shows a tab, its ×
// closes it; the arrow keys move between tabs and Delete closes the one
// focused. Drawn only when more than one note is open.
import { useRef } from "preact/hooks";
import type { NotesModel } from "../../state/notes";
import { UNTITLED } from "../../state/notes-list";

export function NoteTabs({ notes, shown }: { notes: NotesModel; shown: string | null }) {
  const tabs = notes.tabs.value;
  const refs = useRef(new Map<string, HTMLButtonElement>());
  if (tabs.length < 2) return null;
  const titles = notes.list.entries.value;
  const title = (id: string) => titles.get(id)?.title || UNTITLED;
  const focus = (id: string | undefined) => {
    if (id !== undefined) requestAnimationFrame(() => refs.current.get(id)?.focus());
  };
  const onKey = (e: KeyboardEvent, i: number) => {
    const id = tabs[i]!;
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (step !== 0 || e.key === "Home" || e.key === "End") {
      const to = e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : (i + step + tabs.length) % tabs.length;
      const next = tabs[to]!;
      e.preventDefault();
      void notes.open(next);
      focus(next);
    } else if (e.key === "Delete") {
      e.preventDefault();
      const next = tabs[i + 1] ?? tabs[i - 1];
      void notes.closeTab(id);
      focus(next);
    }
  };
  return (
    <div class="note-tabs" role="tablist" aria-label="Open notes">
      {tabs.map((id, i) => (
        <div key={id} class={`note-tab${id === shown ? " shown" : ""}`}>
          <button
            type="button"
            role="tab"
            ref={(el) => {
              if (el) refs.current.set(id, el);
              else refs.current.delete(id);
            }}
            aria-selected={id === shown ? "true" : "false"}
            tabIndex={id === shown ? 0 : -1}
            onClick={() => void notes.open(id)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {title(id)}
          </button>
          <button type="button" class="note-tab-close" aria-label={`Close ${title(id)}`} tabIndex={-1} onClick={() => void notes.closeTab(id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
