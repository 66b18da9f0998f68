// The calendar to and from .ics files: the events shown (or one of them)
// written to a file the person picks, and a file's events added as event
// notes once the person has seen what they are.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { CalendarRow } from "../api/commands";
import { pushNoteFacts } from "../indices/push";
import { calendarFile, eventNote, readCalendarFile, type IcsRead } from "./ics";
import { Task } from "./task";

const FILTERS = [{ name: "Calendar", extensions: ["ics"] }];

/** A file name of the words given, without what a file system refuses. */
export function icsFileName(words: string): string {
  const base = words.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").replace(/^[\s.]+|[\s.]+$/g, "");
  return `${base || "Calendar"}.ics`;
}

export class CalendarFiles {
  readonly task = new Task();
  readonly message = signal<string | null>(null);
  /** A file read and waiting for the person's yes. */
  readonly pending = signal<{ name: string; read: IcsRead } | null>(null);

  constructor(
    private readonly client: Client,
    private readonly now: () => Date = () => new Date(),
    private readonly created: (id: string, text: string) => void = () => {},
  ) {}

  /** Each event once (a repeating one by its series), in the order given. */
  static series(rows: readonly CalendarRow[]): CalendarRow[] {
    const seen = new Set<string>();
    return rows.filter((r) => !seen.has(r.noteId) && (seen.add(r.noteId), true));
  }

  async save(rows: readonly CalendarRow[], name: string): Promise<void> {
    this.message.value = null;
    const events = CalendarFiles.series(rows);
    const r = await this.task.run(async () => {
      const target = await this.client.call("dialog", "save", {
        options: { title: events.length === 1 ? "Save the event" : "Save the calendar", defaultPath: icsFileName(name), filters: FILTERS },
      });
      if (target === null) return null;
      // The dialog asked before a file was replaced.
      await this.client.call("text-file", "export_text_file", {
        content: calendarFile(events, { now: this.now() }),
        targetPath: target,
        overwrite: true,
      });
      return `Saved ${events.length === 1 ? "1 event" : `${events.length} events`} to ${target}.`;
    });
    if (r && r.value !== null) this.message.value = r.value;
  }

  async pick(): Promise<void> {
    this.message.value = null;
    this.pending.value = null;
    const r = await this.task.run(async () => {
      const chosen = await this.client.call("dialog", "open", { options: { title: "Open a calendar file", filters: FILTERS } });
      const path = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
      if (path === null) return null;
      const file = await this.client.call("text-file", "import_text_file", { targetPath: path });
      return { name: file.name, read: readCalendarFile(file.content) };
    });
    if (!r || r.value === null) return;
    if (r.value.read.events.length === 0 && r.value.read.skipped.length === 0) {
      this.message.value = `${r.value.name} holds no events.`;
      return;
    }
    this.pending.value = r.value;
  }

  async addPending(): Promise<void> {
    const p = this.pending.value;
    if (p === null) return;
    let added = 0;
    const r = await this.task.run(async () => {
      for (const e of p.read.events) {
        const text = eventNote(e);
        const id = await this.client.call("notes", "note_create", { plaintext: text });
        added++;
        this.created(id, text);
        await pushNoteFacts(this.client, id, text).catch(() => {});
      }
      return `Added ${added === 1 ? "1 event" : `${added} events`} from ${p.name}.`;
    });
    this.pending.value = null;
    if (r) this.message.value = r.value;
    else if (added > 0) this.message.value = `Added ${added} of ${p.read.events.length} events from ${p.name} before it stopped.`;
  }

  cancel(): void {
    this.pending.value = null;
  }
}
