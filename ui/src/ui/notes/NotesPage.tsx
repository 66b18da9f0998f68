// The notes page of an open vault: the list beside the open note.
import { useEffect, useRef, useState } from "preact/hooks";
import type { OpenNote } from "../../state/notes";
import { openNoteId } from "../../state/open-note";
import { useApp } from "../context";
import { closeSplit, notesFor } from "../../state/app-notes";
import type { NotesModel } from "../../state/notes";
import { NoteList } from "./NoteList";
import { NoteTabs } from "./NoteTabs";
import { loadEditor, NoteView } from "./NoteView";
import "../../styles/notes.css";

/** An open taking longer than this says so, and its row is the selected one. */
export const OPENING_HINT_MS = 200;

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
    // Back on this page: the list kept up through the note events. What
    // opens at unlock is the frame's to say, once the settings are read.
    if (notes.vault !== vault) {
      notes.vault = vault;
      if (notes.split) notes.split.vault = vault;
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

  // The note left stays on screen, taking no input, while the next one
  // opens: the pane is drawn once, with the next note, not also empty in
  // between (a frame drawn meanwhile holds up the answers the open waits
  // for). An open that takes long says so, over the note left rather than
  // in its place (a small change to draw while a large note comes in).
  const opening = notes.opening.value;
  const [slow, setSlow] = useState<{ id: string } | null>(null);
  const request = useRef<{ id: string } | null>(null);
  if (request.current?.id !== opening) request.current = opening === null ? null : { id: opening };
  const asked = request.current;
  useEffect(() => {
    if (asked === null) return;
    const t = setTimeout(() => setSlow(asked), OPENING_HINT_MS);
    return () => clearTimeout(t);
  }, [asked]);
  const shown = useRef<OpenNote | null>(null);
  const prev = shown.current;
  // Only a view still on screen stays, and never for its own note opened
  // anew (that is a new session, and a new view).
  const leaving = current === null && asked !== null && prev !== null && prev.session.id !== asked.id ? prev : null;
  shown.current = current ?? leaving;
  const slowNow = asked !== null && slow === asked;
  const selected = slowNow ? asked.id : shown.current?.session.id ?? null;

  const split = notes.split;
  const splitShown = split !== null && (split.current.value !== null || split.opening.value !== null);
  return (
    <div class="notes-page">
      <NoteList notes={notes} shown={selected} />
      <div class={`note-panes${splitShown ? ` split-${notes.splitDirection.value}` : ""}`}>
      <div class="note-pane">
        <NoteTabs notes={notes} shown={opening ?? current?.session.id ?? null} />
        {notes.error.value && (
          <p class="error" role="alert">
            {notes.error.value}
          </p>
        )}
        {current ? (
          <NoteView key={current.session.id} notes={notes} open={current} />
        ) : leaving ? (
          <NoteView key={leaving.session.id} notes={notes} open={leaving} leaving />
        ) : opening ? (
          <p class="hint note-empty">Opening…</p>
        ) : (
          <div class="note-empty">
            <p>Choose a note, or make a new one.</p>
          </div>
        )}
        {leaving && slowNow && (
          <p class="hint note-opening" role="status">
            Opening…
          </p>
        )}
      </div>
      {splitShown && <SplitPane notes={notes} split={split} />}
      </div>
    </div>
  );
}

/** The second note, beside or below the main one, with what turns or ends the split. */
function SplitPane({ notes, split }: { notes: NotesModel; split: NotesModel }) {
  const current = split.current.value;
  const direction = notes.splitDirection.value;
  const close = () => void closeSplit(notes);
  return (
    <section class="note-pane split-pane" role="region" aria-label="Split note">
      <div class="split-tools" role="toolbar" aria-label="Split">
        <button
          type="button"
          onClick={() => (notes.splitDirection.value = direction === "beside" ? "below" : "beside")}
        >
          {direction === "beside" ? "Split below" : "Split beside"}
        </button>
        <button type="button" onClick={close}>
          Close split
        </button>
      </div>
      {split.error.value && (
        <p class="error" role="alert">
          {split.error.value}
        </p>
      )}
      {current ? (
        <NoteView key={current.session.id} notes={split} open={current} split={close} />
      ) : (
        <p class="hint note-empty">Opening…</p>
      )}
    </section>
  );
}
