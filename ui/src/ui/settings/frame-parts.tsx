// What the settings change in the frame of an open vault: the settings model
// while the vault is open, the sidebar's order and hidden entries, the
// ribbon, the favourites, and what opens at start.
import { useEffect } from "preact/hooks";
import type { AppModel, AppPage } from "../../state/app";
import { UNTITLED } from "../../state/notes-list";
import { openNote } from "../../state/open-note";
import { useApp } from "../context";
import { notesFor } from "../../state/app-notes";
import type { Prefs } from "../../api/settings";
import { openToday, todayError } from "../../state/daily";
import { activePrefs, prefsFor, type PrefsModel } from "../../state/prefs";
import { wasOpenBefore } from "../../state/hand-over";
import "../../styles/settings.css";

/** Loads the note list when no screen has yet (titles of favourites, templates). */
export function useNoteList(): void {
  const app = useApp();
  const vault = app.unlocked.value ? app.activeId.value : null;
  useEffect(() => {
    const notes = notesFor(app);
    if (vault === null || notes.vault === vault) return;
    notes.vault = vault;
    void notes.list.load();
  }, [vault]);
}

/**
 * Reads the settings when a vault opens (and forgets them when it locks),
 * and, at each unlock, opens what is to open (`startAt`).
 */
export function usePrefsRuntime(): PrefsModel {
  const app = useApp();
  const m = prefsFor(app);
  const vault = app.unlocked.value ? app.activeId.value : null;
  useEffect(() => {
    if (vault === null) {
      m.clear();
      activePrefs.value = null;
      return;
    }
    activePrefs.value = m;
    let gone = false;
    // Settings that could not be read (null) open what was open last time.
    void m.load().then(() => {
      if (!gone) startAt(app, m.record.value);
    });
    return () => {
      gone = true;
    };
  }, [vault]);
  return m;
}

const started = new WeakMap<AppModel, string>();

/**
 * What opens as a vault unlocks. At the program's start the settings say:
 * the notes open last time (the default), the home page, today's note or a
 * chosen note; an unlock later on brings back what was open when it locked.
 * Text a lock kept unsaved comes back whatever they say.
 */
export function startAt(app: AppModel, p: Prefs | null): void {
  const vault = app.activeId.value;
  if (vault === null) return;
  // A page loaded in place of one a lock ended: the vault it had open was
  // started then.
  if (!started.has(app) && wasOpenBefore(vault)) started.set(app, vault);
  const first = started.get(app) !== vault;
  started.set(app, vault);
  const notes = notesFor(app);
  if (notes.vault !== vault) {
    notes.vault = vault;
    void notes.list.load();
  }
  const mode = first ? (p?.startup_open ?? null) : null;
  const note = mode === "note" ? (p?.startup_open_note ?? null) : null;
  const arrangement = mode === null || (mode === "note" && note === null);
  void notes.restoreWorkspace(arrangement);
  if (note !== null) openNote(note);
  else if (mode === "today") void openToday(app);
  if (first && (p?.home_open_on_start || mode === "home")) app.go({ name: "app", page: "home" });
}

/** The sidebar's pages in the person's order, without the hidden ones (never the settings). */
export function arrangeBar<T extends { page: AppPage }>(pages: T[], p: Prefs | null): T[] {
  if (!p) return pages;
  const hidden = new Set(p.hidden_bar_items.filter((h) => h !== "settings"));
  const rank = new Map(p.bar_items_order.map((k, i) => [k, i]));
  return pages
    .map((pg, i) => ({ pg, i }))
    .filter(({ pg }) => !hidden.has(pg.page))
    .sort((a, b) => (rank.get(a.pg.page) ?? rank.size + a.i) - (rank.get(b.pg.page) ?? rank.size + b.i))
    .map(({ pg }) => pg);
}

export interface RibbonAction {
  id: string;
  label: string;
  run(app: AppModel): void;
}

export const RIBBON_ACTIONS: RibbonAction[] = [
  {
    id: "new-note",
    label: "Write a new note",
    run: (app) => {
      app.go({ name: "app", page: "notes" });
      void notesFor(app).create();
    },
  },
  { id: "today", label: "Today's note", run: (app) => void openToday(app) },
  { id: "search", label: "Find in notes", run: (app) => app.go({ name: "app", page: "search" }) },
  { id: "home", label: "Go home", run: (app) => app.go({ name: "app", page: "home" }) },
  { id: "settings", label: "Open the settings", run: (app) => app.go({ name: "app", page: "settings" }) },
];

// Few by default: the sidebar already holds the pages.
export const DEFAULT_RIBBON = ["today"];

export function ribbonItems(p: Prefs | null): RibbonAction[] {
  const ids = p?.ribbon_items ?? DEFAULT_RIBBON;
  return ids.map((id) => RIBBON_ACTIONS.find((a) => a.id === id)).filter((a): a is RibbonAction => a !== undefined);
}

export function Ribbon({ prefs }: { prefs: PrefsModel }) {
  const app = useApp();
  const p = prefs.record.value;
  if (p && !p.ribbon_visible) return null;
  const items = ribbonItems(p);
  if (items.length === 0) return null;
  return (
    <div class="ribbon" role="toolbar" aria-label="Ribbon">
      {items.map((a) => (
        <button key={a.id} type="button" onClick={() => a.run(app)}>
          {a.label}
        </button>
      ))}
    </div>
  );
}

/** A favourite's title, from the note list when it is there. */
export function favoriteTitle(app: AppModel, id: string): string {
  const e = notesFor(app).list.entries.value.get(id);
  return e ? e.title || UNTITLED : "A note not in the list";
}

export function Favorites({ prefs }: { prefs: PrefsModel }) {
  const app = useApp();
  const favs = prefs.record.value?.favorites ?? [];
  return (
    <>
      {todayError.value && (
        <p class="error" role="alert">
          {todayError.value}
        </p>
      )}
      {favs.length > 0 && (
        <section class="favorites" aria-label="Favourites">
          <p class="hint">Favourites</p>
          <ul>
            {favs.map((id) => (
              <li key={id}>
                <button type="button" class="link" onClick={() => openNote(id)}>
                  {favoriteTitle(app, id)}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}
