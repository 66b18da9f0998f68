import "./idle";
import { render } from "preact";
import { createClient } from "./api/client";
import { AppModel, sessionMemory } from "./state/app";
import { placesToHandOver, setHandedPlaces } from "./state/editor-texts";
import { handOverText, parseHandOver, setOpenBefore } from "./state/hand-over";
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
const memory = sessionMemory();
// A page loaded in place of one a lock ended: its vault's unlock screen, and
// each note back at its place once opened.
const handed = parseHandOver(window.kelo?.handedOver);
if (handed.vault !== null) memory.set(handed.vault);
setOpenBefore(handed.vault);
setHandedPlaces(handed.places);
const app = new AppModel(client, memory);
window.kelo?.onHandOver?.(() =>
  handOverText({ vault: app.activeId.value ?? memory.get(), places: placesToHandOver() }),
);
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
