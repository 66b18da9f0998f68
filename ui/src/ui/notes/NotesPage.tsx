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
    }
    return () => {
      if (!app.unlocked.value || app.activeId.value !== vault) notes.reset();
    };
  }, [vault]);

  // The editor's code is fetched while the person picks a note, not after.
  useEffect(() => {
    void loadEditor().catch(() => {});
  }, []);

  // A note asked for from elsewhere (search, links) opens here.
  const wanted = openNoteId.value;
  const current = notes.current.value;
  useEffect(() => {
    if (wanted !== null && wanted !== current?.session.id && wanted !== notes.opening.value) void notes.open(wanted);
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
