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
