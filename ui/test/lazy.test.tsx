import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { doc, waitFor } from "./dom";
import { lazyScreen } from "../src/ui/lazy";

describe("lazy screens", () => {
  // The page preloads the screens it will need once it is idle; a preload
  // that finishes after the screen first drew nothing but before its effect
  // ran left the screen blank for good.
  test("a screen drawn before its preload finished appears once it has", async () => {
    let finish!: (c: () => preact.JSX.Element) => void;
    const Screen = lazyScreen(() => new Promise<() => preact.JSX.Element>((r) => (finish = r)));
    const root = doc.createElement("div");
    doc.body.appendChild(root);
    const started = Screen.preload();
    render(<Screen />, root);
    assert.equal(root.textContent, "");
    finish(() => <p>the vault</p>);
    await started;
    await waitFor(() => root.textContent === "the vault", "the screen once its code came");
    render(null, root);
    root.remove();
  });

  test("a screen whose code is asked for first loads it and then appears", async () => {
    const Screen = lazyScreen(async () => () => <p>settings</p>);
    const root = doc.createElement("div");
    doc.body.appendChild(root);
    render(<Screen />, root);
    await waitFor(() => root.textContent === "settings", "the screen once its code came");
    render(null, root);
    root.remove();
  });
});
