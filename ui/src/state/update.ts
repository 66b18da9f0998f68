// Settings → About: whether a newer Kelo is offered, its install, and the
// device-wide choice to check by itself when the page shows.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { UpdateProgress, UpdateStatus } from "../api/update";
import { Task } from "./task";

export class UpdateModel {
  readonly status = signal<UpdateStatus | null>(null);
  readonly autoCheck = signal<boolean | null>(null);
  readonly progress = signal<UpdateProgress | null>(null);
  readonly check = new Task();
  readonly install = new Task();
  readonly autoTask = new Task();
  /**
   * Whether the first read (and the check it may start) has answered: only
   * then is it known whether this build can update itself at all.
   */
  readonly loaded = signal(false);

  constructor(private readonly client: Client) {}

  /** Reads the choice, and checks at once when it is on. */
  async load(): Promise<void> {
    try {
      const r = await this.autoTask.run(() => this.client.call("update", "update_get_auto_check"));
      if (!r) return;
      this.autoCheck.value = r.value;
      if (r.value) await this.runCheck();
    } finally {
      this.loaded.value = true;
    }
  }

  async runCheck(): Promise<void> {
    this.install.clear();
    const r = await this.check.run(() => this.client.call("update", "update_check"));
    this.status.value = r ? r.value : null;
  }

  async setAutoCheck(enabled: boolean): Promise<void> {
    if (await this.autoTask.run(() => this.client.call("update", "update_set_auto_check", { enabled }))) this.autoCheck.value = enabled;
  }

  /** On success the program restarts and this never returns. */
  async runInstall(): Promise<void> {
    const off = this.client.listen("update:progress", (p) => (this.progress.value = p));
    try {
      await this.install.run(() => this.client.call("update", "update_install"));
    } finally {
      off();
      this.progress.value = null;
    }
  }
}

export function progressSentence(p: UpdateProgress): string {
  switch (p.phase) {
    case "downloading":
      return p.total ? `Downloading… ${Math.floor((p.downloaded * 100) / p.total)}%` : `Downloading… ${Math.round(p.downloaded / 1024)} KB`;
    case "verifying":
      return "Checking the signature…";
    case "installing":
      return "Installing…";
  }
}
