// Recovering a vault with its recovery phrase: find the vault (by its
// account number when it is not chosen yet), check the phrase, then set a
// new password.
import { signal } from "@preact/signals";
import type { AppModel } from "./app";
import { Task } from "./task";

export type RecoverStep = "find" | "phrase" | "password";

// Failures after which the phrase has to be entered again.
const PHRASE_AGAIN = new Set(["VaultRecoveryRequiresActiveSession", "RecoveryAbortedByLock"]);

export class RecoverFlow {
  readonly step = signal<RecoverStep>("find");
  readonly vaultId = signal<string | null>(null);
  readonly task = new Task();

  constructor(
    private readonly app: AppModel,
    vaultId: string | null,
    /** A join with the recovery phrase already opened the vault: only the new password is left. */
    step?: "password",
  ) {
    if (vaultId !== null) {
      this.vaultId.value = vaultId;
      this.step.value = step ?? "phrase";
    }
  }

  async find(accountNumber: string): Promise<void> {
    const r = await this.task.run(() =>
      this.app.client.call("vault-recover", "resolve_vault_by_account_number", { accountNumber }),
    );
    if (!r) return;
    if (r.value === null) {
      this.task.say(
        "No vault on this device belongs to that account number. Check it against what you wrote down when you created the vault.",
      );
      return;
    }
    this.vaultId.value = r.value;
    this.step.value = "phrase";
  }

  /** Back to choosing the vault by its account number. */
  byAccountNumber(): void {
    this.task.clear();
    this.vaultId.value = null;
    this.step.value = "find";
  }

  async phrase(phrase: string): Promise<void> {
    const vaultId = this.vaultId.value;
    if (vaultId === null) return;
    const r = await this.task.run(() => this.app.client.call("vault-recover", "recover_with_phrase", { vaultId, phrase }));
    if (r) this.step.value = "password";
  }

  async newPassword(password: string, confirm: string): Promise<void> {
    const vaultId = this.vaultId.value;
    if (vaultId === null) return;
    if (password !== confirm) {
      this.task.say("The two passwords are not the same. Type the same password in both fields.");
      return;
    }
    const r = await this.task.run(() =>
      this.app.client.call("vault-recover", "complete_recovery", { vaultId, newPassword: password }),
    );
    if (r) {
      await this.app.unlockedVault(vaultId);
      return;
    }
    const kind = this.task.errorKind.value;
    if (kind !== null && PHRASE_AGAIN.has(kind)) this.step.value = "phrase";
  }
}

