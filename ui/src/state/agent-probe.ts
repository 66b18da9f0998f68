// "Can this model edit notes?": runs the edit-format check and keeps its progress and verdict.
import { signal } from "@preact/signals";
import { agentErrorSentence, verdictSentence, type ProbeAttempt, type ProbeVerdict } from "../api/agent";
import { withChannel, type Client } from "../api/client";
import { CommandError } from "../api/errors";

export class AgentProbeModel {
  readonly busy = signal(false);
  /** "try 2 of 3" while the check runs. */
  readonly progress = signal<string | null>(null);
  readonly verdict = signal<ProbeVerdict | null>(null);
  readonly sentence = signal<string | null>(null);
  readonly error = signal<string | null>(null);

  constructor(private readonly client: Client) {}

  async check(): Promise<void> {
    if (this.busy.value) return;
    this.busy.value = true;
    this.verdict.value = null;
    this.sentence.value = null;
    this.error.value = null;
    try {
      const v = await withChannel<ProbeAttempt, ProbeVerdict>(
        this.client,
        (m) => (this.progress.value = `try ${m.attempt} of ${m.of}`),
        (onAttempt) => this.client.call("agent", "agent_capability", { onAttempt }),
      );
      this.verdict.value = v;
      this.sentence.value = verdictSentence(v);
    } catch (e) {
      this.error.value = e instanceof CommandError ? agentErrorSentence(e.kind, e.detail) : agentErrorSentence("");
    } finally {
      this.progress.value = null;
      this.busy.value = false;
    }
  }
}
