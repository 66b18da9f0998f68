// Recording from the microphone: a voice note or a meeting, one at a time.
// The back end cuts long recordings into clips and imports each as an
// attachment; every clip that arrives is handed to whoever asked for it
// (the open note, which embeds it).
import { batch, signal } from "@preact/signals";
import type { ImportedAttachment } from "../api/attachments";
import type { Client, Unsubscribe } from "../api/client";
import { Task } from "../state/task";

export type RecordingKind = "voice" | "meeting";

export interface Ticker {
  now(): number;
  every(ms: number, fn: () => void): () => void;
}

const realTicker: Ticker = {
  now: () => Date.now(),
  every(ms, fn) {
    const t = setInterval(fn, ms);
    return () => clearInterval(t);
  },
};

/** Elapsed time as the tray shows it: m:ss, or h:mm:ss from an hour on. */
export function elapsedText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

export type ClipSink = (clip: ImportedAttachment) => void;

export class Recorder {
  readonly kind = signal<RecordingKind | null>(null);
  readonly elapsed = signal(0);
  /** The microphone level of the last tick, 0 to 1. */
  readonly level = signal(0);
  readonly clips = signal<ImportedAttachment[]>([]);
  readonly failedClips = signal(0);
  readonly message = signal<string | null>(null);
  readonly task = new Task();
  private sink: ClipSink | null = null;
  private stopTicking: (() => void) | null = null;
  private stops: Unsubscribe[] = [];

  constructor(
    private readonly client: Client,
    private readonly ticker: Ticker = realTicker,
  ) {}

  /** Listens for the back end's recording events; answers a function that stops listening. */
  start(): () => void {
    const c = this.client;
    const level = (v: number) => {
      this.level.value = Math.min(1, Math.max(0, v));
    };
    this.stops.push(
      c.listen("voice-record:level", level),
      c.listen("meeting:level", level),
      c.listen("voice-record:clip", (a) => this.clip(a)),
      c.listen("voice-record:clip-failed", () => this.failedClips.value++),
      c.listen("meeting:clip-failed", () => this.failedClips.value++),
      // The meeting's own clips come back from its stop as well: take them there.
      c.listen("meeting:clip", (a) => {
        if (this.kind.value === "meeting") this.clip(a);
      }),
      // The tray icon's click asks to end the meeting.
      c.listen("meeting:tray-stop", () => {
        if (this.kind.value === "meeting") void this.stop();
      }),
    );
    return () => {
      for (const s of this.stops.splice(0)) s();
      this.tickStop();
    };
  }

  private clip(a: ImportedAttachment): void {
    if (this.clips.value.some((c) => c.id === a.id)) return;
    this.clips.value = [...this.clips.value, a];
    this.sink?.(a);
  }

  async begin(kind: RecordingKind, sink: ClipSink | null): Promise<boolean> {
    if (this.kind.value !== null) return false;
    const r = await this.task.run(() =>
      this.client.call("attachments", kind === "voice" ? "voice_record_start" : "meeting_session_start"),
    );
    if (!r) return false;
    batch(() => {
      this.kind.value = kind;
      this.elapsed.value = 0;
      this.level.value = 0;
      this.clips.value = [];
      this.failedClips.value = 0;
      this.message.value = null;
    });
    this.sink = sink;
    const started = this.ticker.now();
    this.tickStop();
    this.stopTicking = this.ticker.every(250, () => {
      this.elapsed.value = Math.floor((this.ticker.now() - started) / 1000);
    });
    return true;
  }

  /** Ends the recording and keeps the sound; the last clip goes to the sink. */
  async stop(): Promise<void> {
    const kind = this.kind.value;
    if (kind === null) return;
    const r = await this.task.run(async () => {
      if (kind === "voice") {
        const last = await this.client.call("attachments", "voice_record_stop", {});
        if (last) this.clip(last);
      } else {
        const result = await this.client.call("attachments", "meeting_session_stop");
        for (const c of result.clips) this.clip(c);
      }
    });
    this.finish();
    if (r) {
      const n = this.clips.value.length;
      const what = kind === "voice" ? "voice note" : "meeting";
      this.message.value = `The ${what} was saved${n > 1 ? ` in ${n} parts` : ""}.`;
    }
  }

  /** Ends the recording and throws away what was not yet saved. */
  async cancel(): Promise<void> {
    const kind = this.kind.value;
    if (kind === null) return;
    await this.task.run(() =>
      this.client.call("attachments", kind === "voice" ? "voice_record_cancel" : "meeting_session_cancel"),
    );
    this.finish();
    this.message.value = "The recording was discarded.";
  }

  /** The vault locked: the back end has ended any recording. */
  reset(): void {
    this.finish();
  }

  private finish(): void {
    this.tickStop();
    batch(() => {
      this.kind.value = null;
      this.level.value = 0;
    });
    this.sink = null;
  }

  private tickStop(): void {
    this.stopTicking?.();
    this.stopTicking = null;
  }
}

const recorders = new WeakMap<Client, Recorder>();

/** The one recorder of a page: a meeting goes on while the screens change. */
export function recorderFor(client: Client): Recorder {
  let r = recorders.get(client);
  if (!r) {
    r = new Recorder(client);
    recorders.set(client, r);
  }
  return r;
}
