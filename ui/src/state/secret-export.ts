// A vault's secrets kept in a file: the recovery sheet the person asks for,
// written by the back end into a file only its owner may read (mode 0600),
// never inside Kelo's own data. Nothing is written before the person has
// confirmed that whoever reads the file can open the vault.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import { Task } from "./task";

export interface SecretSheet {
  vault: string;
  accountNumber: string;
  phrase: string;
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

  /** Asks where, writes; true once written. */
  async save(s: SecretSheet, confirmed: boolean): Promise<boolean> {
    this.written.value = null;
    if (!confirmed) {
      this.task.say("Confirm first that whoever reads the file can open the vault.");
      return false;
    }
    const r = await this.task.run(async () => {
      const path = await this.client.call("dialog", "save", {
        options: { title: "Save the recovery sheet", defaultPath: "Kelo recovery sheet.txt" },
      });
      if (path === null) return null;
      await this.client.call("secret-export", "save_secret_text", { path, contents: sheetText(s) });
      return path;
    });
    if (!r || r.value === null) return false;
    this.written.value = r.value;
    return true;
  }
}
