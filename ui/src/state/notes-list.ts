// The note list: every note of the open vault with the title, folder and
// marker its title material gives, sorted and folded into folders, and the
// window of rows a scrolled list has to draw.
import { batch, computed, signal } from "@preact/signals";
import type { Client } from "../api/client";
import { describeError } from "../api/errors";
import { createdAt, factsFromSlice, factsOf, type Marker } from "./notes-text";
import { folderKey } from "./item-looks";

export interface NoteEntry {
  id: string;
  title: string;
  folder: string[];
  marker: Marker | null;
  created: number;
  updated: number | null;
  /** Its title material could not be read (the note does not open, for example). */
  unreadable: boolean;
  /** Its title material has not arrived yet. */
  pending: boolean;
}

/** "manual": the person's order, kept in the settings per folder. */
export type SortOrder = "title" | "created" | "updated" | "manual";

/**
 * The person's order of each container's items: the key "" for the vault's
 * top, a folder key ("A/B/") for a folder; its list holds sub-folders by
 * their folder keys and notes by their ids.
 */
export type ItemOrder = Readonly<Record<string, readonly string[]>>;

/**
 * One row of the list. Only the rows in view are in the page, so each says
 * where it stands among its folder's rows (`posInSet` of `setSize`), which
 * the page alone could not tell a screen reader.
 */
export type Row = {
  key: string;
  depth: number;
  posInSet: number;
  setSize: number;
  /** The key of the container it stands in (see ItemOrder), and its own key there. */
  container: string;
  item: string;
} & (
  | { kind: "folder"; path: string[]; name: string; count: number; open: boolean }
  | { kind: "note"; id: string; title: string; marker: Marker | null; unreadable: boolean }
);

/** The title batch takes at most this many ids per call. */
export const TITLE_BATCH = 100;

export const UNTITLED = "Untitled";

const TITLE_WORKERS = 3;
const COMMIT_MS = 250;

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

function compareEntries(order: SortOrder): (a: NoteEntry, b: NoteEntry) => number {
  const byTitle = (a: NoteEntry, b: NoteEntry) =>
    collator.compare(a.title || UNTITLED, b.title || UNTITLED) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  switch (order) {
    case "title":
      return byTitle;
    case "created":
      return (a, b) => b.created - a.created || byTitle(a, b);
    case "updated":
      return (a, b) => (b.updated ?? b.created) - (a.updated ?? a.created) || byTitle(a, b);
    case "manual":
      return byTitle;
  }
}

interface Folder {
  name: string;
  path: string[];
  folders: Map<string, Folder>;
  notes: NoteEntry[];
  count: number;
}

function newFolder(name: string, path: string[]): Folder {
  return { name, path, folders: new Map(), notes: [], count: 0 };
}

/**
 * The rows of the list: folders first (by name), then the folder's notes in
 * the chosen order; in the person's order, each folder's items as its list
 * in `itemOrder` gives them, those it leaves out after them. A closed folder
 * hides what it holds.
 */
export function buildRows(
  entries: Iterable<NoteEntry>,
  order: SortOrder,
  closed: ReadonlySet<string>,
  showRemoved: boolean,
  itemOrder: ItemOrder = {},
): Row[] {
  const root = newFolder("", []);
  for (const e of entries) {
    if (e.marker !== null && !showRemoved) continue;
    let f = root;
    f.count++;
    for (const seg of e.folder) {
      let next = f.folders.get(seg);
      if (!next) {
        next = newFolder(seg, [...f.path, seg]);
        f.folders.set(seg, next);
      }
      f = next;
      f.count++;
    }
    f.notes.push(e);
  }
  const cmp = compareEntries(order);
  const rows: Row[] = [];
  const walk = (f: Folder, depth: number) => {
    const container = f.path.length === 0 ? "" : folderKey(f.path);
    const subs = [...f.folders.values()].sort((a, b) => collator.compare(a.name, b.name));
    f.notes.sort(cmp);
    type Item = { item: string; folder: Folder; note?: never } | { item: string; note: NoteEntry; folder?: never };
    let items: Item[] = [...subs.map((s) => ({ item: folderKey(s.path), folder: s })), ...f.notes.map((n) => ({ item: n.id, note: n }))];
    if (order === "manual") {
      const rank = new Map<string, number>();
      (itemOrder[container] ?? []).forEach((k, i) => {
        if (!rank.has(k)) rank.set(k, i);
      });
      // Stable: the items left out keep their standard order after the listed ones.
      items = items
        .map((it, i) => ({ it, i }))
        .sort((a, b) => (rank.get(a.it.item) ?? rank.size + a.i) - (rank.get(b.it.item) ?? rank.size + b.i))
        .map(({ it }) => it);
    }
    const setSize = items.length;
    let pos = 0;
    for (const it of items) {
      if (it.folder) {
        const s = it.folder;
        const key = s.path.join("/");
        const open = !closed.has(key);
        rows.push({ kind: "folder", key: `f:${key}`, path: s.path, name: s.name, depth, count: s.count, open, posInSet: ++pos, setSize, container, item: it.item });
        if (open) walk(s, depth + 1);
      } else {
        const n = it.note;
        rows.push({
          kind: "note",
          key: `n:${n.id}`,
          id: n.id,
          title: n.title,
          depth,
          marker: n.marker,
          unreadable: n.unreadable,
          posInSet: ++pos,
          setSize,
          container,
          item: it.item,
        });
      }
    }
  };
  walk(root, 0);
  return rows;
}

