// A recording's transcript as the screens show it: the one kept in the vault, or the one being written
// now, window by window, with a stop.
import { signal } from "@preact/signals";
import { withChannel, type Client } from "../api/client";
import { Task } from "./task";

export class Transcript {
  /** The text: the stored transcript, or what has arrived of the running one; null when there is none. */
  readonly text = signal<string | null>(null);
  readonly loaded = signal(false);
  readonly running = signal(false);
  readonly stopped = signal(false);
  readonly task = new Task();

  constructor(
    private readonly client: Client,
    readonly attachmentId: string,
  ) {}

  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("local-inference", "read_transcript", { attachmentId: this.attachmentId }));
    if (r) this.text.value = r.value;
    this.loaded.value = true;
  }

  async start(): Promise<void> {
    if (this.running.value) return;
    this.running.value = true;
    this.stopped.value = false;
    this.text.value = "";
    const r = await this.task.run(() =>
      withChannel<string, string>(
        this.client,
        (segment) => {
          if (typeof segment === "string") this.text.value = (this.text.value ?? "") + segment;
        },
        (onSegment) => this.client.call("local-inference", "transcribe", { attachmentId: this.attachmentId, onSegment }),
      ),
    );
    this.running.value = false;
    if (r) this.text.value = r.value;
    else if (this.text.value === "") this.text.value = null;
  }

  async stop(): Promise<void> {
    if (!this.running.value) return;
    this.stopped.value = true;
    try {
      await this.client.call("local-inference", "chat_stop");
    } catch {
      this.stopped.value = false;
    }
  }
}

/** Audio the transcription reads: WAV files. */
export function isWav(contentType: string, filename: string): boolean {
  return contentType === "audio/wav" || contentType === "audio/x-wav" || contentType === "audio/wave" || /\.wav$/i.test(filename);
}
