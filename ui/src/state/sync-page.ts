// The Sync page: the server, Tor, this vault's enrolment, the devices of
// the account, a join code for another device, and the repairs. Each part
// shows what the back end answered; the page applies none of its rules.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type {
  AccountStatus,
  CredentialKind,
  JoinCode,
  QuarantineEntry,
  SyncDevice,
  SyncEndpoint,
  TorRouting,
  TorState,
  UnsyncedEdits,
} from "../api/sync";
import { realTimers, type Timers } from "./sync";
import { Task } from "./task";

/** The beta terms this version of the page shows, and the version it records. */
export const BETA_TERMS_VERSION = "sync-beta-1";
export const BETA_TERMS_TEXT = [
  "Sync is a beta. Your notes are encrypted on this device before they are sent, so the server stores only data it cannot read.",
  "A beta may lose data or change how it works: keep a backup of your vault, and do not rely on sync as your only copy.",
];

/** While the verification dialog is open the hold is renewed this often. */
export const HOLD_RENEW_MS = 10_000;
export const TOR_POLL_MS = 1000;

/** A device's short name on screen: the start of its id. */
export function deviceName(d: SyncDevice): string {
  return d.device_id_hex.slice(0, 8);
}

/** A note id as the sync lists give it (32 hex digits) in the form the notes commands take. */
export function noteIdOfHex(hex: string): string {
  const h = hex.toLowerCase();
  if (!/^[0-9a-f]{32}$/.test(h)) return hex;
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function deviceState(d: SyncDevice): string {
  const parts = [d.retired ? "Removed" : d.approved ? "Approved" : "Waiting for approval"];
  if (d.is_current) parts.unshift("This device");
  return parts.join(" · ");
}

export function torStateText(t: TorState): string {
  switch (t.state.kind) {
    case "starting":
      return "Tor is starting…";
    case "ready":
      return "Tor is ready: sync goes through Tor.";
    case "failed":
      return "Tor failed to start, so sync reaches no server until it runs. Turn Tor off, or turn it on again.";
    case "stopped":
      return t.enabled ? "Tor is stopped." : "Tor is off: sync goes directly to the server.";
  }
}

/** The stored choice, said where it differs from what runs now. */
export function torRoutingText(r: TorRouting): string {
  return r.enabled ? "Tor is set on and is used from the next start." : "Tor is set off and stops at the next start.";
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}

export interface SyncPageHooks {
  /** Enrolment or a reset changed the status. */
  statusChanged(): void;
}

/** The dialog that approves a device: the hold runs while it is open. */
export class ApproveDialog {
  readonly device = signal<SyncDevice | null>(null);
  readonly task = new Task();
  private timer: unknown = null;

  constructor(
    private readonly client: Client,
    private readonly timers: Timers,
    private readonly approved: () => void,
  ) {}

  open(d: SyncDevice): void {
    this.close();
    this.device.value = d;
    this.task.clear();
    this.renew();
  }

  private renew(): void {
    void this.client.call("sync", "sync_verify_hold_begin").catch(() => {});
    this.timer = this.timers.set(() => this.renew(), HOLD_RENEW_MS);
  }

  close(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (this.device.value === null) return;
    this.device.value = null;
    void this.client.call("sync", "sync_verify_hold_end").catch(() => {});
  }

  async approve(): Promise<void> {
    const d = this.device.value;
    if (!d) return;
    const r = await this.task.run(() => this.client.call("sync", "sync_approve_device", { deviceIdHex: d.device_id_hex }));
    if (!r) return;
    this.close();
    this.approved();
  }
}

/** A code another device scans or pastes to join, with its countdown. */
export class JoinCodeModel {
  readonly code = signal<JoinCode | null>(null);
  readonly imageUrl = signal<string | null>(null);
  readonly secondsLeft = signal(0);
  readonly task = new Task();
  private timer: unknown = null;

  constructor(
    private readonly client: Client,
    private readonly timers: Timers,
  ) {}

  async make(accountNumber: string): Promise<void> {
    const r = await this.task.run(() => this.client.call("sync", "sync_device_join_qr", { accountNumber }));
    if (!r) return;
    this.clear();
    this.code.value = r.value;
    // The drawing is the back end's; the page shows it as an image, never as markup.
    this.imageUrl.value = URL.createObjectURL(new Blob([r.value.svg], { type: "image/svg+xml" }));
    this.secondsLeft.value = r.value.ttl_secs;
    this.tick();
  }

  private tick(): void {
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.secondsLeft.value = Math.max(0, this.secondsLeft.value - 1);
      if (this.secondsLeft.value > 0) this.tick();
    }, 1000);
  }

  clear(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (this.imageUrl.value !== null) URL.revokeObjectURL(this.imageUrl.value);
    this.imageUrl.value = null;
    this.code.value = null;
    this.secondsLeft.value = 0;
  }
}

