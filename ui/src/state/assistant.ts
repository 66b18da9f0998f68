// The Assistant page: one prompt answered through the model the selection picks, or several answered one
// after another with their progress and a stop. Answers are text, shown as text.
import { signal } from "@preact/signals";
import { withChannel, type Client } from "../api/client";
import type { ProviderModel } from "../api/inference";
import { Task } from "./task";

export class AssistantModel {
  readonly prompt = signal("");
  readonly answer = signal<string | null>(null);
  readonly ask = new Task();

  /** One prompt a line. */
  readonly batchText = signal("");
  readonly answers = signal<string[] | null>(null);
  readonly progress = signal<{ done: number; total: number } | null>(null);
  readonly stopped = signal(false);
  readonly batch = new Task();
  private stopAsked = false;

  constructor(private readonly client: Client) {}

  async askOne(): Promise<void> {
    const prompt = this.prompt.value;
    if (prompt.trim() === "") return;
    this.answer.value = null;
    const r = await this.ask.run(() => this.client.call("local-inference", "infer", { prompt }));
    if (r) this.answer.value = r.value;
  }

  prompts(): string[] {
    return this.batchText.value
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l !== "");
  }

  async askSeveral(): Promise<void> {
    const prompts = this.prompts();
    if (prompts.length === 0) return;
    this.answers.value = null;
    this.stopped.value = false;
    this.stopAsked = false;
    this.progress.value = { done: 0, total: prompts.length };
    const r = await this.batch.run(() =>
      withChannel<number, string[]>(
        this.client,
        (n) => {
          if (typeof n === "number") this.progress.value = { done: n, total: prompts.length };
        },
        (onProgress) => this.client.call("local-inference", "infer_batch", { prompts, onProgress }),
      ),
    );
    this.progress.value = null;
    if (!r) return;
    this.answers.value = r.value;
    this.stopped.value = this.stopAsked && r.value.length < prompts.length;
  }

  async stop(): Promise<void> {
    this.stopAsked = true;
    await this.client.call("local-inference", "chat_stop").catch(() => null);
  }
}

/** "1 of 3 answered". */
export function progressText(p: { done: number; total: number }): string {
  return `${p.done} of ${p.total} answered`;
}

/** Settings → AI, "Local model server": the address and model, read back after each save. */
export class AiEndpointModel {
  readonly url = signal("");
  readonly model = signal("");
  readonly saved = signal<string | null>(null);
  readonly task = new Task();
  // Typed into since the page opened: a reading that arrives later does not overwrite it.
  private edited = false;

  constructor(private readonly client: Client) {}

  setUrl(v: string): void {
    this.edited = true;
    this.url.value = v;
  }

  setModel(v: string): void {
    this.edited = true;
    this.model.value = v;
  }

  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("local-inference", "get_ai_endpoint"));
    if (r && !this.edited) this.show(r.value);
  }

  async save(): Promise<void> {
    this.saved.value = null;
    const url = this.url.value;
    const model = this.model.value;
    if (!(await this.task.run(() => this.client.call("local-inference", "set_ai_endpoint", { url, model })))) return;
    const back = await this.task.run(() => this.client.call("local-inference", "get_ai_endpoint"));
    if (!back) return;
    this.show(back.value);
    this.edited = false;
    // The list of backends is fixed when Kelo starts.
    this.saved.value = back.value
      ? "Saved. Kelo uses this model server after it is started again."
      : "Cleared. Kelo stops using a model server after it is started again.";
  }

  private show(v: [string, string] | null): void {
    this.url.value = v?.[0] ?? "";
    this.model.value = v?.[1] ?? "";
  }
}

/** Settings → AI, "Models offered": the chosen provider's list, asked for when the person asks. */
export class ProviderModelsModel {
  readonly models = signal<ProviderModel[] | null>(null);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("local-inference", "list_provider_models"));
    if (r) this.models.value = textCapableFirst(r.value);
  }
}

/** Text-capable models first, each group in the provider's order. */
export function textCapableFirst(models: ProviderModel[]): ProviderModel[] {
  return [...models.filter((m) => m.text_capable), ...models.filter((m) => !m.text_capable)];
}

/** How a model reads in the picker: the others are marked. */
export function modelLabel(m: ProviderModel): string {
  return m.text_capable ? m.id : `${m.id} (not a text model)`;
}
