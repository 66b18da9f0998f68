// The Assistant page: one prompt answered through the model the selection picks, or several answered one
// after another with their progress and a stop. Answers are text, shown as text.
import { signal } from "@preact/signals";
import { withChannel, type Client } from "../api/client";
import { engineFailureSentence, isEngineError, type ProviderModel } from "../api/inference";
import type { ConversationRowRecord } from "../api/commands";
import type { AppModel } from "./app";
import { Task } from "./task";

/** One turn as the page stores it; sync merges conversations by "id". */
export interface ChatTurn {
  id: string;
  role: "user" | "assistant";
  text: string;
}

/** A version-7 UUID (time first, then random bits), as the turn ids are. */
export function uuidV7(now: number = Date.now()): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  let ms = Math.max(0, Math.floor(now));
  for (let i = 5; i >= 0; i--) {
    b[i] = ms % 256;
    ms = Math.floor(ms / 256);
  }
  b[6] = (b[6]! & 0x0f) | 0x70;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The payload the chats store keeps: {"turns":[…]}. */
export function turnsPayload(turns: ChatTurn[]): string {
  return JSON.stringify({ turns: turns.map((t) => ({ id: t.id, role: t.role, text: t.text })) });
}

/** The turns of a stored payload; turns that are not {id, role, text} are passed over. */
export function parseTurns(payload: string): ChatTurn[] {
  let v: unknown;
  try {
    v = JSON.parse(payload);
  } catch {
    return [];
  }
  const list = (v as { turns?: unknown } | null)?.turns;
  if (!Array.isArray(list)) return [];
  const out: ChatTurn[] = [];
  for (const t of list) {
    const r = t as Partial<ChatTurn> | null;
    if (r && typeof r.id === "string" && typeof r.text === "string" && (r.role === "user" || r.role === "assistant"))
      out.push({ id: r.id, role: r.role, text: r.text });
  }
  return out;
}

/** Characters of earlier turns a prompt carries when the vault sets no budget. */
export const DEFAULT_HISTORY_BUDGET = 8000;

/**
 * The prompt for a new question: the latest earlier turns that fit in `budget` characters, oldest first,
 * then the question. Without earlier turns, the question alone.
 */
export function composePrompt(history: ChatTurn[], question: string, budget: number = DEFAULT_HISTORY_BUDGET): string {
  const lines: string[] = [];
  let used = 0;
  for (let i = history.length - 1; i >= 0; i--) {
    const t = history[i]!;
    const line = `${t.role === "user" ? "User" : "Assistant"}: ${t.text}`;
    if (used + line.length > budget) break;
    used += line.length;
    lines.unshift(line);
  }
  if (lines.length === 0) return question;
  return `${lines.join("\n")}\nUser: ${question}\nAssistant:`;
}

/** "30 Dec 2026, 14:05" in the page's locale. */
export function conversationDate(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

/** The saved conversations: the list, the open one's turns, and their changes. */
export class ConversationsModel {
  readonly rows = signal<ConversationRowRecord[]>([]);
  readonly openId = signal<string | null>(null);
  readonly turns = signal<ChatTurn[]>([]);
  /** The conversation whose deletion waits for a yes. */
  readonly confirmDelete = signal<string | null>(null);
  readonly renaming = signal<{ id: string; title: string } | null>(null);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("chats", "chats_list"));
    if (r) this.rows.value = r.value;
  }

  startNew(): void {
    this.openId.value = null;
    this.turns.value = [];
  }

  async open(id: string): Promise<void> {
    const r = await this.task.run(() => this.client.call("chats", "chats_read", { conversationIdHex: id }));
    if (!r) return;
    this.openId.value = id;
    this.turns.value = parseTurns(r.value);
  }

  /** One exchange, kept once its answer has arrived. */
  async keep(question: string, answer: string): Promise<void> {
    const turns: ChatTurn[] = [
      ...this.turns.value,
      { id: uuidV7(), role: "user", text: question },
      { id: uuidV7(), role: "assistant", text: answer },
    ];
    const id = this.openId.value;
    const payload = turnsPayload(turns);
    if (id === null) {
      const made = await this.task.run(() => this.client.call("chats", "chats_create", { firstTurnPayload: payload }));
      if (!made) return;
      this.openId.value = made.value;
    } else {
      const kept = await this.task.run(() =>
        this.client.call("chats", "chats_append_turn", { conversationIdHex: id, turnsPayload: payload }),
      );
      if (!kept) return;
    }
    this.turns.value = turns;
    await this.load();
  }

  async rename(id: string, title: string): Promise<void> {
    const t = title.trim();
    if (t === "") return;
    if (!(await this.task.run(() => this.client.call("chats", "chats_rename", { conversationIdHex: id, newTitle: t }))))
      return;
    this.renaming.value = null;
    await this.load();
  }

  async remove(id: string): Promise<void> {
    this.confirmDelete.value = null;
    if (!(await this.task.run(() => this.client.call("chats", "chats_delete", { conversationIdHex: id })))) return;
    if (this.openId.value === id) this.startNew();
    await this.load();
  }
}

