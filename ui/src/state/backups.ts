// Backups of the open vault: one made now into a file the person names, the
// device's backup schedule with the backups it decides are due, and the
// backups found in the schedule's folder. The back end writes, verifies,
// records and trims; the page only decides when a scheduled one is due.
import { batch, signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import type { BackupProgress, BackupSummary, ImportDirEntry, ScheduleRecord, ScheduleSettings } from "../api/backup";
import { CommandError, describeError } from "../api/errors";
import { Task } from "./task";

export const BACKUP_EXTENSION = ".kelo-backup";
export const BACKUP_FILTERS = [{ name: "Kelo backup", extensions: ["kelo-backup"] }];

const HOUR_MS = 3_600_000;
const PERIOD_MS = { daily: 24 * HOUR_MS, weekly: 7 * 24 * HOUR_MS } as const;
/** After a failed scheduled backup, the next try waits this long. */
export const RETRY_MS = HOUR_MS;

function n(k: number, one: string, many: string): string {
  return `${k} ${k === 1 ? one : many}`;
}

/**
 * What a backup or a restore carried, in words. A note keeps its earlier
 * versions inside itself, where only the vault's keys read them (a backup
 * may be made of a locked vault, and a restored one is locked): the count
 * the back end gives is of the older, separately kept copies, said only
 * when there are any, never as "0 earlier versions" of notes that have them.
 */
export function carriedText(c: { notes: number; attachments: number; snapshots: number }): string {
  const parts = [
    `${n(c.notes, "note", "notes")} with ${c.notes === 1 ? "its" : "their"} earlier versions`,
    n(c.attachments, "attachment", "attachments"),
  ];
  if (c.snapshots > 0) parts.push(n(c.snapshots, "older copy kept apart", "older copies kept apart"));
  return parts.length === 2 ? parts.join(" and ") : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}

export function backupSummaryText(s: BackupSummary): string {
  return `The backup holds ${carriedText(s)}, and was checked after it was written.`;
}

export function backupProgressText(p: BackupProgress): string {
  const what: Record<string, string> = {
    copy: "Writing the notes and settings",
    blobs: "Writing the attachments",
    verify: "Checking the backup",
    restore: "Writing the restored vault",
  };
  return `${what[p.phase] ?? "Working"}: ${p.done} of ${p.total}`;
}

/** The path of `name` in `folder`. */
export function inFolder(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

/** The file name of the path, after its last "/". */
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/** `name`, or with " (2)", " (3)"… before the extension while it is taken. */
export function freeName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const stem = name.endsWith(BACKUP_EXTENSION) ? name.slice(0, -BACKUP_EXTENSION.length) : name;
  const ext = name.slice(stem.length);
  for (let i = 2; ; i++) {
    const next = `${stem} (${i})${ext}`;
    if (!taken.has(next)) return next;
  }
}

/**
 * Whether a scheduled backup is due now. `atUnlock`: the vault was just
 * unlocked. A time in the future (the clock went back) counts as long ago.
 */
export function backupDue(r: ScheduleRecord, now: number, atUnlock: boolean): boolean {
  if (!r.enabled || r.targetFolder === null) return false;
  const since = (t: number | null) => (t === null || t > now ? Infinity : now - t);
  if (r.lastBackupStatus === "failed" && since(r.lastBackupAttemptAt) < RETRY_MS) return false;
  if (r.interval === "every-unlock") return atUnlock;
  return since(r.lastScheduledSuccessAt) >= PERIOD_MS[r.interval];
}

/** "Kelo backup YYYY-MM-DD HHMM.kelo-backup" for the local time, from the back end. */
function defaultName(client: Client, at: Date): Promise<string> {
  return client.call("backup", "backup_default_filename", {
    year: at.getFullYear(),
    month: at.getMonth() + 1,
    day: at.getDate(),
    hour: at.getHours(),
    minute: at.getMinutes(),
  });
}

export interface BackupsHost {
  /** The unlocked vault's id, or null. */
  vaultId(): string | null;
  now(): number;
}

export class BackupsModel {
  /** The progress of the backup being written (by hand or by the schedule). */
  readonly progress = signal<BackupProgress | null>(null);
  readonly running = signal<"manual" | "scheduled" | null>(null);
  readonly result = signal<string | null>(null);
  readonly written = signal<string | null>(null);
  readonly task = new Task();

  readonly schedule = signal<ScheduleRecord | null>(null);
  readonly scheduleTask = new Task();
  /** The backups in the schedule's folder, newest name first; null until read. */
  readonly found = signal<string[] | null>(null);
  readonly foundError = signal<string | null>(null);
  /** The sentence of the last scheduled backup that failed in this session. */
  readonly scheduledError = signal<string | null>(null);

  constructor(
    private readonly client: Client,
    private readonly host: BackupsHost,
  ) {}

  /** Writes a backup now into the file the person picks in the save dialog. */
  async backUpNow(): Promise<void> {
    const vaultId = this.host.vaultId();
    if (vaultId === null || this.running.value !== null) return;
    batch(() => {
      this.result.value = null;
      this.written.value = null;
    });
    let destination: string | null = null;
    const r = await this.task.run(async () => {
      const name = await defaultName(this.client, new Date(this.host.now()));
      destination = await this.client.call("dialog", "save", {
        options: { title: "Save a backup of this vault", defaultPath: name, filters: BACKUP_FILTERS },
      });
      if (destination === null) return null;
      return await this.exporting("manual", vaultId, destination);
    });
    if (r && r.value !== null) {
      this.result.value = backupSummaryText(r.value);
      this.written.value = destination;
      void this.listFolder();
    }
  }

  async cancel(): Promise<void> {
    try {
      await this.client.call("backup", "backup_cancel");
    } catch {
      // The backup runs to its end.
    }
  }

  private async exporting(kind: "manual" | "scheduled", vaultId: string, destination: string): Promise<BackupSummary> {
    let stop: Unsubscribe | null = null;
    batch(() => {
      this.running.value = kind;
      this.progress.value = null;
    });
    try {
      stop = this.client.listen("backup://progress", (p) => {
        this.progress.value = p;
      });
      return await this.client.call("backup", "vault_export_backup", { vaultId, destination });
    } finally {
      stop?.();
      batch(() => {
        this.running.value = null;
        this.progress.value = null;
      });
    }
  }

  /** The folder for the scheduled backups, from the folder dialog; null when none was picked. */
  async chooseFolder(): Promise<string | null> {
    const r = await this.scheduleTask.run(() =>
      this.client.call("dialog", "open", { options: { title: "Choose the folder for scheduled backups", directory: true } }),
    );
    return typeof r?.value === "string" ? r.value : null;
  }

  async loadSchedule(): Promise<void> {
    const vaultId = this.host.vaultId();
    if (vaultId === null) return;
    const r = await this.scheduleTask.run(() => this.client.call("backup", "backup_schedule_read", { vaultId }));
    if (r) this.schedule.value = r.value;
    await this.listFolder();
  }

  /** Stores the schedule, then runs a backup at once if it is due by it. */
  async saveSchedule(settings: ScheduleSettings): Promise<boolean> {
    const vaultId = this.host.vaultId();
    if (vaultId === null) return false;
    const r = await this.scheduleTask.run(() => this.client.call("backup", "backup_schedule_write", { vaultId, settings }));
    if (!r) return false;
    await this.loadSchedule();
    await this.runDue(false);
    return true;
  }

  /** The backups in the schedule's folder, by name, newest first. */
  async listFolder(): Promise<void> {
    const folder = this.schedule.value?.targetFolder ?? null;
    if (folder === null) {
      batch(() => {
        this.found.value = null;
        this.foundError.value = null;
      });
      return;
    }
    try {
      const entries = await this.client.call("importer", "import_read_dir", { root: folder, path: folder });
      batch(() => {
        this.found.value = backupNames(entries);
        this.foundError.value = null;
      });
    } catch (e) {
      batch(() => {
        this.found.value = null;
        this.foundError.value = `The backup folder could not be read. ${describeError(e)}`;
      });
    }
  }

  /**
   * Runs the scheduled backup when it is due; the outcome is recorded with
   * the schedule, which keeps only the newest ones.
   */
  async runDue(atUnlock: boolean): Promise<void> {
    const vaultId = this.host.vaultId();
    // Not while a backup runs or the person is choosing where one goes.
    if (vaultId === null || this.running.value !== null || this.task.busy.value) return;
    let record: ScheduleRecord;
    try {
      record = await this.client.call("backup", "backup_schedule_read", { vaultId });
    } catch {
      return;
    }
    this.schedule.value = record;
    const folder = record.targetFolder;
    if (folder === null || !backupDue(record, this.host.now(), atUnlock)) return;
    let written: string | null = null;
    try {
      const taken = new Set(await this.client.call("importer", "import_read_dir", { root: folder, path: folder }).then(
        (entries) => entries.map((e) => e.name),
      ));
      written = inFolder(folder, freeName(await defaultName(this.client, new Date(this.host.now())), taken));
      await this.exporting("scheduled", vaultId, written);
      this.scheduledError.value = null;
    } catch (e) {
      // A backup cut short by the person is no failure of the schedule, nor
      // one that waited on another unlock or export: the next look tries again.
      if (e instanceof CommandError && e.kind === "Cancelled") {
        this.scheduledError.value = describeError(e);
        return;
      }
      if (e instanceof CommandError && e.kind === "AuthOperationInProgress") return;
      written = null;
      this.scheduledError.value = `The scheduled backup failed. ${describeError(e)}`;
    }
    try {
      await this.client.call(
        "backup",
        "backup_schedule_record_result",
        written === null ? { vaultId, success: false } : { vaultId, success: true, writtenPath: written },
      );
    } catch (e) {
      this.scheduledError.value = `The scheduled backup's outcome could not be recorded. ${describeError(e)}`;
    }
    if (this.host.vaultId() === vaultId) await this.loadSchedule();
  }

  /** The vault locked or changed: nothing of the last one stays shown. */
  clear(): void {
    batch(() => {
      this.schedule.value = null;
      this.found.value = null;
      this.foundError.value = null;
      this.result.value = null;
      this.written.value = null;
      this.scheduledError.value = null;
      this.task.clear();
      this.scheduleTask.clear();
    });
  }
}

/** The backup files of a listing (no folders, no links), newest name first. */
export function backupNames(entries: ImportDirEntry[]): string[] {
  return entries
    .filter((e) => !e.is_dir && e.link === null && e.name.endsWith(BACKUP_EXTENSION))
    .map((e) => e.name)
    .sort((a, b) => (a < b ? 1 : a > b ? -1 : 0));
}

export function lastRunText(r: ScheduleRecord): string {
  const at = (t: number) => new Date(t).toLocaleString();
  switch (r.lastBackupStatus) {
    case "never":
      return "No scheduled backup has run yet.";
    case "success":
      return r.lastBackupAttemptAt === null ? "The last scheduled backup succeeded." : `The last scheduled backup succeeded on ${at(r.lastBackupAttemptAt)}.`;
    case "failed":
      return (
        (r.lastBackupAttemptAt === null ? "The last scheduled backup failed." : `The last scheduled backup failed on ${at(r.lastBackupAttemptAt)}.`) +
        (r.lastScheduledSuccessAt === null ? "" : ` The last one that succeeded ran on ${at(r.lastScheduledSuccessAt)}.`)
      );
  }
}
