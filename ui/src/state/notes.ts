// The notes page: the list, the open note and the back end's note events.
import { batch, signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import { describeError } from "../api/errors";
import { pushNoteFacts } from "../indices/push";
import { NoteListModel } from "./notes-list";
import { NoteSession } from "./notes-session";
import { newNoteText, setFrontmatterKey, type Marker } from "./notes-text";
import { openNoteId } from "./open-note";

export interface OpenNote {
  session: NoteSession;
  /** The text the editor starts from. */
  text: string;
}

export class NotesModel {
  readonly list: NoteListModel;
  readonly current = signal<OpenNote | null>(null);
  readonly opening = signal<string | null>(null);
  readonly error = signal<string | null>(null);
  /** A note the person asked for while the open one could not be saved. */
  readonly blockedLeave = signal<string | null>(null);
  /** Removal this window asked for: its event closes the note quietly. */
  private removing = new Set<string>();
  /** The vault whose notes the list holds. */
  vault: string | null = null;
  private unsubscribe: Unsubscribe[] = [];
  private openSeq = 0;

  constructor(private readonly client: Client) {
    this.list = new NoteListModel(client);
  }

  start(): () => void {
    const c = this.client;
    this.unsubscribe.push(
      c.listen("notes://deleted", (id) => this.removedElsewhere(id)),
      c.listen("sync://remote-merged", (id) => {
        const cur = this.current.value;
        if (cur?.session.id === id) void cur.session.storedChanged();
        void this.list.refresh(id);
      }),
      c.listen("sync://live-remote-merged", (id) => {
        const cur = this.current.value;
        if (cur?.session.id === id) void cur.session.pullRemote();
      }),
      c.listen("sync://awareness", (p) => this.current.value?.session.presence(p)),
      c.listen("vault-lock-imminent", () => void this.flush()),
    );
    // Closing the window: what is typed goes out if there is still time.
    const onHide = () => void this.flush();
    if (typeof window !== "undefined") {
      window.addEventListener("pagehide", onHide);
      this.unsubscribe.push(() => window.removeEventListener("pagehide", onHide));
    }
    return () => {
      for (const u of this.unsubscribe.splice(0)) u();
    };
  }

  private saved = (id: string, text: string): void => {
    this.list.upsert(id, text);
    void pushNoteFacts(this.client, id, text).catch(() => {});
  };

  /** Opens a note; the open one is saved and closed first. */
  async open(id: string, force = false): Promise<void> {
    const cur = this.current.value;
    if (cur?.session.id === id) {
      openNoteId.value = id;
      return;
    }
    if (cur) {
      await cur.session.flush();
      if (cur.session.hasUnsaved() && !cur.session.gone.value && !force) {
        this.blockedLeave.value = id;
        openNoteId.value = cur.session.id;
        return;
      }
      await cur.session.close();
    }
    const seq = ++this.openSeq;
    batch(() => {
      this.blockedLeave.value = null;
      this.current.value = null;
      this.opening.value = id;
      this.error.value = null;
    });
    openNoteId.value = id;
    try {
      const opened = await NoteSession.open(this.client, id, { saved: this.saved });
      if (seq !== this.openSeq) {
        await opened.session.close();
        return;
      }
      batch(() => {
        this.current.value = opened;
        this.opening.value = null;
      });
    } catch (e) {
      if (seq !== this.openSeq) return;
      batch(() => {
        this.opening.value = null;
        this.error.value = describeError(e);
      });
    }
  }

  /** Leaves the open note (the list without a note). */
  async closeCurrent(): Promise<void> {
    const cur = this.current.value;
    if (!cur) return;
    await cur.session.close();
    batch(() => {
      this.current.value = null;
      openNoteId.value = null;
    });
  }

  /** A new note, in the folder given, opened at once. */
  async create(folder: string[] = []): Promise<string | null> {
    try {
      const text = newNoteText("", folder).replace(/^# \n\n/m, "");
      const id = await this.client.call("notes", "note_create", { plaintext: text });
      this.list.upsert(id, text);
      void pushNoteFacts(this.client, id, text).catch(() => {});
      await this.open(id);
      return id;
    } catch (e) {
      this.error.value = describeError(e);
      return null;
    }
  }

  /** Deletes a note for good (the person has confirmed). */
  async remove(id: string): Promise<boolean> {
    const cur = this.current.value;
    this.removing.add(id);
    try {
      if (cur?.session.id === id) {
        cur.session.markGone();
        await cur.session.close();
      }
      await this.client.call("notes", "note_delete", { noteId: id });
      this.list.remove(id);
      if (this.current.value?.session.id === id) {
        batch(() => {
          this.current.value = null;
          openNoteId.value = null;
        });
      }
      return true;
    } catch (e) {
      this.removing.delete(id);
      this.error.value = describeError(e);
      return false;
    }
  }

  /**
   * Moves the open note to the trash or the archive (or back, with null),
   * through its frontmatter marker and a save.
   */
  async setMarker(marker: Marker, on: boolean, now: () => Date = () => new Date()): Promise<boolean> {
    const cur = this.current.value;
    if (!cur) return false;
    const editor = cur.session;
    const text = editor.currentText();
    if (text === null) return false;
    const next = setFrontmatterKey(text, marker, on ? now().toISOString() : null);
    if (on) this.removing.add(cur.session.id);
    editor.replaceText(next);
    await editor.flush();
    if (editor.status.value !== "saved") {
      this.removing.delete(cur.session.id);
      return false;
    }
    if (on) {
      await editor.close();
      batch(() => {
        if (this.current.value === cur) this.current.value = null;
        if (openNoteId.value === cur.session.id) openNoteId.value = null;
      });
    }
    return true;
  }

  private removedElsewhere(id: string): void {
    void this.list.removed(id);
    const cur = this.current.value;
    if (cur?.session.id !== id) return;
    if (this.removing.delete(id)) return;
    cur.session.markGone();
    if (!cur.session.hasUnsaved()) {
      void cur.session.close();
      batch(() => {
        this.current.value = null;
        openNoteId.value = null;
      });
    }
  }

  /** Saves what is unsaved (before a lock). */
  async flush(): Promise<void> {
    await this.current.value?.session.flush();
  }

  /** The vault was locked or closed: nothing to show any more. */
  reset(): void {
    this.openSeq++;
    this.vault = null;
    this.removing.clear();
    batch(() => {
      this.current.value = null;
      this.opening.value = null;
      this.error.value = null;
      this.blockedLeave.value = null;
      openNoteId.value = null;
    });
    this.list.clear();
  }
}
