// The browser clipper of an app: one per AppModel, listening from the start
// of the main window (a detached window leaves clips and pairings to it).
import { pushNoteFacts } from "../indices/push";
import type { AppModel } from "./app";
import { notesFor } from "./app-notes";
import { ClipperModel } from "./clipper";

const models = new WeakMap<AppModel, ClipperModel>();

export function clipperFor(app: AppModel): ClipperModel {
  let m = models.get(app);
  if (!m) {
    const made = new ClipperModel(app.client, {
      unlocked: () => app.unlocked.value,
      created: (id, text) => {
        notesFor(app).list.upsert(id, text);
        void pushNoteFacts(app.client, id, text).catch(() => {});
      },
    });
    made.start();
    m = made;
    models.set(app, m);
  }
  return m;
}
