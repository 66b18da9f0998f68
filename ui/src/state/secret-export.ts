// A vault's secrets kept in a file: the recovery sheet the person asks for,
// written by the back end into a file only its owner may read (mode 0600),
// never inside Kelo's own data. Nothing is written before the person has
// confirmed that whoever reads the file can open the vault, nor, for a
// sheet typed in, before the back end found that it recovers this vault: a
// sheet that cannot is found out only when it is needed.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { SheetFault } from "../api/commands";
import { Task } from "./task";

export interface SecretSheet {
  vault: string;
  accountNumber: string;
  phrase: string;
}

export function sheetFaultText(f: SheetFault): string {
  switch (f.fault) {
    case "AccountNumberInvalid":
      return "That is not an account number. It reads like KL-XXXX-XXXX-XXXX-XXXX-XXXX. Nothing was saved.";
    case "AccountNumberOfAnotherVault":
      return "That account number is not this vault's. Nothing was saved.";
    case "PhraseWordCount":
      return `A recovery phrase has 24 words; this one has ${f.words ?? 0}. Nothing was saved.`;
    case "PhraseUnknownWord":
      return `Word ${f.words ?? 0} of the phrase is not a word recovery phrases use. Nothing was saved.`;
    case "PhraseDoesNotOpen":
      return "This phrase does not open this vault: it would not recover it. Nothing was saved.";
  }
}

/** The words of a typed phrase: lower case, single spaces. */
export function normalisePhrase(phrase: string): string {
  return phrase.trim().toLowerCase().split(/\s+/).filter((w) => w !== "").join(" ");
}

/** The file's text. */
export function sheetText(s: SecretSheet): string {
  const words = normalisePhrase(s.phrase).split(" ").filter((w) => w !== "");
  const numbered = words.map((w, i) => `${String(i + 1).padStart(2, " ")}. ${w}`);
  return [
    "Kelo recovery sheet",
    "",
    `Vault: ${s.vault}`,
    `Account number: ${s.accountNumber.trim()}`,
    "",
    "Recovery phrase:",
    ...numbered,
    "",
    "Whoever has this sheet can open the vault without its password.",
    "Keep it offline, or print it and delete the file.",
    "",
  ].join("\n");
}

export class SecretExportFlow {
  readonly task = new Task();
  readonly written = signal<string | null>(null);

  constructor(private readonly client: Client) {}

  /** Whether the sheet is complete enough to be worth a file. */
  static ready(s: SecretSheet, confirmed: boolean): boolean {
    return confirmed && s.accountNumber.trim() !== "" && normalisePhrase(s.phrase) !== "";
  }

  /**
   * Asks where, writes; true once written. A sheet typed for the vault `check` is first checked to recover it.
   */
  async save(s: SecretSheet, confirmed: boolean, check?: { vaultId: string }): Promise<boolean> {
    this.written.value = null;
    if (!confirmed) {
      this.task.say("Confirm first that whoever reads the file can open the vault.");
      return false;
    }
    let fault: SheetFault | null = null;
    const r = await this.task.run(async () => {
      if (check) {
        fault = await this.client.call("vault-recover", "check_recovery_sheet", {
          vaultId: check.vaultId,
          accountNumber: s.accountNumber,
          phrase: s.phrase,
        });
        if (fault !== null) return null;
      }
      const path = await this.client.call("dialog", "save", {
        options: { title: "Save the recovery sheet", defaultPath: "Kelo recovery sheet.txt" },
      });
      if (path === null) return null;
      await this.client.call("secret-export", "save_secret_text", { path, contents: sheetText(s) });
      return path;
    });
    if (fault !== null) this.task.say(sheetFaultText(fault));
    if (!r || r.value === null) return false;
    this.written.value = r.value;
    return true;
  }
}
