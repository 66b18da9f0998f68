// The note list: folders and notes as rows of one height, of which only
// those in view (and a few around) are drawn, so ten thousand notes scroll
// as smoothly as ten.
import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { NotesModel } from "../../state/notes";
import { movedItem, UNTITLED, visibleWindow, type Row, type SortOrder } from "../../state/notes-list";
import { openNoteId } from "../../state/open-note";
import { openInSplit } from "../../state/app-notes";
import { activePrefs } from "../../state/prefs";
import { folderIcon, folderKey, itemColor, newNoteFolder } from "../../state/item-looks";
import type { Prefs } from "../../api/settings";

type Looks = Pick<Prefs, "item_colors" | "folder_icons">;

export const ROW_HEIGHT = 30;

const MARKER_TEXT = { deleted: "Deleted", trashed: "In the trash", archived: "Archived" } as const;

/** `shown`: the note in the pane, whose row is the selected one. */
export function NoteList({ notes, shown }: { notes: NotesModel; shown: string | null }) {
  const list = notes.list;
  const rows = list.rows.value;
  // One object per settings record: the rows drawn again only when it changes.
  const looks = activePrefs.value?.record.value ?? undefined;
  // The settings' order, and again whenever they are read anew.
  useEffect(() => {
    list.itemOrder.value = looks?.item_order ?? {};
  }, [looks?.item_order]);
  const scroller = useRef<HTMLDivElement>(null);
  // The first row in view, not the scroll offset: the rows are drawn again
  // when the window of rows moves, not at every pixel scrolled.
  const [first, setFirst] = useState(0);
  const [height, setHeight] = useState(600);
  // The active row by its key: rows arriving or leaving above it (titles
  // coming in, notes made or deleted elsewhere) leave it where it is. It is
  // the row last picked while the note open then stays open; another note
  // opened makes that note's row the active one.
  const [picked, setPicked] = useState<{ key: string; open: string | null } | null>(null);
  const lastActive = useRef(0);
  const focusAfter = useRef<number | null>(null);
  // The row of the note shown is marked a frame after the note is drawn:
  // drawn together, the row and the pane make one region as wide as the
  // window, and what a frame costs here goes with the area it draws.
  const [marked, setMarked] = useState(shown);
  useEffect(() => setMarked(shown), [shown]);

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

  const indexOf = useMemo(() => {
    const m = new Map<string, number>();
    rows.forEach((r, i) => m.set(r.key, i));
    return m;
  }, [rows]);

  const openId = openNoteId.value;
  const openKey = openId === null ? null : `n:${openId}`;
  const openListed = openKey !== null && indexOf.has(openKey);
  const activeKey = picked !== null && (picked.open === openKey || !openListed) ? picked.key : openListed ? openKey : null;

  // A row that left the list hands the activity to the one now in its place.
  const found = activeKey === null ? undefined : indexOf.get(activeKey);
  const current = Math.max(0, Math.min(found ?? lastActive.current, rows.length - 1));
  lastActive.current = current;

  const { start, end } = visibleWindow(rows.length, first * ROW_HEIGHT, height, ROW_HEIGHT);
  // The active row stays in the page when scrolled away, so the list keeps
  // a row to tab to, and the focus where it is; in row order, as one keyed
  // list, so it is moved, never made anew.
  const drawn: number[] = [];
  if (current < start && rows.length > 0) drawn.push(current);
  for (let i = start; i < end; i++) drawn.push(i);
  if (current >= end && rows.length > 0) drawn.push(current);

  // The row to focus is kept with the request, not read from this render:
  // the effect of an earlier render (the rows before the keys scrolled them)
  // can run first; the request then waits for the render that draws it.
  useEffect(() => {
    const n = focusAfter.current;
    if (n === null) return;
    const el = scroller.current?.querySelector<HTMLElement>(`[data-row="${n}"]`);
    if (!el) return;
    focusAfter.current = null;
    el.focus();
  });

  const follow = () => {
    const el = scroller.current;
    if (el) setFirst(Math.floor(Math.max(0, el.scrollTop) / ROW_HEIGHT));
  };

  const moveTo = (i: number) => {
    const n = Math.max(0, Math.min(rows.length - 1, i));
    const row = rows[n];
    if (!row) return;
    setPicked({ key: row.key, open: openKey });
    const el = scroller.current;
    if (el) {
      const top = n * ROW_HEIGHT;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
      follow();
    }
    focusAfter.current = n;
  };

  // One handler for every row, the same across renders, so opening a note
  // draws again only the rows whose state changed.
  const openKeyNow = useRef(openKey);
  openKeyNow.current = openKey;
  const pick = useCallback(
    (row: Row, inTab: boolean | "split" = false) => {
      if (inTab === "split") {
        // Beside the open note; the open note itself stays where it is.
        if (row.kind === "note") void openInSplit(notes, row.id);
        return;
      }
      setPicked({ key: row.key, open: openKeyNow.current });
      if (row.kind === "folder") list.toggleFolder(row.path);
      else if (inTab) void notes.openInTab(row.id);
      else void notes.open(row.id);
    },
    [list, notes],
  );

  // In the person's order, Alt with an arrow moves the row among its
  // folder's items, and so does dragging it onto another of them.
  const move = (row: Row, step: number) => {
    const next = movedItem(rows, row, step, list.itemOrder.peek());
    const prefs = activePrefs.peek();
    if (next === null || !prefs) return;
    list.itemOrder.value = next;
    // The row keeps the focus at its new place (`moveTo` reads this render's rows).
    setPicked({ key: row.key, open: openKey });
    const at = list.rows.peek().findIndex((r) => r.key === row.key);
    if (at >= 0) focusAfter.current = at;
    void prefs.write("item-order", "prefs", "set_item_order", { order: next as Record<string, string[]> }).then((done) => {
      // Refused: the settings' order again, and the refusal where the list says what went wrong.
      if (done === undefined) {
        list.itemOrder.value = prefs.record.peek()?.item_order ?? {};
        list.error.value = "The order could not be saved.";
      }
    });
  };

  const drag = useRef<{ key: string; y0: number; over: number | null } | null>(null);
  const [dropAt, setDropAt] = useState<number | null>(null);
  const rowAt = (clientY: number): number | null => {
    const el = scroller.current;
    if (!el) return null;
    const n = Math.floor((clientY - el.getBoundingClientRect().top + el.scrollTop) / ROW_HEIGHT);
    return n >= 0 && n < rows.length ? n : null;
  };
  const dragging = {
    onPointerDown: (e: PointerEvent) => {
      if (list.order.peek() !== "manual" || e.button !== 0) return;
      const n = rowAt(e.clientY);
      const row = n === null ? undefined : rows[n];
      drag.current = row ? { key: row.key, y0: e.clientY, over: null } : null;
    },
    onPointerMove: (e: PointerEvent) => {
      const d = drag.current;
      if (!d || (d.over === null && Math.abs(e.clientY - d.y0) < ROW_HEIGHT / 3)) return;
      if (d.over === null) scroller.current?.setPointerCapture(e.pointerId);
      d.over = rowAt(e.clientY);
      setDropAt(d.over);
    },
    onPointerUp: () => {
      const d = drag.current;
      drag.current = null;
      setDropAt(null);
      if (!d || d.over === null) return;
      // A drag is no click: the row it started on is not opened.
      suppressClick.current = true;
      setTimeout(() => (suppressClick.current = false), 0);
      const row = rows.find((r) => r.key === d.key);
      const target = rows[d.over];
      if (!row || !target || target.container !== row.container) return;
      const items = rows.filter((r) => r.container === row.container).map((r) => r.key);
      move(row, items.indexOf(target.key) - items.indexOf(row.key));
    },
    onPointerCancel: () => {
      drag.current = null;
      setDropAt(null);
    },
  };
  const suppressClick = useRef(false);

  const onKey = (e: KeyboardEvent) => {
    const page = Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
    const row = rows[current];
    if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      if (list.order.peek() !== "manual" || !row) return;
      e.preventDefault();
      move(row, e.key === "ArrowUp" ? -1 : 1);
      return;
    }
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
      // Ctrl+Enter (as Ctrl+click) opens the note in a tab of its own,
      // Shift+Enter (as Shift+click) beside the open one.
      case "Enter":
        if (row?.kind !== "note") return;
        if (e.shiftKey) pick(row, "split");
        else if (e.ctrlKey || e.metaKey) pick(row, true);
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
            <option value="manual">Your order (Alt+arrows move a note)</option>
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
        onScroll={follow}
        onKeyDown={onKey}
        {...dragging}
        onClickCapture={(e) => {
          if (suppressClick.current) e.stopPropagation();
        }}
      >
        <div class="note-rows-inner" style={{ height: `${rows.length * ROW_HEIGHT}px` }}>
          {drawn.map((i) => {
            const row = rows[i]!;
            return (
              <NoteRow
                key={row.key}
                row={row}
                index={i}
                tabbable={i === current}
                selected={isOpen(row, marked)}
                dropTarget={i === dropAt}
                onPick={pick}
                looks={looks}
              />
            );
          })}
        </div>
      </div>
    </div>
  );
}

