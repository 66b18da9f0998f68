// The markdown files outside any vault that the window shows: each opened
// file as the back end announced it, saved against the base hash it was
// read with. A conflict (another program changed the file) is shown until
// the person reloads.
import { signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import type { OpenedFile } from "../api/commands";
import { CommandError } from "../api/errors";

export type PlainStatus = "saved" | "unsaved" | "saving" | "conflict" | "failed";

export interface PlainFile {
  handle: number;
  name: string;
  /** The text as last read or saved; the editor holds what is typed. */
  text: string;
  baseHash: string;
  /** Bumped when the text was read again, so the editor shows it. */
  version: number;
}

/** The sentence for a plain-file command's failure. */
export function plainFileErrorText(error: unknown): string {
  const kind = error instanceof CommandError ? error.kind : "";
  switch (kind) {
    case "conflict":
      return "Another program changed or removed this file. Reload it to see that version; your changes here are not saved.";
    case "gate_off":
      return "Opening files outside a vault is turned off in Settings.";
    case "unsupported_extension":
      return "Only markdown files (.md, .markdown) can be opened.";
    case "not_a_file":
      return "That is not a file Kelo can open.";
    case "not_utf8":
      return "The file is not UTF-8 text.";
    case "too_large":
      return "The file is larger than 64 MiB.";
    case "unknown_handle":
      return "This file is no longer open.";
    case "invalid_destination":
      return "A copy cannot be saved inside Kelo's own folders. Choose another place.";
    default:
      return "The file could not be read or written.";
  }
}

export class PlainFiles {
  readonly files = signal<readonly PlainFile[]>([]);
  readonly active = signal<number | null>(null);
  readonly status = signal<PlainStatus>("saved");
  readonly error = signal<string | null>(null);
  readonly notice = signal<string | null>(null);

  constructor(private readonly client: Client) {}

  /** Listens, then collects what opened before the window listened. */
  start(): Unsubscribe {
    const stop = this.client.listen("plain-file:opened", (f) => this.add(f));
    void this.client
      .call("plain-file", "plain_file_take_unclaimed")
      .then((list) => list.forEach((f) => this.add(f)))
      .catch(() => {});
    return stop;
  }

  current(): PlainFile | null {
    return this.files.value.find((f) => f.handle === this.active.value) ?? null;
  }

  private add(f: OpenedFile): void {
    const others = this.files.value.filter((x) => x.handle !== f.handle);
    const old = this.files.value.find((x) => x.handle === f.handle);
    this.files.value = [...others, { handle: f.handle, name: f.name, text: f.content, baseHash: f.baseHash, version: (old?.version ?? 0) + 1 }];
    this.active.value = f.handle;
    this.status.value = "saved";
    this.error.value = null;
    this.notice.value = null;
  }

  private replace(handle: number, change: Partial<PlainFile>): void {
    this.files.value = this.files.value.map((f) => (f.handle === handle ? { ...f, ...change } : f));
  }

  changed(): void {
    if (this.status.value === "saved") this.status.value = "unsaved";
  }

  async save(text: string): Promise<void> {
    const f = this.current();
    if (!f) return;
    this.status.value = "saving";
    this.error.value = null;
    try {
      const hash = await this.client.call("plain-file", "plain_file_write", { handle: f.handle, content: text, expectedBase: f.baseHash });
      this.replace(f.handle, { text, baseHash: hash });
      this.status.value = "saved";
    } catch (e) {
      this.status.value = e instanceof CommandError && e.kind === "conflict" ? "conflict" : "failed";
      this.error.value = plainFileErrorText(e);
    }
  }

  async reload(): Promise<void> {
    const f = this.current();
    if (!f) return;
    try {
      const c = await this.client.call("plain-file", "plain_file_read", { handle: f.handle });
      this.replace(f.handle, { text: c.content, baseHash: c.baseHash, version: f.version + 1 });
      this.status.value = "saved";
      this.error.value = null;
    } catch (e) {
      this.error.value = plainFileErrorText(e);
    }
  }

  async saveCopy(text: string): Promise<void> {
    const f = this.current();
    if (!f) return;
    this.error.value = null;
    this.notice.value = null;
    try {
      const name = await this.client.call("plain-file", "plain_file_save_copy", { handle: f.handle, content: text });
      if (name !== null) this.notice.value = `Saved a copy as ${name}.`;
    } catch (e) {
      this.error.value = plainFileErrorText(e);
    }
  }

  async close(): Promise<void> {
    const f = this.current();
    if (!f) return;
    await this.client.call("plain-file", "plain_file_close", { handle: f.handle }).catch(() => {});
    this.files.value = this.files.value.filter((x) => x.handle !== f.handle);
    const next = this.files.value[this.files.value.length - 1];
    this.active.value = next ? next.handle : null;
    this.status.value = "saved";
    this.error.value = null;
    this.notice.value = null;
  }
}
