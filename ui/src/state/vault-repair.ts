// What is left in the folder of a vault whose key file is gone: counted,
// then removed once the person agrees. The back end works on the one vault
// folder there is and refuses while its key file is there.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import { Task } from "./task";

export class LeftoversModel {
  /** How many files and folders are left; null until counted. */
  readonly count = signal<number | null>(null);
  /** The confirmation is shown. */
  readonly asking = signal(false);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  /** Opens the confirmation with what is there counted. */
  async ask(): Promise<void> {
    this.task.clear();
    this.count.value = null;
    this.asking.value = true;
    try {
      this.count.value = await this.client.call("vault-repair", "vault_residue_scan");
    } catch {
      this.count.value = null;
    }
  }

  /** Answers how many were removed, or null when the back end refused (its sentence is the task's error). */
  async repair(): Promise<number | null> {
    const r = await this.task.run(() => this.client.call("vault-repair", "vault_repair"));
    if (!r) return null;
    this.asking.value = false;
    return r.value;
  }

  cancel(): void {
    this.asking.value = false;
  }
}

/** What the count covers: every file and folder under the vault's folder. */
export function leftoversText(n: number): string {
  return n === 1 ? "the 1 file or folder" : `the ${n} files and folders`;
}

/** The sentence after a removal. */
export function leftoversRemovedText(removed: number, name: string): string {
  const what = removed === 1 ? "1 file or folder" : `${removed} files and folders`;
  return `${what} left by ${name} ${removed === 1 ? "was" : "were"} removed from this device.`;
}
