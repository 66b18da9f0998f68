// Following links between notes: which note a wiki link names (by the
// indices' title key of the titles the back end resolved), and the way back
// and forward through the links followed.
import { signal } from "@preact/signals";
import { wikiEdge } from "../indices/extract";
import { titleKey } from "../indices/keys";
import type { NoteEntry } from "./notes-list";

/** The live note a wiki link's inside names, or null; with the title it names. */
export function resolveWikiTarget(
  inner: string,
  entries: Iterable<NoteEntry>,
  self: string | null,
): { id: string | null; title: string } {
  const edge = wikiEdge(inner, false, 0, 0);
  if (edge.targetKind === "self") return { id: self, title: "" };
  const title = (edge.target.split("/").pop() ?? "").replace(/\.md$/i, "");
  if (edge.targetKind !== "note") return { id: null, title };
  for (const e of entries) if (e.marker === null && titleKey(e.title) === edge.titleKey) return { id: e.id, title };
  return { id: null, title };
}

/** The notes left by following links, and those gone back from. */
/**
 * The wiki link that names a note by its title, to paste into another note;
 * null when no link could name it (no title, or one holding what a link
 * reads as its end, a heading or a folder: "]]", "|", "#", "/"…).
 */
export function noteLinkText(title: string): string | null {
  const t = title.trim();
  if (t === "" || /[[\]\n]/.test(t)) return null;
  const edge = wikiEdge(t, false, 0, 0);
  return edge.targetKind === "note" && edge.titleKey === titleKey(t) ? `[[${t}]]` : null;
}

export class LinkHistory {
  readonly back = signal<readonly string[]>([]);
  readonly forward = signal<readonly string[]>([]);

  /** A link from `from` was followed. */
  followed(from: string | null): void {
    if (from === null) return;
    this.back.value = [...this.back.value, from].slice(-100);
    this.forward.value = [];
  }

  /** The note to go back to from `current`, or null. */
  goBack(current: string | null): string | null {
    const b = this.back.value;
    const to = b[b.length - 1];
    if (to === undefined) return null;
    this.back.value = b.slice(0, -1);
    if (current !== null) this.forward.value = [current, ...this.forward.value];
    return to;
  }

  goForward(current: string | null): string | null {
    const [to, ...rest] = this.forward.value;
    if (to === undefined) return null;
    this.forward.value = rest;
    if (current !== null) this.back.value = [...this.back.value, current];
    return to;
  }

  clear(): void {
    this.back.value = [];
    this.forward.value = [];
  }
}

export const linkHistory = new LinkHistory();

/** A followed link to a note that does not exist yet: the offer to create it. */
export const missingLink = signal<string | null>(null);
