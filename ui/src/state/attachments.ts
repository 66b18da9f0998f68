// Attachments as the screens handle them: the embed a note holds, files
// handed to the back end for import, and the vault's library (list, rename,
// folders, export, delete, the unused ones and their clean-up).
import { batch, signal } from "@preact/signals";
import type {
  AttachmentExtractedText,
  CatalogEntry,
  ImportedAttachment,
  OcrBacklogProgress,
} from "../api/attachments";
import type { Client, Unsubscribe } from "../api/client";
import { CommandError } from "../api/errors";
import { Task } from "./task";
import { trimWs } from "../indices/frontmatter";

const ID = /^[0-9a-f]{64}$/;

/** What a note holds to show an attachment. */
export function embedFor(id: string): string {
  return `![[att:${id}]]`;
}

/** Every embed of `id` taken out of the text, with a line it leaves empty. */
export function removeEmbeds(text: string, id: string): string {
  if (!ID.test(id)) return text;
  const one = new RegExp(`!\\[\\[att:${id}(?:\\|[^\\]\\n]*)?\\]\\]`, "g");
  return text
    .split("\n")
    .flatMap((line) => {
      const out = line.replace(one, "");
      return out !== line && out.trim() === "" ? [] : [out];
    })
    .join("\n");
}

/**
 * The ids a note embeds, read as the back end reads one note: each "![["
 * up to the next "]]", blanks, "att:", then a run of hex digits; a run with
 * upper-case letters is left out. Ascending, each once.
 */
export function embeddedIds(text: string): string[] {
  const seen = new Set<string>();
  let at = 0;
  for (;;) {
    const open = text.indexOf("![[", at);
    if (open < 0) break;
    const close = text.indexOf("]]", open + 3);
    if (close < 0) break;
    const inner = trimWs(text.slice(open + 3, close));
    const m = /^att:([0-9a-fA-F]+)/.exec(inner);
    if (m && m[1] && !/[A-F]/.test(m[1])) seen.add(m[1]);
    at = close + 2;
  }
  return [...seen].sort();
}

/** Tells the back end which attachments a note shows now. */
export async function applyAttachmentRefs(client: Client, noteId: string, markdown: string): Promise<void> {
  await client.call("attachments", "attachment_refs_apply", { noteId, attachmentIds: embeddedIds(markdown) });
}

export async function removeAttachmentRefs(client: Client, noteId: string): Promise<void> {
  await client.call("attachments", "attachment_refs_remove", { noteId });
}

/** Where embeds go into a note: on a line of their own after `at`. */
export function insertionAt(text: string, at: number, embeds: string[]): { from: number; insert: string } {
  const lineEnd = text.indexOf("\n", at);
  const from = lineEnd < 0 ? text.length : lineEnd;
  const lead = from === 0 || text[from - 1] === "\n" ? "" : "\n";
  return { from, insert: `${lead}${embeds.join("\n")}\n` };
}

export function isImage(contentType: string): boolean {
  return contentType.startsWith("image/");
}

/** File sizes as a person reads them. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

/** Base64 of bytes, in slices so a large file does not overflow the call stack. */
export function base64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    bin += String.fromCharCode(...bytes.subarray(i, Math.min(i + 0x8000, bytes.length)));
  return btoa(bin);
}

export interface PickedFile {
  name: string;
  /** Read in the page (a dropped file), or, for a file picked in the shell's dialog, left to the back end by path. */
  bytes?(): Promise<Uint8Array>;
  path?: string;
}

/** A file the shell's open dialog picked: the back end reads it. */
export function pickedFromPath(path: string): PickedFile {
  return { name: path.slice(path.lastIndexOf("/") + 1), path };
}

/** Paths picked in the shell's open dialog ([] when cancelled); undefined where the window has no dialog. */
export async function openFilesDialog(client: Client, title: string): Promise<string[] | undefined> {
  try {
    const picked = await client.call("dialog", "open", { options: { title, multiple: true } });
    if (picked === null) return [];
    return typeof picked === "string" ? [picked] : picked;
  } catch (e) {
    if (e instanceof CommandError && e.kind === "MissingCommand") return undefined;
    throw e;
  }
}

