// The notes graph: the vault's notes (those not put away) and the links
// between them as the indices hold them, and the saved positions the graph
// layout store keeps for the next time.
import type { Client } from "../api/client";
import type { NoteSummary } from "../api/commands";
import { titleKey } from "../indices/keys";
import type { GraphShape, Layout } from "./graph-layout";

export interface GraphNote {
  id: string;
  title: string;
  folder: string | null;
  tags: string[];
  summary: NoteSummary;
}

export interface GraphData extends GraphShape {
  notes: GraphNote[];
}

/** Links are asked for this many notes at a time. */
const LINK_WORKERS = 16;

export function graphNotes(rows: readonly NoteSummary[]): GraphNote[] {
  return rows
    .filter((n) => n.trashed === null && n.deleted === null && n.archived === null && n.live !== false)
    .map((n) => ({ id: n.noteId, title: n.title ?? "", folder: n.folder, tags: n.tags.map((t) => t.folded), summary: n }));
}

/**
 * The links between `notes`, each pair once whatever its direction or
 * count: a link names a note by its title key, as the backlinks do (of two
 * notes with one title the later in the list is the one found).
 */
export async function graphLinks(
  client: Client,
  notes: readonly GraphNote[],
  progress: (done: number) => void = () => {},
): Promise<Uint32Array> {
  const byKey = new Map<string, number>();
  notes.forEach((n, i) => {
    if (n.title.trim() !== "") byKey.set(titleKey(n.title), i);
  });
  const seen = new Set<number>();
  const pairs: number[] = [];
  let next = 0;
  let done = 0;
  const worker = async () => {
    while (next < notes.length) {
      const from = next++;
      const edges = await client.call("vault-indices", "vault_indices_forward", { noteId: notes[from]!.id });
      for (const e of edges) {
        const to = e.titleKey !== "" ? byKey.get(e.titleKey) : undefined;
        if (to === undefined || to === from) continue;
        const a = Math.min(from, to);
        const b = Math.max(from, to);
        const key = a * notes.length + b;
        if (seen.has(key)) continue;
        seen.add(key);
        pairs.push(a, b);
      }
      done++;
      if (done % 200 === 0) progress(done);
    }
  };
  await Promise.all(Array.from({ length: Math.min(LINK_WORKERS, notes.length) }, worker));
  progress(done);
  return Uint32Array.from(pairs);
}

export async function loadGraph(client: Client, progress?: (done: number, total: number) => void): Promise<GraphData> {
  const notes = graphNotes(await client.call("vault-indices", "vault_indices_notes"));
  const links = await graphLinks(client, notes, (d) => progress?.(d, notes.length));
  return { notes, count: notes.length, links };
}

/** The layout the graph saved last time, by note id (none when nothing readable is kept). */
export async function readSavedLayout(client: Client): Promise<Map<string, [number, number]>> {
  return parseSavedLayout(await client.call("graph-layout", "graph_layout_read").catch(() => null));
}

/** Kept for the next time; a failure only means the layout is made again then. */
export async function saveLayout(client: Client, notes: readonly GraphNote[], layout: Layout): Promise<void> {
  await client.call("graph-layout", "graph_layout_write", { payload: encodeLayout(notes, layout) }).catch(() => {});
}

const LAYOUT_VERSION = 1;

/** The saved positions by note id; anything unreadable reads as none (the layout is computed again). */
export function parseSavedLayout(text: string | null): Map<string, [number, number]> {
  const out = new Map<string, [number, number]>();
  if (text === null) return out;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return out;
  }
  if (typeof parsed !== "object" || parsed === null) return out;
  const rec = parsed as { version?: unknown; positions?: unknown };
  if (rec.version !== LAYOUT_VERSION || typeof rec.positions !== "object" || rec.positions === null) return out;
  for (const [id, p] of Object.entries(rec.positions as Record<string, unknown>)) {
    if (Array.isArray(p) && p.length === 2 && Number.isFinite(p[0]) && Number.isFinite(p[1]))
      out.set(id, [p[0] as number, p[1] as number]);
  }
  return out;
}

export function encodeLayout(notes: readonly GraphNote[], layout: Layout): string {
  const positions: Record<string, [number, number]> = {};
  notes.forEach((n, i) => {
    positions[n.id] = [Math.round(layout.x[i]! * 10) / 10, Math.round(layout.y[i]! * 10) / 10];
  });
  return JSON.stringify({ version: LAYOUT_VERSION, positions });
}

export function savedFor(notes: readonly GraphNote[], saved: ReadonlyMap<string, [number, number]>): ([number, number] | null)[] {
  return notes.map((n) => saved.get(n.id) ?? null);
}