function isOpen(row: Row, openId: string | null): boolean {
  return row.kind === "note" && row.id === openId;
}

interface RowProps {
  row: Row;
  looks: Looks | undefined;
  index: number;
  tabbable: boolean;
  selected: boolean;
  dropTarget: boolean;
  onPick: (row: Row, inTab?: boolean | "split") => void;
}

const NoteRow = memo(function NoteRow({ row, index, tabbable, selected, dropTarget, onPick, looks }: RowProps) {
  const color = itemColor(looks?.item_colors[row.kind === "folder" ? folderKey(row.path) : row.id]);
  const icon = row.kind === "folder" ? folderIcon(looks?.folder_icons, row.path) : null;
  return (
    <button
      type="button"
      role="treeitem"
      data-row={index}
      tabIndex={tabbable ? 0 : -1}
      aria-selected={selected ? "true" : "false"}
      aria-expanded={row.kind === "folder" ? (row.open ? "true" : "false") : undefined}
      aria-level={row.depth + 1}
      aria-setsize={row.setSize}
      aria-posinset={row.posInSet}
      class={`note-row ${row.kind}${selected ? " selected" : ""}${dropTarget ? " drop-target" : ""}`}
      style={{
        transform: `translateY(${index * ROW_HEIGHT}px)`,
        paddingLeft: `${0.75 + row.depth * 1.1}rem`,
        ...(color ? { borderInlineStart: `4px solid ${color}` } : {}),
      }}
      data-color={color ?? undefined}
      onClick={(e) => onPick(row, e.shiftKey ? "split" : e.ctrlKey || e.metaKey)}
      onAuxClick={(e) => {
        if (e.button === 1) onPick(row, true);
      }}
    >
      {row.kind === "folder" ? (
        <>
          <span class="note-row-icon" aria-hidden="true">
            {row.open ? "▾" : "▸"}
          </span>
          {icon && (
            <span class="note-row-folder-icon" aria-hidden="true">
              {icon}
            </span>
          )}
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
});

/** Where a new note goes: as the settings say, else the open note's folder. */
export function folderOfOpen(notes: NotesModel): string[] {
  return newNoteFolder(activePrefs.value?.record.value ?? null, () => {
    const id = notes.current.value?.session.id;
    return id ? notes.list.entries.value.get(id)?.folder ?? [] : [];
  });
}
