// The notes page of an open vault: the list beside the open note.
import { useEffect } from "preact/hooks";
import { openNoteId } from "../../state/open-note";
import { useApp } from "../context";
import { notesFor } from "./model";
import { NoteList } from "./NoteList";
import { loadEditor, NoteView } from "./NoteView";
import "../../styles/notes.css";

export function NotesPage() {
  const app = useApp();
  const notes = notesFor(app);
  const vault = app.unlocked.value ? app.activeId.value : null;

  // Another vault (or none): nothing of the last one stays on screen.
  useEffect(() => {
    if (vault === null) {
      notes.reset();
      return;
    }
    // Back on this page: the list kept up through the note events.
    if (notes.vault !== vault) {
      notes.vault = vault;
      void notes.list.load();
      void notes.reopenKept();
    }
    return () => {
      if (!app.unlocked.value || app.activeId.value !== vault) notes.reset();
    };
  }, [vault]);

  // The editor's code is fetched while the person picks a note, not after.
  useEffect(() => {
    void loadEditor().catch(() => {});
  }, []);

  // A note asked for from elsewhere (search, links) opens here. The effect
  // reads the request as it is when it runs: an effect of an earlier render
  // can run late (when the page renders again before it ran), and opening
  // the note that render saw would name it as the open one again, and two
  // requests would then keep reopening each other.
  const wanted = openNoteId.value;
  const current = notes.current.value;
  useEffect(() => {
    const id = openNoteId.peek();
    if (id !== null && id !== notes.current.peek()?.session.id && id !== notes.opening.peek()) void notes.open(id);
  }, [wanted]);

  return (
    <div class="notes-page">
      <NoteList notes={notes} />
      <div class="note-pane">
        {notes.error.value && (
          <p class="error" role="alert">
            {notes.error.value}
          </p>
        )}
        {current ? (
          <NoteView key={current.session.id} notes={notes} open={current} />
        ) : notes.opening.value ? (
          <p class="hint note-empty">Opening…</p>
        ) : (
          <div class="note-empty">
            <p>Choose a note, or make a new one.</p>
          </div>
        )}
      </div>
    </div>
  );
}
