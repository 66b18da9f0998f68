// A detached note window: one note, its editor and the panels beside it,
// without the list and the sidebar of the main window.
import { useEffect } from "preact/hooks";
import type { AppModel } from "../../state/app";
import { AppContext } from "../context";
import { notesFor } from "../../state/app-notes";
import { NoteView } from "./NoteView";
import { ActionKeys } from "../Actions";
import { SyncStatusLine } from "../sync/StatusLine";
import "../../styles/notes.css";

export function DetachedNote({ app, noteId }: { app: AppModel; noteId: string }) {
  const notes = notesFor(app);
  useEffect(() => {
    void notes.open(noteId);
  }, [noteId]);
  const current = notes.current.value;
  return (
    <AppContext.Provider value={app}>
      <ActionKeys />
      <main class="note-pane detached-note" aria-label="Note">
        {notes.error.value && (
          <p class="error" role="alert">
            {notes.error.value}
          </p>
        )}
        {current ? (
          <NoteView key={current.session.id} notes={notes} open={current} />
        ) : (
          !notes.error.value && <p class="hint note-empty">Opening…</p>
        )}
      </main>
      <footer class="status-line" aria-label="Status">
        <SyncStatusLine readOnly />
      </footer>
    </AppContext.Provider>
  );
}