export class AssistantModel {
  readonly prompt = signal("");
  readonly answer = signal<string | null>(null);
  /** The last Ask was stopped before its answer came; its prompt is still there. */
  readonly askStopped = signal(false);
  readonly ask = new Task();

  /** One prompt a line. */
  readonly batchText = signal("");
  readonly answers = signal<string[] | null>(null);
  readonly progress = signal<{ done: number; total: number } | null>(null);
  readonly stopped = signal(false);
  readonly batch = new Task();
  private stopAsked = false;
  /** Raised by every reset: an answer that arrives for a vault since locked is dropped. */
  private epoch = 0;

  readonly conversations: ConversationsModel;

  /** The vault's "chat_history_budget"; none set: the default. */
  readonly historyBudget = signal<number | null>(null);
  /** The vault's AI switch as last read; null before the first reading. */
  readonly aiEnabled = signal<boolean | null>(null);

  constructor(private readonly client: Client) {
    this.conversations = new ConversationsModel(client);
  }

  /** The list of conversations, the budget the prompts keep to and the AI switch. */
  async load(): Promise<void> {
    const prefs = await this.client.call("prefs", "prefs_read").catch(() => null);
    if (prefs) {
      this.historyBudget.value = prefs.chat_history_budget;
      this.aiEnabled.value = prefs.ai_enabled;
    }
    await this.conversations.load();
  }

  /** Whether an Ask or an "Ask several" runs: a stop reaches the newest, so only one runs at a time. */
  running(): boolean {
    return this.ask.busy.value || this.batch.busy.value;
  }

  async askOne(): Promise<void> {
    const question = this.prompt.value;
    if (question.trim() === "" || this.running()) return;
    this.answer.value = null;
    this.askStopped.value = false;
    const prompt = composePrompt(this.conversations.turns.value, question, this.historyBudget.value ?? DEFAULT_HISTORY_BUDGET);
    const epoch = this.epoch;
    // Sent as a batch of one: a batch is what "Stop" reaches (a single "infer" ends only with a lock).
    const r = await this.ask.run(() =>
      withChannel<number, string[]>(
        this.client,
        () => {},
        (onProgress) => this.client.call("local-inference", "infer_batch", { prompts: [prompt], onProgress }),
      ),
    );
    if (epoch !== this.epoch) return this.ask.clear();
    if (!r) return void (await explainFailure(this.client, this.ask));
    const text = r.value[0];
    // Stopped before the answer: the prompt stays to be asked again.
    if (text === undefined) return void (this.askStopped.value = true);
    this.answer.value = text;
    this.prompt.value = "";
    await this.conversations.keep(question, text);
  }

  prompts(): string[] {
    return this.batchText.value
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l !== "");
  }

  async askSeveral(): Promise<void> {
    const prompts = this.prompts();
    if (prompts.length === 0 || this.running()) return;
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
    if (!r) return void (await explainFailure(this.client, this.batch));
    this.answers.value = r.value;
    this.stopped.value = this.stopAsked && r.value.length < prompts.length;
  }

  /** Stops what runs: the Ask, or the remaining prompts of "Ask several". */
  async stop(): Promise<void> {
    this.stopAsked = true;
    await this.client.call("local-inference", "chat_stop").catch(() => null);
  }

  /** What the page held goes with the vault it belonged to. */
  reset(): void {
    this.epoch++;
    this.prompt.value = "";
    this.answer.value = null;
    this.askStopped.value = false;
    this.batchText.value = "";
    this.answers.value = null;
    this.stopped.value = false;
    this.aiEnabled.value = null;
    this.ask.clear();
    this.batch.clear();
    this.conversations.startNew();
  }
}

// A failure of the model names its cause as the back end reports it: the provider rather than a model
// server when a provider answers, and the reason the provider may not answer (its consent, its key) when
// the built-in engine stood in for it.
async function explainFailure(client: Client, task: Task): Promise<void> {
  const kind = task.errorKind.value;
  if (!isEngineError(kind)) return;
  const report = await client.call("local-inference", "ai_capability_report").catch(() => null);
  const sentence = report ? engineFailureSentence(kind, report) : null;
  if (sentence !== null && task.errorKind.value === kind) task.say(sentence);
}

const assistants = new WeakMap<AppModel, AssistantModel>();

/** The Assistant page's model, one per app: a prompt typed survives leaving the page, not a lock. */
export function assistantFor(app: AppModel): AssistantModel {
  let m = assistants.get(app);
  if (!m) {
    const made = new AssistantModel(app.client);
    app.unlocked.subscribe((open) => {
      if (!open) made.reset();
    });
    m = made;
    assistants.set(app, m);
  }
  return m;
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
