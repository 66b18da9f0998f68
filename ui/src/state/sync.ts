// The sync status line: the back end's status in words, the progress of a
// running cycle, "Sync now", and the notices of the sync events.
import { signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import { describeError } from "../api/errors";
import type { SyncProgress, SyncStatus } from "../api/sync";
import { SYNC_FAILURE_CAUSES, SYNC_STATUS_DETAILS } from "../api/sync-errors";
import { Task } from "./task";

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The progress is asked for at most this often while a cycle runs. */
export const PROGRESS_POLL_MS = 1000;

function when(ms: number | undefined): string {
  if (ms === undefined) return "never";
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

const HOUR_MS = 3_600_000;

/**
 * The last good sync: to the minute when the app recorded that cycle
 * itself, else as the hour the stored stamp allows (it is renewed at most
 * once an hour, so the cycle may have run up to an hour after it).
 */
function lastGood(ms: number | undefined, exact: boolean | undefined): string {
  if (ms === undefined || exact !== false) return when(ms);
  return `between ${when(ms)} and ${when(ms + HOUR_MS)}`;
}

/** A status detail in words; an unknown one still says what it is. */
export function detailText(detail: string, cause?: string): string {
  const because =
    cause !== undefined && Object.prototype.hasOwnProperty.call(SYNC_FAILURE_CAUSES, cause) ? SYNC_FAILURE_CAUSES[cause] : undefined;
  return because ?? SYNC_STATUS_DETAILS[detail] ?? `Sync stopped (${detail}). Kelo tries again by itself.`;
}

/** The status line's words for each state the back end reports. */
export function statusText(s: SyncStatus): string {
  switch (s.state) {
    case "disabled":
      return "Sync is off: no server is set.";
    case "not_enrolled":
      return "Sync is not set up for this vault.";
    case "pending":
      return "Sync is waiting for approval on another device.";
    case "idle":
      return "Synced: up to date.";
    case "syncing":
      return "Syncing…";
    case "error":
      return `Sync failed. ${detailText(s.detail, s.cause)} Last good sync: ${lastGood(s.last_success_at, s.last_success_exact)}.`;
    case "conflicts":
      return s.count === 1
        ? "Synced, but 1 note has a conflict to resolve on the Sync page."
        : `Synced, but ${s.count} notes have conflicts to resolve on the Sync page.`;
    case "uploads_blocked":
      return `Changes are not being sent. ${detailText(s.detail)} Last upload: ${when(s.last_upload_at)}.`;
  }
}

export function progressText(p: SyncProgress): string {
  return p.total > 0 ? `${p.done} of ${p.total}` : "";
}

export interface SyncHooks {
  /** The back end may have locked the vault; `why` says so in words. */
  lockedBySync(why: string): void;
}

export class SyncStatusModel {
  readonly status = signal<SyncStatus | null>(null);
  /**
   * The last status that is not "syncing": what the last cycle found. The
   * back end retries on its own, and a retry under way does not unsay it.
   */
  readonly settled = signal<SyncStatus | null>(null);
  /** Why the status could not be read. */
  readonly statusError = signal<string | null>(null);
  readonly progress = signal<SyncProgress | null>(null);
  /** What a sync event asks the person to know. */
  readonly notice = signal<string | null>(null);
  readonly syncNow = new Task();
  /** Bumped by "sync://enrollment-changed": the Sync page reloads. */
  readonly enrolmentSeq = signal(0);

  private pollTimer: unknown = null;
  private seq = 0;
  private unsubscribe: Unsubscribe[] = [];

  constructor(
    private readonly client: Client,
    private readonly hooks: SyncHooks,
    private readonly timers: Timers = realTimers,
  ) {}

  start(): () => void {
    const c = this.client;
    this.unsubscribe.push(
      c.listen("sync://status-changed", () => void this.refresh()),
      c.listen("sync://enrollment-changed", () => {
        this.enrolmentSeq.value++;
        void this.refresh();
      }),
      c.listen("sync://integrity-alert", () => {
        this.notice.value =
          "Sync found data on the server that does not check out, and did not use it. Compare the head fingerprint on the Sync page across your devices.";
      }),
      c.listen("sync://vault-rekeyed", () => {
        const why = "The vault's password was changed on another device, so it was locked here. Unlock it with the new password.";
        this.notice.value = why;
        this.hooks.lockedBySync(why);
      }),
      c.listen("sync://credential-ambiguous", () => {
        this.notice.value =
          "The vault's password was changed on two devices at once. Unlock with the password you set last; if it fails, try the other one.";
      }),
      c.listen("sync://reconcile-started", () => {
        this.notice.value = "Sync is comparing every note with the server…";
      }),
      c.listen("sync://reconcile-finished", () => {
        this.notice.value = "Sync compared every note with the server.";
        void this.refresh();
      }),
    );
    return () => this.stop();
  }

  stop(): void {
    for (const u of this.unsubscribe.splice(0)) u();
    this.stopPolling();
  }

  /** Reads the status; while a cycle runs, its progress follows. */
  async refresh(): Promise<void> {
    const seq = ++this.seq;
    try {
      const s = await this.client.call("sync", "sync_status");
      if (seq !== this.seq) return;
      this.show(s);
      this.statusError.value = null;
    } catch (e) {
      if (seq !== this.seq) return;
      this.status.value = null;
      this.statusError.value = describeError(e);
    }
    if (this.status.value?.state === "syncing") this.pollSoon(0);
  }

  async runNow(): Promise<void> {
    this.status.value = { state: "syncing" };
    this.pollSoon(0);
    const r = await this.syncNow.run(() => this.client.call("sync", "sync_now"));
    if (r) {
      this.seq++;
      this.show(r.value);
      this.statusError.value = null;
    } else {
      void this.refresh();
    }
  }

  private show(s: SyncStatus): void {
    this.status.value = s;
    if (s.state !== "syncing") this.settled.value = s;
  }

  private pollSoon(ms: number): void {
    if (this.pollTimer !== null) return;
    this.pollTimer = this.timers.set(() => {
      this.pollTimer = null;
      void this.poll();
    }, ms);
  }

  private async poll(): Promise<void> {
    let p: SyncProgress | null = null;
    try {
      p = await this.client.call("sync", "sync_materialisation_progress");
    } catch {
      p = null;
    }
    const prev = this.progress.value;
    if (p && p.active) {
      // A new run starts over; one redraw per answer that says something new.
      if (!prev || prev.generation !== p.generation || prev.done !== p.done || prev.total !== p.total || !prev.active)
        this.progress.value = p;
    } else if (prev !== null) {
      this.progress.value = null;
    }
    const running = (p?.active ?? false) || this.status.value?.state === "syncing" || this.syncNow.busy.value;
    if (running) this.pollSoon(PROGRESS_POLL_MS);
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) this.timers.clear(this.pollTimer);
    this.pollTimer = null;
  }
}
