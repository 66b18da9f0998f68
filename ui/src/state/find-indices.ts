// What the finding screens ask of the vault's indices, and what follows the
// indices while a vault is open: deleted notes leave them, a version that
// could not be kept is told, an idle lock saves them first.
import type { Client, Unsubscribe } from "../api/client";
import type {
  CalendarRange,
  CandidateEdge,
  NoteSummary,
  PropertyEntry,
  TagTreeNode,
  VaultTask,
  WikilinkEdge,
} from "../api/commands";
import { CommandError } from "../api/errors";
import { flushPersist, removeNoteFacts } from "../indices/push";

/** One question to the back end, asked again by a screen when the indices change. */
export type Ask<T> = (client: Client) => Promise<T>;

export const askOrphans: Ask<string[]> = (c) => c.call("vault-indices", "vault_indices_orphans");

export const askPropertyKeys: Ask<string[]> = (c) => c.call("vault-indices", "vault_indices_property_keys");

export const askPropertyValues =
  (key: string | null): Ask<[string, PropertyEntry][]> =>
  async (c) =>
    key === null ? [] : await c.call("vault-indices", "vault_indices_property_values", { key });

export const askTagTree: Ask<TagTreeNode[]> = (c) => c.call("vault-indices", "vault_indices_tag_tree");

export const askByTag =
  (chosen: string | null): Ask<string[]> =>
  async (c) =>
    chosen === null ? [] : await c.call("vault-indices", "vault_indices_by_tag", { foldedTag: chosen });

export const askTasks: Ask<VaultTask[]> = (c) => c.call("vault-indices", "vault_indices_tasks");

export const askBacklinkCandidates =
  (key: string | null): Ask<CandidateEdge[]> =>
  async (c) =>
    key === null ? [] : await c.call("vault-indices", "vault_indices_backlink_candidates", { titleKey: key });

export const askForward =
  (noteId: string): Ask<WikilinkEdge[]> =>
  (c) =>
    c.call("vault-indices", "vault_indices_forward", { noteId });

interface MonthWindow {
  windowStart: string;
  windowEnd: string;
}

// A zone the back end's database lacks: the month is shown in UTC instead.
const inZone = async <T>(z: string | null, ask: (zone: string | null) => Promise<T>): Promise<T> => {
  try {
    return await ask(z);
  } catch (e) {
    if (z !== null && e instanceof CommandError && e.kind === "CalendarZoneUnreadable") return await ask(null);
    throw e;
  }
};

export const askCalendarRange =
  (win: MonthWindow, z: string | null): Ask<CalendarRange> =>
  (c) =>
    inZone(z, (zone) =>
      c.call("vault-indices", "vault_indices_calendar_range", { windowStart: win.windowStart, windowEnd: win.windowEnd, bounded: true, zone }),
    );

export const askCalendarSeries =
  (win: MonthWindow, z: string | null): Ask<CalendarRange> =>
  (c) =>
    inZone(z, (zone) => c.call("vault-indices", "vault_indices_calendar_series", { windowStart: win.windowStart, windowEnd: win.windowEnd, zone }));

// The indices' note list, one answer per vault and push: every open note's
// panel needs it, and a vault of many thousands of notes makes it a large
// answer to ask for again on each open.
let summaries: { client: Client; vault: string | null; version: number; rows: Promise<NoteSummary[]> } | null = null;

export function noteSummaries(client: Client, vault: string | null, version: number): Promise<NoteSummary[]> {
  const held = summaries;
  if (held && held.client === client && held.vault === vault && held.version === version) return held.rows;
  const rows = client.call("vault-indices", "vault_indices_notes");
  const entry = { client, vault, version, rows };
  summaries = entry;
  // A failure is not kept: the next view asks again.
  rows.catch(() => {
    if (summaries === entry) summaries = null;
  });
  return rows;
}

/** Follows the back end's events about the indices; answers what stops them. */
export function followIndexEvents(client: Client, writeFailed: (noteId: string) => void): Unsubscribe[] {
  return [
    client.listen("notes://deleted", (id) => void removeNoteFacts(client, id).catch(() => {})),
    client.listen("snapshot://write-failed", writeFailed),
    // An idle lock wipes the indices: save what was pushed since the last save first.
    client.listen("vault-lock-imminent", () => void flushPersist()),
  ];
}
