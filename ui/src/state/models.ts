// The model files on this computer: the file chosen for each role, choosing and forgetting one, and the
// download of the tag model with its progress and cancel.
import { batch, signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import { newChannelId, type ModelDownloadProgress, type ModelRole } from "../api/inference";
import { Task } from "./task";

export const MODEL_ROLES: readonly ModelRole[] = ["generation", "transcription", "tag"];

/** Whether removing this path deletes a bundle Kelo downloaded (a tag bundle's folder in its models folder). */
export function isDownloadedBundle(path: string | null): boolean {
  return path !== null && /[/\\]models[/\\]tag-[0-9a-f]{12}[/\\][^/\\]+$/.test(path);
}

export class ModelsModel {
  readonly paths = {
    generation: signal<string | null>(null),
    transcription: signal<string | null>(null),
    tag: signal<string | null>(null),
  };
  readonly tasks = { generation: new Task(), transcription: new Task(), tag: new Task() };
  readonly download = new Task();
  readonly progress = signal<ModelDownloadProgress | null>(null);
  readonly downloaded = signal<string | null>(null);
  private downloadId: string | null = null;

  constructor(private readonly client: Client) {}

  async load(): Promise<void> {
    await Promise.all(MODEL_ROLES.map((role) => this.refresh(role)));
  }

  async refresh(role: ModelRole): Promise<void> {
    const r = await this.tasks[role].run(() => this.client.call("local-inference", "get_model_path", { role }));
    if (r) this.paths[role].value = r.value;
  }

  async choose(role: ModelRole, title: string): Promise<void> {
    const picked = await this.tasks[role].run(() =>
      this.client.call("dialog", "open", { options: { title, filters: [{ name: "GGUF model", extensions: ["gguf"] }] } }),
    );
    const path = picked?.value;
    if (typeof path !== "string") return;
    const r = await this.tasks[role].run(() => this.client.call("local-inference", "set_model_path", { role, path }));
    if (r) this.paths[role].value = r.value;
  }

  async remove(role: ModelRole): Promise<void> {
    if (!(await this.tasks[role].run(() => this.client.call("local-inference", "remove_model", { role })))) return;
    await this.refresh(role);
  }

  async downloadTag(): Promise<void> {
    const id = newChannelId();
    batch(() => {
      this.downloadId = id;
      this.progress.value = null;
      this.downloaded.value = null;
    });
    let stop: Unsubscribe | null = null;
    const r = await this.download.run(async () => {
      stop = this.client.listen("local-inference://model-download-progress", (p) => {
        if (p.downloadId === id) this.progress.value = p;
      });
      return this.client.call("local-inference", "download_model", { artifact: "tag", downloadId: id });
    });
    (stop as Unsubscribe | null)?.();
    this.downloadId = null;
    if (!r) return;
    batch(() => {
      this.downloaded.value = r.value;
      this.paths.tag.value = r.value;
    });
  }

  async cancel(): Promise<void> {
    const id = this.downloadId;
    if (id !== null) await this.client.call("local-inference", "cancel_model_download", { downloadId: id }).catch(() => false);
  }
}
