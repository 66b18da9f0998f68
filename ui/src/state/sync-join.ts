// Joining an account from another device, into a new vault here: by typing
// the server, the account number and the password or recovery phrase, or by
// pasting a join code that fills the first two in.
import { signal } from "@preact/signals";
import type { CredentialKind, JoinResult } from "../api/sync";
import type { AppModel } from "./app";
import { Task } from "./task";

export type JoinStep = "form" | "pending";

export class JoinFlow {
  readonly serverUrl = signal("");
  readonly accountNumber = signal("");
  readonly step = signal<JoinStep>("form");
  readonly joined = signal<JoinResult | null>(null);
  readonly task = new Task();
  readonly codeTask = new Task();
  readonly codeNotice = signal<string | null>(null);

  constructor(private readonly app: AppModel) {}

  /** Fills the fields from a pasted code; a stale code or another kind is explained, not used. */
  async useCode(text: string): Promise<void> {
    this.codeNotice.value = null;
    const r = await this.codeTask.run(() => this.app.client.call("sync", "sync_decode_join_qr", { scanned: text }));
    if (!r) return;
    const v = r.value;
    if (v.kind !== "account") {
      this.codeTask.say(
        v.kind === "person"
          ? "That code invites a person account, not a device of a vault. Ask for a code from the vault's Sync page on the other device."
          : "That code invites a member of a shared vault, not a device of this account. Ask for a code from the vault's Sync page on the other device.",
      );
      return;
    }
    if (!v.fresh) {
      this.codeTask.say("That code is too old to use: codes last a few minutes. Make a fresh code on the other device and paste it again.");
      return;
    }
    this.serverUrl.value = v.endpoint_url;
    this.accountNumber.value = v.account_number;
    this.codeNotice.value = "The server address and the account number were filled in from the code.";
  }

  /** The password or phrase goes to the call and is kept nowhere else. */
  async join(credential: string, kind: CredentialKind): Promise<void> {
    const r = await this.task.run(() =>
      this.app.client.call("sync", "sync_join_account", {
        serverUrl: this.serverUrl.value.trim(),
        accountNumber: this.accountNumber.value.trim(),
        password: credential,
        credentialKind: kind,
      }),
    );
    if (!r) return;
    const done = r.value;
    this.joined.value = done;
    if (done.needs_password_reset) {
      await this.app.refreshVaults().catch(() => {});
      this.app.go({ name: "recover", vaultId: done.vault_id, step: "password" });
      return;
    }
    if (done.pending) {
      this.step.value = "pending";
      return;
    }
    await this.app.unlockedVault(done.vault_id);
  }

  /** After approval on the other device: the joined vault opens. */
  async openJoined(): Promise<void> {
    const done = this.joined.value;
    if (!done) return;
    const r = await this.task.run(() => this.app.client.call("vault-unlock", "vault_is_unlocked"));
    if (!r) return;
    if (r.value) await this.app.unlockedVault(done.vault_id);
    else {
      await this.app.refreshVaults().catch(() => {});
      this.app.go({ name: "unlock", vaultId: done.vault_id });
    }
  }
}
