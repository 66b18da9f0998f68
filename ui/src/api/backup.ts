// The backup, restore, schedule and importer commands the UI calls, with
// the shapes of their answers.
import type { ImportedAttachment } from "./attachments";

/** One "backup://progress" event: a phase ("copy", "blobs", "verify", "restore") and how far it is. */
export interface BackupProgress {
  done: number;
  total: number;
  phase: string;
}

export interface BackupSummary {
  members: number;
  bytes: number;
  notes: number;
  snapshots: number;
  attachments: number;
  prefs_included: boolean;
}

export interface RestoreOutcome {
  vault_id: string;
  members: number;
  bytes: number;
  notes: number;
  snapshots: number;
  attachments: number;
  /** The vault already here that holds the same vault; the restore went beside it. */
  collided_vault_id: string | null;
  /** Damaged members left out by a salvage. */
  skipped: string[];
}

export type BackupInterval = "every-unlock" | "daily" | "weekly";

export interface ScheduleSettings {
  enabled: boolean;
  interval: BackupInterval;
  targetFolder: string | null;
  retentionN: number;
}

/** A vault's device-local backup schedule as "backup_schedule_read" answers it. */
export interface ScheduleRecord extends ScheduleSettings {
  /** Unix milliseconds; null when never. */
  lastScheduledSuccessAt: number | null;
  lastBackupAttemptAt: number | null;
  lastBackupStatus: "never" | "success" | "failed";
  trackedBackups: number;
}

export type EntryLinkStatus = "followable" | "outside" | "loop" | "broken";

/** One entry of a folder under an import root. */
export interface ImportDirEntry {
  name: string;
  is_dir: boolean;
  link: { status: EntryLinkStatus; target_key?: string } | null;
}

/** What opens a backup's vault for reading: its password or its recovery phrase. */
export type BackupSecret = { password: string } | { recoveryPhrase: string };

interface Cmd<A, R> {
  args: A;
  result: R;
}
type NoArgs = Record<string, never>;

export interface BackupCommands {
  backup: {
    backup_cancel: Cmd<NoArgs, null>;
    backup_default_filename: Cmd<{ year: number; month: number; day: number; hour: number; minute: number }, string>;
    vault_export_backup: Cmd<{ vaultId: string; destination: string }, BackupSummary>;
    vault_restore_backup: Cmd<
      { source: string; options?: { on_collision?: "keep-both" | null; salvage?: boolean } | null },
      RestoreOutcome
    >;
    backup_schedule_read: Cmd<{ vaultId: string }, ScheduleRecord>;
    backup_schedule_write: Cmd<{ vaultId: string; settings: ScheduleSettings }, null>;
    backup_schedule_record_result: Cmd<{ vaultId: string; success: boolean; writtenPath?: string }, null>;
  };
  importer: {
    import_read_dir: Cmd<{ root: string; path: string }, ImportDirEntry[]>;
    import_read_file: Cmd<{ root: string; path: string }, string>;
    import_attach_file: Cmd<{ root: string; path: string }, ImportedAttachment>;
    import_set_hold: Cmd<{ active: boolean }, null>;
    import_source_open_backup: Cmd<{ backupPath: string } & BackupSecret, string>;
    import_source_close_backup: Cmd<{ sourceVaultId: string }, null>;
    import_source_list_notes: Cmd<{ sourceVaultId: string }, string[]>;
    import_source_read_note: Cmd<{ sourceVaultId: string; noteId: string }, string>;
    import_source_reseal_attachment: Cmd<{ sourceVaultId: string; attachmentId: string }, { target_id: string; deduplicated: boolean }>;
  };
}
