// The open note: its title, the editor (or the rendered view), the save
// state, and what to do when the stored note changed meanwhile.
import { Peers } from "../sharing/Peers";
import { render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { NotesModel, OpenNote } from "../../state/notes";
import { UNTITLED } from "../../state/notes-list";
import { MINE_MARK, THEIRS_MARK } from "../../state/notes-merge";
import type { EditorPort, NoteSession } from "../../state/notes-session";
import { detachedNoteId } from "../../state/note-windows";
import { afterTitle, factsOf, setTitle, startsBlank } from "../../state/notes-text";
import { withTag } from "../../state/tag-suggestions";
import { openNote } from "../../state/open-note";
import { RightPanel } from "../find/NotePanels";
import { NO_LAYOUT } from "../../state/right-panel";
import { activePrefs } from "../../state/prefs";
import { withoutNote } from "../../state/item-looks";
import { AttachTools, DropFiles, ImportStatus, useImport } from "../attachments/NoteAttach";
import { NoteExport } from "../attachments/NoteExport";
import { TranscriptPanel } from "../attachments/TranscriptPanel";
import { isWav, Transcript } from "../../state/transcribe";
import { attachmentInfo, openFilesDialog, pickedFromPath, refreshAttachmentNames } from "../../state/attachments";
import { useApp } from "../context";
import { copyText, openOutside } from "../../state/desktop";
import { arranged, EDITING_ACTIONS, provide, run } from "../../state/actions";
import { linkHistory, missingLink, noteLinkText, resolveWikiTarget } from "../../state/navigation";
import { historyNoteId } from "../../state/find";
import { linkLookups } from "../../state/link-lookups";
import { folderOfOpen } from "./NoteList";
import type { Prefs } from "../../api/settings";

type EditorChunk = typeof import("../../editor/index");
type Editor = InstanceType<EditorChunk["NoteEditor"]>;
type LinkTarget = import("../../editor/index").LinkTarget;

export type ViewMode = "source" | "live" | "reading";
const MODES: readonly ViewMode[] = ["source", "live", "reading"];
const MODE_NAMES: Record<ViewMode, string> = { source: "Source", live: "Live preview", reading: "Reading" };

/** The mode a note opens in: the setting's, live preview when none (a new, empty note never for reading). */
export function openingMode(p: Prefs | null | undefined, empty: boolean): ViewMode {
  const set = p?.editor_default_view_mode;
  const mode: ViewMode = set === "source" || set === "reading" ? set : "live";
  return mode === "reading" && empty ? "live" : mode;
}

let chunk: Promise<EditorChunk> | null = null;
/** The editor's code arrives on first use, as its own file. */
export function loadEditor(): Promise<EditorChunk> {
  chunk ??= import("../../editor/index");
  return chunk;
}

const INPUT_EVENTS = ["beforeinput", "keydown", "paste", "drop", "cut", "mousedown", "click"] as const;

function statusText(s: NoteSession): string {
  switch (s.status.value) {
    case "saved":
      return "Saved";
    case "unsaved":
      return "Unsaved changes";
    case "saving":
      return "Saving…";
    case "failed":
      return "Not saved";
    case "conflict":
      return "Not saved: changed elsewhere";
  }
}

/**
 * `leaving`: still shown while the next note opens, hidden from assistive
 * technology and taking no input (what is typed now could no longer be
 * saved into it).
 */
/** The view whose actions the keys run: the one the person last worked in. */
let keyOwner: object | null = null;

export function NoteView({
  notes,
  open,
  leaving = false,
  split = null,
}: {
  notes: NotesModel;
  open: OpenNote;
  leaving?: boolean;
  /** In the split pane: what closes the split (its own tab, in effect). */
  split?: (() => void) | null;
}) {
  const s = open.session;
  // Two notes side by side: the one worked in last takes the keys (its
  // actions registered last run), so it registers again when it gets the focus.
  const me = useRef({});
  const [keyTurn, setKeyTurn] = useState(0);
  const takeKeys = () => {
    if (keyOwner === me.current) return;
    keyOwner = me.current;
    setKeyTurn((t) => t + 1);
  };
  const view = useRef<HTMLElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Editor | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const app = useApp();
  // A new note starts at its title, whatever frontmatter it starts with (its folder).
  const [blank] = useState(() => startsBlank(open.text));
  const [mode, setMode] = useState<ViewMode>(() => openingMode(activePrefs.value?.record.value, blank));
  const preview = mode === "reading";
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [exporting, setExporting] = useState(false);
  const attach = useImport(s);
  // The shell's file dialog when the window has one, the page's file input otherwise.
  const pickFiles = async () => {
    let paths: string[] | undefined;
    try {
      paths = await openFilesDialog(app.client, "Attach files");
    } catch {
      return; // a dialog shows already, or the shell refused: nothing more opens
    }
    if (paths === undefined) {
      view.current?.querySelector<HTMLInputElement>('input[type="file"][aria-label="Files to attach"]')?.click();
    } else if (paths.length > 0) {
      await attach.give(paths.map(pickedFromPath));
    }
  };
  const titleFocused = useRef(false);
  const titleInput = useRef<HTMLInputElement>(null);
  const [title, setTitleValue] = useState(() => factsOf(open.text).title);

  // A followed wiki link opens its note; one to no note offers to create it.
  // A web link opens outside, through the opener as in Reading (the window
  // itself never goes there).
  const followRef = useRef((_: LinkTarget) => {});
  followRef.current = (link: LinkTarget) => {
    if (link.kind === "url") return openOutside(app.client, link.url);
    if (link.kind !== "wiki") return;
    const r = resolveWikiTarget(link.target, notes.list.entries.value.values(), s.id);
    if (r.id === s.id) return;
    if (r.id !== null) {
      linkHistory.followed(s.id);
      openNote(r.id);
    } else if (r.title !== "") missingLink.value = r.title;
  };

  // What this note's view runs of the registry while it is the one shown.
  useEffect(() => {
    if (leaving) return;
    const onEditor = (f: (ed: Editor) => unknown) => () => {
      const ed = editor.current;
      if (!ed || modeRef.current === "reading") return false;
      f(ed);
      return true;
    };
    const off = [
      provide("view.cycle", () => {
        const next = MODES[(MODES.indexOf(modeRef.current) + 1) % MODES.length] ?? "live";
        setMode(next);
      }),
      provide(
        "link.follow",
        onEditor((ed) => {
          const link = ed.linkAtCaret();
          if (link) followRef.current(link);
        }),
      ),
      provide("note.attach", () => void pickFiles()),
      provide("panel.toggle", () => {
        const m = activePrefs.value;
        const layout = m?.record.value?.editor_layout ?? NO_LAYOUT;
        if (m) void m.write("editor-layout", "prefs", "set_editor_layout", { layout: { ...layout, right_collapsed: !layout.right_collapsed } });
      }),
      ...(detachedNoteId() === null
        ? [
            provide("note.window", () => void notes.openInWindow(s.id)),
            provide("note.delete", () => setConfirmDelete(true)),
            ...(split
              ? [provide("tab.close", () => split())]
              : [
                  provide("tab.next", () => notes.stepTab(s.id, 1)),
                  provide("tab.previous", () => notes.stepTab(s.id, -1)),
                  provide("tab.close", () => void notes.closeTab(s.id)),
                ]),
          ]
        : []),
      provide("note.archive", () => {
        const marker = notes.list.entries.value.get(s.id)?.marker ?? null;
        if (marker === null || marker === "archived") void notes.setMarker("archived", marker === null);
      }),
      provide("note.trash", () => {
        const marker = notes.list.entries.value.get(s.id)?.marker ?? null;
        if (marker === null || marker === "trashed") void notes.setMarker("trashed", marker === null);
      }),
      provide("note.export", () => setExporting(true)),
      provide("note.history", () => {
        historyNoteId.value = s.id;
        app.go({ name: "app", page: "history" });
      }),
      ...EDITING_ACTIONS.map((a) => provide(a.id, onEditor((ed) => ed.runEdit(a.id)))),
      provide("task.toggle", onEditor((ed) => ed.runEdit("task.toggle"))),
    ];
    return () => {
      for (const f of off) f();
    };
  }, [s, leaving, keyTurn]);

  // The editor follows the mode; reading leaves it as it was, hidden.
  useEffect(() => {
    if (mode !== "reading") editor.current?.setMode(mode);
    else missingLink.value = null;
  }, [mode]);

  // One editor per note view; the note's text and undo history go in on
  // mount, before the view's first frame (an effect would run after it).
  useLayoutEffect(() => {
    let gone = false;
    let made: Editor | null = null;
    let port: EditorPort | null = null;
    loadEditor().then(
      (m) => {
        if (gone || !host.current) return;
        made = new m.NoteEditor(
          host.current,
          {
            nonce: window.kelo?.styleNonce ?? "",
            label: "Note text",
            onChange: () => s.changed(),
            onSelection: () => s.sendPresence(null),
            mode: modeRef.current === "source" ? "source" : "live",
            live: { attachment: attachmentInfo },
            complete: {
              links: linkLookups(app.client, notes, { id: s.id, text: () => s.currentText() }),
              slash: () => {
                const p = activePrefs.value?.record.value;
                return arranged(EDITING_ACTIONS, p?.editor_slash_order ?? [], p?.editor_slash_hidden ?? []).map((a) => ({ id: a.id, label: a.label }));
              },
              run: (_view, id) => void editor.current?.runEdit(id),
            },
            follow: (link) => followRef.current(link),
          },
          { noteId: s.id, text: open.text },
        );
        // Says when the note is in the editor (what end-to-end checks wait for).
        host.current.dataset["noteOpen"] = s.id;
        // And through which session: the same note may change over to another.
        host.current.dataset["noteMode"] = s.mode;
        editor.current = made;
        port = made.port();
        s.attach(port);
        setSavedCount((n) => n + 1);
        if (blank) return;
        // The text is drawn first; the caret follows once it is on screen
        // (a focus now would lay the page out before that frame, and again).
        const shown = made;
        requestAnimationFrame(() =>
          setTimeout(() => {
            if (!gone && !titleFocused.current) shown.focus();
          }, 0),
        );
      },
      () => setLoadError("The editor could not be loaded. Reload the window (Ctrl+R) and try again."),
    );
    return () => {
      gone = true;
      if (!made || !port) return;
      const held = port;
      open.text = held.text();
      made.destroy();
      editor.current = null;
      // What is typed is saved before the view lets go of the note.
      void s.flush().finally(() => s.detach(held));
    };
  }, [s]);

  // Not `inert`: that would take the focus and restyle the whole view, a
  // frame drawn while the next note's answers are on their way.
  useLayoutEffect(() => {
    const el = view.current;
    if (!leaving || !el) return;
    const refuse = (e: Event) => {
      e.preventDefault();
      e.stopPropagation();
    };
    for (const type of INPUT_EVENTS) el.addEventListener(type, refuse, true);
    return () => {
      for (const type of INPUT_EVENTS) el.removeEventListener(type, refuse, true);
    };
  }, [leaving]);

  useEffect(() => {
    if (blank) titleInput.current?.focus();
  }, []);

  // The title field follows what was saved, but never while it is typed in.
  const status = s.status.value;
  // Counts the saves (and the editor's arrival): what the panel reads from the text follows them.
  const [savedCount, setSavedCount] = useState(0);
  useEffect(() => {
    if (status === "saved") setSavedCount((n) => n + 1);
  }, [status, s]);
  useEffect(() => {
    if (status === "saved" && !titleFocused.current) setTitleValue(factsOf(s.baseText()).title);
  }, [status, s]);

  const [copied, setCopied] = useState<string | null>(null);
  const copyLink = () => {
    const link = noteLinkText(title);
    if (link === null) return;
    copyText(app.client, link).then(
      () => setCopied(`Copied ${link}: paste it into another note to link here.`),
      () => setCopied("The link could not be copied."),
    );
  };

  const rename = (value: string) => {
    setTitleValue(value);
    const text = s.currentText();
    if (text !== null) s.replaceText(setTitle(text, value));
  };

  // Writing goes on under the title; the editor's own caret may still be
  // at the top, in front of the title's line.
  const toText = () => {
    const ed = editor.current;
    const text = s.currentText();
    if (!ed || text === null) return;
    const next = afterTitle(text);
    if (next.text !== text) s.replaceText(next.text);
    ed.focus(next.at);
  };

  const marker = notes.list.entries.value.get(s.id)?.marker ?? null;
  const conflict = s.conflict.value;
  const peers = [...s.peers.value.values()];
  // A detached window shows its note only; deleting is the main window's.
  const inWindow = detachedNoteId() !== null;

  return (
    <article
      ref={view}
      class="note-view"
      aria-label={title || UNTITLED}
      aria-hidden={leaving ? "true" : undefined}
      onFocusIn={takeKeys}
      onPointerDown={takeKeys}
    >
      <header class="note-head">
        <input
          ref={titleInput}
          class="note-title"
          type="text"
          aria-label="Title"
          placeholder={UNTITLED}
          value={title}
          spellcheck={true}
          onFocus={() => (titleFocused.current = true)}
          onBlur={() => (titleFocused.current = false)}
          onInput={(e) => rename((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === "ArrowDown") {
              e.preventDefault();
              toText();
            }
          }}
          disabled={s.gone.value}
        />
        <span class={`note-status ${status}`} role="status" aria-live="polite">
          {statusText(s)}
        </span>
        <div class="note-tools">
          <div class="view-modes" role="radiogroup" aria-label="View mode">
            {MODES.map((m) => (
              <button
                key={m}
                type="button"
                role="radio"
                aria-checked={mode === m ? "true" : "false"}
                aria-keyshortcuts="Control+E"
                onClick={() => setMode(m)}
              >
                {MODE_NAMES[m]}
              </button>
            ))}
          </div>
          <NoteActions label="Note actions" disabled={s.gone.value}>
            {(close) => (
              <>
                {!inWindow && (
                  <button type="button" role="menuitem" onClick={close(() => void notes.openInWindow(s.id))}>
                    Open in a new window
                  </button>
                )}
                {marker ? (
                  <button type="button" role="menuitem" onClick={close(() => void notes.setMarker(marker, false))}>
                    {marker === "archived" ? "Take out of the archive" : "Restore from the trash"}
                  </button>
                ) : (
                  <>
                    <button type="button" role="menuitem" onClick={close(() => void notes.setMarker("archived", true))}>
                      Archive
                    </button>
                    <button type="button" role="menuitem" onClick={close(() => void notes.setMarker("trashed", true))}>
                      Move to trash
                    </button>
                  </>
                )}
                <AttachTools session={s} give={attach.give} busy={attach.flow.task.busy.value} disabled={s.gone.value} items onPick={close(() => {})} />
                <button type="button" role="menuitem" disabled={noteLinkText(title) === null} onClick={close(copyLink)}>
                  Copy a link to this note
                </button>
                <button type="button" role="menuitem" onClick={close(() => setExporting(true))}>
                  Export note…
                </button>
                <button
                  type="button"
                  role="menuitem"
                  onClick={close(() => {
                    historyNoteId.value = s.id;
                    app.go({ name: "app", page: "history" });
                  })}
                >
                  History
                </button>
                {!inWindow && (
                  <button type="button" role="menuitem" class="danger" onClick={close(() => setConfirmDelete(true))}>
                    Delete…
                  </button>
                )}
              </>
            )}
          </NoteActions>
        </div>
        <AttachTools session={s} give={attach.give} busy={attach.flow.task.busy.value} disabled={s.gone.value} items={false} />
      </header>
      <div class="note-split">
      <div class="note-column">
      {!preview && !leaving && <Toolbar />}
      <ImportStatus flow={attach.flow} attached={attach.attached} />
      {copied !== null && (
        <p class="hint" role="status">
          {copied}
        </p>
      )}
      {missingLink.value !== null && !leaving && (
        <div class="note-banner" role="alertdialog" aria-label="No such note">
          <p>No note is titled “{missingLink.value}”. Create it?</p>
          <div class="actions">
            <button
              type="button"
              class="primary"
              onClick={() => {
                const t = missingLink.value;
                missingLink.value = null;
                if (t === null) return;
                linkHistory.followed(s.id);
                void notes.create(folderOfOpen(notes), t);
              }}
            >
              Create note
            </button>
            <button type="button" data-escape onClick={() => (missingLink.value = null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {exporting && <NoteExport session={s} title={title || UNTITLED} load={loadEditor} onClose={() => setExporting(false)} />}
      {confirmDelete && (
        <div class="note-banner" role="alertdialog" aria-label="Delete this note">
          <p>Delete “{title || UNTITLED}” for good? It cannot be brought back from the trash.</p>
          <div class="actions">
            <button type="button" class="danger" onClick={() => void notes.remove(s.id).then((gone) => gone && forgetLooks(s.id))}>
              Delete note
            </button>
            <button type="button" data-escape onClick={() => setConfirmDelete(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {status === "failed" && s.error.value && (
        <div class="note-banner error-banner" role="alert">
          <p>Your text is still here but was not saved. {s.error.value}</p>
          <button type="button" onClick={() => void s.save()}>
            Try again
          </button>
        </div>
      )}
      {s.gone.value && (
        <div class="note-banner" role="alert">
          <p>
            This note was deleted, archived or moved to the trash elsewhere. What you typed here since the last save is
            shown below but can no longer be saved into it: copy what you need.
          </p>
          <button type="button" onClick={() => void notes.closeCurrent()}>
            Close the note
          </button>
        </div>
      )}
      {notes.blockedLeave.value && (
        <div class="note-banner" role="alert">
          <p>This note has changes that are not saved. Resolve them first, or leave without saving them.</p>
          <div class="actions">
            <button type="button" onClick={() => (notes.blockedLeave.value = null)}>
              Stay
            </button>
            <button
              type="button"
              class="danger"
              onClick={() => {
                const next = notes.blockedLeave.value;
                if (next) void notes.open(next, true);
              }}
            >
              Leave without saving
            </button>
          </div>
        </div>
      )}
      {conflict && (
        <section class="conflict" aria-labelledby="conflict-title">
          <h2 id="conflict-title">This note was changed elsewhere</h2>
          <p>
            Your text was not saved, because the stored note changed meanwhile (in another window, on another device or
            through sync). Nothing is lost: both versions are below. Keep one of them, or merge them and go on editing.
          </p>
          <div class="conflict-sides">
            <figure>
              <figcaption>Your text (this window)</figcaption>
              <pre aria-label="Your text">{conflict.mine}</pre>
            </figure>
            <figure>
              <figcaption>The saved version</figcaption>
              <pre aria-label="The saved version">{conflict.theirs}</pre>
            </figure>
          </div>
          {!conflict.merged.clean && (
            <p class="hint">
              Both changed the same lines: a merge keeps both versions of those lines, between “{MINE_MARK}” and “
              {THEIRS_MARK}”. Edit them into one before the next save.
            </p>
          )}
          <div class="actions">
            <button type="button" class="primary" onClick={() => s.resolve("mine")}>
              Keep my text
            </button>
            <button type="button" onClick={() => s.resolve("theirs")}>
              Keep the saved version
            </button>
            <button type="button" onClick={() => s.resolve("merged")}>
              Merge both
            </button>
          </div>
        </section>
      )}
      {s.mode === "live" && peers.length > 0 && <Peers peers={peers} />}
      {loadError && <p class="error" role="alert">{loadError}</p>}
      <DropFiles onFiles={(f) => void attach.give(f)}>
        <div class="note-body">
          <div ref={host} class="note-editor" hidden={preview} />
          {preview && <Rendered session={s} notes={notes} />}
        </div>
      </DropFiles>
      </div>
      {/* One panel, the main pane's: the split pane is the note alone. */}
      {!leaving && !split && (
        <RightPanel
          noteId={s.id}
          text={() => s.currentText() ?? s.baseText()}
          saved={savedCount}
          outline={() => editor.current?.headings() ?? []}
          reveal={(at) => {
            if (modeRef.current === "reading") setMode("live");
            editor.current?.focus(at);
          }}
          addTag={(tag) => {
            const text = s.currentText();
            if (text !== null) s.replaceText(withTag(text, tag));
          }}
        />
      )}
      </div>
    </article>
  );
}

/** A note deleted for good leaves the settings' colours and order. */
function forgetLooks(id: string): void {
  const m = activePrefs.peek();
  const p = m?.record.peek();
  if (!m || !p) return;
  const { colors, order } = withoutNote(p, id);
  if (colors) void m.write("item-colors", "prefs", "set_item_colors", { colors });
  if (order) void m.write("item-order", "prefs", "set_item_order", { order });
}

/**
 * A button opening a menu of the note's actions: arrows move, Escape closes
 * and gives the focus back, a pick closes it.
 */
function NoteActions(props: { label: string; disabled: boolean; children: (close: (f: () => void) => () => void) => preact.ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const items = () => [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not([disabled])') ?? [])];
  useEffect(() => {
    if (!open) return;
    items()[0]?.focus();
    const away = (e: PointerEvent) => {
      const t = e.target as Node | null;
      if (t && !menu.current?.contains(t) && !button.current?.contains(t)) setOpen(false);
    };
    document.addEventListener("pointerdown", away, true);
    return () => document.removeEventListener("pointerdown", away, true);
  }, [open]);
  const close = (f: () => void) => () => {
    setOpen(false);
    button.current?.focus();
    f();
  };
  return (
    <div class="note-actions">
      <button
        ref={button}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open ? "true" : "false"}
        disabled={props.disabled}
        onClick={() => setOpen(!open)}
      >
        {props.label}
      </button>
      <div
        ref={menu}
        class="note-actions-menu"
        role="menu"
        aria-label={props.label}
        hidden={!open}
        onKeyDown={(e) => {
          const list = items();
          const i = list.indexOf(document.activeElement as HTMLButtonElement);
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
            button.current?.focus();
          } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const d = e.key === "ArrowDown" ? 1 : -1;
            list[(i + d + list.length) % list.length]?.focus();
          } else if (e.key === "Home" || e.key === "End") {
            e.preventDefault();
            list[e.key === "Home" ? 0 : list.length - 1]?.focus();
          }
        }}
      >
        {props.children(close)}
      </div>
    </div>
  );
}

/**
 * How many of the toolbar's buttons fit in one row of `room` pixels, the
 * rest going into a menu whose button takes `more`; `widths` are the
 * buttons' own, `gap` the space between two.
 */
export function toolbarFit(widths: readonly number[], room: number, gap: number, more: number): number {
  const total = widths.reduce((a, w) => a + w, 0) + gap * Math.max(0, widths.length - 1);
  if (total <= room) return widths.length;
  let used = more;
  let n = 0;
  for (const w of widths) {
    if (used + gap + w > room) break;
    used += gap + w;
    n++;
  }
  return n;
}

/**
 * The formatting and insert actions, in the order and without the items the
 * settings hide; in one row, those that do not fit (a narrow middle column)
 * in a menu at its end rather than wrapping row after row over the text.
 */
function Toolbar() {
  const p = activePrefs.value?.record.value;
  const items = arranged(EDITING_ACTIONS, p?.editor_toolbar_order ?? [], p?.editor_toolbar_hidden ?? []);
  const bar = useRef<HTMLDivElement>(null);
  // Each button's width, measured once drawn in full; the fit is worked out from them on every resize.
  const widths = useRef(new Map<string, number>());
  const [fit, setFit] = useState<number>(Number.MAX_SAFE_INTEGER);
  const key = items.map((a) => a.id).join(" ");
  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => {
      // Not laid out (hidden, or no layout at all): nothing to fold.
      if (el.clientWidth === 0) return;
      for (const b of el.querySelectorAll<HTMLElement>("button[data-action]"))
        widths.current.set(b.dataset["action"]!, b.getBoundingClientRect().width);
      const ws = items.map((a) => widths.current.get(a.id));
      if (ws.some((w) => w === undefined)) {
        // Not all drawn yet (a narrower bar before): draw them all once to measure.
        setFit(Number.MAX_SAFE_INTEGER);
        return;
      }
      const gap = parseFloat(getComputedStyle(el).columnGap) || 4;
      const more = el.querySelector<HTMLElement>(".note-toolbar-more")?.getBoundingClientRect().width || 72;
      setFit(toolbarFit(ws as number[], el.clientWidth, gap, more));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [key, fit === Number.MAX_SAFE_INTEGER]);
  if (items.length === 0) return null;
  const shown = items.slice(0, fit);
  const rest = items.slice(fit);
  return (
    <div ref={bar} class="note-toolbar" role="toolbar" aria-label="Formatting">
      {shown.map((a) => (
        <button
          key={a.id}
          type="button"
          title={a.label}
          aria-label={a.label}
          data-action={a.id}
          // The text keeps its focus and selection.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => void run(a.id)}
        >
          {a.short ?? a.label}
        </button>
      ))}
      {rest.length > 0 && (
        <div class="note-toolbar-more">
          <NoteActions label="More formatting" disabled={false}>
            {(close) =>
              rest.map((a) => (
                <button key={a.id} type="button" role="menuitem" onMouseDown={(e) => e.preventDefault()} onClick={close(() => void run(a.id))}>
                  {a.label}
                </button>
              ))
            }
          </NoteActions>
        </div>
      )}
    </div>
  );
}

// Under each voice note (a WAV the note embeds), its transcript; mounted again after every render.
function mountTranscripts(el: HTMLElement, open: (id: string) => Transcript, hosts: HTMLElement[]): void {
  for (const h of hosts.splice(0)) render(null, h);
  for (const fig of el.querySelectorAll<HTMLElement>(".md-attachment[data-attachment-id]")) {
    const id = fig.dataset["attachmentId"] ?? "";
    const info = attachmentInfo(id);
    if (!info || !isWav(info.contentType, info.name)) continue;
    const host = el.ownerDocument.createElement("div");
    host.className = "md-transcript";
    fig.insertAdjacentElement("afterend", host);
    render(<TranscriptPanel transcript={open(id)} heading={false} />, host);
    hosts.push(host);
  }
}

function Rendered({ session, notes }: { session: NoteSession; notes: NotesModel }) {
  const app = useApp();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let gone = false;
    let unwire = () => {};
    const hosts: HTMLElement[] = [];
    const transcriptOf = (id: string) => new Transcript(app.client, id);
    // The embedded attachments' names and types come from the vault's list.
    void Promise.all([loadEditor(), refreshAttachmentNames(app.client)]).then(([m]) => {
      const el = box.current;
      if (gone || !el) return;
      const byTitle = new Map<string, string>();
      for (const e of notes.list.entries.value.values())
        if (e.marker === null && e.title !== "" && !byTitle.has(e.title.toLowerCase())) byTitle.set(e.title.toLowerCase(), e.id);
      const text = () => session.currentText() ?? session.baseText();
      const opts = {
        resolveWiki: (t: string) => byTitle.get(t.toLowerCase()) ?? null,
        openNote: (id: string) => openNote(id),
        attachment: attachmentInfo,
        copyCode: (code: string) => copyText(app.client, code),
        // A box ticked while reading changes that box's mark in the text, and nothing else.
        toggleTask: (at: number) => {
          const now = text();
          const mark = now.slice(at, at + 3);
          if (!/^\[[ xX]\]$/.test(mark) || session.gone.value) return;
          session.replaceText(now.slice(0, at + 1) + (mark[1] === " " ? "x" : " ") + now.slice(at + 2));
          m.renderMarkdown(el, text(), opts);
          mountTranscripts(el, transcriptOf, hosts);
        },
      };
      m.renderMarkdown(el, text(), opts);
      mountTranscripts(el, transcriptOf, hosts);
      unwire = m.wireRendered(el, opts);
    });
    return () => {
      gone = true;
      unwire();
      for (const h of hosts.splice(0)) render(null, h);
    };
  }, [session]);
  return <div ref={box} class="note-rendered" role="document" aria-label="Rendered note" tabIndex={0} />;
}
