// The open vault's settings: password, PIN, deletion.
import { signal } from "@preact/signals";
import { describeError, CommandError } from "../api/errors";
import type { QuickUnlockStatus } from "../api/commands";
import type { AppModel } from "./app";
import { vaultName } from "./vaults";
import { Task } from "./task";

// Failures of a password change after which the vault is locked.
const LOCKS_VAULT = new Set(["InvalidVaultMeta", "VaultMetaChangedExternally", "VaultLockedDuringChange"]);

export class ChangePasswordFlow {
  readonly task = new Task();
  readonly done = signal(false);

  constructor(private readonly app: AppModel) {}

  async submit(current: string, next: string, confirm: string): Promise<boolean> {
    this.done.value = false;
    if (next !== confirm) {
      this.task.say("The two new passwords are not the same. Type the same new password in both fields.");
      return false;
    }
    const r = await this.task.run(() =>
      this.app.client.call("vault-change-password", "change_password", { currentPassword: current, newPassword: next }),
    );
    if (r) {
      this.done.value = true;
      return true;
    }
    const kind = this.task.errorKind.value;
    if (kind !== null && LOCKS_VAULT.has(kind)) await this.app.recheckLock();
    return false;
  }
}

export class PinFlow {
  readonly status = signal<QuickUnlockStatus | null>(null);
  readonly task = new Task();
  readonly message = signal<string | null>(null);

  constructor(private readonly app: AppModel) {}

  async load(): Promise<void> {
    const r = await this.task.run(() => this.app.client.call("quick-unlock", "quick_unlock_status", {}));
    if (r) this.status.value = r.value;
  }

  async setup(pin: string, confirm: string): Promise<boolean> {
    this.message.value = null;
    if (pin !== confirm) {
      this.task.say("The two PINs are not the same. Type the same PIN in both fields.");
      return false;
    }
    const r = await this.task.run(() => this.app.client.call("quick-unlock", "quick_unlock_setup_pin", { pin }));
    if (!r) return false;
    this.message.value = "The PIN is set. Next time this vault is locked, you can unlock it with the PIN.";
    await this.load();
    return true;
  }

  async remove(): Promise<void> {
    this.message.value = null;
    const r = await this.task.run(() => this.app.client.call("quick-unlock", "quick_unlock_disable"));
    if (!r) return;
    this.message.value = "The PIN was removed. Only your password unlocks this vault now.";
    await this.load();
  }
}

export class DeleteFlow {
  readonly task = new Task();

  constructor(
    private readonly app: AppModel,
    readonly vaultId: string,
  ) {}

  get name(): string {
    return vaultName(this.app.vaults.value.find((v) => v.id === this.vaultId));
  }

  matches(typed: string): boolean {
    return typed.trim() === this.name;
  }

  async submit(typed: string): Promise<void> {
    if (!this.matches(typed)) {
      this.task.say(`Type the vault's name, ${this.name}, exactly as shown to confirm.`);
      return;
    }
    const vaultId = this.vaultId;
    this.task.busy.value = true;
    this.task.clear();
    try {
      await this.app.client.call("vault-delete", "vault_delete", { vaultId });
      await this.app.deletedVault(vaultId, null);
    } catch (e) {
      // Most of the vault is gone when only some files stayed behind.
      if (e instanceof CommandError && e.kind === "PartialDelete") await this.app.deletedVault(vaultId, describeError(e));
      else this.task.fail(e);
    } finally {
      this.task.busy.value = false;
    }
  }
}
