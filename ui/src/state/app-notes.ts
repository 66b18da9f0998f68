// The notes model of an app: one per AppModel, made when first asked for.
import { effect } from "@preact/signals";
import type { AppModel } from "./app";
import { detachedNoteId } from "./note-windows";
import { NotesModel } from "./notes";
import type { SplitDirection } from "./workspace";

const models = new WeakMap<AppModel, NotesModel>();

export function notesFor(app: AppModel): NotesModel {
  let m = models.get(app);
  if (!m) {
    const made = new NotesModel(app.client);
    made.start();
    // A second note beside the main one shares its list; a detached window
    // shows one note and has none.
    if (detachedNoteId() === null) {
      const split = new NotesModel(app.client, undefined, { list: made.list, secondary: true });
      split.start();
      made.split = split;
      app.beforeLock.push(() => split.beforeLock());
    }
    // What is typed is saved before the vault locks; what cannot be saved
    // is shown again after unlock.
    app.beforeLock.push(() => made.beforeLock());
    // A lock empties the notes whatever page shows: the notes page resets
    // them only when it is the one shown, and a lock from another page left
    // the editor's texts in memory and the last session in place of a
    // reopened note.
    if (detachedNoteId() === null)
      effect(() => {
        if (!app.unlocked.value && made.vault !== null) made.reset();
      });
    m = made;
    models.set(app, m);
  }
  return m;
}

/**
 * Shows a note in the split pane beside (or below) the main one; a note the
 * main pane shows stays there (one note is never in both).
 */
export async function openInSplit(notes: NotesModel, id: string, direction?: SplitDirection): Promise<boolean> {
  const split = notes.split;
  if (!split || notes.shows(id)) return false;
  if (direction) notes.splitDirection.value = direction;
  split.vault = notes.vault;
  await split.open(id);
  return split.current.peek()?.session.id === id;
}

export async function closeSplit(notes: NotesModel): Promise<void> {
  await notes.split?.closeCurrent();
}
