// Pieces the finding screens share: asking the back end again whenever the
// indices change, the titles of notes by id, and a link that opens a note.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { NoteSummary } from "../../api/commands";
import { describeError } from "../../api/errors";
import { indicesVersion } from "../../indices/push";
import { noteSummaries, type Ask } from "../../state/find-indices";
import { openNote } from "../../state/open-note";
import { useApp } from "../context";

export interface Loaded<T> {
  value: T | null;
  error: string | null;
  loading: boolean;
  reload: () => void;
}

/**
 * Runs `ask` now, again when `deps` change, and after each push to the
 * indices; while `when` is false it asks nothing and stays loading.
 */
export function useAsk<T>(ask: Ask<T>, deps: unknown[], when = true): Loaded<T> {
  const app = useApp();
  const version = indicesVersion.value;
  const [tick, setTick] = useState(0);
  const [state, setState] = useState<{ value: T | null; error: string | null; loading: boolean }>({
    value: null,
    error: null,
    loading: true,
  });
  useEffect(() => {
    if (!when) return;
    let live = true;
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    ask(app.client).then(
      (value) => live && setState({ value, error: null, loading: false }),
      (e: unknown) => live && setState({ value: null, error: describeError(e), loading: false }),
    );
    return () => {
      live = false;
    };
  }, [...deps, version, tick, when]);
  return { ...state, reload: () => setTick((t) => t + 1) };
}

/**
 * True once `key` has stayed the same for `ms`: what is shown beside a note
 * asks for it only then, so notes passed over on the way to another ask
 * nothing (a large note's answer is parsed on this thread whenever it
 * arrives, and would hold up the note opened after it).
 */
export function useSettled(key: string, ms: number): boolean {
  const [settled, setSettled] = useState<string | null>(null);
  useEffect(() => {
    const t = setTimeout(() => setSettled(key), ms);
    return () => clearTimeout(t);
  }, [key, ms]);
  return settled === key;
}

export interface NoteIndex {
  titles: Map<string, string | null>;
  /** Notes in the trash, deleted or archived: left out of the lists. */
  hidden: Set<string>;
}

// Built once per answer, not on each render nor for each note's panels (a
// vault may hold many thousands).
const indexOf = new WeakMap<NoteSummary[], NoteIndex>();
const noIndex: NoteIndex = { titles: new Map(), hidden: new Set() };

function buildIndex(rows: NoteSummary[] | null): NoteIndex {
  if (rows === null) return noIndex;
  let index = indexOf.get(rows);
  if (!index) {
    const titles = new Map<string, string | null>();
    const hidden = new Set<string>();
    for (const n of rows) {
      titles.set(n.noteId, n.title);
      if (n.trashed !== null || n.deleted !== null || n.archived !== null) hidden.add(n.noteId);
    }
    index = { titles, hidden };
    indexOf.set(rows, index);
  }
  return index;
}

/** Note titles by id, and the notes put away, from the indices' note list (asked for once `when`). */
export function useNoteIndex(when = true): NoteIndex {
  const app = useApp();
  const vault = app.activeId.value;
  const notes = useAsk((c) => noteSummaries(c, vault, indicesVersion.peek()), [vault], when);
  return useMemo(() => buildIndex(notes.value), [notes.value]);
}

export function useNoteTitles(): Map<string, string | null> {
  return useNoteIndex().titles;
}

export function noteLabel(title: string | null | undefined): string {
  return title && title.trim() !== "" ? title : "Untitled note";
}

/** Opens the note in the main pane. */
export function NoteLink(props: { noteId: string; title: string | null | undefined; children?: ComponentChildren }) {
  const app = useApp();
  return (
    <button
      type="button"
      class="link"
      onClick={() => {
        openNote(props.noteId);
        app.go({ name: "app", page: "notes" });
      }}
    >
      {noteLabel(props.title)}
      {props.children}
    </button>
  );
}

export function Status(props: { loaded: Loaded<unknown>; empty: string; count: number }) {
  if (props.loaded.error) return <p role="alert" class="error">{props.loaded.error}</p>;
  if (props.loaded.loading && props.loaded.value === null) return <p class="hint">Loading…</p>;
  if (props.count === 0) return <p class="hint">{props.empty}</p>;
  return null;
}
