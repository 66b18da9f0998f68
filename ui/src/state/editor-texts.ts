import type { NotePlace } from "./hand-over";

// What the editor keeps of the notes it showed (their states, undo history
// and all): dropped when the vault locks, through the editor once its code
// is loaded.
let forget: (() => void) | null = null;

export function onForgetEditorTexts(f: () => void): void {
  forget = f;
}

/** Runs after the note views the lock takes down have let go of their notes. */
export function forgetEditorTexts(): void {
  setTimeout(() => forget?.(), 0);
}

// Where the notes stood, across the fresh page a lock loads: the editor
// reports them (once loaded) and takes those the page before handed over.
let places: (() => [string, NotePlace][]) | null = null;
let handed: [string, NotePlace][] = [];

export function onPlacesToHandOver(f: () => [string, NotePlace][]): void {
  places = f;
}

export function placesToHandOver(): [string, NotePlace][] {
  return places?.() ?? [];
}

export function setHandedPlaces(p: [string, NotePlace][]): void {
  handed = p;
}

/** The places handed over, once: the editor takes them as it loads. */
export function takeHandedPlaces(): [string, NotePlace][] {
  const p = handed;
  handed = [];
  return p;
}
