// One open note: where its text is stored (a single-text note through
// note_update, a CRDT note through its live session), when it is saved, and
// what happens when the stored text moved on meanwhile. No DOM: the editor
// is reached through an EditorPort.
import { batch, signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { AwarenessPresence, LocalSplice } from "../api/commands";
import { CommandError, describeError } from "../api/errors";
import { sha256HexStepped } from "./notes-hash";
import { mergeTexts, type Merged } from "./notes-merge";
import { applySplices, diffSplice, normalized, rebase } from "./notes-splices";

/** What the session needs of the editor that shows the note. */
export interface EditorPort {
  text(): string;
  /**
   * Applies a splice list made against the editor's current text; an
   * undoable one joins the person's undo history, others (remote changes)
   * are only carried through it.
   */
  apply(splices: readonly LocalSplice[], undoable?: boolean): void;
  /** Where the cursor and the selection are, in the editor's positions. */
  selection(): { anchor: number; head: number };
  /** Resolves once typing the editor has not taken in yet is in its text. */
  settle?(): Promise<void>;
}

export type SaveStatus = "saved" | "unsaved" | "saving" | "failed" | "conflict";

export interface Conflict {
  /** The text in this window. */
  mine: string;
  /** The text stored meanwhile (by another window, device or sync). */
  theirs: string;
  /** Both together, with markers where they changed the same lines. */
  merged: Merged;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Saved this long after the last keystroke. */
export const SAVE_DELAY_MS = 800;

const PRESENCE_MS = 250;

/** Notes longer than this (UTF-16 units) are saved after a longer pause. */
export const LARGE_NOTE = 512 * 1024;
export const LARGE_SAVE_DELAY_MS = 3000;

export interface SessionHooks {
  /** After every successful save, with the stored text. */
  saved(id: string, text: string): void;
}

export type NoteMode = "single" | "live";

function isKind(e: unknown, kind: string): boolean {
  return e instanceof CommandError && e.kind === kind;
}

export class NoteSession {
  readonly status = signal<SaveStatus>("saved");
  readonly error = signal<string | null>(null);
  readonly conflict = signal<Conflict | null>(null);
  /** Other devices in this live note, by actor. */
  readonly peers = signal<ReadonlyMap<string, AwarenessPresence>>(new Map());
  /** The note was deleted or moved to the trash elsewhere: saving stopped. */
  readonly gone = signal(false);

  private port: EditorPort | null = null;
  private timer: unknown = null;
  private seq = 0;
  private running: Promise<void> | null = null;
  private closed = false;

  private constructor(
    private readonly client: Client,
    readonly id: string,
    readonly mode: NoteMode,
    /** The stored text this window's text was last in step with. */
    private base: string,
    private readonly hooks: SessionHooks,
    private readonly timers: Timers,
    private readonly delayMs: number,
  ) {}

  /**
   * Opens a note: a CRDT note through its live session; a note the session
   * cannot hold (a single-text or drawing note) is read as text.
   */
  static async open(
    client: Client,
    id: string,
    hooks: SessionHooks,
    timers: Timers = realTimers,
    delayMs = SAVE_DELAY_MS,
    /** As text even when it is a CRDT note (it is open in another window too). */
    asText = false,
  ): Promise<{ session: NoteSession; text: string }> {
    let live = false;
    if (!asText) {
      try {
        await client.call("live", "live_session_open", { noteId: id });
        live = true;
      } catch {
        // Not a CRDT note (or its session cannot start): its text is read below.
      }
    }
    if (live) {
      try {
        // The read empties the queue of remote changes with it (they are in
        // the text): what is queued after it comes with the next fetch.
        const text = await client.call("live", "live_session_read", { noteId: id });
        return { session: new NoteSession(client, id, "live", text, hooks, timers, delayMs), text };
      } catch {
        await client.call("live", "live_session_close", { noteId: id }).catch(() => {});
      }
    }
    const text = await client.call("notes", "note_read", { noteId: id });
    return { session: new NoteSession(client, id, "single", text, hooks, timers, delayMs), text };
  }

  attach(port: EditorPort | null): void {
    this.port = port;
    if (port && this.pullWaiting) {
      this.pullWaiting = false;
      void this.pullRemote();
    }
  }

  /** Remote changes announced while no editor held the note: fetched once one does. */
  private pullWaiting = false;

  /** An editor lets go of the note, unless another one has taken it since. */
  detach(port: EditorPort): void {
    if (this.port === port) this.port = null;
  }

  /** The stored text this window last agreed with. */
  baseText(): string {
    return this.base;
  }

  /** The editor's text, or null while no editor shows the note. */
  currentText(): string | null {
    return this.port ? this.port.text() : null;
  }

  /** Where the cursor is in the editor's text, or null while no editor shows the note. */
  cursor(): number | null {
    return this.port ? this.port.selection().head : null;
  }

  /** A change made for the person (a marker, a new title): saved like typing. */
  replaceText(text: string): void {
    const port = this.port;
    if (!port) return;
    const d = diffSplice(port.text(), text);
    if (!d) return;
    port.apply([d], true);
    this.changed();
  }

  /** The editor's text changed: save after a pause. */
  changed(): void {
    if (this.closed || this.gone.value) return;
    this.seq++;
    if (this.status.value !== "conflict") {
      this.status.value = "unsaved";
      this.schedule();
    }
  }

  private schedule(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    // Saving a large note is seconds of work for the back end: it waits
    // for a longer pause.
    const delay = this.base.length > LARGE_NOTE ? Math.max(this.delayMs, LARGE_SAVE_DELAY_MS) : this.delayMs;
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.save();
    }, delay);
  }

  /** Saves now what is unsaved (leaving the note, locking, closing the window). */
  async flush(): Promise<void> {
    await this.port?.settle?.();
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    if (this.running) await this.running;
    if (this.status.value === "unsaved" || this.status.value === "failed") await this.save();
  }

  /** One save at a time; a change made during a save is saved after it. */
  async save(): Promise<void> {
    if (this.running) return this.running;
    if (!this.port || this.gone.value || this.status.value === "conflict") return;
    this.running = this.saveOnce().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  private async saveOnce(): Promise<void> {
    if (this.refreshing) await this.refreshing;
    const port = this.port;
    if (!port) return;
    if (this.mode === "live") await this.pullRemote();
    const seq = this.seq;
    const text = port.text();
    if (text === this.base) {
      this.status.value = this.seq === seq ? "saved" : "unsaved";
      return;
    }
    this.status.value = "saving";
    try {
      if (this.mode === "single") {
        await this.client.call("notes", "note_update", {
          noteId: this.id,
          plaintext: text,
          expectedBaseHashHex: await this.baseHash(),
        });
        this.base = text;
      } else {
        await this.patchLive(text, true);
      }
    } catch (e) {
      if (isKind(e, "BaseMismatch")) {
        await this.showConflict(text);
        return;
      }
      if (isKind(e, "NoteNotFound")) this.gone.value = true;
      batch(() => {
        this.status.value = "failed";
        this.error.value = describeError(e);
      });
      return;
    }
    batch(() => {
      this.error.value = null;
      this.status.value = this.seq === seq ? "saved" : "unsaved";
    });
    if (this.seq !== seq) this.schedule();
    this.hooks.saved(this.id, this.base);
    // The next save's guard, hashed while the person types on.
    void sha256HexStepped(this.base).catch(() => {});
  }

  /** The hash of the base as it stands once hashed (a remote change may move it meanwhile). */
  private async baseHash(): Promise<string> {
    for (;;) {
      const base = this.base;
      const hash = await sha256HexStepped(base);
      if (this.base === base) return hash;
    }
  }

  private async patchLive(text: string, retry: boolean): Promise<void> {
    try {
      // The hash alone guards the save: the back end reads a `base` text
      // only when no hash is given, and a large note would go out twice.
      const stored = await this.client.call("live", "live_session_patch_frontmatter", {
        noteId: this.id,
        markdown: text,
        expectedBaseHashHex: await this.baseHash(),
      });
      this.base = stored;
      // The session may have kept a frontmatter value of its own ("updated").
      if (stored !== text && this.port && this.port.text() === text) {
        const d = diffSplice(text, stored);
        if (d) this.port.apply([d]);
      }
    } catch (e) {
      // Another device's change came in between the fetch and the patch.
      if (retry && isKind(e, "BaseMismatch")) {
        await this.pullRemote();
        const now = this.port?.text() ?? text;
        return this.patchLive(now, false);
      }
      throw e;
    }
  }

  /** Live note: fetches the changes of other devices and shows them in the editor. */
  async pullRemote(): Promise<void> {
    if (this.mode !== "live" || this.closed) return;
    if (!this.port) {
      // Taken now, they would move the base past the text an editor starts
      // from, and its next save would undo them.
      this.pullWaiting = true;
      return;
    }
    let splices: LocalSplice[];
    try {
      splices = await this.client.call("live", "live_session_take_remote_splices", { noteId: this.id });
    } catch {
      return;
    }
    if (splices.length === 0) return;
    const list = normalized(splices);
    const before = this.base;
    this.base = applySplices(before, list);
    const port = this.port;
    if (!port) return;
    // Unsaved typing here stays: the remote list is carried over it.
    const local = diffSplice(before, port.text());
    port.apply(local ? rebase(list, [local]) : list);
  }

  /** Single-text note: the stored text changed (a sync merge); shown when nothing here is unsaved. */
  async storedChanged(): Promise<void> {
    if (this.mode === "live") return this.pullRemote();
    if (this.running) await this.running;
    const port = this.port;
    if (!port || this.closed || port.text() !== this.base) return;
    let theirs: string;
    try {
      theirs = await this.client.call("notes", "note_read", { noteId: this.id });
    } catch {
      return;
    }
    if (port.text() !== this.base) return;
    const d = diffSplice(this.base, theirs);
    this.base = theirs;
    if (d) port.apply([d]);
  }

  private refreshing: Promise<void> | null = null;

  /**
   * Another window of this program stored the note: its text is read and
   * shown here, with what is typed here and not yet saved carried over it.
   */
  async storedMoved(): Promise<void> {
    if (this.mode === "live") return this.pullRemote();
    if (this.refreshing) return this.refreshing;
    this.refreshing = this.refreshOnce().finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  private async refreshOnce(): Promise<void> {
    if (this.running) await this.running;
    if (!this.port || this.closed || this.status.value === "conflict") return;
    let theirs: string;
    try {
      theirs = await this.client.call("notes", "note_read", { noteId: this.id });
    } catch {
      return;
    }
    const port = this.port;
    if (!port || theirs === this.base) return;
    const before = this.base;
    const remote = diffSplice(before, theirs);
    const local = diffSplice(before, port.text());
    this.base = theirs;
    if (remote) port.apply(local ? rebase([remote], [local]) : [remote]);
  }

  private async showConflict(mine: string): Promise<void> {
    let theirs: string;
    try {
      theirs =
        this.mode === "live"
          ? await this.client.call("live", "live_session_read", { noteId: this.id })
          : await this.client.call("notes", "note_read", { noteId: this.id });
    } catch (e) {
      batch(() => {
        this.status.value = "failed";
        this.error.value = describeError(e);
      });
      return;
    }
    batch(() => {
      this.conflict.value = { mine, theirs, merged: mergeTexts(this.base, mine, theirs) };
      this.status.value = "conflict";
      this.error.value = null;
    });
  }

  /**
   * The person's answer to a conflict. The editor then holds the chosen
   * text, the stored version becomes the base, and saving resumes.
   */
  resolve(choice: "mine" | "theirs" | "merged"): void {
    const c = this.conflict.value;
    const port = this.port;
    if (!c || !port) return;
    const chosen = choice === "mine" ? c.mine : choice === "theirs" ? c.theirs : c.merged.text;
    const d = diffSplice(port.text(), chosen);
    this.base = c.theirs;
    batch(() => {
      this.conflict.value = null;
      this.status.value = "saved";
    });
    if (d) port.apply([d], true);
    if (chosen !== c.theirs) this.changed();
  }

  /**
   * Text this window held unsaved when the vault locked, shown again after
   * unlock: saved when the stored note is still what it was based on, both
   * sides shown when it moved on meanwhile. Call before an editor attaches.
   */
  restoreUnsaved(mine: string, oldBase: string): void {
    if (mine === this.base) return;
    if (this.base === oldBase) {
      this.changed();
      return;
    }
    batch(() => {
      this.conflict.value = { mine, theirs: this.base, merged: mergeTexts(oldBase, mine, this.base) };
      this.status.value = "conflict";
    });
  }

  /** The note was deleted, trashed or archived elsewhere. */
  markGone(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.gone.value = true;
  }

  presence(p: AwarenessPresence): void {
    if (p.noteId !== this.id) return;
    const m = new Map(this.peers.value);
    m.set(p.actorId, p);
    this.peers.value = m;
  }

  /** The awareness streams ended: the presences shown are stale until new ones come. */
  clearPresences(): void {
    if (this.peers.value.size > 0) this.peers.value = new Map();
  }

  private presenceTimer: unknown = null;

  /** Tells other devices where the cursor is (live notes only), a few times a second at most. */
  sendPresence(label: string | null): void {
    if (this.mode !== "live" || !this.port || this.closed || this.presenceTimer !== null) return;
    this.presenceTimer = this.timers.set(() => {
      this.presenceTimer = null;
      this.postPresence(label);
    }, PRESENCE_MS);
  }

  private postPresence(label: string | null): void {
    // While a save runs, the back end holds the live sessions for it and a
    // presence would wait for that on the window's thread: the next cursor
    // move sends it.
    if (!this.port || this.closed || this.running) return;
    const sel = this.port.selection();
    this.client
      .call("live", "live_session_set_presence", {
        noteId: this.id,
        cursor: sel.head,
        selection: sel.anchor === sel.head ? null : sel,
        label,
      })
      .catch(() => {});
  }

  /** Leaving the note: what is unsaved is saved, then a live session ends. */
  close(): Promise<void> {
    // One close however many ask for it (leaving the note, and a request
    // for it again while it closes): the back end's session ends once.
    this.closing ??= this.closeOnce();
    return this.closing;
  }

  private closing: Promise<void> | null = null;

  private async closeOnce(): Promise<void> {
    if (this.closed) return;
    await this.flush();
    this.closed = true;
    if (this.mode === "live") {
      try {
        await this.client.call("live", "live_session_close", { noteId: this.id });
      } catch {
        // A failed close keeps the session; the lock ends it.
      }
    }
  }

  /** Unsaved text here that a save has not taken (a failure or an open conflict). */
  hasUnsaved(): boolean {
    const s = this.status.value;
    return s !== "saved";
  }
}
