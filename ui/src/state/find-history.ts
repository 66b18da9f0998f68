// A note's earlier versions: the list, one version beside the current text
// with the differences marked, restoring one, and removing old ones.
import { batch, signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { SnapshotMeta } from "../api/commands";
import { pushNoteFacts } from "../indices/push";
import { Task } from "./task";
import { sizeText } from "./attachments";

export interface DiffLine {
  kind: "same" | "added" | "removed";
  text: string;
}

// Above this many line pairs the middle is shown as replaced whole.
const MAX_DIFF_CELLS = 4_000_000;

/** The lines of `before` and `after`, marked as kept, removed or added (longest common subsequence). */
export function diffLines(before: string, after: string): DiffLine[] {
  const a = before.split("\n");
  const b = after.split("\n");
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const out: DiffLine[] = a.slice(0, head).map((text) => ({ kind: "same", text }));
  const am = a.slice(head, a.length - tail);
  const bm = b.slice(head, b.length - tail);
  const n = am.length;
  const m = bm.length;
  if (n * m > MAX_DIFF_CELLS) {
    for (const text of am) out.push({ kind: "removed", text });
    for (const text of bm) out.push({ kind: "added", text });
  } else {
    // lcs[i][j]: the common length of am[i..] and bm[j..], one flat array.
    const w = m + 1;
    const lcs = new Uint32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--)
      for (let j = m - 1; j >= 0; j--)
        lcs[i * w + j] = am[i] === bm[j] ? lcs[(i + 1) * w + j + 1]! + 1 : Math.max(lcs[(i + 1) * w + j]!, lcs[i * w + j + 1]!);
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (am[i] === bm[j]) {
        out.push({ kind: "same", text: am[i]! });
        i++;
        j++;
      } else if (lcs[(i + 1) * w + j]! >= lcs[i * w + j + 1]!) out.push({ kind: "removed", text: am[i++]! });
      else out.push({ kind: "added", text: bm[j++]! });
    }
    while (i < n) out.push({ kind: "removed", text: am[i++]! });
    while (j < m) out.push({ kind: "added", text: bm[j++]! });
  }
  for (const text of a.slice(a.length - tail)) out.push({ kind: "same", text });
  return out;
}

/**
 * Who wrote a version: the person, else the device by the name the vault's
 * settings give it, else a short form of its id (its 32 hex digits say
 * nothing to a person).
 */
export function authorText(s: SnapshotMeta, deviceNames: Readonly<Record<string, string>> = {}): string | null {
  const a = s.resolved_author;
  if (a.kind === "Person") return a.name;
  if (a.kind === "Device") {
    const named = (Object.hasOwn(deviceNames, a.code) ? deviceNames[a.code] : undefined) ?? a.name;
    return named ? named : `an unnamed device (${a.code.slice(0, 8)})`;
  }
  return null;
}

/**
 * What a version's size is: the back end gives the length of the edit for a
 * change of the note's history, and the stored (sealed) file's length for a
 * saved copy, never the text's own length. 0 is a size it could not read.
 */
export function versionSizeText(s: SnapshotMeta): string | null {
  if (s.size_bytes <= 0) return null;
  return REVISION_ID.test(s.snapshot_uuid) ? `a change of ${sizeText(s.size_bytes)}` : `${sizeText(s.size_bytes)} stored`;
}

/** A change of the note's history is named by its 64-digit hash; a saved copy by a UUID. */
const REVISION_ID = /^[0-9a-f]{64}$/;

/** A version's line in a list: when, by whom and its size. */
export function versionText(s: SnapshotMeta, deviceNames: Readonly<Record<string, string>> = {}): string {
  const who = authorText(s, deviceNames);
  const size = versionSizeText(s);
  return `${whenText(s.captured_at_ms)}${who ? ` by ${who}` : ""}${size ? ` (${size})` : ""}`;
}

export function whenText(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : "unknown time";
}

export class HistoryModel {
  readonly versions = signal<SnapshotMeta[] | null>(null);
  readonly chosen = signal<string | null>(null);
  /** The chosen version's text and the note's current text. */
  readonly preview = signal<{ version: string; current: string } | null>(null);
  readonly confirming = signal(false);
  readonly message = signal<string | null>(null);
  readonly task = new Task();

  constructor(
    private readonly client: Client,
    readonly noteId: string,
    /** After a restore: what shows the note takes the restored text. */
    private readonly restored: (noteId: string) => Promise<void> = async () => {},
  ) {}

  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("snapshots", "snapshot_list", { noteId: this.noteId }));
    if (r) this.versions.value = r.value;
  }

  async choose(snapshotUuid: string): Promise<void> {
    batch(() => {
      this.chosen.value = snapshotUuid;
      this.preview.value = null;
      this.confirming.value = false;
      this.message.value = null;
    });
    const r = await this.task.run(() =>
      Promise.all([
        this.client.call("snapshots", "snapshot_preview", { noteId: this.noteId, snapshotUuid }),
        this.client.call("notes", "note_read", { noteId: this.noteId }),
      ]),
    );
    if (r && this.chosen.value === snapshotUuid) this.preview.value = { version: r.value[0], current: r.value[1] };
  }

  /** Restores the chosen version once the person confirmed. */
  async restore(): Promise<boolean> {
    const id = this.chosen.value;
    if (id === null) return false;
    const r = await this.task.run(() => this.client.call("snapshots", "snapshot_restore", { noteId: this.noteId, snapshotUuid: id }));
    this.confirming.value = false;
    if (!r) return false;
    this.message.value = "The version was restored. The text it replaced is kept in the history.";
    await this.restored(this.noteId).catch(() => {});
    // The restore writes the note but not its links and tags.
    try {
      const text = await this.client.call("notes", "note_read", { noteId: this.noteId });
      await pushNoteFacts(this.client, this.noteId, text);
    } catch {
      // They are read again with the next save or unlock.
    }
    this.chosen.value = null;
    this.preview.value = null;
    await this.load();
    return true;
  }

  async prune(): Promise<void> {
    this.message.value = null;
    const r = await this.task.run(() => this.client.call("snapshots", "snapshot_prune", { noteId: this.noteId }));
    if (!r) return;
    const n = r.value;
    this.message.value =
      n === 0 ? "No version was old enough to remove." : n === 1 ? "1 old version was removed." : `${n} old versions were removed.`;
    await this.load();
  }
}
