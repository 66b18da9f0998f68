// The commands the UI calls: for each plugin and command, the JSON
// arguments it takes (camelCase keys) and the JSON value it answers.
import type { AttachmentCommands, AttachmentEvents, NoteExportCommands } from "./attachments";
import type { SyncCommands, SyncEvents } from "./sync";
import type { MemberNamesCommands, PeopleSyncCommands } from "./people";
import type { BackupCommands, BackupProgress } from "./backup";
import type { AgentCommands, AgentEvents } from "./agent";
import type { InferenceCommands, ModelDownloadProgress } from "./inference";

/** Why a typed recovery sheet would not recover its vault, as the back end found. */
export interface SheetFault {
  fault: "AccountNumberInvalid" | "AccountNumberOfAnotherVault" | "PhraseWordCount" | "PhraseUnknownWord" | "PhraseDoesNotOpen";
  /** The words typed (PhraseWordCount), or the first unknown word's place from 1 (PhraseUnknownWord). */
  words?: number;
}

export type IoFailureKind = "PermissionDenied" | "NotFound" | "NoSpace" | "Other";

export interface VaultSummary {
  id: string;
  status: { kind: "Exists" | "Corrupted" };
  label: string | null;
  icon: string | null;
  /** Milliseconds since the epoch of the last unlock on this device. */
  last_unlock: number | null;
  published: boolean;
  /** It has a name, kept in the desktop's keyring, which could not be reached (absent from older answers). */
  label_unavailable?: boolean;
}

export type StorageHealth =
  | { state: "healthy" }
  | { state: "not_unlocked" }
  | { state: "evicted" }
  | { state: "unopenable" }
  | { state: "unknown"; io_error_kind: IoFailureKind };

export type SlotKind = "Empty" | "Recovering" | "Unlocked" | "ImportSource";

export interface BeginResult {
  /** The 24 recovery words, or null for a vault of a signed-in person. */
  phrase: string[] | null;
  account_number: string;
  session_token: string;
}

export interface QuickUnlockStatus {
  configured: boolean;
  method: "pin" | "biometric" | null;
  available: boolean;
}

export interface CrashRecordState {
  at_epoch_seconds: number;
}

export interface ReportManifest {
  log_files: number;
  total_bytes: number;
  crash_at_epoch_seconds: number | null;
}

export interface Footprint {
  entries: number;
  bytes: number;
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
  directory?: boolean;
  multiple?: boolean;
}

/** A clip from the browser extension for the web UI to take in. */
export interface ClipDispatch {
  requestId: string;
  markdownBody: string;
  /** "full-article", "selection", "bookmark", or "" */
  captureKind: string;
  /** "" when the clip has none. */
  sourceUrl: string;
  clipDate: string;
  /** Each image's bytes, 0 to 255. */
  imageBytes: number[][];
}

/** A browser extension asking to pair; the user compares the six digits. */
export interface PairingDispatch {
  requestId: string;
  extensionId: string;
  challenge: string;
}

export interface PendingPairing {
  extension_id: string;
  challenge: string;
  request_id: string | null;
}

/** Whether the browsers may reach Kelo, and the browsers Kelo is registered with. */
export interface ClipperInstallStatus {
  enabled: boolean;
  host_path: string | null;
  /** "firefox", "chrome", "edge". */
  installed_browsers: string[];
}

export interface PairedExtension {
  extension_id: string;
  /** Unix seconds; null when unknown. */
  paired_at: number | null;
}

