// The arrangement of the window the vault keeps between sessions: the notes
// open as tabs in the main window, the one shown, the note split beside or
// below it, and the notes shown in windows of their own. The store takes it as an opaque text; this is its
// one reader and writer.

export type SplitDirection = "beside" | "below";

export interface Workspace {
  /** The note shown in the main window. */
  open: string | null;
  /** The notes open as tabs, in their order (the one shown among them). */
  tabs: string[];
  /** The notes shown in detached windows, in the order they opened. */
  windows: string[];
  /** The second note of a split pane, and where it stands. */
  split: { note: string; direction: SplitDirection } | null;
  /**
   * Text a lock found unsaved (a change that met one made elsewhere), in the
   * main pane and in the split, to show again after the unlock: the page
   * that held it ends with the lock.
   */
  kept?: { main: KeptText | null; split: KeptText | null };
}

/** A note's unsaved text (`mine`) and the stored text it was based on. */
export interface KeptText {
  note: string;
  mine: string;
  base: string;
}

export const EMPTY_WORKSPACE: Workspace = { open: null, tabs: [], windows: [], split: null };

/** The most the vault stores of a workspace, in UTF-8 bytes. */
export const MAX_WORKSPACE_BYTES = 1024 * 1024;

const VERSION = 2;
/** More windows than a person keeps open are not reopened at once. */
export const MAX_WINDOWS = 16;
/** Nor more tabs than a tab strip shows. */
export const MAX_TABS = 32;
const MAX_ID = 128;

const isId = (x: unknown): x is string => typeof x === "string" && x !== "" && x.length <= MAX_ID;
const ids = (x: unknown, max: number): string[] => (Array.isArray(x) ? [...new Set(x.filter(isId))].slice(0, max) : []);

/** The stored text as a workspace; anything unreadable reads as none. */
export function parseWorkspace(text: string | null | undefined): Workspace {
  if (!text) return EMPTY_WORKSPACE;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return EMPTY_WORKSPACE;
  }
  if (typeof v !== "object" || v === null) return EMPTY_WORKSPACE;
  const o = v as { v?: unknown; open?: unknown; tabs?: unknown; windows?: unknown; split?: unknown };
  // The first form kept one note and no tabs.
  if (o.v !== VERSION && o.v !== 1) return EMPTY_WORKSPACE;
  const open = isId(o.open) ? o.open : null;
  const tabs = o.v === 1 ? [] : ids(o.tabs, MAX_TABS);
  // The note shown is always one of the tabs.
  if (open !== null && !tabs.includes(open)) tabs.splice(Math.min(tabs.length, MAX_TABS - 1), tabs.length, open);
  const w: Workspace = { open, tabs, windows: ids(o.windows, MAX_WINDOWS), split: splitOf(o.split, open) };
  const kept = keptOf((o as { kept?: unknown }).kept);
  if (kept) w.kept = kept;
  return w;
}

function keptTextOf(x: unknown): KeptText | null {
  if (typeof x !== "object" || x === null) return null;
  const o = x as { note?: unknown; mine?: unknown; base?: unknown };
  if (!isId(o.note) || typeof o.mine !== "string" || typeof o.base !== "string") return null;
  return { note: o.note, mine: o.mine, base: o.base };
}

function keptOf(x: unknown): Workspace["kept"] | null {
  if (typeof x !== "object" || x === null) return null;
  const o = x as { main?: unknown; split?: unknown };
  const main = keptTextOf(o.main);
  const split = keptTextOf(o.split);
  return main || split ? { main, split } : null;
}

// The split is a member of its own, which a reader of the same version that
// knows nothing of it passes over; one note is never both panes.
function splitOf(x: unknown, open: string | null): Workspace["split"] {
  if (typeof x !== "object" || x === null) return null;
  const o = x as { note?: unknown; direction?: unknown };
  if (!isId(o.note) || o.note === open) return null;
  return { note: o.note, direction: o.direction === "below" ? "below" : "beside" };
}

/**
 * The workspace as the vault stores it. Kept text that would take it over
 * the vault's bound is left out (the arrangement is still stored).
 */
export function workspaceText(w: Workspace): string {
  const plain = {
    v: VERSION,
    open: w.open,
    tabs: w.tabs.slice(0, MAX_TABS),
    windows: w.windows.slice(0, MAX_WINDOWS),
    ...(w.split ? { split: w.split } : {}),
  };
  if (w.kept && (w.kept.main || w.kept.split)) {
    const text = JSON.stringify({ ...plain, kept: w.kept });
    if (new TextEncoder().encode(text).length <= MAX_WORKSPACE_BYTES) return text;
  }
  return JSON.stringify(plain);
}
