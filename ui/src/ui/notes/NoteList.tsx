// The note list: folders and notes as rows of one height, of which only
// those in view (and a few around) are drawn, so ten thousand notes scroll
// as smoothly as ten.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { NotesModel } from "../../state/notes";
import { UNTITLED, visibleWindow, type Row, type SortOrder } from "../../state/notes-list";
import { openNoteId } from "../../state/open-note";

export const ROW_HEIGHT = 30;

const MARKER_TEXT = { deleted: "Deleted", trashed: "In the trash", archived: "Archived" } as const;

export function NoteList({ notes }: { notes: NotesModel }) {
  const list = notes.list;
  const rows = list.rows.value;
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [active, setActive] = useState(0);
  const focusAfter = useRef(false);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 600);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The open note's row is the active one.
  const openId = openNoteId.value;
  useEffect(() => {
    if (openId === null) return;
    const i = rows.findIndex((r) => r.kind === "note" && r.id === openId);
    if (i >= 0) setActive(i);
  }, [openId, rows]);

  const { start, end } = visibleWindow(rows.length, scrollTop, height, ROW_HEIGHT);
  const current = Math.min(active, Math.max(0, rows.length - 1));

  useEffect(() => {
    if (!focusAfter.current) return;
    focusAfter.current = false;
    scroller.current?.querySelector<HTMLElement>(`[data-row="${current}"]`)?.focus();
  });

  const moveTo = (i: number) => {
    const n = Math.max(0, Math.min(rows.length - 1, i));
    setActive(n);
    const el = scroller.current;
    if (el) {
      const top = n * ROW_HEIGHT;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
      setScrollTop(el.scrollTop);
    }
    focusAfter.current = true;
  };

  const activate = (row: Row) => {
    if (row.kind === "folder") list.toggleFolder(row.path);
    else void notes.open(row.id);
  };

  const onKey = (e: KeyboardEvent) => {
    const page = Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
    const row = rows[current];
    switch (e.key) {
      case "ArrowDown":
        moveTo(current + 1);
        break;
      case "ArrowUp":
        moveTo(current - 1);
        break;
      case "PageDown":
        moveTo(current + page);
        break;
      case "PageUp":
        moveTo(current - page);
        break;
      case "Home":
        moveTo(0);
        break;
      case "End":
        moveTo(rows.length - 1);
        break;
      case "ArrowRight":
      case "ArrowLeft":
        if (row?.kind === "folder" && row.open === (e.key === "ArrowLeft")) list.toggleFolder(row.path);
        else return;
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  return (
    <div class="note-list">
      <div class="note-list-tools">
        <button type="button" class="primary" onClick={() => void notes.create(folderOfOpen(notes))}>
          New note
        </button>
        <div class="note-sort">
          <label for="note-sort">Sort by</label>
          <select
            id="note-sort"
            value={list.order.value}
            onChange={(e) => (list.order.value = (e.currentTarget as HTMLSelectElement).value as SortOrder)}
          >
            <option value="title">Title</option>
            <option value="created">Newest first</option>
            <option value="updated">Recently updated</option>
          </select>
        </div>
        <div class="field check note-show-removed">
          <input
            id="note-show-removed"
            type="checkbox"
            checked={list.showRemoved.value}
            onChange={(e) => (list.showRemoved.value = (e.currentTarget as HTMLInputElement).checked)}
          />
          <label for="note-show-removed">Show archived and trashed notes</label>
        </div>
      </div>
      {list.error.value && (
        <p class="error" role="alert">
          {list.error.value}{" "}
          <button type="button" class="link" onClick={() => void list.load()}>
            Try again
          </button>
        </p>
      )}
      <p class="note-count" role="status">
        {list.loading.value && rows.length === 0
          ? "Loading notes…"
          : `${list.entries.value.size} ${list.entries.value.size === 1 ? "note" : "notes"}`}
      </p>
      <div
        ref={scroller}
        class="note-rows"
        role="tree"
        aria-label="Notes"
        onScroll={(e) => setScrollTop((e.currentTarget as HTMLDivElement).scrollTop)}
        onKeyDown={onKey}
      >
        <div class="note-rows-inner" style={{ height: `${rows.length * ROW_HEIGHT}px` }}>
          {rows.slice(start, end).map((row, k) => {
            const i = start + k;
            const selected = row.kind === "note" && row.id === openId;
            return (
              <button
                key={row.key}
                type="button"
                role="treeitem"
                data-row={i}
                tabIndex={i === current ? 0 : -1}
                aria-selected={selected ? "true" : "false"}
                aria-expanded={row.kind === "folder" ? (row.open ? "true" : "false") : undefined}
                aria-level={row.depth + 1}
                class={`note-row ${row.kind}${selected ? " selected" : ""}`}
                style={{ top: `${i * ROW_HEIGHT}px`, paddingLeft: `${0.75 + row.depth * 1.1}rem` }}
                onClick={() => {
                  setActive(i);
                  activate(row);
                }}
              >
                {row.kind === "folder" ? (
                  <>
                    <span class="note-row-icon" aria-hidden="true">
                      {row.open ? "▾" : "▸"}
                    </span>
                    <span class="note-row-title">{row.name}</span>
                    <span class="note-row-count">{row.count}</span>
                  </>
                ) : (
                  <>
                    <span class="note-row-title">{row.title || UNTITLED}</span>
                    {row.marker && <span class="note-row-marker">{MARKER_TEXT[row.marker]}</span>}
                    {row.unreadable && <span class="note-row-marker">Cannot be opened</span>}
                  </>
                )}
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}

/** New notes go where the open note is. */
function folderOfOpen(notes: NotesModel): string[] {
  const id = notes.current.value?.session.id;
  return id ? notes.list.entries.value.get(id)?.folder ?? [] : [];
}
