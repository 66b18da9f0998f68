// The backups of an app: one model per AppModel, whose schedule is looked at
// when a vault unlocks and then every few minutes while it stays unlocked.
import { effect } from "@preact/signals";
import type { AppModel } from "./app";
import { BackupsModel } from "./backups";

// How often an unlocked vault's schedule is looked at.
export const SCHEDULE_CHECK_MS = 5 * 60_000;

const models = new WeakMap<AppModel, BackupsModel>();

export function backupsFor(app: AppModel): BackupsModel {
  let m = models.get(app);
  if (!m) {
    const made = new BackupsModel(app.client, {
      vaultId: () => (app.unlocked.value ? app.activeId.value : null),
      now: () => Date.now(),
    });
    let timer: ReturnType<typeof setInterval> | null = null;
    let last: string | null = null;
    effect(() => {
      const id = app.unlocked.value ? app.activeId.value : null;
      if (id === last) return;
      last = id;
      if (timer !== null) clearInterval(timer);
      timer = null;
      made.clear();
      if (id === null) return;
      void made.runDue(true);
      timer = setInterval(() => void made.runDue(false), SCHEDULE_CHECK_MS);
    });
    m = made;
    models.set(app, m);
  }
  return m;
}
