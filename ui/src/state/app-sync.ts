// The sync status of an app: one per AppModel, listening from the first ask.
import type { AppModel } from "./app";
import { SyncStatusModel } from "./sync";

const models = new WeakMap<AppModel, SyncStatusModel>();

export function syncFor(app: AppModel): SyncStatusModel {
  let m = models.get(app);
  if (!m) {
    const made = new SyncStatusModel(app.client, {
      // The unlock screen that follows says why the vault was locked.
      lockedBySync: (why) =>
        void app.recheckLock().then(() => {
          if (!app.unlocked.value) app.notice.value = why;
        }),
    });
    made.start();
    m = made;
    models.set(app, m);
  }
  return m;
}