export interface OpenConflict {
  id: string;
  /** The version on this device. */
  mine: string;
  /** The server's version, staged beside it. */
  theirs: string;
}

export class SyncPageModel {
  readonly endpoint = signal<SyncEndpoint | null>(null);
  readonly endpointTask = new Task();
  readonly endpointNotice = signal<string | null>(null);

  readonly tor = signal<TorState | null>(null);
  /** The stored choice, which the next start follows. */
  readonly torRouting = signal<TorRouting | null>(null);
  readonly torTask = new Task();

  readonly termsAccepted = signal<boolean | null>(null);
  readonly termsTask = new Task();
  /** Whether the open vault is one this device holds as a member of someone's shared vault; null until known. */
  readonly member = signal<boolean | null>(null);

  readonly enrolTask = new Task();
  readonly enrolNotice = signal<string | null>(null);
  readonly account = signal<AccountStatus | null>(null);
  readonly fingerprint = signal<string | null>(null);

  readonly devices = signal<SyncDevice[] | null>(null);
  readonly devicesTask = new Task();
  readonly removeTask = new Task();
  readonly approve: ApproveDialog;
  readonly joinCode: JoinCodeModel;

  readonly conflicts = signal<string[] | null>(null);
  readonly openConflict = signal<OpenConflict | null>(null);
  readonly conflictTask = new Task();
  readonly quarantine = signal<QuarantineEntry[] | null>(null);
  readonly openQuarantine = signal<{ entry: QuarantineEntry; text: string } | null>(null);
  readonly quarantineTask = new Task();
  readonly unsynced = signal<UnsyncedEdits | null>(null);
  readonly unsyncedTask = new Task();
  readonly resetTask = new Task();
  readonly resetNotice = signal<string | null>(null);

  private torTimer: unknown = null;

  constructor(
    private readonly client: Client,
    private readonly hooks: SyncPageHooks,
    private readonly timers: Timers = realTimers,
  ) {
    this.approve = new ApproveDialog(client, timers, () => void this.loadDevices());
    this.joinCode = new JoinCodeModel(client, timers);
  }

  /** Everything the page shows, each part on its own. */
  async load(): Promise<void> {
    await Promise.all([
      this.loadEndpoint(),
      this.loadTor(),
      this.loadTerms(),
      this.loadKind(),
      this.loadAccount(),
      this.loadDevices(),
      this.loadProblems(),
    ]);
  }

  /** The page went away: no timer of it stays. */
  close(): void {
    this.approve.close();
    this.joinCode.clear();
    if (this.torTimer !== null) this.timers.clear(this.torTimer);
    this.torTimer = null;
  }

  async loadEndpoint(): Promise<void> {
    const r = await this.endpointTask.run(() => this.client.call("sync", "sync_get_endpoint"));
    if (r) this.endpoint.value = r.value;
  }

  /** An empty address clears the server. */
  async setEndpoint(url: string, inviteCode: string): Promise<void> {
    this.endpointNotice.value = null;
    const endpointUrl = url.trim() === "" ? null : url.trim();
    const invite = inviteCode.trim();
    const r = await this.endpointTask.run(() =>
      this.client.call("sync", "sync_set_endpoint", { endpointUrl, ...(invite !== "" ? { inviteCode: invite } : {}) }),
    );
    if (!r) return;
    this.endpointNotice.value =
      endpointUrl === null ? "The server was cleared: this device does not sync." : "The server answered, and its address is set.";
    await this.loadEndpoint();
    await this.loadTor();
    this.hooks.statusChanged();
  }

  async loadTor(): Promise<void> {
    try {
      const [state, routing] = await Promise.all([
        this.client.call("sync", "sync_get_tor_state"),
        this.client.call("sync", "sync_get_tor_routing"),
      ]);
      this.tor.value = state;
      this.torRouting.value = routing;
    } catch (e) {
      this.torTask.fail(e);
    }
    this.watchTor();
  }

  async setTor(enabled: boolean): Promise<void> {
    await this.torTask.run(() => this.client.call("sync", "sync_set_tor_routing", { enabled }));
    // The switch shows what the back end reports, whatever the answer was.
    await this.loadTor();
  }

  private watchTor(): void {
    if (this.torTimer !== null || this.tor.value?.state.kind !== "starting") return;
    this.torTimer = this.timers.set(() => {
      this.torTimer = null;
      void this.loadTor();
    }, TOR_POLL_MS);
  }

  async loadTerms(): Promise<void> {
    const r = await this.termsTask.run(() => this.client.call("sync", "sync_beta_terms_accepted", { version: BETA_TERMS_VERSION }));
    if (r) this.termsAccepted.value = r.value;
  }

