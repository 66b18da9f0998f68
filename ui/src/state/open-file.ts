// File → Open a markdown file…: the back end's gate decides whether files
// outside a vault open on this device; while it is off the window asks the
// person before switching it on, and the shell's own dialog picks the file.
// The chosen file arrives through "plain-file:opened" like any other.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import { CommandError } from "../api/errors";
import { plainFileErrorText } from "./plain-file";

export class OpenFileFlow {
  /** The gate is off: the question whether to switch it on shows. */
  readonly askGate = signal(false);
  readonly busy = signal(false);
  readonly error = signal<string | null>(null);

  constructor(private readonly client: Client) {}

  /** Shows the file dialog, or the gate's question when the gate is off. */
  async open(): Promise<void> {
    await this.guard(async () => {
      if (!(await this.client.call("plain-file", "gate_get"))) {
        this.askGate.value = true;
        return;
      }
      await this.dialog();
    });
  }

  /** The person agreed: the gate goes on, then the file dialog shows. */
  async allowAndOpen(): Promise<void> {
    await this.guard(async () => {
      await this.client.call("plain-file", "gate_set", { enabled: true });
      this.askGate.value = false;
      await this.dialog();
    });
  }

  dismiss(): void {
    this.askGate.value = false;
    this.error.value = null;
  }

  private async dialog(): Promise<void> {
    const chosen = await this.client.call("dialog", "open", {
      options: { title: "Open a markdown file", filters: [{ name: "Markdown", extensions: ["md", "markdown"] }] },
    });
    const path = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
    if (path === null) return;
    try {
      // The back end checks the gate and the file again as it opens it.
      await this.client.call("plain-file", "plain_file_open_confirmed", { path });
    } catch (e) {
      // Switched off since it was asked (another window, a settings file).
      if (e instanceof CommandError && e.kind === "gate_off") {
        this.askGate.value = true;
        return;
      }
      throw e;
    }
  }

  private async guard(fn: () => Promise<void>): Promise<void> {
    if (this.busy.value) return;
    this.busy.value = true;
    this.error.value = null;
    try {
      await fn();
    } catch (e) {
      this.error.value =
        e instanceof CommandError && e.plugin === "plain-file" && !e.command.startsWith("gate_")
          ? plainFileErrorText(e)
          : "Kelo could not change whether files outside a vault may open. Try again.";
    } finally {
      this.busy.value = false;
    }
  }
}
