// Every action a person can take from the keyboard, the toolbar, the slash
// menu or the palette: one id, one label, the chords it answers to by
// default. The vault's "keymap" setting rebinds an id; what runs an action
// is registered by the screen that can run it.
import { signal } from "@preact/signals";

export type ActionGroup = "app" | "note" | "format" | "insert";

export interface Action {
  id: string;
  label: string;
  group: ActionGroup;
  chords: readonly string[];
  /** The text a slash-menu entry or toolbar button shows, when shorter than the label. */
  short?: string;
}

const A = (id: string, label: string, group: ActionGroup, chords: string[] = [], short?: string): Action =>
  short === undefined ? { id, label, group, chords } : { id, label, group, chords, short };

/** The registry, in the order the palette and the settings list it. */
export const ACTIONS: readonly Action[] = [
  A("note.new", "New note", "app", ["Ctrl+N"]),
  A("switcher.open", "Open a note (quick switcher)", "app", ["Ctrl+O", "Ctrl+P"]),
  A("palette.open", "Command palette", "app", ["Ctrl+Shift+P"]),
  A("search.open", "Search the vault", "app", ["Ctrl+Shift+F"]),
  A("vault.lock", "Lock the vault", "app", ["Ctrl+L"]),
  A("nav.back", "Go back", "app", ["Alt+ArrowLeft"]),
  A("nav.forward", "Go forward", "app", ["Alt+ArrowRight"]),
  A("view.cycle", "Switch view mode (source, live preview, reading)", "note", ["Ctrl+E"]),
  A("link.follow", "Follow the link at the cursor", "note", ["Ctrl+Enter"]),
  A("task.toggle", "Tick or untick the task at the cursor", "note", []),
  A("note.window", "Open the note in a new window", "note", []),
  A("tab.next", "Show the next tab", "note", ["Ctrl+PageDown"]),
  A("tab.previous", "Show the tab before", "note", ["Ctrl+PageUp"]),
  A("tab.close", "Close the tab", "note", []),
  A("note.archive", "Archive the note (or take it out of the archive)", "note", []),
  A("note.trash", "Move the note to the trash (or restore it)", "note", []),
  A("note.delete", "Delete the note", "note", []),
  A("panel.toggle", "Show or hide the right panel", "app", ["Ctrl+Shift+B"]),
  A("note.attach", "Attach a file", "note", []),
  A("note.export", "Export the note", "note", []),
  A("note.history", "Show the note's history", "note", []),
  A("format.bold", "Bold", "format", ["Ctrl+B"], "B"),
  A("format.italic", "Italic", "format", ["Ctrl+I"], "I"),
  A("format.strike", "Strikethrough", "format", [], "S"),
  A("format.code", "Inline code", "format", [], "Code"),
  A("format.link", "Link", "format", ["Ctrl+K"]),
  A("format.h1", "Heading 1", "format", [], "H1"),
  A("format.h2", "Heading 2", "format", [], "H2"),
  A("format.h3", "Heading 3", "format", [], "H3"),
  A("format.bullets", "Bulleted list", "format", [], "• List"),
  A("format.numbers", "Numbered list", "format", [], "1. List"),
  A("format.task", "Task list", "format", [], "Task"),
  A("format.quote", "Quote", "format", []),
  A("insert.wikilink", "Link to a note", "insert", [], "[[ ]]"),
  A("insert.table", "Table", "insert", []),
  A("insert.codeblock", "Code block", "insert", []),
  A("insert.rule", "Horizontal rule", "insert", [], "Rule"),
];

const byId = new Map(ACTIONS.map((a) => [a.id, a]));

export function actionById(id: string): Action | undefined {
  return byId.get(id);
}

/** The entries the toolbar and the slash menu offer. */
export const EDITING_ACTIONS: readonly Action[] = ACTIONS.filter((a) => a.group === "format" || a.group === "insert");

export type Keymap = Readonly<Record<string, readonly string[]>>;

/**
 * The chords of every action: the keymap's entry for an id replaces its
 * defaults (an empty entry unbinds it).
 */
export function bindings(keymap: Keymap | null | undefined): Map<string, readonly string[]> {
  const out = new Map<string, readonly string[]>();
  for (const a of ACTIONS) out.set(a.id, keymap && Object.hasOwn(keymap, a.id) ? (keymap[a.id] ?? []) : a.chords);
  return out;
}

/** Each chord with the actions bound to it, in registry order. */
export function chordTable(b: ReadonlyMap<string, readonly string[]>): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const [id, chords] of b)
    for (const c of chords) {
      const ids = out.get(c) ?? [];
      if (!ids.includes(id)) ids.push(id);
      out.set(c, ids);
    }
  return out;
}

/** The chords bound to more than one action, with those actions. */
export function conflicts(b: ReadonlyMap<string, readonly string[]>): Map<string, string[]> {
  return new Map([...chordTable(b)].filter(([, ids]) => ids.length > 1));
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock"]);

/** A key press as a chord ("Ctrl+Shift+P"), or null for a modifier alone. */
export function chordOf(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): string | null {
  if (MODIFIER_KEYS.has(e.key) || e.key === "" || e.key === "Dead" || e.key === "Unidentified") return null;
  const key = e.key === " " ? "Space" : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  // A shifted character is its own key ("?"); a shifted letter or named key keeps the Shift.
  if (e.shiftKey && (key.length > 1 || key.toLowerCase() !== key.toUpperCase())) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  parts.push(key);
  return parts.join("+");
}

/** A chord as a person reads it. */
export function chordLabel(chord: string): string {
  return chord.replace("ArrowLeft", "←").replace("ArrowRight", "→").replace("ArrowUp", "↑").replace("ArrowDown", "↓");
}

/** Entries in the order a setting gives (unknown ids left out, the rest after in their own order), without the hidden. */
export function arranged<T extends { id: string }>(items: readonly T[], order: readonly string[], hidden: readonly string[] = []): T[] {
  const rank = (id: string) => {
    const i = order.indexOf(id);
    return i < 0 ? order.length + items.findIndex((x) => x.id === id) : i;
  };
  return items.filter((x) => !hidden.includes(x.id)).sort((a, b) => rank(a.id) - rank(b.id));
}

type Runner = () => void | boolean | Promise<unknown>;

/** What runs each action now; the screens that can run one register it while shown. */
const runners = new Map<string, Runner[]>();
/** Bumped when the runners change (the palette lists what can run). */
export const runnersVersion = signal(0);

/** Registers what runs an action; the last registered runs. Answers the unregister. */
export function provide(id: string, run: Runner): () => void {
  const list = runners.get(id) ?? [];
  list.push(run);
  runners.set(id, list);
  runnersVersion.value++;
  return () => {
    const l = runners.get(id);
    const i = l?.lastIndexOf(run) ?? -1;
    if (l && i >= 0) l.splice(i, 1);
    runnersVersion.value++;
  };
}

export function canRun(id: string): boolean {
  return (runners.get(id)?.length ?? 0) > 0;
}

/** Runs an action; false when nothing can run it now. */
export function run(id: string): boolean {
  const l = runners.get(id);
  const r = l?.[l.length - 1];
  if (!r) return false;
  const out = r();
  return out !== false;
}

/** The action a chord runs now (the first bound to it that can run), or null. */
export function actionForChord(table: ReadonlyMap<string, readonly string[]>, chord: string): string | null {
  for (const id of table.get(chord) ?? []) if (canRun(id)) return id;
  return null;
}
