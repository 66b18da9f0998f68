import "./idle";
import { render } from "preact";
import { createClient } from "./api/client";
import { AppModel, sessionMemory } from "./state/app";
import { clipperFor } from "./state/app-clipper";
import { detachedNoteId } from "./state/note-windows";
import { App } from "./ui/App";
import { lazyScreen } from "./ui/lazy";
import { openOutsideLinks } from "./state/desktop";
import { PlainFiles } from "./state/plain-file";
import "./styles/app.css";

// Only a detached note window shows it.
const DetachedNote = lazyScreen(() => import("./ui/notes/DetachedNote").then((m) => m.DetachedNote));

const client = createClient(window.kelo);
const app = new AppModel(client, sessionMemory());
openOutsideLinks(client);
// Listen before anything is asked, so no event is missed.
app.start();
const root = document.getElementById("app");
// A detached note window shows its one note; the shell closes it at lock.
const detached = detachedNoteId();
if (root && detached !== null) {
  render(<DetachedNote app={app} noteId={detached} />, root);
} else if (root) {
  clipperFor(app);
  const plain = new PlainFiles(client);
  plain.start();
  render(<App app={app} plain={plain} />, root);
  void app.boot();
}
