// Today's note: found by its folder and title, else made from the daily
// settings (folder, date format, template), the way the command line makes it;
// and opening it from the sidebar, the ribbon or the home page.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import { describeError } from "../api/errors";
import type { Prefs } from "../api/settings";
import { pushNoteFacts } from "../indices/push";
import type { AppModel } from "./app";
import { notesFor } from "./app-notes";
import type { NoteListModel } from "./notes-list";
import { folderPath, splitFrontmatter } from "./notes-text";
import { openNote } from "./open-note";
import { prefsFor } from "./prefs";

export const DAILY_DEFAULT_FOLDER = "Daily/";
export const DAILY_DEFAULT_FORMAT = "YYYY-MM-DD";

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/**
 * A date in a format of tokens (YYYY, YY, MMMM, MMM, MM, M, DD, D, dddd,
 * ddd); text in square brackets is kept as it is.
 */
export function formatDailyDate(d: { year: number; month: number; day: number; weekday: number }, format: string): string {
  const tokens: [string, () => string][] = [
    ["YYYY", () => pad(d.year, 4)],
    ["YY", () => pad(d.year % 100, 2)],
    ["MMMM", () => MONTHS[d.month - 1] ?? ""],
    ["MMM", () => (MONTHS[d.month - 1] ?? "").slice(0, 3)],
    ["MM", () => pad(d.month, 2)],
    ["M", () => String(d.month)],
    ["DD", () => pad(d.day, 2)],
    ["D", () => String(d.day)],
    ["dddd", () => DAYS[d.weekday] ?? ""],
    ["ddd", () => (DAYS[d.weekday] ?? "").slice(0, 3)],
  ];
  let out = "";
  let i = 0;
  outer: while (i < format.length) {
    if (format[i] === "[") {
      const end = format.indexOf("]", i + 1);
      if (end > 0) {
        out += format.slice(i + 1, end);
        i = end + 1;
        continue;
      }
    }
    for (const [t, f] of tokens) {
      if (format.startsWith(t, i)) {
        out += f();
        i += t.length;
        continue outer;
      }
    }
    out += format[i];
    i++;
  }
  return out;
}

export interface LocalNow {
  year: number;
  month: number;
  day: number;
  weekday: number;
  hour: number;
  minute: number;
}

export function localNow(at: Date = new Date()): LocalNow {
  return {
    year: at.getFullYear(),
    month: at.getMonth() + 1,
    day: at.getDate(),
    weekday: at.getDay(),
    hour: at.getHours(),
    minute: at.getMinutes(),
  };
}

/** The daily folder as path segments (absent: "Daily/"; empty: the vault's top). */
export function dailyFolder(p: Prefs | null): string[] {
  return folderPath(p?.daily_folder ?? DAILY_DEFAULT_FOLDER);
}

export function dailyTitle(p: Prefs | null, now: LocalNow): string {
  return formatDailyDate(now, p?.daily_date_format ?? DAILY_DEFAULT_FORMAT);
}

/** The template's body with its placeholders filled in. */
export function renderTemplate(template: string, title: string, now: LocalNow): string {
  const date = `${pad(now.year, 4)}-${pad(now.month, 2)}-${pad(now.day, 2)}`;
  const time = `${pad(now.hour, 2)}:${pad(now.minute, 2)}`;
  const values: Record<string, string> = {
    date,
    time,
    datetime: `${date} ${time}`,
    title,
    weekday: DAYS[now.weekday] ?? "",
    period_start: date,
    period_end: date,
  };
  return template.replace(/\{\{\s*([a-z_]+)\s*\}\}/g, (m, name: string) => values[name] ?? m);
}

/** The whole text of a new daily note. */
export function dailyText(title: string, folder: string[], body: string): string {
  const lines = ["---", `title: ${JSON.stringify(title)}`];
  if (folder.length > 0) lines.push(`folder: ${folder.join("/")}/`);
  lines.push("---");
  return `${lines.join("\n")}\n${body}`;
}

function fold(s: string): string {
  return s.normalize("NFC").toLowerCase().trim();
}

/** Today's note among the listed ones, or null. */
export function findDaily(list: NoteListModel, title: string, folder: string[]): string | null {
  const want = fold(folder.join("/"));
  const wantTitle = fold(title);
  let best: string | null = null;
  for (const e of list.entries.value.values()) {
    if (e.marker !== null || e.pending || e.unreadable) continue;
    if (fold(e.folder.join("/")) !== want || fold(e.title) !== wantTitle) continue;
    if (best === null || e.id < best) best = e.id;
  }
  return best;
}

/**
 * Opens today's note, making it first when there is none; answers its id.
 * `open` shows the note; the list learns of a new one through `list.upsert`.
 */
export async function todaysNote(client: Client, prefs: Prefs | null, list: NoteListModel, now = localNow()): Promise<string> {
  if (list.entries.value.size === 0) await list.load();
  const title = dailyTitle(prefs, now);
  const folder = dailyFolder(prefs);
  const found = findDaily(list, title, folder);
  if (found !== null) return found;
  let body = "";
  const template = prefs?.daily_template ?? null;
  if (template !== null) {
    try {
      const text = await client.call("notes", "note_read", { noteId: template });
      body = renderTemplate(text.slice(splitFrontmatter(text).bodyStart), title, now);
    } catch {
      // A template that does not open gives an empty note.
    }
  }
  const text = dailyText(title, folder, body);
  const id = await client.call("notes", "note_create", { plaintext: text });
  list.upsert(id, text);
  return id;
}

/** Why today's note could not be opened, shown in the sidebar. */
export const todayError = signal<string | null>(null);

export async function openToday(app: AppModel): Promise<void> {
  todayError.value = null;
  const notes = notesFor(app);
  const before = notes.list.entries.value;
  try {
    const id = await todaysNote(app.client, prefsFor(app).record.value, notes.list);
    if (!before.has(id)) {
      const text = await app.client.call("notes", "note_read", { noteId: id }).catch(() => null);
      if (text !== null) void pushNoteFacts(app.client, id, text).catch(() => {});
    }
    openNote(id);
  } catch (e) {
    todayError.value = `Today's note could not be opened. ${describeError(e)}`;
  }
}
