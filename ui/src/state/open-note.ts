// Which note is open, and the one way any screen opens a note: it switches
// to the notes page and the notes page opens it.
import { signal } from "@preact/signals";

export const openNoteId = signal<string | null>(null);

let showNotesPage: (() => void) | null = null;

/** The frame tells how to bring the notes page forward. */
export function setNotesPageOpener(fn: (() => void) | null): void {
  showNotesPage = fn;
}

export function openNote(id: string): void {
  openNoteId.value = id;
  showNotesPage?.();
}
