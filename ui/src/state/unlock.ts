// Unlocking one vault: with its password, or with the PIN when one is set
// and usable in this run of the application.
import { signal } from "@preact/signals";
import type { QuickUnlockStatus } from "../api/commands";
import type { MemberUnlockMethod } from "../api/people";
import type { AppModel } from "./app";
import { Task } from "./task";

export type UnlockMode = "password" | "pin";

// PIN failures after which only the password can open the vault now.
const PASSWORD_ONLY = new Set(["AttemptsExhausted", "NotConfigured", "RequiresFullPassword", "MissingCommand"]);

export class UnlockFlow {
  readonly mode = signal<UnlockMode>("password");
  readonly pin = signal<QuickUnlockStatus | null>(null);
  readonly task = new Task();
  /** How this device opens a member vault of a shared one; null for an own vault. */
  readonly member = signal<MemberUnlockMethod | null>(null);
  /** Wrong PINs of a member vault typed here, against the limit. */
  readonly memberMisses = signal(0);

  constructor(
    private readonly app: AppModel,
    readonly vaultId: string,
  ) {}

  async init(): Promise<void> {
    try {
      const method = await this.app.client.call("sync", "sync_member_unlock_status", { vaultIdHex: this.vaultId });
      if (method !== null) {
        this.member.value = method;
        this.mode.value = method === "pin" ? "pin" : "password";
        return;
      }
    } catch {
      // Not a member vault: its own password or PIN.
    }
    try {
      const status = await this.app.client.call("quick-unlock", "quick_unlock_status", { vaultId: this.vaultId });
      this.pin.value = status;
      if (status.configured && status.available && status.method === "pin") this.mode.value = "pin";
    } catch {
      // No PIN then: the password always works.
    }
  }

  pinUsable(): boolean {
    if (this.member.value !== null) return this.member.value === "pin";
    const s = this.pin.value;
    return s !== null && s.configured && s.available && s.method === "pin";
  }

  use(mode: UnlockMode): void {
    this.task.clear();
    this.mode.value = mode;
  }

  async withPassword(password: string): Promise<void> {
    const vaultId = this.vaultId;
    if (this.member.value !== null) {
      const r = await this.task.run(() =>
        this.app.client.call("sync", "sync_person_unlock_member_vault_with_password", { vaultIdHex: vaultId, password }),
      );
      if (r) await this.app.unlockedVault(vaultId);
      return;
    }
    const r = await this.task.run(() => this.app.client.call("vault-unlock", "unlock", { vaultId, password }));
    if (r || this.task.errorKind.value === "VaultAlreadyUnlocked") {
      this.task.clear();
      await this.app.unlockedVault(vaultId);
    }
  }

  async withPin(pin: string): Promise<void> {
    const vaultId = this.vaultId;
    if (this.member.value !== null) {
      const r = await this.task.run(() =>
        this.app.client.call("sync", "sync_person_unlock_member_vault_with_pin", { vaultIdHex: vaultId, pin }),
      );
      if (r) {
        this.memberMisses.value = 0;
        await this.app.unlockedVault(vaultId);
        return;
      }
      this.memberMisses.value += 1;
      // Too many wrong PINs remove it: the status says so.
      const method = await this.app.client.call("sync", "sync_member_unlock_status", { vaultIdHex: vaultId }).catch(() => null);
      if (method !== "pin") {
        this.member.value = method ?? "password";
        this.mode.value = "password";
        this.task.say("Too many wrong PINs, so the PIN was removed from this device. Unlock with a password set for this vault here, if there is one.");
      }
      return;
    }
    const r = await this.task.run(() => this.app.client.call("quick-unlock", "quick_unlock_with_pin", { pin, vaultId }));
    if (r) {
      await this.app.unlockedVault(vaultId);
      return;
    }
    const kind = this.task.errorKind.value;
    if (kind !== null && PASSWORD_ONLY.has(kind)) {
      // Keep the sentence: it says why the password is needed now.
      this.mode.value = "password";
      if (kind !== "RequiresFullPassword") this.pin.value = { configured: false, method: null, available: false };
    }
  }
}
