// The colours of notes and folders and the icons of folders the settings
// give (keyed by note id or by folder path, "A/B"), and where new notes go.
import type { Prefs } from "../api/settings";
import { folderPath } from "./notes-text";

/** The colours a person picks from, by the name stored. */
export const ITEM_COLORS: readonly { name: string; label: string; css: string }[] = [
  { name: "red", label: "Red", css: "#d64545" },
  { name: "orange", label: "Orange", css: "#d9822b" },
  { name: "yellow", label: "Yellow", css: "#c9a200" },
  { name: "green", label: "Green", css: "#3f9d4f" },
  { name: "blue", label: "Blue", css: "#3d7fd9" },
  { name: "purple", label: "Purple", css: "#8a55c9" },
  { name: "pink", label: "Pink", css: "#d4579a" },
  { name: "grey", label: "Grey", css: "#808890" },
];

/** The CSS colour of a stored one: a known name or "#rrggbb"; anything else none. */
export function itemColor(stored: string | undefined): string | null {
  if (stored === undefined) return null;
  const named = ITEM_COLORS.find((c) => c.name === stored);
  if (named) return named.css;
  return /^#[0-9a-fA-F]{6}$/.test(stored) ? stored : null;
}

export function folderKey(path: readonly string[]): string {
  return path.join("/");
}

/** A folder's icon: a short text (an emoji or two), never markup. */
export function folderIcon(icons: Readonly<Record<string, string>> | undefined, path: readonly string[]): string | null {
  const v = icons?.[folderKey(path)]?.trim();
  return v ? [...v].slice(0, 4).join("") : null;
}

/** The map with `key` set to `value`, or without it for none. */
export function withEntry(map: Readonly<Record<string, string>>, key: string, value: string | null): Record<string, string> {
  const out = { ...map };
  if (value === null || value.trim() === "") delete out[key];
  else out[key] = value.trim();
  return out;
}

/** The folder of a new note: the vault's top, the chosen folder, or `here` (the open note's). */
export function newNoteFolder(p: Pick<Prefs, "new_note_location" | "new_note_location_folder"> | null, here: () => string[]): string[] {
  if (p?.new_note_location === "root") return [];
  if (p?.new_note_location === "specific" && p.new_note_location_folder) return folderPath(p.new_note_location_folder);
  return here();
}
