// The diagnostics page: the log switch, the crash record, and a report
// saved where the person chooses.
import { signal } from "@preact/signals";
import type { CrashRecordState, Footprint, ReportManifest } from "../api/commands";
import type { AppModel } from "./app";
import { CommandError } from "../api/errors";
import { Task } from "./task";

export const REPORT_FILE_NAME = "kelo-diagnostic-report.txt";

export interface BlockFacts {
  digest: string | null;
  usage: Footprint | null;
  unlocked: boolean;
  userAgent: string;
  at: Date;
}

/** The page's own lines of the report: facts about the program, no vault content. */
export function composeBlock(f: BlockFacts): string {
  const lines = [
    `time: ${f.at.toISOString()}`,
    `build: ${f.digest ?? "unknown"}`,
    `vault unlocked: ${f.unlocked ? "yes" : "no"}`,
    `vault usage: ${f.usage ? `${f.usage.entries} entries, ${f.usage.bytes} bytes` : "unknown"}`,
    `web view: ${f.userAgent}`,
  ];
  return lines.join("\n") + "\n";
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export class DiagnosticsFlow {
  readonly logEnabled = signal<boolean | null>(null);
  readonly crash = signal<CrashRecordState | null>(null);
  readonly manifest = signal<ReportManifest | null>(null);
  readonly digest = signal<string | null>(null);
  readonly usage = signal<Footprint | null>(null);
  readonly message = signal<string | null>(null);
  /** No save dialog in this window: the person types the file's path. */
  readonly askPath = signal(false);
  /** The report file last saved, for the file manager to show. */
  readonly written = signal<string | null>(null);
  readonly task = new Task();

  constructor(
    private readonly app: AppModel,
    private readonly now: () => Date = () => new Date(),
  ) {}

  async load(): Promise<void> {
    const c = this.app.client;
    const [log, crash, manifest, digest, usage] = await Promise.allSettled([
      c.call("diagnostics", "diagnostic_log_enabled_get"),
      c.call("diagnostics", "crash_record_state"),
      c.call("diagnostics", "report_manifest"),
      c.call("diagnostics", "build_digest"),
      c.call("diagnostics", "vault_usage"),
    ]);
    if (log.status === "fulfilled") this.logEnabled.value = log.value;
    else this.task.fail(log.reason);
    this.crash.value = crash.status === "fulfilled" ? crash.value : null;
    this.manifest.value = manifest.status === "fulfilled" ? manifest.value : null;
    this.digest.value = digest.status === "fulfilled" ? digest.value : null;
    this.usage.value = usage.status === "fulfilled" ? usage.value : null;
  }

  async setLog(enabled: boolean): Promise<void> {
    this.message.value = null;
    const r = await this.task.run(() => this.app.client.call("diagnostics", "diagnostic_log_enabled_set", { enabled }));
    if (r) {
      this.logEnabled.value = enabled;
      this.message.value = enabled
        ? "Kelo now writes a diagnostic log. It holds no note text or passwords."
        : "The diagnostic log is off and its files were erased.";
    }
    await this.refreshManifest();
  }

  async clearCrash(): Promise<void> {
    this.message.value = null;
    const r = await this.task.run(() => this.app.client.call("diagnostics", "crash_record_clear"));
    if (r) this.crash.value = null;
    await this.refreshManifest();
  }

  async revealLogs(): Promise<void> {
    await this.task.run(() => this.app.client.call("diagnostics", "reveal_logs_folder"));
  }

  /** Saves the report where the save dialog (or, without one, `typedPath`) says. */
  async saveReport(typedPath?: string): Promise<void> {
    this.message.value = null;
    const c = this.app.client;
    const r = await this.task.run(async () => {
      const destination = typedPath !== undefined ? typedPath.trim() : await this.chooseDestination();
      if (destination === null || destination === "") return null;
      const block = composeBlock({
        digest: this.digest.value,
        usage: this.usage.value,
        unlocked: this.app.unlocked.value,
        userAgent: typeof navigator === "undefined" ? "unknown" : navigator.userAgent,
        at: this.now(),
      });
      await c.call("diagnostics", "save_report", { block, destination });
      return destination;
    });
    if (r && r.value !== null) {
      this.message.value = `The report was saved to ${r.value}.`;
      this.written.value = r.value;
      // A crash record the report carried is cleared by the back end.
      const crash = await c.call("diagnostics", "crash_record_state").catch(() => this.crash.value);
      this.crash.value = crash;
      await this.refreshManifest();
    }
  }

  private async chooseDestination(): Promise<string | null> {
    try {
      return await this.app.client.call("dialog", "save", {
        options: {
          title: "Save diagnostic report",
          defaultPath: REPORT_FILE_NAME,
          filters: [{ name: "Text", extensions: ["txt"] }],
        },
      });
    } catch (e) {
      if (e instanceof CommandError && e.kind === "MissingCommand") {
        this.askPath.value = true;
        return null;
      }
      throw e;
    }
  }

  private async refreshManifest(): Promise<void> {
    try {
      this.manifest.value = await this.app.client.call("diagnostics", "report_manifest");
    } catch {
      // Keep what the page shows.
    }
  }
}
