// Creating a vault: the password, the recovery phrase shown once and
// checked, then the vault written and opened.
import { signal } from "@preact/signals";
import type { AppModel } from "./app";
import { Task } from "./task";

export type CreateStep = "password" | "phrase" | "verify";
/** What the slow part is doing, for the progress line. */
export type CreateStage = "keys" | "saving" | "opening" | null;

export const CHECKED_WORDS = 3;

/** Distinct positions (0-based) of the words the person is asked for, in order. */
export function pickPositions(count: number, total: number, random: () => number): number[] {
  const all = Array.from({ length: total }, (_, i) => i);
  for (let i = all.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    const a = all[i]!;
    all[i] = all[j]!;
    all[j] = a;
  }
  return all.slice(0, Math.min(count, total)).sort((a, b) => a - b);
}

function sameWord(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase();
}

export class CreateFlow {
  readonly step = signal<CreateStep>("password");
  readonly stage = signal<CreateStage>(null);
  readonly phrase = signal<string[] | null>(null);
  readonly accountNumber = signal("");
  readonly positions = signal<number[]>([]);
  readonly task = new Task();
  private password = "";
  private token: string | null = null;
  /** The name given at creation, saved once the vault is open. */
  private label = "";

  constructor(
    private readonly app: AppModel,
    private readonly random: () => number = Math.random,
  ) {}

  async begin(password: string, confirm: string, label = ""): Promise<void> {
    if (password !== confirm) {
      this.task.say("The two passwords are not the same. Type the same password in both fields.");
      return;
    }
    this.stage.value = "keys";
    const r = await this.task.run(() => this.app.client.call("vault-creation", "begin", { password }));
    this.stage.value = null;
    if (!r) return;
    this.password = password;
    this.label = label.trim();
    this.token = r.value.session_token;
    this.accountNumber.value = r.value.account_number;
    this.phrase.value = r.value.phrase;
    if (r.value.phrase === null) {
      // A vault of the signed-in person has no phrase of its own.
      await this.save();
      return;
    }
    this.positions.value = pickPositions(CHECKED_WORDS, r.value.phrase.length, this.random);
    this.step.value = "phrase";
  }

  /** The person says the phrase is written down. */
  written(): void {
    this.task.clear();
    this.step.value = "verify";
  }

  backToPhrase(): void {
    this.task.clear();
    this.step.value = "phrase";
  }

  /** `answers[i]` is the word typed for `positions[i]`. */
  async verify(answers: readonly string[]): Promise<void> {
    const phrase = this.phrase.value ?? [];
    const wrong = this.positions.value.find((p, i) => !sameWord(answers[i] ?? "", phrase[p] ?? ""));
    if (wrong !== undefined) {
      this.task.say(
        `Word ${wrong + 1} does not match the recovery phrase. Check what you wrote down; go back to see the phrase again.`,
      );
      return;
    }
    await this.save();
  }

  private async save(): Promise<void> {
    const token = this.token;
    if (token === null) return;
    this.stage.value = "saving";
    const committed = await this.task.run(() =>
      this.app.client.call("vault-creation", "commit", { sessionToken: token }),
    );
    if (!committed) {
      this.stage.value = null;
      return;
    }
    this.token = null;
    this.phrase.value = null;
    const vaultId = committed.value;
    if (vaultId === null) {
      this.wipe();
      await this.app.boot();
      return;
    }
    this.stage.value = "opening";
    const password = this.password;
    this.wipe();
    const opened = await this.task.run(() => this.app.client.call("vault-unlock", "unlock", { vaultId, password }));
    this.stage.value = null;
    if (opened) {
      // A name refused (too long, say) leaves the vault unnamed: it can be named in the settings.
      if (this.label !== "") await this.app.client.call("prefs", "vault_set_label", { label: this.label }).catch(() => null);
      await this.app.unlockedVault(vaultId);
      return;
    }
    // The vault exists; only opening it failed.
    const why = this.task.error.value;
    await this.app.refreshVaults().catch(() => undefined);
    this.app.go({ name: "unlock", vaultId });
    this.app.notice.value = `Your vault was created, but it could not be opened: ${why ?? ""}`.trim();
  }

  async cancel(): Promise<void> {
    const token = this.token;
    this.wipe();
    this.phrase.value = null;
    if (token !== null) await this.app.client.call("vault-creation", "cancel", { sessionToken: token }).catch(() => null);
    this.app.home();
  }

  private wipe(): void {
    this.password = "";
    this.token = null;
  }
}
