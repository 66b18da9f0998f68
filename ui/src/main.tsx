import { render } from "preact";
import { createClient } from "./api/client";
import { AppModel, sessionMemory } from "./state/app";
import { App } from "./ui/App";
import "./styles/app.css";

const app = new AppModel(createClient(window.kelo), sessionMemory());
const root = document.getElementById("app");
if (root) {
  render(<App app={app} />, root);
  void app.boot();
}
