import { render } from "preact";
import { createClient } from "./api/client";
import { AppModel, sessionMemory } from "./state/app";
import { App } from "./ui/App";
import "./styles/app.css";

const app = new AppModel(createClient(window.kelo), sessionMemory());
// Listen before anything is asked, so no event is missed.
app.start();
const root = document.getElementById("app");
if (root) {
  render(<App app={app} />, root);
  void app.boot();
}
