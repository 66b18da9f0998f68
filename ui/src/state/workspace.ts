// The arrangement of the window the vault keeps between sessions: the note
// open in the main window and the notes shown in windows of their own. The
// store takes it as an opaque text; this is its one reader and writer.

export interface Workspace {
  /** The note open in the main window. */
  open: string | null;
  /** The notes shown in detached windows, in the order they opened. */
  windows: string[];
}

export const EMPTY_WORKSPACE: Workspace = { open: null, windows: [] };

const VERSION = 1;
/** More windows than a person keeps open are not reopened at once. */
export const MAX_WINDOWS = 16;
const MAX_ID = 128;

const isId = (x: unknown): x is string => typeof x === "string" && x !== "" && x.length <= MAX_ID;

/** The stored text as a workspace; anything unreadable reads as none. */
export function parseWorkspace(text: string | null | undefined): Workspace {
  if (!text) return EMPTY_WORKSPACE;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return EMPTY_WORKSPACE;
  }
  if (typeof v !== "object" || v === null || (v as { v?: unknown }).v !== VERSION) return EMPTY_WORKSPACE;
  const o = v as { open?: unknown; windows?: unknown };
  const windows = Array.isArray(o.windows) ? [...new Set(o.windows.filter(isId))].slice(0, MAX_WINDOWS) : [];
  return { open: isId(o.open) ? o.open : null, windows };
}

export function workspaceText(w: Workspace): string {
  return JSON.stringify({ v: VERSION, open: w.open, windows: w.windows.slice(0, MAX_WINDOWS) });
}
