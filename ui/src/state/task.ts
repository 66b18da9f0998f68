// A command the person started: whether it runs, and the sentence of its
// last failure.
import { signal } from "@preact/signals";
import { CommandError, describeError } from "../api/errors";

export class Task {
  readonly busy = signal(false);
  readonly error = signal<string | null>(null);
  /** The kind of the last failure, for screens that react to one. */
  readonly errorKind = signal<string | null>(null);
  /** The detail the back end sent with the last failure. */
  readonly errorDetail = signal<unknown>(null);

  /** Runs `fn` unless already running; answers {value}, or null on failure. */
  async run<T>(fn: () => Promise<T>): Promise<{ value: T } | null> {
    if (this.busy.value) return null;
    this.busy.value = true;
    this.error.value = null;
    this.errorKind.value = null;
    this.errorDetail.value = null;
    try {
      return { value: await fn() };
    } catch (e) {
      this.fail(e);
      return null;
    } finally {
      this.busy.value = false;
    }
  }

  fail(e: unknown): void {
    this.error.value = describeError(e);
    this.errorKind.value = e instanceof CommandError ? e.kind : "BadReply";
    this.errorDetail.value = e instanceof CommandError ? e.detail : null;
  }

  /** A failure found by the page itself (two fields that differ, for example). */
  say(sentence: string): void {
    this.error.value = sentence;
    this.errorKind.value = null;
    this.errorDetail.value = null;
  }

  clear(): void {
    this.error.value = null;
    this.errorKind.value = null;
    this.errorDetail.value = null;
  }
}
