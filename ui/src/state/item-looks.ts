// The colours of notes and folders and the icons of folders the settings
// give, keyed by note id or by folder key ("A/B/", the folder's path ending in
// "/"), and where new notes go. Colours and icons are stored by name, the
// names every device of the vault reads; the page draws each its own way.
import type { Prefs } from "../api/settings";
import { folderPath } from "./notes-text";

/** The colour slots a person picks from, by the name stored. */
export const ITEM_COLORS: readonly { name: string; label: string; css: string }[] = [
  { name: "clay", label: "Clay", css: "#b8553a" },
  { name: "ochre", label: "Ochre", css: "#c08a1e" },
  { name: "moss", label: "Moss", css: "#5f8a3a" },
  { name: "slate", label: "Slate", css: "#4f6d8a" },
  { name: "plum", label: "Plum", css: "#8a4f7d" },
  { name: "stone", label: "Stone", css: "#857f76" },
];

/** The CSS colour of a stored slot; a name this page does not know draws none. */
export function itemColor(stored: string | undefined): string | null {
  return ITEM_COLORS.find((c) => c.name === stored)?.css ?? null;
}

/** The folder icons a person picks from, by the name stored, each drawn as a symbol. */
export const FOLDER_ICONS: readonly { name: string; label: string; glyph: string }[] = [
  { name: "book", label: "Book", glyph: "📖" },
  { name: "briefcase", label: "Briefcase", glyph: "💼" },
  { name: "code", label: "Code", glyph: "⌨" },
  { name: "star", label: "Star", glyph: "★" },
  { name: "archive", label: "Archive", glyph: "🗄" },
  { name: "image", label: "Image", glyph: "🖼" },
  { name: "music", label: "Music", glyph: "♪" },
  { name: "heart", label: "Heart", glyph: "♥" },
  { name: "bookmark", label: "Bookmark", glyph: "🔖" },
  { name: "flag", label: "Flag", glyph: "⚑" },
  { name: "hash", label: "Hash", glyph: "#" },
  { name: "globe", label: "Globe", glyph: "🌐" },
  { name: "leaf", label: "Leaf", glyph: "🍃" },
  { name: "flask", label: "Flask", glyph: "⚗" },
  { name: "calendar", label: "Calendar", glyph: "📅" },
  { name: "inbox", label: "Inbox", glyph: "📥" },
  { name: "pencil", label: "Pencil", glyph: "✎" },
  { name: "lightbulb", label: "Light bulb", glyph: "💡" },
  { name: "target", label: "Target", glyph: "◎" },
  { name: "file", label: "File", glyph: "📄" },
  { name: "pin", label: "Pin", glyph: "📌" },
  { name: "coffee", label: "Coffee", glyph: "☕" },
  { name: "camera", label: "Camera", glyph: "📷" },
  { name: "cpu", label: "Chip", glyph: "🖥" },
  { name: "database", label: "Database", glyph: "🛢" },
  { name: "graduation", label: "Graduation", glyph: "🎓" },
  { name: "home", label: "Home", glyph: "⌂" },
  { name: "package", label: "Package", glyph: "📦" },
  { name: "shield", label: "Shield", glyph: "🛡" },
  { name: "users", label: "People", glyph: "👥" },
  { name: "clock", label: "Clock", glyph: "⏲" },
  { name: "compass", label: "Compass", glyph: "🧭" },
];

/** The key of a folder in the item maps: its path, ending in "/". */
export function folderKey(path: readonly string[]): string {
  return `${path.join("/")}/`;
}

/** A folder's icon as drawn: the symbol of the name stored, none for a name this page does not know. */
export function folderIcon(icons: Readonly<Record<string, string>> | undefined, path: readonly string[]): string | null {
  const name = icons?.[folderKey(path)];
  return FOLDER_ICONS.find((i) => i.name === name)?.glyph ?? null;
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

/**
 * The colour and order maps without a note deleted for good: a map that
 * named it, else null. Its place in other devices' records goes with the
 * change as the settings sync.
 */
export function withoutNote(
  p: Pick<Prefs, "item_colors" | "item_order">,
  id: string,
): { colors: Record<string, string> | null; order: Record<string, string[]> | null } {
  const colors = Object.hasOwn(p.item_colors, id) ? withEntry(p.item_colors, id, null) : null;
  const named = Object.values(p.item_order).some((l) => l.includes(id));
  const order = named ? Object.fromEntries(Object.entries(p.item_order).map(([k, l]) => [k, l.filter((x) => x !== id)])) : null;
  return { colors, order };
}