/**
 * The order after `row` moved `step` places among the items of its
 * container, as the rows show them; null when it cannot go further. Items
 * of the container's list the rows do not show (notes in the trash) keep
 * their places after the shown ones.
 */
export function movedItem(rows: readonly Row[], row: Row, step: number, itemOrder: ItemOrder): ItemOrder | null {
  const shown = rows.filter((r) => r.container === row.container && r.depth === row.depth).map((r) => r.item);
  const at = shown.indexOf(row.item);
  const to = at + step;
  if (at < 0 || to < 0 || to >= shown.length) return null;
  shown.splice(at, 1);
  shown.splice(to, 0, row.item);
  const kept = new Set(shown);
  const rest = (itemOrder[row.container] ?? []).filter((k) => !kept.has(k));
  return { ...itemOrder, [row.container]: [...shown, ...rest] };
}

/** The rows a list of fixed-height rows draws: what is visible plus a margin either side. */
export function visibleWindow(
  rowCount: number,
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  overscan = 8,
): { start: number; end: number } {
  if (rowCount <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const shown = Math.ceil(Math.max(0, viewportHeight) / rowHeight) + 1;
  const start = Math.max(0, Math.min(rowCount, first - overscan));
  const end = Math.max(start, Math.min(rowCount, first + shown + overscan));
  return { start, end };
}

export class NoteListModel {
  readonly entries = signal<ReadonlyMap<string, NoteEntry>>(new Map());
  readonly order = signal<SortOrder>("title");
  readonly closed = signal<ReadonlySet<string>>(new Set());
  readonly showRemoved = signal(false);
  readonly loading = signal(false);
  readonly error = signal<string | null>(null);
  /** The person's order, as the settings hold it (or as just changed here). */
  readonly itemOrder = signal<ItemOrder>({});
  readonly rows = computed(() =>
    buildRows(this.entries.value.values(), this.order.value, this.closed.value, this.showRemoved.value, this.itemOrder.value),
  );
  private generation = 0;

  constructor(
    private readonly client: Client,
    private readonly clock: () => number = () => Date.now(),
  ) {}

  /**
   * What a load gathered so far, keeping what changed here meanwhile. A row
   * the list already held takes what the load read too: its note may have
   * changed elsewhere (a sync wrote a newer version), and no later event
   * names it again.
   */
  private commit(work: Map<string, NoteEntry>, listed: ReadonlyMap<string, NoteEntry>): void {
    const cur = this.entries.value;
    const m = new Map<string, NoteEntry>();
    for (const [id, e] of cur) {
      const w = work.get(id);
      m.set(id, w && e === listed.get(id) ? w : e);
    }
    this.entries.value = m;
  }

  /** Lists the notes, then fills in their titles a batch at a time. */
  async load(): Promise<void> {
    const gen = ++this.generation;
    batch(() => {
      this.loading.value = true;
      this.error.value = null;
    });
    try {
      const ids = await this.client.call("notes", "note_list");
      if (gen !== this.generation) return;
      const old = this.entries.value;
      const next = new Map<string, NoteEntry>();
      for (const id of ids)
        next.set(id, old.get(id) ?? {
          id,
          title: "",
          folder: [],
          marker: null,
          created: createdAt(id),
          updated: null,
          unreadable: false,
          pending: true,
        });
      this.entries.value = next;
      // A few batches at a time; the rows are rebuilt (a sort of every
      // note) a few times a second, not after every batch.
      const work = new Map(next);
      // What the rows held as of the last commit: a row still holding it
      // changed nowhere else since.
      let listed: ReadonlyMap<string, NoteEntry> = next;
      let last = this.clock();
      let cursor = 0;
      const worker = async () => {
        while (cursor < ids.length && gen === this.generation) {
          const part = ids.slice(cursor, cursor + TITLE_BATCH);
          cursor += TITLE_BATCH;
          const items = await this.client.call("notes", "note_titles_batch", { ids: part });
          if (gen !== this.generation) return;
          items.forEach((item, k) => {
            const id = part[k];
            const e = id === undefined ? undefined : work.get(id);
            if (!e) return;
            if ("Ok" in item) {
              const f = factsFromSlice(item.Ok.frontmatter_bytes, item.Ok.first_h1_line, item.Ok.title);
              work.set(e.id, { ...e, ...f, unreadable: false, pending: false });
            } else {
              work.set(e.id, { ...e, unreadable: true, pending: false });
            }
          });
          if (this.clock() - last >= COMMIT_MS) {
            last = this.clock();
            this.commit(work, listed);
            listed = new Map(work);
          }
        }
      };
      await Promise.all(Array.from({ length: TITLE_WORKERS }, worker));
      if (gen === this.generation) this.commit(work, listed);
    } catch (e) {
      if (gen === this.generation) this.error.value = describeError(e);
    } finally {
      if (gen === this.generation) this.loading.value = false;
    }
  }

  /** A note's text changed here: its row follows without a reload. */
  upsert(id: string, text: string): void {
    const m = new Map(this.entries.value);
    const old = m.get(id);
    m.set(id, {
      id,
      created: old?.created ?? createdAt(id),
      ...factsOf(text),
      unreadable: false,
      pending: false,
    });
    this.entries.value = m;
  }

  /** "notes://deleted" or a deletion here: the note leaves the list. */
  remove(id: string): void {
    if (!this.entries.value.has(id)) return;
    const m = new Map(this.entries.value);
    m.delete(id);
    this.entries.value = m;
  }

  /**
   * "notes://deleted": the note leaves every view at once; when it still
   * exists (trashed or archived) it comes back under its marker, which the
   * list shows only when asked to.
   */
  async removed(id: string): Promise<void> {
    this.remove(id);
    try {
      const [item] = await this.client.call("notes", "note_titles_batch", { ids: [id] });
      if (item && "Ok" in item) {
        const f = factsFromSlice(item.Ok.frontmatter_bytes, item.Ok.first_h1_line, item.Ok.title);
        if (f.marker === null) return;
        const m = new Map(this.entries.value);
        m.set(id, { id, created: createdAt(id), ...f, unreadable: false, pending: false });
        this.entries.value = m;
      }
    } catch {
      // The next load shows it as it is.
    }
  }

  /** One note changed outside this window (a sync merge): its row follows. */
  async refresh(id: string): Promise<void> {
    try {
      const [item] = await this.client.call("notes", "note_titles_batch", { ids: [id] });
      if (!item) return;
      if (!("Ok" in item)) {
        if (item.Err.kind === "NoteNotFound") this.remove(id);
        return;
      }
      const f = factsFromSlice(item.Ok.frontmatter_bytes, item.Ok.first_h1_line, item.Ok.title);
      const m = new Map(this.entries.value);
      m.set(id, { id, created: createdAt(id), ...f, unreadable: false, pending: false });
      this.entries.value = m;
    } catch {
      // The next load shows it as it is.
    }
  }

  toggleFolder(path: string[]): void {
    const key = path.join("/");
    const s = new Set(this.closed.value);
    if (s.has(key)) s.delete(key);
    else s.add(key);
    this.closed.value = s;
  }

  titleOf(id: string): string {
    return this.entries.value.get(id)?.title || UNTITLED;
  }

  clear(): void {
    this.generation++;
    batch(() => {
      this.entries.value = new Map();
      this.loading.value = false;
      this.error.value = null;
    });
  }
}
