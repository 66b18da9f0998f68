// The "sync" plugin's commands and events as the page uses them.
type NoArgs = Record<string, never>;

interface Cmd<A, R> {
  args: A;
  result: R;
}

/** The one status of the open vault's sync ("sync_status", "sync_now"). */
export type SyncStatus =
  | { state: "disabled" }
  | { state: "not_enrolled" }
  | { state: "pending" }
  | { state: "idle" }
  | { state: "syncing" }
  | {
      state: "error";
      detail: string;
      /** Why, when the detail is one several causes share ("sync_failed"). */
      cause?: string;
      last_success_at?: number;
      /** The time is the app's own record of that cycle, not the hourly stamp. */
      last_success_exact?: boolean;
    }
  | { state: "conflicts"; count: number }
  | { state: "uploads_blocked"; detail: string; last_upload_at?: number };

export interface SyncProgress {
  done: number;
  total: number;
  /** Tells one run from the next. */
  generation: number;
  active: boolean;
}

export interface SyncEndpoint {
  endpoint_url: string | null;
  cert_pin_hex: string | null;
  pin_source: string | null;
  invite_code: string | null;
}

export interface TorRouting {
  enabled: boolean;
}

export interface TorState {
  enabled: boolean;
  state: { kind: "starting" | "ready" | "failed" | "stopped"; socksPort?: number };
  /** The server is on this computer and is reached directly. */
  exempt: boolean;
}

export type CredentialKind = "password" | "recovery";

export interface EnrolledDevice {
  approved: boolean;
  device_id_hex: string;
}

export interface SyncDevice {
  device_id_hex: string;
  approved: boolean;
  retired: boolean;
  is_current: boolean;
}

export interface AccountStatus {
  stored_bytes: number;
  device_count: number;
  frozen: boolean;
  quota_bytes: number;
  max_devices: number;
  person: boolean;
  vault_count: number;
}

export interface JoinCode {
  svg: string;
  payload: string;
  ttl_secs: number;
}

export type JoinCodeView =
  | { kind: "account"; endpoint_url: string; account_number: string; fresh: boolean }
  | { kind: "member_vault"; endpoint_url: string; account_hash_hex: string; fresh: boolean }
  | { kind: "person"; endpoint_url: string; person_id_hex: string; fresh: boolean };

export interface JoinResult {
  vault_id: string;
  pending: boolean;
  fingerprint: null;
  device_id_hex: string;
  needs_password_reset: boolean;
}

export interface UnsyncedEdits {
  note_ids: string[];
  tracking: boolean;
  /** A password change of this vault has not reached the server yet. */
  credential_pending: boolean;
}

export interface QuarantineEntry {
  file_name: string;
  note_id_hex: string;
  size: number;
  modified_epoch_ms: number | null;
}

export interface SyncCommands {
  sync_status: Cmd<NoArgs, SyncStatus>;
  sync_now: Cmd<NoArgs, SyncStatus>;
  sync_materialisation_progress: Cmd<NoArgs, SyncProgress>;
  sync_verify_hold_begin: Cmd<NoArgs, null>;
  sync_verify_hold_end: Cmd<NoArgs, null>;
  sync_get_endpoint: Cmd<NoArgs, SyncEndpoint>;
  sync_set_endpoint: Cmd<{ endpointUrl?: string | null; inviteCode?: string | null }, { fingerprint: null; pin_source: string | null }>;
  sync_get_tor_routing: Cmd<NoArgs, TorRouting>;
  sync_set_tor_routing: Cmd<{ enabled: boolean }, TorRouting>;
  sync_get_tor_state: Cmd<NoArgs, TorState>;
  sync_beta_terms_accepted: Cmd<{ version: string }, boolean>;
  sync_accept_beta_terms: Cmd<{ version: string }, null>;
  sync_enroll: Cmd<{ accountNumber: string; credential: string; credentialKind?: CredentialKind }, EnrolledDevice>;
  sync_account_status: Cmd<NoArgs, AccountStatus | null>;
  sync_head_fingerprint: Cmd<NoArgs, string | null>;
  sync_list_devices: Cmd<NoArgs, SyncDevice[]>;
  sync_approve_device: Cmd<{ deviceIdHex: string }, null>;
  sync_remove_device: Cmd<{ deviceIdHex: string }, null>;
  sync_device_join_qr: Cmd<{ accountNumber: string }, JoinCode>;
  sync_decode_join_qr: Cmd<{ scanned: string }, JoinCodeView>;
  sync_join_account: Cmd<
    { serverUrl: string; accountNumber: string; password: string; credentialKind?: CredentialKind },
    JoinResult
  >;
  sync_pending_conflicts: Cmd<NoArgs, string[]>;
  sync_take_conflict: Cmd<{ originalIdHex: string }, string>;
  sync_resolve_conflict: Cmd<{ originalIdHex: string }, null>;
  sync_list_quarantine: Cmd<NoArgs, QuarantineEntry[]>;
  sync_read_quarantine: Cmd<{ fileName: string }, string>;
  sync_restore_quarantine: Cmd<{ fileName: string }, string>;
  sync_delete_quarantine: Cmd<{ fileName: string }, null>;
  sync_unsynced_edits: Cmd<NoArgs, UnsyncedEdits>;
  sync_reset_local: Cmd<NoArgs, null>;
}

export interface SyncEvents {
  "sync://status-changed": null;
  /** The ids of the notes a cycle wrote, or how many it pulled. */
  "sync://changed": string[] | number;
  "sync://integrity-alert": null;
  "sync://vault-rekeyed": null;
  "sync://credential-ambiguous": null;
  "sync://reconcile-started": null;
  "sync://reconcile-finished": null;
  "sync://enrollment-changed": null;
  "sync://awareness-dropped": null;
}
