// The Sharing page's list of the devices that write into the shared vault.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { DeviceAttributionView } from "../api/device-binding";
import { Task } from "./task";

export class VaultDevicesModel {
  readonly view = signal<DeviceAttributionView | null>(null);
  readonly task = new Task();
  constructor(private readonly client: Client) {}
  async load(): Promise<void> {
    const r = await this.task.run(() => this.client.call("device-binding", "device_bindings_list"));
    if (r) this.view.value = r.value;
  }
}
