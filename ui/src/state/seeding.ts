// "Suggest from my notes" on the Memory page: what was seeded before and by
// which model, the outline the model will see, a run with its progress (and
// a question first when the model is a provider outside this computer), the
// suggestions as editable ticks, and the ticked ones stored.
import { signal } from "@preact/signals";
import { withChannel, type Client } from "../api/client";
import { CommandError, describeError } from "../api/errors";
import {
  ENGINE_SENTENCES,
  isEngineError,
  newChannelId,
  type SeedPayload,
  type SeedProgress,
  type SeedResult,
  type SeedStatus,
} from "../api/inference";

export type { SeedPayload, SeedProgress, SeedResult, SeedStatus };
import { MAX_TEXT_CHARS, memoryErrorText } from "./memory";

export interface Suggestion {
  text: string;
  keep: boolean;
}

/** Where the panel stands. */
export type SeedStage = "closed" | "preview" | "consent" | "running" | "review";

const PROVIDER_NAMES: Record<string, string> = {
  ondevice: "the model on this computer",
  ollama: "the model server on this computer",
  remote: "your model provider",
};

export function providerText(id: string): string {
  return PROVIDER_NAMES[id] ?? id;
}

/** The same, to start a sentence. */
export function providerSubject(id: string): string {
  const t = providerText(id);
  return t.charAt(0).toUpperCase() + t.slice(1);
}

/** "Reading notes: 2 of 5", and the like. */
export function progressText(p: SeedProgress | null): string {
  if (!p) return "";
  switch (p.phase) {
    case "projecting":
      return "Looking at the outline of your vault…";
    case "asking":
      return "Asking the model for suggestions…";
    case "reading":
      return p.done === 0 ? `Reading notes in ${p.total} ${p.total === 1 ? "folder" : "folders"}…` : `Reading notes: ${p.done} of ${p.total}`;
    case "finalizing":
      return "Refining the suggestions with what it read…";
  }
  return "";
}

const REFUSAL_REASONS: Record<string, string> = {
  empty: "it is empty",
  textTooLong: `it is longer than ${MAX_TEXT_CHARS} characters`,
  scanRejected: "it reads like an instruction to the assistant rather than something about you",
};

function field(detail: unknown, key: string): unknown {
  return typeof detail === "object" && detail !== null ? (detail as Record<string, unknown>)[key] : undefined;
}

/** The sentence for a refused seeding command or a refused apply. */
export function seedErrorText(e: unknown): string {
  if (e instanceof CommandError) {
    switch (e.kind) {
      case "AiDisabled":
        return "The assistant is switched off for this vault. Switch it on in Settings, under AI.";
      case "SlotNotUnlocked":
        return "The vault is locked. Unlock it, then ask again.";
      case "JobBusy":
        return "Suggestions are already being made. Wait for them, or cancel them first.";
      case "RemoteConsentRequired":
        return "Your notes' outline goes to a model provider only when you allow it. Answer the question above.";
      case "VaultUnreadable":
        return "Kelo could not read the vault's settings, memory or notes. Try again; if it keeps happening, save a diagnostic report from Diagnostics.";
      case "Engine": {
        const detail = e.detail;
        if (detail === "join_failed") return "The model stopped unexpectedly. Try again.";
        const name = typeof detail === "string" ? engineName(detail) : undefined;
        return name ? ENGINE_SENTENCES[name] : "The model could not answer. Try again.";
      }
      case "MalformedOutput":
        return "The model's answer could not be read as suggestions, even after it was asked once more. Try again, or choose another model in Settings → AI.";
      case "Cancelled":
        return "Stopped. Nothing was kept.";
      case "NoBodiesReadable":
        return "The model asked to read folders whose notes could not be read. Try again.";
      case "SeedEmpty":
        return "Tick at least one suggestion to keep.";
      case "SeedCandidateRefused": {
        const index = field(e.detail, "index");
        const reason = REFUSAL_REASONS[String(field(e.detail, "reason"))] ?? "it cannot be kept";
        const n = typeof index === "number" ? `Suggestion ${index + 1}` : "A suggestion";
        return `Nothing was kept: ${n} of the ticked ones was refused because ${reason}. Change or untick it, then keep again.`;
      }
      case "SeedCapExceeded": {
        const remaining = field(e.detail, "remaining");
        const requested = field(e.detail, "requested");
        const cap = field(e.detail, "cap");
        return (
          `Nothing was kept: the assistant keeps at most ${String(cap)} things, and there is room for ` +
          `${String(remaining)} more, not ${String(requested)}. Untick some, choose to replace earlier suggestions, ` +
          "or delete entries first."
        );
      }
    }
    return memoryErrorText(e);
  }
  return describeError(e);
}

