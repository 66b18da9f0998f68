import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { doc, find, waitFor } from "./dom";
import { createClient } from "../src/api/client";
import { AppModel } from "../src/state/app";
import { AppContext } from "../src/ui/context";
import { CopyButton } from "../src/ui/common";
import { openOutsideLinks, outsideUrl } from "../src/state/desktop";
import { ImportFlow, openFilesDialog, pickedFromPath } from "../src/state/attachments";
import { FakeKelo, fails } from "./fake-kelo";
import { memory } from "./helpers";

describe("links that lead out of the application", () => {
  test("only web, mail and phone links go to the opener", () => {
    const cases: [string, string | null][] = [
      ["https://example.com/a", "https://example.com/a"],
      ["HTTP://example.com", "HTTP://example.com"],
      ["mailto:a@example.com", "mailto:a@example.com"],
      ["tel:+4930123", "tel:+4930123"],
      ["kelo://note/1", null],
      ["kelo-app://localhost/index.html#n", null],
      ["javascript:alert(1)", null],
      ["file:///etc/passwd", null],
    ];
    for (const [href, want] of cases) assert.equal(outsideUrl(href), want, href);
  });

  test("a click on an outside link asks the opener and the page stays", async () => {
    const kelo = new FakeKelo({ "opener|open_url": null });
    openOutsideLinks(createClient(kelo), doc);
    const box = doc.createElement("div");
    doc.body.appendChild(box);
    const out = doc.createElement("a");
    out.href = "https://example.com/x";
    out.textContent = "out";
    const inside = doc.createElement("a");
    inside.href = "#note";
    box.append(out, inside);
    // The rendered note keeps every link from navigating; the outside one still opens.
    box.addEventListener("click", (e) => e.preventDefault());
    const click = (a: HTMLElement) => {
      const e = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
      a.dispatchEvent(e);
      return e.defaultPrevented;
    };
    click(out);
    click(inside);
    assert.deepEqual(kelo.called("opener|open_url").map((c) => c.args), [{ url: "https://example.com/x" }]);
    box.remove();
  });
});

describe("copying through the clipboard command", () => {
  test("the button writes the text and says it copied, or that it could not", async () => {
    for (const [answer, said] of [[null, "Copied."], [fails("ClipboardFailed"), "Could not copy."]] as const) {
      const kelo = new FakeKelo({ "clipboard|write_text": answer });
      const app = new AppModel(createClient(kelo), memory());
      const root = doc.createElement("div");
      doc.body.appendChild(root);
      render(
        <AppContext.Provider value={app}>
          <CopyButton text="abandon ability able" label="Copy recovery phrase" />
        </AppContext.Provider>,
        root,
      );
      (await find("button", "Copy recovery phrase")).click();
      await waitFor(() => root.querySelector("[role=status]")?.textContent === said, said);
      assert.deepEqual(kelo.called("clipboard|write_text").map((c) => c.args), [{ text: "abandon ability able" }]);
      render(null, root);
      root.remove();
    }
  });
});

describe("files picked in the open dialog", () => {
  test("are imported by path, and a window without the dialog says so", async () => {
    const kelo = new FakeKelo({
      "dialog|open": ["/home/a/garden.png"],
      "attachments|attachment_import": { id: "a".repeat(64), filename: "garden.png" },
    });
    const client = createClient(kelo);
    const paths = await openFilesDialog(client, "Attach files");
    assert.deepEqual(paths, ["/home/a/garden.png"]);
    assert.deepEqual(kelo.called("dialog|open")[0]?.args, { options: { title: "Attach files", multiple: true } });
    await new ImportFlow(client).run((paths ?? []).map(pickedFromPath));
    assert.deepEqual(kelo.called("attachments|attachment_import").map((c) => c.args), [
      { source: { kind: "path", path: "/home/a/garden.png" } },
    ]);
    assert.deepEqual(await openFilesDialog(createClient(new FakeKelo({ "dialog|open": null })), "x"), []);
    assert.equal(await openFilesDialog(createClient(new FakeKelo()), "x"), undefined);
  });
});