  /** A member's vault syncs through the person account: no enrolment of its own. */
  async loadKind(): Promise<void> {
    try {
      const roster = await this.client.call("sync", "sync_list_roster");
      this.member.value = roster.authority === "member";
    } catch {
      // An own vault that is not shared has no roster.
      this.member.value = false;
    }
  }

  async acceptTerms(): Promise<void> {
    const r = await this.termsTask.run(() => this.client.call("sync", "sync_accept_beta_terms", { version: BETA_TERMS_VERSION }));
    if (r) await this.loadTerms();
  }

  /** The credential is handed to the call and kept nowhere else. */
  async enrol(accountNumber: string, credential: string, kind: CredentialKind): Promise<boolean> {
    this.enrolNotice.value = null;
    const r = await this.enrolTask.run(() =>
      this.client.call("sync", "sync_enroll", { accountNumber, credential, credentialKind: kind }),
    );
    if (!r) return false;
    this.enrolNotice.value = r.value.approved
      ? "This vault is enrolled: sync is on."
      : "This vault is enrolled and waiting for approval on another device of the account.";
    this.hooks.statusChanged();
    await Promise.all([this.loadAccount(), this.loadDevices()]);
    return true;
  }

  async loadAccount(): Promise<void> {
    try {
      this.account.value = await this.client.call("sync", "sync_account_status");
    } catch {
      this.account.value = null;
    }
    try {
      this.fingerprint.value = await this.client.call("sync", "sync_head_fingerprint");
    } catch {
      this.fingerprint.value = null;
    }
  }

  async loadDevices(): Promise<void> {
    const r = await this.devicesTask.run(() => this.client.call("sync", "sync_list_devices"));
    this.devices.value = r ? r.value : null;
  }

  async removeDevice(d: SyncDevice): Promise<boolean> {
    const r = await this.removeTask.run(() => this.client.call("sync", "sync_remove_device", { deviceIdHex: d.device_id_hex }));
    if (!r) return false;
    await this.loadDevices();
    return true;
  }

  async loadProblems(): Promise<void> {
    await Promise.all([this.loadConflicts(), this.loadQuarantine(), this.loadUnsynced()]);
  }

  async loadConflicts(): Promise<void> {
    const r = await this.conflictTask.run(() => this.client.call("sync", "sync_pending_conflicts"));
    this.conflicts.value = r ? r.value : null;
  }

  async takeConflict(id: string): Promise<void> {
    const r = await this.conflictTask.run(async () => {
      const [theirs, mine] = await Promise.all([
        this.client.call("sync", "sync_take_conflict", { originalIdHex: id }),
        this.client.call("notes", "note_read", { noteId: noteIdOfHex(id) }),
      ]);
      return { id, mine, theirs };
    });
    if (r) this.openConflict.value = r.value;
  }

  async resolveConflict(id: string): Promise<void> {
    const r = await this.conflictTask.run(() => this.client.call("sync", "sync_resolve_conflict", { originalIdHex: id }));
    if (!r) return;
    this.openConflict.value = null;
    await this.loadConflicts();
    this.hooks.statusChanged();
  }

  async loadQuarantine(): Promise<void> {
    const r = await this.quarantineTask.run(() => this.client.call("sync", "sync_list_quarantine"));
    this.quarantine.value = r ? r.value : null;
  }

  async readQuarantine(entry: QuarantineEntry): Promise<void> {
    const r = await this.quarantineTask.run(() => this.client.call("sync", "sync_read_quarantine", { fileName: entry.file_name }));
    if (r) this.openQuarantine.value = { entry, text: r.value };
  }

  async restoreQuarantine(entry: QuarantineEntry): Promise<string | null> {
    const r = await this.quarantineTask.run(() =>
      this.client.call("sync", "sync_restore_quarantine", { fileName: entry.file_name }),
    );
    if (!r) return null;
    this.openQuarantine.value = null;
    await this.loadQuarantine();
    return r.value;
  }

  async deleteQuarantine(entry: QuarantineEntry): Promise<void> {
    const r = await this.quarantineTask.run(() => this.client.call("sync", "sync_delete_quarantine", { fileName: entry.file_name }));
    if (!r) return;
    this.openQuarantine.value = null;
    await this.loadQuarantine();
  }

  async loadUnsynced(): Promise<void> {
    const r = await this.unsyncedTask.run(() => this.client.call("sync", "sync_unsynced_edits"));
    this.unsynced.value = r ? r.value : null;
  }

  async reset(): Promise<boolean> {
    this.resetNotice.value = null;
    const r = await this.resetTask.run(() => this.client.call("sync", "sync_reset_local"));
    if (!r) return false;
    this.resetNotice.value = "This device's sync records were reset. The next sync compares every note with the server again and sends what the server lacks.";
    this.hooks.statusChanged();
    await Promise.all([this.loadAccount(), this.loadDevices(), this.loadProblems()]);
    return true;
  }
}
