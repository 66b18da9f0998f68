// Restoring a backup file into a new vault on this device: the file picked,
// the restore with its progress, and what to do when the backup's vault is
// here already or some of its files are damaged. The back end publishes the
// vault locked; its own password opens it on the unlock screen.
import { batch, signal } from "@preact/signals";
import type { Unsubscribe } from "../api/client";
import type { BackupProgress, BackupSecret, RestoreOutcome } from "../api/backup";
import type { AppModel } from "./app";
import { BACKUP_FILTERS, carriedText } from "./backups";
import { Task } from "./task";
import { vaultName } from "./vaults";

/** What the person is asked before the restore can go on. */
export type RestoreQuestion =
  | { kind: "collision"; existing: string }
  | { kind: "damaged" }
  | null;

function n(k: number, one: string, many: string): string {
  return `${k} ${k === 1 ? one : many}`;
}

export function restoredText(o: RestoreOutcome): string {
  let t = `Restored ${carriedText(o)} into a new vault.`;
  if (o.skipped.length > 0) t += ` ${n(o.skipped.length, "damaged file was", "damaged files were")} left out.`;
  return t;
}

export class RestoreFlow {
  readonly path = signal<string | null>(null);
  readonly progress = signal<BackupProgress | null>(null);
  readonly question = signal<RestoreQuestion>(null);
  readonly outcome = signal<RestoreOutcome | null>(null);
  /** What the backup holds, read with its password before the restore. */
  readonly holds = signal<string | null>(null);
  readonly task = new Task();

  constructor(
    private readonly app: AppModel,
    path: string | null = null,
  ) {
    this.path.value = path;
  }

  async choose(): Promise<void> {
    const r = await this.task.run(() =>
      this.app.client.call("dialog", "open", { options: { title: "Choose a backup to restore", filters: BACKUP_FILTERS } }),
    );
    const picked = r?.value;
    if (typeof picked === "string") {
      batch(() => {
        this.path.value = picked;
        this.question.value = null;
        this.outcome.value = null;
        this.holds.value = null;
      });
    }
  }

  /** Restores the picked file; `keepBoth` and `salvage` answer the last question. */
  async restore(answer: { keepBoth?: boolean; salvage?: boolean } = {}): Promise<void> {
    const source = this.path.value;
    if (source === null) return;
    batch(() => {
      this.question.value = null;
      this.outcome.value = null;
    });
    let stop: Unsubscribe | null = null;
    const r = await this.task.run(async () => {
      stop = this.app.client.listen("backup://progress", (p) => {
        this.progress.value = p;
      });
      const options = answer.keepBoth || answer.salvage
        ? { on_collision: answer.keepBoth ? ("keep-both" as const) : null, salvage: answer.salvage === true }
        : null;
      return await this.app.client.call("backup", "vault_restore_backup", { source, options });
    });
    (stop as Unsubscribe | null)?.();
    this.progress.value = null;
    if (r) {
      this.outcome.value = r.value;
      try {
        await this.app.refreshVaults();
      } catch {
        // The list is read again on its next visit.
      }
      return;
    }
    const kind = this.task.errorKind.value;
    if (kind === "VaultAlreadyExists") {
      const id = (() => {
        const d = this.task.errorDetail.value;
        return typeof d === "object" && d !== null && typeof (d as { vault_id?: unknown }).vault_id === "string"
          ? (d as { vault_id: string }).vault_id
          : null;
      })();
      this.question.value = { kind: "collision", existing: vaultName(this.app.vaults.value.find((v) => v.id === id)) };
    } else if (kind === "DamagedBackup" && !answer.salvage) {
      this.question.value = { kind: "damaged" };
    }
  }

  /**
   * Opens the backup read-only with its vault's password or phrase (which
   * the back end checks), counts its notes and closes it again; nothing is written to a
   * vault. Needs an unlocked vault, as every backup opened for reading does.
   */
  async inspect(secret: BackupSecret): Promise<void> {
    const backupPath = this.path.value;
    if (backupPath === null) return;
    this.holds.value = null;
    const client = this.app.client;
    const r = await this.task.run(async () => {
      const source = await client.call("importer", "import_source_open_backup", { backupPath, ...secret });
      try {
        return (await client.call("importer", "import_source_list_notes", { sourceVaultId: source })).length;
      } finally {
        await client.call("importer", "import_source_close_backup", { sourceVaultId: source }).catch(() => {});
      }
    });
    if (r) this.holds.value = `The password opens this backup. It holds ${n(r.value, "note", "notes")}.`;
  }

  async cancel(): Promise<void> {
    await this.app.client.call("backup", "backup_cancel").catch(() => {});
  }

  /** The restored vault's name in the list. */
  restoredName(): string {
    const id = this.outcome.value?.vault_id;
    return vaultName(this.app.vaults.value.find((v) => v.id === id));
  }

  unlockRestored(): void {
    const id = this.outcome.value?.vault_id;
    if (id) this.app.go({ name: "unlock", vaultId: id });
  }
}
