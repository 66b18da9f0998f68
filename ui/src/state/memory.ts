// What the assistant keeps about the person and the directives it follows:
// the live entries (newest first) with the cap, one entry's text on demand,
// and the directive list, written back whole.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { MemoryRowRecord } from "../api/commands";
import { CommandError, describeError } from "../api/errors";

export type MemoryRow = MemoryRowRecord;
export interface MemoryListView {
  rows: MemoryRow[];
  cap: number;
}
export interface Directive {
  text: string;
  updated_at: number;
}

export const MAX_TEXT_CHARS = 2000;
export const MAX_DIRECTIVES = 32;

/** Characters as the back end counts them: Unicode scalar values. */
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** "n of 100". */
export function capText(live: number, cap: number): string {
  return `${live} of ${cap}`;
}

/** The sentence for a refused memory command; AI off and the scan in words. */
export function memoryErrorText(e: unknown): string {
  if (e instanceof CommandError) {
    switch (e.kind) {
      case "AiDisabled":
        return "The assistant is switched off for this vault, so it keeps no memory. Switch it on in Settings, under AI.";
      case "ScanRejected":
        return (
          "This text was not kept: it reads like an instruction to the assistant rather than something about you " +
          "(a command to send, reveal or delete notes, keys or instructions; a phrase such as “ignore previous " +
          "instructions” or “api key”; a chat marker; or invisible characters). Write it as a fact about yourself."
        );
      case "TextTooLong":
        return `That is longer than ${MAX_TEXT_CHARS} characters. Shorten it, then save again.`;
      case "EntryLimitReached":
        return "The assistant already keeps 100 things about you. Delete one before adding another.";
      case "PayloadTooLarge":
        return `At most ${MAX_DIRECTIVES} directives fit, and together they must stay short. Remove some, then save again.`;
      case "EntryNotFound":
        return "That entry is gone. The list was read again.";
      case "SlotNotUnlocked":
        return "The vault is locked. Unlock it to see what the assistant keeps.";
      case "CatalogUnreadable":
      case "EntryUnreadable":
      case "PersonalityUnreadable":
        return "What the assistant keeps could not be read. Restore the vault from a backup if this stays.";
    }
  }
  return describeError(e);
}

export class MemoryModel {
  readonly rows = signal<MemoryRow[]>([]);
  readonly cap = signal(100);
  readonly texts = signal<Record<string, string>>({});
  readonly directives = signal<Directive[]>([]);
  /** AI off: the page says so instead of the lists. */
  readonly disabled = signal(false);
  readonly error = signal<string | null>(null);
  readonly busy = signal(false);

  constructor(private readonly client: Client, private readonly now: () => number = () => Date.now()) {}

  private async run<T>(work: () => Promise<T>): Promise<T | undefined> {
    this.busy.value = true;
    this.error.value = null;
    try {
      return await work();
    } catch (e) {
      if (e instanceof CommandError && e.kind === "AiDisabled") this.disabled.value = true;
      this.error.value = memoryErrorText(e);
      return undefined;
    } finally {
      this.busy.value = false;
    }
  }

  async load(): Promise<void> {
    await this.run(async () => {
      const view = (await this.client.call("memory", "memory_list")) as MemoryListView;
      const texts: Record<string, string> = {};
      for (const r of view.rows) texts[r.id] = (await this.client.call("memory", "memory_read", { memoryIdHex: r.id })) as string;
      const p = await this.client.call("memory", "personality_read");
      this.disabled.value = false;
      this.rows.value = view.rows;
      this.cap.value = view.cap;
      this.texts.value = texts;
      this.directives.value = p.directives;
    });
  }

  /** A new entry (no id) or a rewrite as the person; true when kept. */
  async save(id: string | null, text: string): Promise<boolean> {
    const done = await this.run(async () => {
      await this.client.call("memory", "memory_write", id === null ? { text } : { memoryIdHex: id, text });
      return true;
    });
    if (done) await this.load();
    return done === true;
  }

  async remove(id: string): Promise<void> {
    const done = await this.run(async () => {
      await this.client.call("memory", "memory_delete", { memoryIdHex: id });
      return true;
    });
    if (done) await this.load();
  }

  /** Replaces directive `index` (the list's length adds one; empty text removes it). */
  async saveDirective(index: number, text: string): Promise<boolean> {
    const next = [...this.directives.value];
    if (text.trim() === "") {
      next.splice(index, 1);
    } else {
      next[index] = { text, updated_at: this.now() };
    }
    const done = await this.run(async () => {
      await this.client.call("memory", "personality_write", { directives: next });
      return true;
    });
    if (done) await this.load();
    return done === true;
  }
}
