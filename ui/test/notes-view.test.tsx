import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { doc, win } from "./dom";
import "./dom-extra";
import { undo } from "@codemirror/commands";
import { openSearchPanel } from "@codemirror/search";
import { NoteEditor } from "../src/editor/editor";
import { markdownParser } from "../src/editor/markdown";
import { renderMarkdown } from "../src/editor/render";

function rendered(md: string, resolve: Record<string, string> = {}): HTMLElement {
  const box = doc.createElement("div");
  doc.body.appendChild(box);
  renderMarkdown(box, md, { resolveWiki: (t) => resolve[t] ?? null });
  return box;
}

describe("rendered view", () => {
  test("markup and script in a note stay text", () => {
    const box = rendered(
      [
        "<script>window.pwned = 1</script>",
        "",
        'Inline <img src=x onerror="window.pwned=2"> and <b>bold</b>.',
        "",
        "<div onclick=\"alert(1)\">block</div>",
        "",
        "[click](javascript:alert(1)) [web](https://example.org) ![pic](https://example.org/a.png)",
      ].join("\n"),
    );
    assert.equal(box.querySelectorAll(".md-rendered script, .md-rendered img, .md-rendered b, .md-rendered div").length, 0);
    assert.match(box.textContent ?? "", /<script>window.pwned = 1<\/script>/);
    assert.match(box.textContent ?? "", /<b>bold<\/b>/);
    const links = Array.from(box.querySelectorAll("a")).map((a) => a.getAttribute("href"));
    assert.deepEqual(links, ["https://example.org"]);
    assert.match(box.textContent ?? "", /\[pic\]/);
    for (const el of Array.from(box.querySelectorAll("*")))
      for (const a of Array.from(el.attributes)) assert.ok(!/^on/i.test(a.name), el.outerHTML);
  });

  test("headings, lists, tasks, code, tables, wiki links and the frontmatter block", () => {
    const box = rendered(
      [
        "---",
        "title: T",
        "---",
        "# Head #",
        "",
        "- [x] done",
        "- [ ] open",
        "",
        "```js",
        "let a = '<b>';",
        "```",
        "",
        "| a | b |",
        "|:-|-:|",
        "| [[Other|the other]] | &amp; `x` |",
        "",
        "See [[Missing]].",
      ].join("\n"),
      { Other: "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f" },
    );
    assert.equal(box.querySelector("pre.md-frontmatter")?.textContent, "title: T");
    assert.equal(box.querySelector("h1")?.textContent, "Head");
    const boxes = Array.from(box.querySelectorAll("input[type=checkbox]")) as HTMLInputElement[];
    assert.deepEqual(boxes.map((b) => b.checked), [true, false]);
    assert.equal(box.querySelector("pre:not(.md-frontmatter) code")?.textContent, "let a = '<b>';");
    assert.equal(box.querySelectorAll("th").length, 2);
    const link = box.querySelector("td button.md-wikilink") as HTMLElement | null;
    assert.equal(link?.textContent, "the other");
    assert.equal(link?.dataset["noteId"], "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f");
    assert.match(box.querySelectorAll("td")[1]?.textContent ?? "", /^& x$/);
    assert.equal(box.querySelector(".md-wikilink.missing")?.textContent, "Missing");
  });

  test("the editor's parser knows a closed frontmatter block, and only a closed one", () => {
    const top = (s: string) => markdownParser.parse(s).topNode.firstChild?.name;
    assert.equal(top("---\ntitle: A\n---\n# H\n"), "Frontmatter");
    assert.notEqual(top("---\ntitle: A\n"), "Frontmatter");
    assert.notEqual(top("x\n---\ntitle: A\n---\n"), "Frontmatter");
  });
});

describe("editor", () => {
  test("typing reports a change, session splices do not; undo stays with its note", () => {
    const host = doc.createElement("div");
    doc.body.appendChild(host);
    let changes = 0;
    const ed = new NoteEditor(host, { nonce: "n0nce", label: "Note text", onChange: () => changes++ });
    ed.show("a", "alpha");
    ed.view.dispatch({ changes: { from: 5, insert: " typed" }, userEvent: "input.type" });
    assert.equal(changes, 1);
    const port = ed.port();
    port.apply([{ from: 0, to: 0, insert: ">" }]);
    assert.equal(changes, 1);
    assert.equal(port.text(), ">alpha typed");
    ed.show("b", "beta");
    assert.equal(undo(ed.view), false, "b has no history of a's typing");
    ed.show("a", ">alpha typed");
    assert.equal(undo(ed.view), true);
    assert.equal(port.text(), ">alpha", "a's typing is undone, the remote splice stays");
    // The style elements carry the window's nonce.
    const styles = Array.from(doc.querySelectorAll("style"));
    assert.ok(styles.length > 0 && styles.every((s) => s.getAttribute("nonce") === "n0nce"));
    assert.equal(openSearchPanel(ed.view), true);
    assert.ok(host.querySelector(".cm-search input[name=replace]"), "find and replace");
    ed.destroy();
    void win;
  });
});