// The engine's kind codes ("timeout") to the engine error names ("Timeout").
function engineName(code: string) {
  const camel = code.replace(/(^|_)([a-z])/g, (_m, _u, c: string) => c.toUpperCase());
  return isEngineError(camel) ? camel : undefined;
}

export class SeedModel {
  readonly stage = signal<SeedStage>("closed");
  readonly status = signal<SeedStatus | null>(null);
  readonly payload = signal<SeedPayload | null>(null);
  readonly progress = signal<SeedProgress | null>(null);
  readonly suggestions = signal<Suggestion[]>([]);
  readonly replace = signal(false);
  readonly error = signal<string | null>(null);
  readonly message = signal<string | null>(null);
  readonly busy = signal(false);
  private job: string | null = null;

  constructor(
    private readonly client: Client,
    private readonly onStored: () => Promise<void> = async () => {},
    private readonly newJobId: () => string = newChannelId,
  ) {}

  private async attempt<T>(work: () => Promise<T>): Promise<T | undefined> {
    this.error.value = null;
    try {
      return await work();
    } catch (e) {
      this.error.value = seedErrorText(e);
      return undefined;
    }
  }

  /** The status and the outline, read afresh. */
  async open(): Promise<void> {
    this.message.value = null;
    this.suggestions.value = [];
    await this.attempt(async () => {
      const status = await this.client.call("local-inference", "seed_memory_status");
      const payload = await this.client.call("local-inference", "seed_memory_payload");
      this.status.value = status;
      this.payload.value = payload;
      this.stage.value = "preview";
    });
  }

  close(): void {
    this.stage.value = "closed";
    this.error.value = null;
    this.suggestions.value = [];
  }

  /** Asks first when the model is a provider's; `consent` is the person's answer to that question. */
  async generate(consent = false): Promise<void> {
    if (this.busy.value) return;
    if (!consent && this.status.value?.remote) {
      this.stage.value = "consent";
      return;
    }
    const jobId = this.newJobId();
    this.job = jobId;
    this.busy.value = true;
    this.stage.value = "running";
    this.progress.value = null;
    this.message.value = null;
    this.error.value = null;
    try {
      const result = await withChannel<SeedProgress, SeedResult>(
        this.client,
        (p) => {
          if (this.job === jobId) this.progress.value = p;
        },
        (onProgress) =>
          this.client.call("local-inference", "seed_memory_generate", { jobId, remoteConsent: consent, onProgress }),
      );
      this.suggestions.value = result.candidates.map((c) => ({ text: c.text, keep: true }));
      this.stage.value = "review";
      if (result.candidates.length === 0) this.message.value = "The model had nothing to suggest.";
    } catch (e) {
      if (e instanceof CommandError && e.kind === "RemoteConsentRequired") {
        // The model became a provider's since the status was read: ask now.
        if (this.status.value) this.status.value = { ...this.status.value, remote: true };
        this.stage.value = "consent";
      } else {
        this.error.value = seedErrorText(e);
        this.stage.value = "preview";
      }
    } finally {
      this.busy.value = false;
      this.job = null;
      this.progress.value = null;
    }
  }

  async cancel(): Promise<void> {
    const jobId = this.job;
    if (jobId === null) return;
    await this.client.call("local-inference", "seed_memory_cancel", { jobId }).catch(() => null);
  }

  edit(index: number, text: string): void {
    this.suggestions.value = this.suggestions.value.map((s, i) => (i === index ? { ...s, text } : s));
  }

  toggle(index: number, keep: boolean): void {
    this.suggestions.value = this.suggestions.value.map((s, i) => (i === index ? { ...s, keep } : s));
  }

  /** The ticked suggestions, in their order, stored; true when kept. */
  async keep(): Promise<boolean> {
    const candidates = this.suggestions.value.filter((s) => s.keep).map((s) => s.text);
    const replaceExisting = this.replace.value;
    const done = await this.attempt(async () => {
      const r = await this.client.call("memory", "memory_seed_apply", { candidates, replaceExisting });
      return r;
    });
    if (!done) return false;
    const kept = done.ids.length;
    this.message.value =
      `Kept ${kept} ${kept === 1 ? "suggestion" : "suggestions"}` +
      (done.replaced > 0 ? `, replacing ${done.replaced} earlier ${done.replaced === 1 ? "one" : "ones"}.` : ".");
    this.suggestions.value = [];
    this.stage.value = "closed";
    await this.onStored();
    return true;
  }
}
