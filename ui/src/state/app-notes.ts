// The notes model of an app: one per AppModel, made when first asked for.
import type { AppModel } from "./app";
import { NotesModel } from "./notes";

const models = new WeakMap<AppModel, NotesModel>();

export function notesFor(app: AppModel): NotesModel {
  let m = models.get(app);
  if (!m) {
    const made = new NotesModel(app.client);
    made.start();
    // What is typed is saved before the vault locks; what cannot be saved
    // is shown again after unlock.
    app.beforeLock.push(() => made.beforeLock());
    m = made;
    models.set(app, m);
  }
  return m;
}
