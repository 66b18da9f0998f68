// The Assistant page's agent: a task and a scope, the live count of what the scope holds, one run with its
// view, its progress and how it ended, a request for more scope answered by the person, and the changes it
// proposes, reviewed and applied (or undone) through its review.
import { signal } from "@preact/signals";
import {
  grantForRequest,
  runErrorSentence,
  type AgentProgress,
  type AgentRunView,
  type AgentStepResult,
  type GrantPreview,
  type ScopeGrant,
} from "../api/agent";
import { withChannel, type Client, type Unsubscribe } from "../api/client";
import { CommandError } from "../api/errors";
import { AgentReviewModel } from "./agent-review";
import { indicesVersion } from "../indices/push";

/** A burst of index changes (the notes read again after an unlock) asks for one count. */
export const INDEX_SETTLE_MS = 200;

export type ScopeChoice = "note" | "folder" | "vault" | "templates";

export class AgentRunModel {
  readonly task = signal("");
  readonly choice = signal<ScopeChoice>("vault");
  readonly folder = signal("");
  /** The folders that hold notes, for the picker. */
  readonly folders = signal<string[]>([]);
  /** Note id → title, for the proposals. */
  readonly titles = signal<Record<string, string>>({});
  readonly preview = signal<GrantPreview | null>(null);

  readonly busy = signal(false);
  readonly view = signal<AgentRunView | null>(null);
  readonly progress = signal<AgentProgress | null>(null);
  readonly result = signal<AgentStepResult | null>(null);
  /** The request the person put off with "Not now". */
  readonly deferred = signal(false);
  readonly error = signal<string | null>(null);
  /** The run ended by an error of the kind Cancelled (the model call was cut short). */
  readonly cancelled = signal(false);
  /** The proposals ticked and applied, and the undo of the last applied run. */
  readonly review: AgentReviewModel;
  private previewSeq = 0;

  /** `openNote` answers the note open in the editor, if any. */
  constructor(
    private readonly client: Client,
    readonly openNote: () => string | null = () => null,
  ) {
    this.review = new AgentReviewModel(
      client,
      (id) => this.titles.peek()[id] ?? id,
      () => this.load(),
    );
  }

  /**
   * Follows the agent's writes (this window's or another's) and the note index: the index fills after the
   * unlock (and changes with every save), so the scope's count is asked again as it does. Answers a
   * function that stops.
   */
  follow(): Unsubscribe {
    void this.review.loadLastRun();
    const stopNotes = this.client.listen("kelo://agent-notes-changed", () => {
      void this.load();
      void this.review.loadLastRun();
    });
    let timer: ReturnType<typeof setTimeout> | null = null;
    let first = true;
    const stopIndex = indicesVersion.subscribe(() => {
      // The first call is the subscription itself: the page loads once on its own.
      if (first) return void (first = false);
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void this.load();
      }, INDEX_SETTLE_MS);
    });
    return () => {
      stopNotes();
      stopIndex();
      if (timer !== null) clearTimeout(timer);
    };
  }

  async load(): Promise<void> {
    const notes = await this.client.call("vault-indices", "vault_indices_notes").catch(() => null);
    if (!notes) return;
    const folders = new Set<string>();
    const titles: Record<string, string> = {};
    for (const n of notes) {
      if (n.folder) folders.add(n.folder);
      if (n.title) titles[n.noteId] = n.title;
    }
    this.folders.value = [...folders].sort();
    this.titles.value = titles;
    if (this.folder.value === "" && this.folders.value.length > 0) this.folder.value = this.folders.value[0]!;
    await this.refreshPreview();
  }

  /** The grant the picker stands for; none when it names nothing yet. */
  grant(): ScopeGrant | null {
    switch (this.choice.value) {
      case "note": {
        const id = this.openNote();
        return id ? { kind: "notes", value: [id] } : null;
      }
      case "folder":
        return this.folder.value.trim() === "" ? null : { kind: "folder", value: this.folder.value };
      case "vault":
        return { kind: "vault" };
      case "templates":
        return { kind: "allTemplates" };
    }
  }

  choose(c: ScopeChoice): void {
    this.choice.value = c;
    void this.refreshPreview();
  }

  chooseFolder(f: string): void {
    this.folder.value = f;
    void this.refreshPreview();
  }

  async refreshPreview(): Promise<void> {
    const seq = ++this.previewSeq;
    const grant = this.grant();
    if (!grant) {
      this.preview.value = null;
      return;
    }
    const p = await this.client.call("agent", "agent_preview_grant", { grant }).catch(() => null);
    // Only the answer to the latest choice shows.
    if (seq === this.previewSeq) this.preview.value = p;
  }

  async start(): Promise<void> {
    const grant = this.grant();
    if (this.busy.value || !grant || this.task.value.trim() === "") return;
    this.view.value = null;
    this.result.value = null;
    this.progress.value = null;
    this.deferred.value = false;
    this.cancelled.value = false;
    this.review.show(null, null);
    const task = this.task.value;
    await this.step((onProgress) =>
      withChannel<AgentRunView, AgentStepResult>(
        this.client,
        (v) => (this.view.value = v),
        (onOpen) =>
          this.client.call("agent", "agent_start", {
            task,
            grant,
            history: [],
            settings: [],
            attachments: [],
            onOpen,
            onProgress,
          }),
      ),
    );
  }

  /** "Allow": the agent's request granted, and the run goes on. */
  async allow(): Promise<void> {
    const r = this.result.value;
    const runId = this.view.value?.runId;
    if (this.busy.value || !r || r.end.kind !== "awaitingScope" || !runId) return;
    const grant = grantForRequest(r.end.request);
    await this.step((onProgress) => this.client.call("agent", "agent_approve_scope", { runId, grant, onProgress }));
  }

  notNow(): void {
    this.deferred.value = true;
  }

  async cancel(): Promise<void> {
    const runId = this.view.value?.runId;
    if (!runId) return;
    await this.client.call("agent", "agent_cancel", { runId }).catch(() => null);
  }

  private async step(call: (onProgress: { channel: string }) => Promise<AgentStepResult>): Promise<void> {
    this.busy.value = true;
    this.error.value = null;
    try {
      const r = await withChannel<AgentProgress, AgentStepResult>(this.client, (p) => (this.progress.value = p), call);
      this.result.value = r;
      this.view.value = r.view;
      this.review.show(r.view.runId, r.proposal);
    } catch (e) {
      const kind = e instanceof CommandError ? e.kind : "";
      if (kind === "Cancelled") {
        // The run is over: what it had proposed can no longer be applied.
        this.cancelled.value = true;
        this.result.value = null;
        this.review.show(null, null);
      } else this.error.value = runErrorSentence(kind, e instanceof CommandError ? e.detail : undefined);
    } finally {
      this.busy.value = false;
    }
  }
}
