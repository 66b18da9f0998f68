// Which note the history screen shows.
import { signal } from "@preact/signals";

export const historyNoteId = signal<string | null>(null);