export function pickedFromFile(f: File): PickedFile {
  return { name: f.name, bytes: async () => new Uint8Array(await f.arrayBuffer()) };
}

export interface ImportProgress {
  done: number;
  total: number;
  current: string;
}

/** Files given to a note, one import after the other. */
export class ImportFlow {
  readonly progress = signal<ImportProgress | null>(null);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  /** The imported attachments in the order given; stops at the first failure. */
  async run(files: PickedFile[]): Promise<ImportedAttachment[]> {
    const done: ImportedAttachment[] = [];
    if (files.length === 0) return done;
    await this.task.run(async () => {
      for (const f of files) {
        this.progress.value = { done: done.length, total: files.length, current: f.name };
        if (f.path !== undefined || !f.bytes) {
          done.push(await this.client.call("attachments", "attachment_import", { source: { kind: "path", path: f.path ?? "" } }));
          continue;
        }
        const bytes = await f.bytes();
        done.push(
          await this.client.call("attachments", "attachment_import", {
            source: { kind: "bytes_b64", bytes_b64: base64(bytes), filename: f.name },
          }),
        );
        bytes.fill(0);
      }
    });
    this.progress.value = null;
    if (this.task.error.value && done.length > 0)
      this.task.say(`${done.length} of ${files.length} files were attached. ${this.task.error.value}`);
    return done;
  }
}

// What the page knows of the vault's attachments by id, for screens that
// show an id (search results, the rendered note).
const known = signal<ReadonlyMap<string, { name: string; contentType: string }>>(new Map());

function remember(rows: CatalogEntry[]): void {
  known.value = new Map(rows.map((r) => [r.id, { name: r.filename, contentType: r.content_type }]));
}

export function attachmentName(id: string): string | null {
  return known.value.get(id)?.name ?? null;
}

export function attachmentInfo(id: string): { name: string; contentType: string } | null {
  return known.value.get(id) ?? null;
}

export async function refreshAttachmentNames(client: Client): Promise<void> {
  try {
    remember(await client.call("attachments", "catalog_list"));
  } catch {
    // Screens fall back to saying "an attachment".
  }
}

/** Newly imported attachments, known before the next listing. */
export function rememberImported(rows: ImportedAttachment[]): void {
  const next = new Map(known.value);
  for (const r of rows) next.set(r.id, { name: r.filename, contentType: r.content_type });
  known.value = next;
}

/** The OCR backlog's last report, while it runs. */
export const ocrBacklog = signal<OcrBacklogProgress | null>(null);

/** Keeps `ocrBacklog` up to date from the back end's reports; answers what stops it. */
export function followOcrBacklog(client: Client): Unsubscribe {
  return client.listen("ocr-backlog-progress", (p) => {
    ocrBacklog.value = p;
  });
}

export function backlogText(p: OcrBacklogProgress): string {
  const total = p.remaining + p.done;
  return p.remaining === 0
    ? `Text of ${total} ${total === 1 ? "attachment was" : "attachments were"} read.`
    : `Reading the text of attachments: ${p.done} of ${total}`;
}

export interface SaveChooser {
  /** The path picked in the save dialog; null when the person cancelled; undefined when there is no dialog. */
  (title: string, defaultPath: string): Promise<string | null | undefined>;
}

/** The shell's save dialog, or undefined where this window has none. */
export function saveDialog(client: Client): SaveChooser {
  return async (title, defaultPath) => {
    try {
      return await client.call("dialog", "save", { options: { title, defaultPath } });
    } catch (e) {
      if (e instanceof CommandError && e.kind === "MissingCommand") return undefined;
      throw e;
    }
  };
}

