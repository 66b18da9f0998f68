// The application's state: which screen shows, the vaults, the open vault,
// the lock, and the idle-lock warning. Screens read these signals and call
// these methods; all commands go through the one client.
import { batch, computed, signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import type { StorageHealth, VaultSummary } from "../api/commands";
import { Task } from "./task";

export type AppPage =
  | "notes"
  | "search"
  | "tags"
  | "tasks"
  | "calendar"
  | "connections"
  | "views"
  | "graph"
  | "history"
  | "export"
  | "attachments"
  | "backups"
  | "import"
  | "security"
  | "vault"
  | "diagnostics"
  | "home"
  | "settings"
  | "sync"
  | "memory"
  | "person"
  | "sharing"
  | "assistant";

export type Route =
  | { name: "loading" }
  | { name: "welcome" }
  | { name: "vaults" }
  | { name: "create" }
  | { name: "unlock"; vaultId: string }
  | { name: "recover"; vaultId: string | null; step?: "password" }
  | { name: "join" }
  | { name: "person" }
  | { name: "delete"; vaultId: string }
  | { name: "diagnostics" }
  | { name: "restore"; path: string | null }
  | { name: "app"; page: AppPage };

/** Survives the page reload that follows an idle lock. */
export interface PageMemory {
  get(): string | null;
  set(vaultId: string | null): void;
}

// Session storage first; the history entry's state (kept across a reload
// too) where the page's origin has no storage.
export function sessionMemory(): PageMemory {
  const key = "kelo.lastVault";
  return {
    get() {
      try {
        const v = window.sessionStorage.getItem(key);
        if (v !== null) return v;
      } catch {
        // Fall through to the history entry.
      }
      const st: unknown = window.history.state;
      const v = typeof st === "object" && st !== null ? (st as Record<string, unknown>)[key] : undefined;
      return typeof v === "string" ? v : null;
    },
    set(id) {
      try {
        if (id === null) window.sessionStorage.removeItem(key);
        else window.sessionStorage.setItem(key, id);
      } catch {
        // The history entry below still holds it.
      }
      try {
        window.history.replaceState(id === null ? null : { [key]: id }, "");
      } catch {
        // Without either, the vault list shows after a reload.
      }
    },
  };
}

export interface Clock {
  now(): number;
}

// Activity is reported at most this often while nothing is pending.
export const ACTIVITY_INTERVAL_MS = 5000;

export class AppModel {
  readonly route = signal<Route>({ name: "loading" });
  readonly vaults = signal<VaultSummary[]>([]);
  readonly activeId = signal<string | null>(null);
  readonly unlocked = signal(false);
  readonly health = signal<StorageHealth | null>(null);
  readonly lockWarning = signal(false);
  /** A short message about something that just happened ("Vault deleted."). */
  readonly notice = signal<string | null>(null);
  readonly load = new Task();
  readonly lockTask = new Task();
  /** The page the next vault opened shows first (the import, after "Open an existing folder of notes"). */
  readonly firstPage = signal<AppPage>("notes");

  /** Work to finish before the vault locks (saving what is typed). */
  readonly beforeLock: (() => Promise<void>)[] = [];

  readonly activeVault = computed(() => this.vaults.value.find((v) => v.id === this.activeId.value));

  private lastActivity = -Infinity;
  private unsubscribe: Unsubscribe[] = [];

  constructor(
    readonly client: Client,
    private readonly memory: PageMemory,
    private readonly clock: Clock = { now: () => Date.now() },
  ) {}

  /** Listens for the back end's events; answers a function that stops listening. */
  start(): () => void {
    this.unsubscribe.push(
      this.client.listen("vault-lock-imminent", () => {
        this.lockWarning.value = true;
      }),
    );
    return () => {
      for (const u of this.unsubscribe.splice(0)) u();
    };
  }

  /** Picks the first screen from what the back end says. */
  async boot(): Promise<void> {
    await this.load.run(async () => {
      const [vaults, active, unlocked] = await Promise.all([
        this.client.call("vault-unlock", "vault_list"),
        this.client.call("vault-unlock", "vault_active_id"),
        this.client.call("vault-unlock", "vault_is_unlocked"),
      ]);
      batch(() => {
        this.vaults.value = vaults;
        this.activeId.value = unlocked ? active : null;
        this.unlocked.value = unlocked && active !== null;
      });
      if (this.unlocked.value && active !== null) {
        this.memory.set(active);
        this.go({ name: "app", page: "notes" });
        void this.refreshHealth();
        return;
      }
      // After an idle lock the page reloads: back to the unlock screen of
      // the vault that was open.
      const hint = this.memory.get();
      if (hint !== null && vaults.some((v) => v.id === hint)) this.go({ name: "unlock", vaultId: hint });
      else this.go(vaults.length === 0 ? { name: "welcome" } : { name: "vaults" });
    });
  }

  async refreshVaults(): Promise<void> {
    const vaults = await this.client.call("vault-unlock", "vault_list");
    this.vaults.value = vaults;
  }

  async refreshHealth(): Promise<void> {
    try {
      this.health.value = await this.client.call("vault-unlock", "vault_storage_health");
    } catch {
      this.health.value = null;
    }
  }

  go(route: Route): void {
    this.notice.value = null;
    this.route.value = route;
  }

  /** The start screen: the list, or the welcome when there is no vault. */
  home(): void {
    this.firstPage.value = "notes";
    this.go(this.vaults.value.length === 0 ? { name: "welcome" } : { name: "vaults" });
  }

  /** A vault was unlocked (by password, PIN, recovery or creation). */
  async unlockedVault(vaultId: string): Promise<void> {
    batch(() => {
      this.activeId.value = vaultId;
      this.unlocked.value = true;
      this.lockWarning.value = false;
    });
    this.memory.set(vaultId);
    const page = this.firstPage.value;
    this.firstPage.value = "notes";
    this.go({ name: "app", page });
    try {
      await this.refreshVaults();
    } catch {
      // The list is refreshed again on the next visit.
    }
    await this.refreshHealth();
  }

  /** Before a step that opens another vault in place of the open one (joining a shared vault): what the page holds is saved. */
  async beforeSwitch(): Promise<void> {
    if (!this.unlocked.value) return;
    for (const before of this.beforeLock) await before().catch(() => {});
  }

  /** The back end opened `vaultId` in place of the open vault: the page follows, staying where it is. */
  async switchedTo(vaultId: string): Promise<void> {
    // The notes of the vault left go, as at a lock.
    if (this.unlocked.value && this.activeId.value !== vaultId)
      batch(() => {
        this.unlocked.value = false;
        this.activeId.value = null;
      });
    batch(() => {
      this.activeId.value = vaultId;
      this.unlocked.value = true;
      this.lockWarning.value = false;
    });
    this.memory.set(vaultId);
    try {
      await this.refreshVaults();
    } catch {
      // The list is refreshed again on the next visit.
    }
    await this.refreshHealth();
  }

  async lock(): Promise<void> {
    if (!this.unlocked.value) return;
    const id = this.activeId.value;
    for (const before of this.beforeLock) await before().catch(() => {});
    const done = await this.lockTask.run(() => this.client.call("vault-unlock", "lock"));
    if (!done) return;
    batch(() => {
      this.unlocked.value = false;
      this.activeId.value = null;
      this.health.value = null;
      this.lockWarning.value = false;
    });
    if (id !== null) this.go({ name: "unlock", vaultId: id });
    else this.home();
  }

  /** Some failures lock the vault: follow the back end when one did. */
  async recheckLock(): Promise<void> {
    let still = true;
    try {
      still = await this.client.call("vault-unlock", "vault_is_unlocked");
    } catch {
      return;
    }
    if (still || !this.unlocked.value) return;
    const id = this.activeId.value;
    batch(() => {
      this.unlocked.value = false;
      this.activeId.value = null;
      this.health.value = null;
    });
    if (id !== null) this.go({ name: "unlock", vaultId: id });
    else this.home();
  }

  /** After a vault was deleted: the list without it. */
  async deletedVault(vaultId: string, partialNotice: string | null): Promise<void> {
    if (this.activeId.value === vaultId) {
      batch(() => {
        this.unlocked.value = false;
        this.activeId.value = null;
        this.health.value = null;
      });
    }
    if (this.memory.get() === vaultId) this.memory.set(null);
    try {
      await this.refreshVaults();
    } catch {
      this.vaults.value = this.vaults.value.filter((v) => v.id !== vaultId);
    }
    this.home();
    this.notice.value = partialNotice ?? "The vault was deleted from this device.";
  }

  /**
   * The person did something: tell the idle clock, at most every few
   * seconds, but at once while a lock warning shows.
   */
  activity(): void {
    const now = this.clock.now();
    const warned = this.lockWarning.value;
    if (!this.unlocked.value) return;
    if (!warned && now - this.lastActivity < ACTIVITY_INTERVAL_MS) return;
    this.lastActivity = now;
    this.lockWarning.value = false;
    this.client.call("vault-unlock", "report_user_activity").catch(() => {
      // The next activity reports again.
    });
  }
}
