// The notes page: the list, the open note and the back end's note events.
import { batch, effect, signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import { describeError } from "../api/errors";
import { indicesVersion, pushNoteFacts } from "../indices/push";
import { forgetSteppedHashes } from "./notes-hash";
import { NoteListModel } from "./notes-list";
import { NoteSession, type EditorPort } from "./notes-session";
import { applySplices } from "./notes-splices";
import { newNoteText, setFrontmatterKey, type Marker } from "./notes-text";
import { detachedNoteId, noteWindows, type NoteWindows } from "./note-windows";
import { openNote, openNoteId } from "./open-note";
import { MAX_TABS, parseWorkspace, workspaceText, type KeptText, type SplitDirection, type Workspace } from "./workspace";

/** How long after a detached window closed the arrangement without it is staged. */
export const WINDOW_CLOSED_STAGE_MS = 1500;
import { forgetEditorTexts } from "./editor-texts";

export interface OpenNote {
  session: NoteSession;
  /** The text the editor starts from. */
  text: string;
}

/** Holds a note's text where no editor shows it (a change made from a list). */
class TextPort implements EditorPort {
  constructor(private value: string) {}
  text(): string {
    return this.value;
  }
  apply(splices: Parameters<EditorPort["apply"]>[0]): void {
    this.value = applySplices(this.value, splices);
  }
  selection() {
    return { anchor: 0, head: 0 };
  }
}

/**
 * Runs `fn` on the open note's session with an editor's text to work on:
 * while no editor shows the note, the text the next one starts from.
 */
async function withText<T>(cur: OpenNote, fn: () => Promise<T>): Promise<T> {
  const s = cur.session;
  const port = s.currentText() === null ? new TextPort(cur.text) : null;
  if (port) s.attach(port);
  try {
    return await fn();
  } finally {
    if (port) {
      cur.text = port.text();
      s.detach(port);
    }
  }
}

export interface NotesModelOptions {
  /** The list to share with the model of the main pane. */
  list?: NoteListModel;
  /**
   * The model of the split pane: a second note beside the main one. It
   * names no note as the page's open one and keeps no arrangement of its
   * own (the main pane's holds it).
   */
  secondary?: boolean;
}

export class NotesModel {
  readonly list: NoteListModel;
  /** The split pane's model beside this one (the main pane's), and how it is split. */
  split: NotesModel | null = null;
  readonly splitDirection = signal<SplitDirection>("beside");
  private readonly secondary: boolean;
  readonly current = signal<OpenNote | null>(null);
  /** The notes open as tabs, in their order; the open note is one of them. */
  readonly tabs = signal<string[]>([]);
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
  /**
   * What the open note held unsaved when the vault locked (an open
   * conflict, a failed save): a lock must not throw the person's text away.
   */
  kept: { vault: string; id: string; mine: string; base: string } | null = null;

  /**
   * Notes also shown in a detached window. Both windows edit such a note as
   * text, each telling the other of its saves: a live session belongs to
   * one window, and the note's text may not be stored past it.
   */
  private readonly detached = new Set<string>();

  constructor(
    private readonly client: Client,
    private readonly windows: NoteWindows = noteWindows(),
    options: NotesModelOptions = {},
  ) {
    this.list = options.list ?? new NoteListModel(client);
    this.secondary = options.secondary ?? false;
  }

  /** The page's open note is the main pane's: the split pane's names none. */
  private announce(id: string | null): void {
    if (!this.secondary) openNoteId.value = id;
  }

  /** Whether this model shows, or is opening, the note. */
  shows(id: string): boolean {
    return this.current.peek()?.session.id === id || this.opening.peek() === id;
  }

  start(): () => void {
    const c = this.client;
    this.unsubscribe.push(
      c.listen("notes://deleted", (id) => this.removedElsewhere(id)),
      c.listen("sync://remote-merged", (id) => {
        const cur = this.current.value;
        if (cur?.session.id === id) void cur.session.storedChanged();
        void this.list.refresh(id);
        // The back end gave the indices the pulled note's facts: views ask again.
        if (!this.secondary) indicesVersion.value++;
      }),
      c.listen("sync://live-remote-merged", (id) => {
        const cur = this.current.value;
        if (cur?.session.id === id) void cur.session.pullRemote();
        else if (this.opening.value === id) this.mergedWhileOpening = id;
      }),
      c.listen("sync://awareness", (p) => this.current.value?.session.presence(p)),
      c.listen("sync://awareness-dropped", () => this.current.value?.session.clearPresences()),
      c.listen("sync://changed", (p) => {
        // A live note follows its session's own merges; a plain one is read again.
        const cur = this.current.value;
        if (cur && cur.session.mode !== "live" && (typeof p === "number" || p.includes(cur.session.id)))
          void cur.session.storedChanged();
        if (this.vault !== null) void this.list.load();
        // The pulled notes' facts reached the indices in the back end: views ask again.
        if (!this.secondary) indicesVersion.value++;
      }),
      // The agent, or the kelo command and MCP clients through the command-line bridge, wrote notes.
      c.listen("kelo://agent-notes-changed", () => this.writtenElsewhere()),
      c.listen("kelo://cli-notes-changed", () => this.writtenElsewhere()),
      c.listen("vault-lock-imminent", () => void this.flush()),
      c.listen("detached://opened", (id) => {
        this.detached.add(id);
        this.windows.connect();
        this.stageWorkspace();
      }),
      c.listen("detached://closed", (id) => {
        // Its own window again: back to its live session.
        if (this.detached.delete(id) && this.current.value?.session.id === id) void this.reopen(id);
        // Later, not now: the program's end closes the windows before it
        // writes what is staged, and they are to come back with the next start.
        clearTimeout(this.closedTimer);
        this.closedTimer = setTimeout(() => this.stageWorkspace(), WINDOW_CLOSED_STAGE_MS);
      }),
      this.windows.onSaved((id) => {
        const cur = this.current.value;
        if (cur?.session.id === id) void cur.session.storedMoved();
        if (this.vault !== null) void this.list.refresh(id);
      }),
    );
    // The main window's arrangement is kept for the next session; a detached
    // window has none of its own to keep, nor has the split pane.
    if (detachedNoteId() === null && !this.secondary)
      this.unsubscribe.push(
        effect(() => {
          void this.tabs.value;
          void this.splitDirection.value;
          void this.split?.current.value;
          this.stageWorkspace(this.current.value?.session.id ?? null);
        }),
      );
    if (detachedNoteId() !== null) this.windows.connect();
    // Closing the window or ending the program: the shell waits for what is
    // typed to go out. A page hidden otherwise saves if there is still time.
    const offFlush = c.onFlush?.(() => {
      clearTimeout(this.closedTimer);
      return this.flush();
    });
    if (offFlush) this.unsubscribe.push(offFlush);
    const onHide = () => void this.flush();
    if (typeof window !== "undefined") {
      window.addEventListener("pagehide", onHide);
      this.unsubscribe.push(() => window.removeEventListener("pagehide", onHide));
    }
    return () => {
      clearTimeout(this.closedTimer);
      for (const u of this.unsubscribe.splice(0)) u();
    };
  }

  /**
   * Notes written in the back end, not by this page: a plain note is read again, a live one takes the changes
   * its session was given, as it takes a peer's; the list and the views ask again.
   */
  private writtenElsewhere(): void {
    void this.current.value?.session.storedChanged();
    if (this.vault !== null) void this.list.load();
    if (!this.secondary) indicesVersion.value++;
  }

  private saved = (id: string, text: string): void => {
    this.windows.saved(id);
    this.list.upsert(id, text);
    void pushNoteFacts(this.client, id, text).catch(() => {});
  };

  /**
   * Opens a note; the open one is saved first, and its session ends while
   * the next one opens. The last note asked for wins: a request overtaken
   * while the open note is saved or the next one opens gives way, and never
   * names its note as the open one again.
   */
  async open(id: string, force = false): Promise<void> {
    await this.openNote(id, force);
  }

  /** Opens a note in a tab of its own, after the one shown. */
  async openInTab(id: string): Promise<void> {
    await this.openNote(id, false, true);
  }

  private async openNote(id: string, force: boolean, inTab = false): Promise<"open" | "overtaken" | "blocked" | "failed"> {
    const seq = ++this.openSeq;
    const cur = this.current.value;
    const shown = cur?.session.id ?? this.opening.peek();
    if (cur?.session.id === id && !this.leaving.has(cur.session)) {
      this.announce(id);
      return "open";
    }
    // The back end holds one live session per note: a note shown in the
    // split pane leaves it to open here.
    if (this.split?.shows(id)) await this.split.closeCurrent();
    if (seq !== this.openSeq) return "overtaken";
    if (cur) {
      await cur.session.flush();
      if (seq !== this.openSeq) return "overtaken";
      if (cur.session.hasUnsaved() && !cur.session.gone.value && !force) {
        this.blockedLeave.value = id;
        this.announce(cur.session.id);
        return "blocked";
      }
      // Saved: the session ends beside the next note's open rather than
      // before it (a request for this same note waits for the end).
      this.leaving.add(cur.session);
      this.endSession(cur.session);
      // Whichever request goes on, this session is over.
      if (this.current.value === cur) this.current.value = null;
    }
    this.mergedWhileOpening = null;
    this.placeTab(id, shown, inTab);
    // The calls go out before the page draws the request (the signals below
    // render it), not after.
    const session = this.openSession(id);
    batch(() => {
      this.blockedLeave.value = null;
      this.current.value = null;
      this.opening.value = id;
      this.error.value = null;
    });
    this.announce(id);
    try {
      const opened = await session;
      if (seq !== this.openSeq) {
        await opened.session.close();
        return "overtaken";
      }
      // What a lock kept of this note comes back with it, whichever request opens it.
      const k = this.kept;
      if (k?.id === id && k.vault === this.vault) {
        this.kept = null;
        opened.session.restoreUnsaved(k.mine, k.base);
        opened.text = k.mine;
      }
      batch(() => {
        this.current.value = opened;
        this.opening.value = null;
      });
      // Another device's change merged after the session's text was read:
      // it goes to the editor once one shows the note.
      if (this.mergedWhileOpening === id) void opened.session.pullRemote();
      this.mergedWhileOpening = null;
      return "open";
    } catch (e) {
      if (seq !== this.openSeq) return "overtaken";
      batch(() => {
        this.opening.value = null;
        this.error.value = describeError(e);
        this.dropTab(id);
      });
      return "failed";
    }
  }

  /**
   * A note asked for takes the place of the tab shown, or with `inTab` a
   * tab of its own after it; a note already in a tab is shown there.
   */
  private placeTab(id: string, shown: string | null, inTab: boolean): void {
    const tabs = this.tabs.peek();
    if (tabs.includes(id)) return;
    const at = shown === null ? -1 : tabs.indexOf(shown);
    const next = [...tabs];
    if (at >= 0 && !inTab) next[at] = id;
    else next.splice(at >= 0 ? at + 1 : next.length, 0, id);
    // Past the most a strip holds, the first tabs other than this one go.
    while (next.length > MAX_TABS) next.splice(next[0] === id ? 1 : 0, 1);
    this.tabs.value = next;
  }

  private dropTab(id: string): void {
    if (this.tabs.peek().includes(id)) this.tabs.value = this.tabs.peek().filter((t) => t !== id);
  }

  /** Shows the tab `step` places from the one of `id`, round the ends. */
  stepTab(id: string, step: number): void {
    const tabs = this.tabs.peek();
    const at = tabs.indexOf(id);
    const next = at < 0 || tabs.length < 2 ? undefined : tabs[(at + step + tabs.length) % tabs.length];
    if (next !== undefined) openNote(next);
  }

  /** Closes a tab; closing the one shown shows its neighbour (the next, else the one before). */
  async closeTab(id: string): Promise<void> {
    const tabs = this.tabs.peek();
    const at = tabs.indexOf(id);
    if (at < 0) return;
    const shown = this.current.peek()?.session.id ?? this.opening.peek();
    if (shown !== id) return this.dropTab(id);
    const next = tabs[at + 1] ?? tabs[at - 1] ?? null;
    if (next === null) return this.closeCurrent();
    if ((await this.openNote(next, false)) === "open") this.dropTab(id);
  }

  /** Sessions being closed to leave their note: asked for again, it opens anew. */
  private readonly leaving = new WeakSet<NoteSession>();
  /** Sessions ending, by note: a new session of that note starts after the end. */
  private readonly ending = new Map<string, Promise<void>>();
  /** A note whose live session merged a remote change while it was being opened. */
  private mergedWhileOpening: string | null = null;

  private endSession(session: NoteSession): void {
    // A close answers no failure (a session it could not end, the lock ends).
    const done = session.close().catch(() => {}).finally(() => {
      if (this.ending.get(session.id) === done) this.ending.delete(session.id);
    });
    this.ending.set(session.id, done);
  }

  private async openSession(id: string): Promise<OpenNote> {
    // The back end holds one live session per note: the old one ends first.
    // With none ending, the open goes out now, before the page renders the
    // request (an await of nothing would let that render go first).
    const ending = this.ending.get(id);
    if (ending) await ending;
    const asText = this.detached.has(id) || detachedNoteId() !== null;
    return NoteSession.open(this.client, id, { saved: this.saved }, undefined, undefined, asText);
  }

  /**
   * The open note again, through a new session (as text while another
   * window shows it, else live): what the editor holds goes over.
   */
  private async reopen(id: string): Promise<void> {
    const cur = this.current.value;
    if (cur?.session.id !== id) return;
    await cur.session.flush();
    if (cur.session.hasUnsaved() || cur.session.gone.value) return;
    // Gives way to a note asked for meanwhile, and overtakes none.
    const seq = this.openSeq;
    // The one session closes first: a live session refuses text saves.
    await cur.session.close();
    try {
      const opened = await this.openSession(id);
      if (seq !== this.openSeq || this.current.value !== cur) {
        await opened.session.close();
        return;
      }
      // Typed while the sessions changed over: it goes into the new one.
      const mine = cur.session.currentText() ?? cur.text;
      opened.session.restoreUnsaved(mine, cur.session.baseText());
      opened.text = mine;
      this.current.value = opened;
    } catch (e) {
      if (seq === this.openSeq) this.error.value = describeError(e);
    }
  }

  /** The arrangement now: the open note (or the one opening), the detached windows. */
  workspace(open: string | null = this.current.peek()?.session.id ?? null): Workspace {
    const beside = this.split?.current.peek()?.session.id ?? this.split?.opening.peek() ?? null;
    return {
      open: open ?? this.opening.peek(),
      tabs: this.tabs.peek(),
      windows: [...this.detached],
      split: beside === null ? null : { note: beside, direction: this.splitDirection.peek() },
    };
  }

  private staged: string | null = null;
  private closedTimer: ReturnType<typeof setTimeout> | undefined;

  /** Hands the arrangement to the program's exit, when it changed. */
  private stageWorkspace(open?: string | null): void {
    if (this.vault === null || this.secondary) return;
    const text = workspaceText(this.workspace(open));
    if (text === this.staged) return;
    this.staged = text;
    void this.client.call("workspace", "workspace_stage", { descriptor: text }).catch(() => {});
  }

  /**
   * After unlock: what a lock kept comes back; otherwise, with `arrangement`,
   * the arrangement the vault kept (unless a note was asked for meanwhile).
   * Notes gone since are left out.
   */
  async restoreWorkspace(arrangement = true): Promise<void> {
    const split = this.split;
    if (split) split.vault = this.vault;
    await this.takeKeptFromVault();
    // What a lock kept in the split pane comes back there.
    if (split?.kept) void split.reopenKept();
    if (this.kept) return this.reopenKept();
    if (!arrangement) return;
    const vault = this.vault;
    let w: Workspace;
    try {
      w = parseWorkspace(await this.client.call("workspace", "workspace_read"));
    } catch {
      return;
    }
    if (this.vault !== vault || vault === null) return;
    this.staged = workspaceText(w);
    if (w.open !== null && openNoteId.peek() === null && this.current.peek() === null && this.opening.peek() === null) {
      this.tabs.value = w.tabs;
      if ((await this.openNote(w.open, false)) === "failed") this.error.value = null;
    }
    for (const id of w.windows) if (!this.detached.has(id) && this.vault === vault) await this.openInWindow(id, true);
    if (w.split && split && this.vault === vault && split.current.peek() === null && split.opening.peek() === null && !this.shows(w.split.note)) {
      this.splitDirection.value = w.split.direction;
      await split.open(w.split.note);
      // A note of the kept split gone since is no news.
      split.error.value = null;
    }
  }

  /** Shows a note in a window of its own as well. */
  async openInWindow(id: string, quiet = false): Promise<void> {
    this.detached.add(id);
    this.stageWorkspace();
    this.windows.connect();
    if (this.current.value?.session.mode === "live") await this.reopen(id);
    try {
      await this.client.call("detached-window", "detached_window_open", { noteId: id });
    } catch (e) {
      this.detached.delete(id);
      this.stageWorkspace();
      // A window of the kept arrangement whose note is gone is no news.
      if (!quiet) this.error.value = `The note could not be opened in a new window. ${describeError(e)}`;
      if (this.current.value?.session.id === id) await this.reopen(id);
    }
  }

  /** Leaves the open note (the list without a note). */
  async closeCurrent(): Promise<void> {
    const cur = this.current.value;
    if (!cur) return;
    await cur.session.close();
    batch(() => {
      this.current.value = null;
      this.announce(null);
      this.dropTab(cur.session.id);
    });
  }

  /** A new note, in the folder given (and with the title given), opened at once. */
  async create(folder: string[] = [], title = ""): Promise<string | null> {
    try {
      const text = title === "" ? newNoteText("", folder).replace(/^# \n\n/m, "") : newNoteText(title, folder);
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
      this.dropTab(id);
      if (this.current.value?.session.id === id) {
        batch(() => {
          this.current.value = null;
          this.announce(null);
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
        this.dropTab(cur.session.id);
        if (this.current.value === cur) this.current.value = null;
        if (openNoteId.value === cur.session.id) this.announce(null);
      });
    }
    return true;
  }

  private removedElsewhere(id: string): void {
    void this.list.removed(id);
    const cur = this.current.value;
    if (cur?.session.id !== id) return this.dropTab(id);
    if (this.removing.delete(id)) return;
    cur.session.markGone();
    if (!cur.session.hasUnsaved()) {
      void cur.session.close();
      batch(() => {
        this.dropTab(id);
        this.current.value = null;
        this.announce(null);
      });
    }
  }

  /**
   * Changes a note's text from outside its editor (a task checked in the
   * task list), saved as typing is: through the open note's session when it
   * is this note, else through a session opened for the change. Answers
   * null once saved, else why not.
   */
  async editText(id: string, edit: (text: string) => string | null): Promise<string | null> {
    const cur = this.current.value;
    if (cur?.session.id === id) return withText(cur, () => this.editThrough(cur.session, edit));
    let opened: OpenNote;
    try {
      opened = await this.openSession(id);
    } catch (e) {
      return describeError(e);
    }
    opened.session.attach(new TextPort(opened.text));
    try {
      return await this.editThrough(opened.session, edit);
    } finally {
      await opened.session.close();
    }
  }

  private async editThrough(s: NoteSession, edit: (text: string) => string | null): Promise<string | null> {
    if (s.gone.value) return "This note was deleted or put away meanwhile.";
    const text = s.currentText();
    const next = text === null ? null : edit(text);
    if (next === null) return "The note no longer holds this as it was listed.";
    s.replaceText(next);
    await s.flush();
    switch (s.status.value) {
      case "saved":
        return null;
      case "conflict":
        return "The note was changed elsewhere meanwhile; this change was not saved.";
      default:
        return s.error.value ?? "The note could not be saved.";
    }
  }

  /**
   * A note was put back to an earlier version: the open note takes the
   * restored text (what is typed and not saved goes over it), and so does
   * another window showing it. With no editor on the note (the history page
   * in its place), the text the next editor starts from follows.
   */
  async restored(id: string): Promise<void> {
    this.windows.saved(id);
    if (this.vault !== null) void this.list.refresh(id);
    const cur = this.current.value;
    if (cur?.session.id === id) await withText(cur, () => cur.session.storedMoved());
  }

  /** Saves what is unsaved (before a lock). */
  async flush(): Promise<void> {
    await this.current.value?.session.flush();
  }

  /** Before a lock: saves, and keeps what could not be saved to show it again after unlock. */
  async beforeLock(): Promise<void> {
    await this.flush();
    const cur = this.current.value;
    const s = cur?.session;
    if (cur && s && this.vault !== null && s.hasUnsaved() && !s.gone.value)
      this.kept = { vault: this.vault, id: s.id, mine: s.currentText() ?? cur.text, base: s.baseText() };
    // The lock wipes what is staged: the arrangement goes into the vault now,
    // while its windows still show, and with it what could not be saved
    // (the split's too, whose lock work ran first): the page ends with the
    // lock, and a fresh one shows the unlock screen.
    if (this.vault !== null && detachedNoteId() === null && !this.secondary) {
      const w = this.workspace();
      const main = keptText(this.kept, this.vault);
      const split = keptText(this.split?.kept ?? null, this.vault);
      if (main || split) w.kept = { main, split };
      const text = workspaceText(w);
      // Staged as well: the lock writes what is staged last.
      await this.client.call("workspace", "workspace_stage", { descriptor: text }).catch(() => {});
      await this.client.call("workspace", "workspace_write", { descriptor: text }).catch(() => {});
      this.staged = null;
    }
  }

  /**
   * After unlock, on a page that did not see the lock: the unsaved text the
   * vault kept comes back into both panes, and goes from the vault at once,
   * so it shows once.
   */
  private async takeKeptFromVault(): Promise<void> {
    const vault = this.vault;
    if (vault === null || this.secondary || detachedNoteId() !== null) return;
    let w: Workspace;
    try {
      w = parseWorkspace(await this.client.call("workspace", "workspace_read"));
    } catch {
      return;
    }
    if (!w.kept || this.vault !== vault) return;
    const { main, split } = w.kept;
    if (main && !this.kept) this.kept = { vault, id: main.note, mine: main.mine, base: main.base };
    if (split && this.split && !this.split.kept) this.split.kept = { vault, id: split.note, mine: split.mine, base: split.base };
    delete w.kept;
    await this.client.call("workspace", "workspace_write", { descriptor: workspaceText(w) }).catch(() => {});
  }

  /** After unlock: the note whose text a lock kept opens again with that text. */
  async reopenKept(): Promise<void> {
    const k = this.kept;
    if (!k || k.vault !== this.vault) {
      this.kept = null;
      return;
    }
    // Another note asked for meanwhile wins; the kept text then waits for
    // its own note to be opened again.
    if ((await this.openNote(k.id, false)) === "failed" && this.kept === k) {
      this.kept = null;
      // The note is gone (deleted on another device meanwhile): the text goes
      // into a new note rather than nowhere.
      try {
        const id = await this.client.call("notes", "note_create", { plaintext: k.mine });
        this.list.upsert(id, k.mine);
        await this.open(id);
      } catch (e) {
        this.error.value = describeError(e);
      }
    }
  }

  /** The vault was locked or closed: nothing to show any more. */
  reset(): void {
    forgetSteppedHashes();
    forgetEditorTexts();
    this.openSeq++;
    this.vault = null;
    this.staged = null;
    clearTimeout(this.closedTimer);
    this.removing.clear();
    batch(() => {
      this.current.value = null;
      this.opening.value = null;
      this.error.value = null;
      this.blockedLeave.value = null;
      this.announce(null);
      this.tabs.value = [];
    });
    this.list.clear();
    this.split?.reset();
  }
}

/** What a lock kept of a pane, as the workspace stores it; none of another vault. */
function keptText(k: { vault: string; id: string; mine: string; base: string } | null, vault: string): KeptText | null {
  return k && k.vault === vault ? { note: k.id, mine: k.mine, base: k.base } : null;
}
