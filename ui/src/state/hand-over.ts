// What a page hands to the fresh page the shell loads in its place at a lock
// (in a web process of its own, so nothing the old page held stays in
// memory): the vault whose unlock screen shows next, and where the notes
// stood. Ids and positions only: the text passes through the shell, which
// keeps it while the vault is locked.

/** A note's caret (anchor, head) and the first line in sight, as offsets. */
export type NotePlace = { anchor: number; head: number; top: number };

export interface HandOver {
  vault: string | null;
  places: [string, NotePlace][];
}

const VERSION = 1;
/** No more places than the editor keeps. */
export const MAX_PLACES = 8;
const MAX_ID = 128;

const isId = (x: unknown): x is string => typeof x === "string" && x !== "" && x.length <= MAX_ID;
const isOffset = (x: unknown): x is number => typeof x === "number" && Number.isSafeInteger(x) && x >= 0;

export function handOverText(h: HandOver): string {
  return JSON.stringify({
    v: VERSION,
    vault: h.vault,
    places: h.places.slice(-MAX_PLACES).map(([id, p]) => [id, p.anchor, p.head, p.top]),
  });
}

/** The text handed over as a hand-over; anything unreadable reads as none. */
export function parseHandOver(text: string | null | undefined): HandOver {
  const none: HandOver = { vault: null, places: [] };
  if (!text) return none;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return none;
  }
  if (typeof v !== "object" || v === null) return none;
  const o = v as { v?: unknown; vault?: unknown; places?: unknown };
  if (o.v !== VERSION) return none;
  const places: [string, NotePlace][] = [];
  if (Array.isArray(o.places))
    for (const p of o.places.slice(-MAX_PLACES)) {
      if (!Array.isArray(p) || p.length !== 4) continue;
      const [id, anchor, head, top] = p as unknown[];
      if (isId(id) && isOffset(anchor) && isOffset(head) && isOffset(top)) places.push([id, { anchor, head, top }]);
    }
  return { vault: isId(o.vault) ? o.vault : null, places };
}

// The vault the page this one replaced had open: its unlock now is no start
// of the program.
let openBefore: string | null = null;

export function setOpenBefore(vault: string | null): void {
  openBefore = vault;
}

export function wasOpenBefore(vault: string): boolean {
  return openBefore === vault;
}
