// The windows of one program showing the same note (the main window and a
// detached note window) tell each other when they saved it, so each shows
// what the other typed. Same origin, same process: a broadcast channel.

export interface NoteSaved {
  noteId: string;
}

const CHANNEL = "kelo-note-saves";

export interface NoteWindows {
  /** From now on saves go out and come in (a second window shows a note). */
  connect(): void;
  /** This window stored a new text of the note. */
  saved(noteId: string): void;
  /** Another window stored one; answers a function that stops listening. */
  onSaved(fn: (noteId: string) => void): () => void;
}

export function noteWindows(): NoteWindows {
  const listeners = new Set<(noteId: string) => void>();
  // Opened only once a second window exists: most sessions never need it.
  let channel: BroadcastChannel | null = null;
  return {
    connect() {
      if (channel || typeof BroadcastChannel === "undefined") return;
      // One channel for both ways: it does not hear its own messages.
      channel = new BroadcastChannel(CHANNEL);
      channel.onmessage = (e: MessageEvent<unknown>) => {
        const d = e.data as Partial<NoteSaved> | null;
        if (d && typeof d.noteId === "string") for (const fn of listeners) fn(d.noteId);
      };
    },
    saved(noteId) {
      channel?.postMessage({ noteId } satisfies NoteSaved);
    },
    onSaved(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

/** The note a detached window shows, or null in the main window. */
export function detachedNoteId(): string | null {
  if (typeof window === "undefined") return null;
  const w = window as unknown as { __KELO_DETACHED__?: unknown; __KELO_DETACHED_NOTE_ID__?: unknown };
  return w.__KELO_DETACHED__ === true && typeof w.__KELO_DETACHED_NOTE_ID__ === "string" ? w.__KELO_DETACHED_NOTE_ID__ : null;
}
