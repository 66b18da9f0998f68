// The registry's keys and its app-wide actions while a vault is open: the
// chords the settings bind, the quick switcher and the command palette.
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  ACTIONS,
  actionForChord,
  bindings,
  canRun,
  chordLabel,
  chordOf,
  chordTable,
  provide,
  run,
  runnersVersion,
} from "../state/actions";
import { notesFor } from "../state/app-notes";
import { linkHistory } from "../state/navigation";
import { folderOfOpen } from "./notes/NoteList";
import { openNote } from "../state/open-note";
import { prefsFor } from "../state/prefs";
import { namesExactly, rankNotes, recentNotes } from "../state/switcher";
import { UNTITLED } from "../state/notes-list";
import { useApp } from "./context";
import "../styles/actions.css";

/** The overlay open over the frame, if any. */
export const overlay = signal<"switcher" | "palette" | null>(null);

/** The keys an element takes for itself (a chord being recorded, an overlay's list). */
function ownsKeys(t: EventTarget | null): boolean {
  return !!(t as HTMLElement | null)?.closest?.("[data-own-keys]");
}

/** The chords the settings bind, in effect while shown (a detached note window has these alone). */
export function ActionKeys() {
  const app = useApp();
  const table = useChordTable(app);
  const tableRef = useRef(table);
  tableRef.current = table;

  useLayoutEffect(() => {
    // Before the editor's own keys: a bound chord is the registry's.
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.defaultPrevented || ownsKeys(e.target)) return;
      // Plain keys type text: only chords with a modifier (or function keys) run actions.
      if (!(e.ctrlKey || e.altKey || e.metaKey || /^F\d+$/.test(e.key))) return;
      const chord = chordOf(e);
      const id = chord === null ? null : actionForChord(tableRef.current, chord);
      if (id === null) return;
      e.preventDefault();
      e.stopPropagation();
      run(id);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return null;
}

function useChordTable(app: ReturnType<typeof useApp>): Map<string, string[]> {
  const keymap = prefsFor(app).record.value?.keymap;
  return useMemo(() => chordTable(bindings(keymap)), [keymap]);
}

export function ActionRuntime() {
  const app = useApp();
  const table = useChordTable(app);

  useEffect(() => {
    const notes = notesFor(app);
    const toNotes = () => app.go({ name: "app", page: "notes" });
    const nav = (to: string | null) => {
      if (to !== null) openNote(to);
      return to !== null;
    };
    const current = () => notes.current.peek()?.session.id ?? null;
    const off = [
      provide("note.new", () => {
        toNotes();
        void notes.create(folderOfOpen(notes));
      }),
      provide("switcher.open", () => void (overlay.value = "switcher")),
      provide("palette.open", () => void (overlay.value = "palette")),
      provide("search.open", () => app.go({ name: "app", page: "search" })),
      provide("vault.lock", () => void app.lock()),
      provide("nav.back", () => nav(linkHistory.goBack(current()))),
      provide("nav.forward", () => nav(linkHistory.goForward(current()))),
    ];
    const stopRecent = notes.current.subscribe((c) => {
      const id = c?.session.id;
      if (id && recentNotes.peek()[0] !== id) recentNotes.value = [id, ...recentNotes.peek().filter((x) => x !== id)].slice(0, 50);
    });
    return () => {
      for (const f of off) f();
      stopRecent();
      linkHistory.clear();
    };
  }, [app]);

  const which = overlay.value;
  return (
    <>
      <ActionKeys />
      {which === "switcher" ? <Switcher /> : which === "palette" ? <Palette table={table} /> : null}
    </>
  );
}

interface Option {
  key: string;
  label: string;
  detail?: string;
  chord?: string;
  pick(newWindow: boolean): void;
}

/** A dialog with a field and the list it filters; the arrows move, Enter picks, Escape closes. */
function Picker(props: { label: string; placeholder: string; options: (query: string) => Option[] }) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const before = useRef<Element | null>(null);
  const options = props.options(query);
  const chosen = Math.min(at, Math.max(0, options.length - 1));
  useLayoutEffect(() => {
    before.current = document.activeElement;
    field.current?.focus();
    return () => {
      const back = before.current as HTMLElement | null;
      if (back && document.contains(back)) back.focus();
    };
  }, []);
  const close = () => (overlay.value = null);
  const pick = (o: Option | undefined, newWindow: boolean) => {
    if (!o) return;
    close();
    // After the dialog is gone and the focus is back where it was.
    setTimeout(() => o.pick(newWindow), 0);
  };
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div class="picker" role="dialog" aria-modal="true" aria-label={props.label} data-own-keys>
        <input
          ref={field}
          type="text"
          role="combobox"
          aria-expanded="true"
          aria-controls="picker-list"
          aria-activedescendant={options[chosen] ? `picker-${chosen}` : undefined}
          aria-label={props.label}
          placeholder={props.placeholder}
          value={query}
          onInput={(e) => {
            setQuery((e.currentTarget as HTMLInputElement).value);
            setAt(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              const n = options.length;
              if (n > 0) setAt((chosen + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
            } else if (e.key === "Enter") {
              e.preventDefault();
              pick(options[chosen], e.ctrlKey);
            } else if (e.key === "Escape") {
              e.preventDefault();
              close();
            }
          }}
        />
        <ul id="picker-list" role="listbox" aria-label={props.label}>
          {options.map((o, i) => (
            <li
              key={o.key}
              id={`picker-${i}`}
              role="option"
              aria-selected={i === chosen ? "true" : "false"}
              onMouseDown={(e) => e.preventDefault()}
              onClick={(e) => pick(o, e.ctrlKey)}
            >
              <span class="picker-label">{o.label}</span>
              {o.detail && <span class="picker-detail">{o.detail}</span>}
              {o.chord && <kbd>{o.chord}</kbd>}
            </li>
          ))}
        </ul>
        {options.length === 0 && <p class="hint">Nothing matches.</p>}
      </div>
    </div>
  );
}

function Switcher() {
  const app = useApp();
  const notes = notesFor(app);
  const entries = [...notes.list.entries.value.values()].filter((e) => e.marker === null && !e.unreadable);
  const recent = recentNotes.value;
  return (
    <Picker
      label="Open a note"
      placeholder="Type a title… (Enter opens, Ctrl+Enter in a new window)"
      options={(q) => {
        const found: Option[] = rankNotes(q, entries, recent).map(({ item }) => ({
          key: item.id,
          label: item.title || UNTITLED,
          ...(item.folder.length > 0 ? { detail: item.folder.join("/") } : {}),
          pick: (newWindow) => (newWindow ? void notes.openInWindow(item.id) : openNote(item.id)),
        }));
        const title = q.trim();
        if (title !== "" && !namesExactly(title, entries))
          found.push({
            key: "\u0000create",
            label: `Create note “${title}”`,
            pick: () => {
              app.go({ name: "app", page: "notes" });
              void notes.create(folderOfOpen(notes), title);
            },
          });
        return found;
      }}
    />
  );
}

function Palette({ table }: { table: Map<string, string[]> }) {
  void runnersVersion.value;
  const chordsOf = new Map<string, string[]>();
  for (const [chord, ids] of table) for (const id of ids) chordsOf.set(id, [...(chordsOf.get(id) ?? []), chord]);
  const runnable = ACTIONS.filter((a) => a.id !== "palette.open" && canRun(a.id));
  return (
    <Picker
      label="Run a command"
      placeholder="Type a command…"
      options={(q) =>
        rankNotes(
          q,
          runnable.map((a) => ({ id: a.id, title: a.label, folder: [] })),
          [],
        ).map(({ item }) => {
          const chord = chordsOf.get(item.id)?.[0];
          return { key: item.id, label: item.title, ...(chord ? { chord: chordLabel(chord) } : {}), pick: () => void run(item.id) };
        })
      }
    />
  );
}
