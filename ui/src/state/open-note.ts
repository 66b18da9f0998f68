// The note shown in the main pane. (Placeholder until the editor lands.)
import { signal } from "@preact/signals";

export const openNoteId = signal<string | null>(null);

export function openNote(id: string): void {
  openNoteId.value = id;
}
