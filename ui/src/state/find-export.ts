// Exporting the whole vault to a folder of markdown files: where to (the
// save dialog, or a typed path where the window has none), progress, cancel.
import { batch, signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import type { ExportProgress, VaultExportSummary } from "../api/commands";
import { CommandError } from "../api/errors";
import { Task } from "./task";

export function summaryText(s: VaultExportSummary): string {
  const n = (k: number, one: string, many: string) => `${k} ${k === 1 ? one : many}`;
  let t = `Exported ${n(s.notes, "note", "notes")} and ${n(s.attachments, "attachment", "attachments")}`;
  if (s.folders > 0) t += ` in ${n(s.folders, "folder", "folders")}`;
  t += ".";
  if (s.excluded_trashed > 0) t += ` ${n(s.excluded_trashed, "note in the trash was", "notes in the trash were")} left out.`;
  return t;
}

export function progressText(p: ExportProgress): string {
  const what = p.phase === "attachments" ? "attachments" : "notes";
  return `Exporting ${what}: ${p.done} of ${p.total}`;
}

export class ExportFlow {
  readonly progress = signal<ExportProgress | null>(null);
  readonly result = signal<string | null>(null);
  /** The folder the last export wrote, for the file manager to show. */
  readonly written = signal<string | null>(null);
  /** No save dialog in this window: the person types the folder's path. */
  readonly askPath = signal(false);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  async run(typedPath?: string): Promise<void> {
    batch(() => {
      this.result.value = null;
      this.written.value = null;
      this.progress.value = null;
    });
    let destination: string | null = null;
    let stop: Unsubscribe | null = null;
    const r = await this.task.run(async () => {
      destination = typedPath !== undefined ? typedPath.trim() : await this.chooseDestination();
      if (destination === null || destination === "") return null;
      stop = this.client.listen("export://progress", (p) => {
        this.progress.value = p;
      });
      return await this.client.call("export", "vault_export_markdown", { destination });
    });
    (stop as Unsubscribe | null)?.();
    this.progress.value = null;
    if (r && r.value !== null) {
      this.result.value = summaryText(r.value);
      this.written.value = destination;
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.client.call("export", "vault_export_cancel");
    } catch {
      // The export runs to its end.
    }
  }

  private async chooseDestination(): Promise<string | null> {
    try {
      return await this.client.call("dialog", "save", { options: { title: "Export the vault to a new folder", defaultPath: "Kelo export" } });
    } catch (e) {
      if (e instanceof CommandError && e.kind === "MissingCommand") {
        this.askPath.value = true;
        return null;
      }
      throw e;
    }
  }
}