/** How the command line reaches the application ("cli_access_state"). */
export interface CliAccessState {
  /** Whole seconds since a command-line connection last ended; null when none has since the start. */
  last_used_secs_ago: number | null;
  /** Whether a "kelo" is found on the PATH. */
  command_on_path: boolean;
  /** Where the kelo and kelo-mcp shims are put; null when there is no home directory. */
  shim_dir: string | null;
  /** Whether that folder is one of the PATH's. */
  shim_dir_on_path?: boolean;
  /** Each program: installed beside Kelo, and found by name on the PATH. */
  programs?: { name: string; installed: boolean; on_path: boolean }[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

// ---- Notes, search, history, indices and export ------------------------

/** One row of a search: a note, or an attachment of a note. */
export interface SearchResult {
  note_id: string;
  title: string;
  /** Null when the score is not finite. */
  score: number | null;
  matched_in: { title: boolean; body: boolean };
  attachment_id: string | null;
  /** The index terms the hit matched, stems among them (absent from older answers). */
  terms?: string[];
}

export type SearchPass = "exact" | "folded";

/** The title material of one note ("note_titles_batch"). */
export interface TitleSlice {
  note_uuid: string;
  frontmatter_bytes: string | null;
  first_h1_line: string | null;
  /** The title the back end resolved from the two; absent from an older back end. */
  title?: string | null;
}

export type TitleBatchItem = { Ok: TitleSlice } | { Err: { kind: string; detail?: unknown } };

export type ResolvedIdentity =
  | { kind: "Person"; name: string }
  | { kind: "Device"; name?: string | null; code: string }
  | { kind: "Unknown" };

export interface SnapshotMeta {
  snapshot_uuid: string;
  captured_at_ms: number;
  size_bytes: number;
  resolved_author: ResolvedIdentity;
}

export interface WikilinkEdge {
  target: string;
  targetKind: string;
  titleKey: string;
  anchor: string | null;
  blockId: string | null;
  alias: string | null;
  embed: boolean;
  byteStart: number;
  byteEnd: number;
}

export interface TagEntry {
  folded: string;
  display: string;
}

export interface PropertyScalar {
  type: string;
  value: string;
}

export interface PropertyEntry {
  key: string;
  type: string;
  value: string | null;
  elements: PropertyScalar[] | null;
}

export interface BlockAnchor {
  blockId: string;
  preview: string;
}

export interface TaskRecord {
  lineIndex: number;
  rawLine: string;
  completed: boolean;
  oversized: boolean;
  due: string | null;
  repeat: string | null;
  done: string | null;
  priority: string | null;
  remind: string | null;
}

export interface HeadingEntry {
  text: string;
  level: number;
}

export interface NoteDisplayFlags {
  trashed?: string | null;
  deleted?: string | null;
  archived?: string | null;
  folderIndex?: boolean;
  conflict?: boolean;
  conflictOf?: string | null;
  hasSource?: boolean;
  kind?: string | null;
  done?: string | null;
  updated?: number | null;
}

/** The facts of one note, as "vault_indices_apply" takes them (without the id). */
export interface NoteFacts {
  title: string | null;
  folder: string | null;
  titleKey: string | null;
  wikilinks: WikilinkEdge[];
  tags: TagEntry[];
  properties: PropertyEntry[];
  blockAnchors: BlockAnchor[];
  tasks: TaskRecord[];
  headings: HeadingEntry[];
  live: boolean;
  flags: NoteDisplayFlags | null;
  grantable: boolean;
  template: boolean;
}

export interface NoteSummary {
  noteId: string;
  title: string | null;
  folder: string | null;
  live: boolean;
  trashed: string | null;
  deleted: string | null;
  archived: string | null;
  template: boolean;
  folderIndex: boolean;
  conflict: boolean;
  conflictOf: string | null;
  hasSource: boolean;
  kind: string | null;
  done: string | null;
  updated: number | null;
  tags: TagEntry[];
}

export interface TagTreeNode {
  key: string;
  display: string;
  depth: number;
  directCount: number;
  subtreeCount: number;
}

export interface CandidateEdge {
  source: string;
  edge: WikilinkEdge;
}

export interface VaultTask extends TaskRecord {
  noteId: string;
  noteTitle: string | null;
  noteFolder: string | null;
}

export interface CalendarRow {
  noteId: string;
  title: string | null;
  folder: string | null;
  calendar: string | null;
  start: string;
  end: string | null;
  timezone: string | null;
  startUtc: number | null;
  endUtc: number | null;
  allDay: boolean;
  occurrenceOf: string | null;
  occurrenceDate: string | null;
  conflicts: boolean;
  repeat: string | null;
  remind: string | null;
  repeatUnrecognized: boolean;
  uid: string | null;
  skip: string[];
}

export interface UnreadableEvent {
  noteId: string;
  title: string | null;
  reason: string;
}

export interface CalendarRange {
  rows: CalendarRow[];
  unreadable: UnreadableEvent[];
  windowZone: string;
}

export interface CalendarWindow {
  windowStart: string;
  windowEnd: string;
  zone?: string | null;
  legacyZone?: string | null;
}

export interface VaultExportSummary {
  notes: number;
  attachments: number;
  folders: number;
  excluded_trashed: number;
  excluded_snapshots: number;
  failed: number;
  trashed: number;
  snapshots: number;
}

export interface ExportProgress {
  done: number;
  total: number;
  phase: string;
}

export type TitleItem = { Ok: TitleSlice } | { Err: { kind: string; detail?: unknown } };

/** One replacement in a live note's text; positions count UTF-16 code units. */
export interface LocalSplice {
  from: number;
  to: number;
  insert: string;
}

export interface AwarenessSelection {
  anchor: number;
  head: number;
}

/** Another device's presence in a live note ("sync://awareness"). */
export interface AwarenessPresence {
  noteId: string;
  actorId: string;
  label: string | null;
  cursor: number | null;
  selection: AwarenessSelection | null;
  frameType: "join" | "presence";
}

type NoArgs = Record<string, never>;

interface Cmd<A, R> {
  args: A;
  result: R;
}

/** A markdown file outside any vault, as it opened ("plain-file:opened"). */
export interface OpenedFile {
  handle: number;
  name: string;
  content: string;
  baseHash: string;
}

export interface FileContent {
  content: string;
  baseHash: string;
}

export interface CommandMap extends BackupCommands, InferenceCommands, AgentCommands {
  "plain-file": {
    gate_get: Cmd<NoArgs, boolean>;
    gate_set: Cmd<{ enabled: boolean }, null>;
    plain_file_resolve_path: Cmd<{ path: string }, string>;
    plain_file_open_confirmed: Cmd<{ path: string }, null>;
    plain_file_open_dialog: Cmd<NoArgs, null>;
    plain_file_take_unclaimed: Cmd<NoArgs, OpenedFile[]>;
    plain_file_read: Cmd<{ handle: number }, FileContent>;
    plain_file_write: Cmd<{ handle: number; content: string; expectedBase: string }, string>;
    plain_file_save_copy: Cmd<{ handle: number; content: string }, string | null>;
    plain_file_close: Cmd<{ handle: number }, null>;
  };
  "vault-unlock": {
    unlock: Cmd<{ vaultId?: string | null; password: string }, null>;
    lock: Cmd<NoArgs, null>;
    vault_list: Cmd<NoArgs, VaultSummary[]>;
    vault_active_id: Cmd<NoArgs, string | null>;
    vault_is_unlocked: Cmd<NoArgs, boolean>;
    vault_slot_kind: Cmd<{ vaultId?: string | null }, SlotKind>;
    vault_storage_health: Cmd<NoArgs, StorageHealth>;
    report_user_activity: Cmd<NoArgs, null>;
  };
  "vault-creation": {
    begin: Cmd<{ password: string }, BeginResult>;
    commit: Cmd<{ sessionToken: string; vaultId?: string | null }, string | null>;
    cancel: Cmd<{ sessionToken: string }, null>;
  };
  "vault-recover": {
    recover_with_phrase: Cmd<{ vaultId?: string | null; phrase: string }, null>;
    check_recovery_sheet: Cmd<{ vaultId: string; accountNumber: string; phrase: string }, SheetFault | null>;
    complete_recovery: Cmd<{ vaultId?: string | null; newPassword: string }, null>;
    resolve_vault_by_account_number: Cmd<{ accountNumber: string }, string | null>;
  };
  "vault-change-password": {
    change_password: Cmd<{ currentPassword: string; newPassword: string }, null>;
  };
  "vault-delete": {
    vault_delete: Cmd<{ vaultId: string }, null>;
  };
  /** The files left in the one vault folder whose key file is gone. */
  "vault-repair": {
    vault_residue_scan: Cmd<NoArgs, number>;
    /** How many entries were removed. */
    vault_repair: Cmd<NoArgs, number>;
  };
  "quick-unlock": {
    quick_unlock_status: Cmd<{ vaultId?: string | null }, QuickUnlockStatus>;
    quick_unlock_setup_pin: Cmd<{ pin: string }, null>;
    quick_unlock_disable: Cmd<NoArgs, null>;
    quick_unlock_with_pin: Cmd<{ pin: string; vaultId?: string | null }, null>;
  };
  diagnostics: {
    diagnostic_log_enabled_get: Cmd<NoArgs, boolean>;
    diagnostic_log_enabled_set: Cmd<{ enabled: boolean }, null>;
    crash_record_state: Cmd<NoArgs, CrashRecordState | null>;
    crash_record_clear: Cmd<NoArgs, null>;
    reveal_logs_folder: Cmd<NoArgs, null>;
    report_manifest: Cmd<NoArgs, ReportManifest>;
    save_report: Cmd<{ block: string; destination: string }, null>;
    build_digest: Cmd<NoArgs, string>;
    vault_usage: Cmd<NoArgs, Footprint | null>;
  };
  notes: {
    note_search: Cmd<{ query: string; pass?: SearchPass | null }, SearchResult[]>;
    note_read: Cmd<{ noteId: string }, string>;
    note_list: Cmd<NoArgs, string[]>;
    note_create: Cmd<{ plaintext: string }, string>;
    note_titles_batch: Cmd<{ ids: string[] }, TitleBatchItem[]>;
    note_update: Cmd<{ noteId: string; plaintext: string; expectedBaseHashHex?: string }, null>;
    note_delete: Cmd<{ noteId: string }, null>;
  } & NoteExportCommands;
  live: {
    live_session_open: Cmd<{ noteId: string }, null>;
    live_session_close: Cmd<{ noteId: string }, null>;
    live_session_read: Cmd<{ noteId: string }, string>;
    live_session_take_remote_splices: Cmd<{ noteId: string }, LocalSplice[]>;
    live_session_set_presence: Cmd<
      { noteId: string; cursor: number | null; selection: AwarenessSelection | null; label: string | null },
      null
    >;
    live_session_patch_frontmatter: Cmd<
      { noteId: string; markdown: string; expectedBaseHashHex?: string; base?: string },
      string
    >;
  };
  snapshots: {
    snapshot_list: Cmd<{ noteId: string }, SnapshotMeta[]>;
    snapshot_preview: Cmd<{ noteId: string; snapshotUuid: string }, string>;
    snapshot_prune: Cmd<{ noteId: string }, number>;
    snapshot_restore: Cmd<{ noteId: string; snapshotUuid: string }, null>;
  };
  "vault-indices": {
    vault_indices_apply: Cmd<{ noteId: string } & NoteFacts, null>;
    vault_indices_remove: Cmd<{ noteId: string }, null>;
    vault_indices_forward: Cmd<{ noteId: string }, WikilinkEdge[]>;
    vault_indices_backlink_candidates: Cmd<{ titleKey: string }, CandidateEdge[]>;
    vault_indices_by_tag: Cmd<{ foldedTag: string }, string[]>;
    vault_indices_tag_tree: Cmd<{ folder?: string | null }, TagTreeNode[]>;
    vault_indices_orphans: Cmd<NoArgs, string[]>;
    vault_indices_tasks: Cmd<NoArgs, VaultTask[]>;
    vault_indices_notes: Cmd<NoArgs, NoteSummary[]>;
    vault_indices_property_keys: Cmd<NoArgs, string[]>;
    vault_indices_property_values: Cmd<{ key: string }, [string, PropertyEntry][]>;
    vault_indices_calendar_range: Cmd<CalendarWindow & { bounded: boolean }, CalendarRange>;
    vault_indices_calendar_series: Cmd<CalendarWindow, CalendarRange>;
    vault_indices_persist: Cmd<NoArgs, null>;
    vault_indices_hydrate: Cmd<NoArgs, string[]>;
  };
  "graph-layout": {
    /** The graph's saved positions, as the page wrote them; null when none is kept. */
    graph_layout_read: Cmd<NoArgs, string | null>;
    graph_layout_write: Cmd<{ payload: string }, null>;
  };
  workspace: {
    /** Kept for the program's exit, which writes it into the vault unlocked now. */
    workspace_stage: Cmd<{ descriptor: string }, null>;
    workspace_read: Cmd<NoArgs, string | null>;
    workspace_write: Cmd<{ descriptor: string }, null>;
  };
  "detached-window": {
    /** Shows the note in a window of its own (or brings that window forward). */
    detached_window_open: Cmd<{ noteId: string }, null>;
  };
  "pdf-export": {
    /** Prints the rendered note to a PDF at `targetPath`; null once it is published. */
    pdf_export_render: Cmd<{ html: string; title?: string | null; targetPath: string; overwrite: boolean }, null>;
    /** The print page's content (its window only). */
    pdf_export_payload: Cmd<NoArgs, { html: string; title: string | null }>;
    /** The print page has laid its content out (its window only). */
    pdf_export_ready: Cmd<NoArgs, null>;
  };
  "cli-bridge": {
    cli_access_state: Cmd<NoArgs, CliAccessState>;
  };
  "text-file": {
    /** Writes the text unchanged to an .ics file outside Kelo's own folders. */
    export_text_file: Cmd<{ content: string; targetPath: string; overwrite: boolean }, null>;
    import_text_file: Cmd<{ targetPath: string }, { name: string; content: string }>;
  };
  "secret-export": {
    /** Writes the text to a file only its owner may read (0600), outside Kelo's data folder. */
    save_secret_text: Cmd<{ path: string; contents: string }, null>;
    /** Clears the clipboard when it still holds exactly this text. */
    clipboard_clear_if_matches: Cmd<{ value: string }, null>;
  };
  "clipper-pairing": {
    pairing_pending: Cmd<NoArgs, PendingPairing | null>;
    /** The new token; only for the request shown (its id). */
    pairing_accept: Cmd<{ requestId: string }, string>;
    pairing_reject: Cmd<{ requestId: string }, null>;
    pairing_list_paired: Cmd<NoArgs, PairedExtension[]>;
    clipper_install_status: Cmd<NoArgs, ClipperInstallStatus>;
    /** Registers with the browsers found (or removes the registration); the status after. */
    clipper_install_set_enabled: Cmd<{ enabled: boolean }, ClipperInstallStatus>;
    pairing_revoke: Cmd<{ extensionId: string }, null>;
    /** "accepted", "locked", or anything else for a clip that failed. */
    clip_dispatch_complete: Cmd<{ requestId: string; outcome: string }, null>;
    /** "accepted" with the token, or "rejected". */
    pairing_dispatch_complete: Cmd<{ requestId: string; outcome: string; token?: string | null }, null>;
  };
  export: {
    vault_export_markdown: Cmd<{ vaultId?: string | null; destination: string; scope?: string | null }, VaultExportSummary>;
    vault_export_cancel: Cmd<NoArgs, null>;
  };
  dialog: {
    save: Cmd<{ options: SaveDialogOptions }, string | null>;
    /** One path, a list when `multiple`, null when cancelled. */
    open: Cmd<{ options: OpenDialogOptions }, string | string[] | null>;
  };
  opener: {
    /** http, https, mailto and tel only; anything else is refused. */
    open_url: Cmd<{ url: string }, null>;
    reveal_item_in_dir: Cmd<{ path: string }, null>;
  };
  clipboard: {
    write_text: Cmd<{ text: string }, null>;
  };
  attachments: AttachmentCommands;
  sync: SyncCommands & PeopleSyncCommands;
  "member-names": MemberNamesCommands;
  chats: {
    chats_list: Cmd<NoArgs, ConversationRowRecord[]>;
    /** The stored turns payload as text. */
    chats_read: Cmd<{ conversationIdHex: string }, string>;
    chats_create: Cmd<
      { firstTurnPayload: string; requestedIdHex?: string | null; noteId?: string | null; folder?: string | null },
      string
    >;
    chats_rename: Cmd<{ conversationIdHex: string; newTitle: string }, null>;
    chats_append_turn: Cmd<{ conversationIdHex: string; turnsPayload: string }, null>;
    chats_delete: Cmd<{ conversationIdHex: string }, null>;
  };
  memory: {
    memory_list: Cmd<NoArgs, { rows: MemoryRowRecord[]; cap: number }>;
    memory_read: Cmd<{ memoryIdHex: string }, string>;
    memory_write: Cmd<{ memoryIdHex?: string | null; text: string }, string>;
    memory_delete: Cmd<{ memoryIdHex: string }, null>;
    /** The ticked seeding suggestions stored; with replaceExisting the earlier ones retired. */
    memory_seed_apply: Cmd<
      { candidates: string[]; replaceExisting: boolean },
      { ids: string[]; replaced: number; live_count: number }
    >;
    personality_read: Cmd<NoArgs, { directives: { text: string; updated_at: number }[] }>;
    personality_write: Cmd<{ directives: { text: string; updated_at: number }[] }, null>;
  };
}

/** One saved conversation as the list shows it, newest first. */
export interface ConversationRowRecord {
  id: string;
  created_at: number;
  deleted_at?: number;
  folder?: string;
  note_id?: string;
  title: string;
  updated_at: number;
  version?: number;
}

/** One live entry of the assistant's memory. */
export interface MemoryRowRecord {
  id: string;
  created_at: number;
  deleted_at?: number;
  updated_at: number;
  version: number;
  quarantined?: boolean;
  origin?: string;
}

export type Plugin = keyof CommandMap;
export type CommandOf<P extends Plugin> = keyof CommandMap[P] & string;
type Entry<P extends Plugin, C extends CommandOf<P>> = CommandMap[P][C];
export type ArgsOf<P extends Plugin, C extends CommandOf<P>> = Entry<P, C> extends Cmd<infer A, unknown> ? A : never;
export type ResultOf<P extends Plugin, C extends CommandOf<P>> = Entry<P, C> extends Cmd<unknown, infer R> ? R : never;

/** Events the back end sends to the page, with their payloads. */
export interface EventMap extends AttachmentEvents, SyncEvents, AgentEvents {
  "vault-lock-imminent": null;
  /** The note id whose earlier version could not be kept. */
  "snapshot://write-failed": string;
  "export://progress": ExportProgress;
  "backup://progress": BackupProgress;
  "local-inference://model-download-progress": ModelDownloadProgress;
  /** A note that was deleted, trashed or archived. */
  "notes://deleted": string;
  /** The kelo command or an MCP client wrote notes through the command-line bridge. */
  "kelo://cli-notes-changed": null;
  /** Sync merged a pulled version into a note file: its id. */
  "sync://remote-merged": string;
  /** Changes of another device wait for a live note's editor: its id. */
  "sync://live-remote-merged": string;
  "sync://awareness": AwarenessPresence;
  /** A detached window shows the note (its id), or no longer does. */
  "detached://opened": string;
  "detached://closed": string;
  "plain-file:opened": OpenedFile;
  "clipper://dispatch": ClipDispatch;
  "pairing://dispatch": PairingDispatch;
}
