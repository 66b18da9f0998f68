// What the AI features can do on this computer now, as the back end's capability report says.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { AiCapabilityReport } from "../api/inference";
import { Task } from "./task";

export class CapabilityModel {
  readonly report = signal<AiCapabilityReport | null>(null);
  readonly task = new Task();

  constructor(private readonly client: Client) {}

  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("local-inference", "ai_capability_report"));
    if (r) this.report.value = r.value;
  }
}
