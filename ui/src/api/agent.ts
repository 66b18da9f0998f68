// The agent commands the page calls, the records they answer, and the words for them.
import type { ChannelArg } from "./inference";

type Cmd<A, R> = { args: A; result: R };

export type ProbeFailure = "noAction" | "wrongAction" | "anchorDoesNotPlace" | "wrongResult";
export type AttemptVerdict = { kind: "passed" } | { kind: "failed"; detail: ProbeFailure };

export interface ProbeThreshold {
  attempts: number;
  required: number;
  /** The pass mark has not been measured against real models yet. */
  provisional: boolean;
}

export interface ProbeVerdict {
  passed: boolean;
  passes: number;
  threshold: ProbeThreshold;
  attempts: AttemptVerdict[];
}

/** Sent before each attempt. */
export interface ProbeAttempt {
  attempt: number;
  of: number;
}

export interface AgentCommands {
  agent: {
    agent_capability: Cmd<{ onAttempt: ChannelArg }, ProbeVerdict>;
  };
}

/** How one attempt failed, in words. */
export const PROBE_FAILURE_WORDS: Record<ProbeFailure, string> = {
  noAction: "no action",
  wrongAction: "not one edit",
  anchorDoesNotPlace: "the passage was not found exactly once",
  wrongResult: "the edit did something else",
};

/** What stopped the check before or while it asked the model. */
export function agentErrorSentence(kind: string, detail?: unknown): string {
  switch (kind) {
    case "SlotNotUnlocked":
      return "Unlock the vault first: the check runs on an open vault.";
    case "AiDisabled":
      return "The assistant is switched off for this vault. Switch it on above first.";
    case "ReadFailed":
      return "Kelo could not read this vault's settings. Try again.";
    case "EditFormatUnsupported":
      return "No model is set up to check. Choose a model, or set a local model server below.";
    case "ProviderRejected":
      return "The provider rejected the request. Try another model.";
    case "GateRefused": {
      const cause = typeof detail === "object" && detail !== null ? (detail as Record<string, unknown>).cause : undefined;
      if (cause === "consent_missing") return "Allow Kelo to send your request to the provider above first.";
      if (cause === "no_credential") return "No usable key is stored for the provider. Enter its key above.";
      if (cause === "feature_off") return "The assistant is switched off for this vault. Switch it on above first.";
      return "No model is ready yet. Choose a model, or set a local model server below.";
    }
    default:
      return "The model could not be asked. Check that it is running, then try again.";
  }
}

/** The verdict as one sentence. */
export function verdictSentence(v: ProbeVerdict): string {
  const asked = v.attempts.length;
  const head = v.passed
    ? `This model can edit notes: passed, ${v.passes} of ${asked}.`
    : (() => {
        const failed = v.attempts.map((a, i) => (a.kind === "failed" ? `try ${i + 1}: ${PROBE_FAILURE_WORDS[a.detail]}` : null)).filter((s) => s !== null);
        return `This model cannot edit notes: failed, ${v.passes} of ${asked} passed${failed.length ? ` (${failed.join("; ")})` : ""}.`;
      })();
  return v.threshold.provisional ? `${head} The pass mark has not been measured yet.` : head;
}
