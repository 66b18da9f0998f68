// A stand-in for the page bridge: scripted answers per "plugin|command",
// the calls it saw, and events it can send.
import type { VaultSummary } from "../src/api/commands";
import { CommandError } from "../src/api/errors";

export type Answer = (args: Record<string, unknown>) => unknown;

/** An answer that fails with the back end's error object. */
export function fails(kind: string, detail?: unknown): Answer {
  return () => {
    throw detail === undefined ? { kind } : { kind, detail };
  };
}

export class FakeKelo implements KeloBridge {
  readonly calls: { key: string; args: Record<string, unknown> }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(payload: unknown, event: string) => void>>();

  constructor(answers: Record<string, unknown> = {}) {
    for (const [k, v] of Object.entries(answers)) this.on(k, v);
  }

  /** A function answers from the arguments; anything else is the answer. */
  on(key: string, answer: unknown): this {
    this.answers.set(key, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  async invoke(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const key = `${plugin}|${command}`;
    // The real bridge sends the arguments as JSON: so does this one.
    const sent = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ key, args: sent });
    const answer = this.answers.get(key);
    if (!answer) throw { kind: "MissingCommand", detail: key };
    return answer(sent);
  }

  listen(event: string, callback: (payload: unknown, event: string) => void): void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(callback);
  }

  unlisten(event: string, callback: (payload: unknown, event: string) => void): void {
    this.listeners.get(event)?.delete(callback);
  }

  private readonly flushers = new Set<() => unknown>();

  onFlush(callback: () => unknown): void {
    this.flushers.add(callback);
  }

  offFlush(callback: () => unknown): void {
    this.flushers.delete(callback);
  }

  /** As the shell's ask before a window goes: resolves once every callback has settled. */
  async flushPage(): Promise<void> {
    await Promise.allSettled([...this.flushers].map((f) => f()));
  }

  emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) ?? []) cb(payload, event);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  called(key: string): { key: string; args: Record<string, unknown> }[] {
    return this.calls.filter((c) => c.key === key);
  }
}

export const VAULT_A = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
export const VAULT_B = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e60";

export function summary(id: string, label: string | null, lastUnlock: number | null = null): VaultSummary {
  return { id, status: { kind: "Exists" }, label, icon: null, last_unlock: lastUnlock, published: false };
}

export { CommandError };