/** The vault's attachment library. */
export class Library {
  readonly entries = signal<CatalogEntry[]>([]);
  readonly loaded = signal(false);
  /** The unused attachments' ids, once listed. */
  readonly unused = signal<ReadonlySet<string> | null>(null);
  readonly selected = signal<string | null>(null);
  readonly referencing = signal<string[] | null>(null);
  readonly extracted = signal<AttachmentExtractedText | null | undefined>(undefined);
  readonly message = signal<string | null>(null);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  async refresh(): Promise<void> {
    await this.task.run(async () => {
      const rows = await this.client.call("attachments", "catalog_list");
      batch(() => {
        this.entries.value = rows;
        this.loaded.value = true;
        if (this.selected.value !== null && !rows.some((r) => r.id === this.selected.value)) this.selected.value = null;
      });
      remember(rows);
    });
  }

  entry(id: string | null): CatalogEntry | null {
    return id === null ? null : (this.entries.value.find((e) => e.id === id) ?? null);
  }

  /** Shows one attachment's details: the notes that embed it and its extracted text. */
  async select(id: string | null): Promise<void> {
    batch(() => {
      this.selected.value = id;
      this.referencing.value = null;
      this.extracted.value = undefined;
      this.message.value = null;
    });
    if (id === null) return;
    const [refs, text] = await Promise.allSettled([
      this.client.call("attachments", "attachment_refs_referencing", { attachmentId: id }),
      this.client.call("attachments", "attachment_read_extracted_text", { id }),
    ]);
    if (this.selected.value !== id) return;
    batch(() => {
      this.referencing.value = refs.status === "fulfilled" ? refs.value : [];
      this.extracted.value = text.status === "fulfilled" ? text.value : null;
    });
  }

  async rename(id: string, filename: string): Promise<boolean> {
    const r = await this.task.run(() => this.client.call("attachments", "attachment_rename", { id, filename }));
    if (!r) return false;
    this.message.value = `Renamed to ${filename}.`;
    await this.refresh();
    return true;
  }

  async setFolder(id: string, folder: string): Promise<boolean> {
    const r = await this.task.run(() =>
      this.client.call("attachments", "attachment_set_folders", { assignments: [{ id, folder }] }),
    );
    if (!r) return false;
    await this.refresh();
    const now = this.entry(id)?.folder ?? "";
    this.message.value = now === "" ? "The attachment is in no folder." : `Moved to the folder ${now}.`;
    return true;
  }

  /** Writes one attachment to a file; `destination` when typed, else from the save dialog. */
  async exportTo(id: string, destination: string): Promise<boolean> {
    const r = await this.task.run(() =>
      this.client.call("attachments", "attachment_export", { id, destination, overwrite: false }),
    );
    if (!r) return false;
    this.message.value = `Saved to ${destination}.`;
    return true;
  }

  async remove(id: string): Promise<boolean> {
    const r = await this.task.run(() => this.client.call("attachments", "attachment_delete", { id }));
    if (!r) return false;
    this.message.value = "The attachment was deleted.";
    await this.refresh();
    return true;
  }

  async listUnused(): Promise<void> {
    await this.task.run(async () => {
      const rows = await this.client.call("attachments", "attachment_unused_list");
      this.unused.value = new Set(rows.map((r) => r.id));
    });
  }

  /** Removes the listed unused attachments; the back end leaves alone any a note still shows. */
  async cleanUnused(): Promise<void> {
    const ids = [...(this.unused.value ?? [])];
    if (ids.length === 0) return;
    const r = await this.task.run(() => this.client.call("attachments", "attachment_clean_unused", { ids }));
    if (!r) return;
    const { deleted, skipped, bytes_reclaimed } = r.value;
    let t = `${deleted} unused ${deleted === 1 ? "attachment was" : "attachments were"} removed (${sizeText(bytes_reclaimed)}).`;
    if (skipped > 0) t += ` ${skipped} ${skipped === 1 ? "was" : "were"} left: a note uses ${skipped === 1 ? "it" : "them"} again.`;
    this.unused.value = null;
    await this.refresh();
    this.message.value = t;
  }
}
