import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { byRole, doc, find, type, unnamedControls, waitFor, win } from "./dom";
import "./dom-extra";
import { options, render, type VNode } from "preact";
import { createClient } from "../src/api/client";
import { AppModel } from "../src/state/app";
import { openNoteId } from "../src/state/open-note";
import { sha256Hex } from "../src/state/notes-hash";
import { App } from "../src/ui/App";
import { FakeKelo, fails, summary } from "./fake-kelo";
import { memory } from "./helpers";
import { undo } from "@codemirror/commands";
import { openSearchPanel } from "@codemirror/search";
import { DocInput, ensureSyntaxTree, syntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import { EditorState, Text } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { NoteEditor } from "../src/editor/editor";
import { forgetEditorTexts } from "../src/state/editor-texts";
import { EDITOR_PARAGRAPH_CHARS, EDITOR_PARAGRAPH_MAX_CHARS, EDITOR_PART_CHARS, markdownParser, noteLanguage } from "../src/editor/markdown";
import { renderMarkdown } from "../src/editor/render";
import { splitFrontmatter } from "../src/state/notes-text";
import { TreeFragment, type Input, type Tree } from "@lezer/common";
import { NotesPage } from "../src/ui/notes/NotesPage";
import { toolbarFit } from "../src/ui/notes/NoteView";
import { notesFor } from "../src/state/app-notes";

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
    assert.deepEqual([...box.querySelectorAll("dl.md-properties > *")].map((e) => e.textContent), ["title", "T"]);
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

  test("a long paragraph shows as one paragraph, every link in it", () => {
    // Over 8 KB the parser reads a paragraph in parts; the view joins them.
    const lines = Array.from({ length: 400 }, (_, i) => `Line ${i} with [a link](https://example.org/${i}) and **bold** text`);
    const box = rendered(`# Log\n\n${lines.join("\n")}\n\nAfter.`);
    const paragraphs = Array.from(box.querySelectorAll(".md-rendered > p"));
    assert.equal(paragraphs.length, 2);
    assert.equal(paragraphs[0]!.querySelectorAll("a").length, 400);
    assert.equal(paragraphs[0]!.textContent, lines.join("\n").replace(/\[a link\]\([^)]*\)/g, "a link").replace(/\*\*/g, ""));
    assert.equal(paragraphs[1]!.textContent, "After.");
  });

  test("the editor's parser knows a closed frontmatter block, and only a closed one", () => {
    const top = (s: string) => markdownParser.parse(s).topNode.firstChild?.name;
    assert.equal(top("---\ntitle: A\n---\n# H\n"), "Frontmatter");
    assert.notEqual(top("---\ntitle: A\n"), "Frontmatter");
    assert.notEqual(top("x\n---\ntitle: A\n---\n"), "Frontmatter");
    // A block read in parts: fences and longer lines where a part ends.
    const pad = (n: number) => "---\n" + "k: v\n".repeat(Math.floor((n - 4) / 5)) + "x".repeat((n - 4) % 5) + (((n - 4) % 5) ? "\n" : "");
    for (const at of [4090, 4092, 4093, 4094, 4095, 4096, 8188, 8189, 8192])
      for (const after of ["---\n# H\n", "---", "----\nmore\n---\nbody", "---x\n"]) {
        const text = pad(at) + after + "\n" + "body line\n".repeat(1000);
        const want = splitFrontmatter(text);
        // From a string, and from the editor's document as the editor parses it.
        for (const input of [text, new DocInput(Text.of(text.split("\n")))]) {
          const got = markdownParser.parse(input).topNode.firstChild;
          assert.deepEqual(got?.name === "Frontmatter" ? got.to : null, want.frontmatter === null ? null : want.fmEnd + 3, JSON.stringify([at, after]));
        }
      }
    for (const text of ["---", "---\n", "---\n---", "---\n---\n", "---\n\n---\nx", "---\nk: v\n--- \n---\nx", "----\n---\n", "\n---\n---\n"]) {
      const want = splitFrontmatter(text);
      const got = markdownParser.parse(new DocInput(Text.of(text.split("\n")))).topNode.firstChild;
      assert.deepEqual(got?.name === "Frontmatter" ? got.to : null, want.frontmatter === null ? null : want.fmEnd + 3, JSON.stringify(text));
    }
    // An opening fence typed at the top of a long note, not closed yet: the
    // editor's document is looked through without being read into strings.
    const open = Text.of(("---\ntitle: A\n# H\n\n" + "A line of the note.\n".repeat(100_000)).split("\n"));
    const doc = new DocInput(open);
    let joined = 0;
    const readDoc = doc.read.bind(doc);
    doc.read = (from: number, to: number) => {
      joined += to - from;
      return readDoc(from, to);
    };
    const unclosed = noteLanguage.parser.startParse(doc);
    unclosed.stopAt(1000);
    while (!unclosed.advance()) {
      // To the stop.
    }
    assert.ok(joined < 100_000, `${joined} characters read`);
    // Typing at the top of a long note does not read all of it.
    const long = "---\ntitle: A\n---\n# H\n\n" + "A line of the note.\n".repeat(100_000);
    let read = 0;
    const input: Input = {
      length: long.length,
      lineChunks: false,
      chunk: (from) => long.slice(from, from + 1024),
      read: (from, to) => {
        read += to - from;
        return long.slice(from, to);
      },
    };
    const p = noteLanguage.parser.startParse(input);
    p.stopAt(1000);
    while (!p.advance()) {
      // To the stop.
    }
    assert.ok(read < 100_000, `${read} characters read`);
  });

  // Lines as a pasted log has them: no blank ones, each its own text, some
  // indented, a few long.
  const logLines = (count: number, seed: number): string[] => {
    const words = ["note", "with", "a", "[link](https://example.org)", "**bold**", "text", "#tag", "entry", "2026-12-18", "=", "42", "`code`", "and"];
    let x = seed;
    const next = (n: number) => ((x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 8) % n;
    const out: string[] = [];
    for (let i = 0; i < count; i++) {
      const n = next(40) === 0 ? 300 : 3 + next(18);
      const line = Array.from({ length: n }, () => words[next(words.length)]).join(" ");
      out.push(next(25) === 0 ? "    " + line : line);
    }
    return out;
  };
  const topBlocks = (tree: Tree) => {
    const out: { name: string; from: number; to: number; tree: Tree | null }[] = [];
    for (let n = tree.topNode.firstChild; n; n = n.nextSibling) out.push({ name: n.name, from: n.from, to: n.to, tree: n.tree });
    return out;
  };

  test("the editor parses one long paragraph in parts, so a keystroke in it is no reparse of all of it", () => {
    for (const body of [logLines(1500, 1).join("\n"), "Words with a [link](https://example.org) and **bold** text. #tag\n".repeat(1500)]) {
      const text = "# Log\n\n" + body;
      const parts = topBlocks(noteLanguage.parser.parse(text)).filter((b) => b.name === "Paragraph");
      assert.ok(parts.length >= Math.floor(body.length / EDITOR_PARAGRAPH_MAX_CHARS), `${parts.length} parts`);
      // No part but the last is small, none much beyond its bound.
      for (const p of parts.slice(0, -1)) assert.ok(p.to - p.from > EDITOR_PART_CHARS && p.to - p.from <= EDITOR_PARAGRAPH_MAX_CHARS + 2000, `${p.to - p.from}`);
      // The rendered view and the indices read it as the one paragraph it is.
      assert.equal(topBlocks(markdownParser.parse(text)).filter((b) => b.name === "Paragraph").length, 1);
      // Typed at its end (where a person adds to a long note), a key parses a small last part anew.
      const tree = noteLanguage.parser.parse(text);
      const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: text.length, toA: text.length, fromB: text.length, toB: text.length + 1 }]);
      const typed = noteLanguage.parser.parse(text + "x", fragments);
      const old = new Set(topBlocks(tree).map((b) => b.tree));
      const fresh = topBlocks(typed).filter((b) => !old.has(b.tree));
      const anew = fresh.reduce((n, b) => n + b.to - b.from, 0);
      assert.ok(anew <= 2 * EDITOR_PART_CHARS + 2000, `${anew} characters parsed anew`);
    }
  });

  test("a paragraph of ordinary size is one paragraph to the editor too; a longer one is cut in small parts", () => {
    const shape = (t: Tree) => topBlocks(t).map((b) => `${b.name} ${b.from}-${b.to}`);
    const plain = (n: number) => {
      const lines: string[] = [];
      for (let i = 0, len = 0; len < n; i++) {
        const line = `Line ${i} of a log, with **bold** and [a link](https://example.org) in it`;
        lines.push(line);
        len += line.length + 1;
      }
      return lines.join("\n").slice(0, n).trimEnd();
    };
    // What may follow a paragraph: what ends it, what takes its last line, what goes on with it.
    const after = ["", "\n\nNext paragraph.", "\n# Heading", "\na | b\n--|--\nc | d", "\n===", "\n- item", "\n1. item", "\n    indented", "\n> quote", "\n```\ncode\n```", "\n*emphasis* goes on"];
    for (const size of [EDITOR_PART_CHARS * 3, EDITOR_PARAGRAPH_CHARS - 300, EDITOR_PARAGRAPH_CHARS - 60, EDITOR_PARAGRAPH_CHARS])
      for (const tail of after) {
        const text = "# Top\n\n" + plain(size) + tail + "\n\nEnd.";
        assert.deepEqual(shape(noteLanguage.parser.parse(text)), shape(markdownParser.parse(text)), JSON.stringify([size, tail]));
      }
    // Past that size it is cut, in parts of about their size.
    const long = "# Top\n\n" + plain(EDITOR_PARAGRAPH_CHARS + 400) + "\n\nEnd.";
    const parts = topBlocks(noteLanguage.parser.parse(long)).filter((b) => b.name === "Paragraph");
    assert.ok(parts.length >= 3, `${parts.length} parts`);
    for (const p of parts.slice(0, -2)) assert.ok(p.to - p.from > EDITOR_PART_CHARS && p.to - p.from <= 2 * EDITOR_PART_CHARS + 200, `${p.to - p.from}`);
  });

  test("a keystroke in a long note without blank lines keeps the rest of its parsed tree", () => {
    const named = (t: Tree, upTo: number) => {
      const out: string[] = [];
      t.iterate({ enter: (n) => void (n.to <= upTo && n.name !== "Document" && out.push(`${n.name} ${n.from}-${n.to}`)) });
      return out;
    };
    const parse = (doc: string, fragments: readonly TreeFragment[], stop: number) => {
      const p = noteLanguage.parser.startParse(doc, fragments);
      p.stopAt(stop);
      let t = p.advance();
      while (!t) t = p.advance();
      return t;
    };
    const log = logLines(3000, 3);
    const repeated = "Words with a [link](https://example.org) and **bold** text. #tag\n".repeat(3000).split("\n");
    // Lines that go on a paragraph whatever follows: it is cut in small parts.
    const numbered = logLines(3000, 5).map((l, i) => (l.startsWith(" ") ? l : `${i} ${l}`).slice(0, 400).trimEnd());
    for (const [kind, lines] of [["varied", log], ["numbered", numbered], ["repeated", repeated]] as const) {
      const text = "---\nfolder: Log\n---\n# Log\n\n" + lines.slice(0, 60).join("\n") + "\n# Heading\n" + lines.slice(60).join("\n");
      const heading = text.indexOf("\n# Heading\n") + 1;
      // As the editor has it: parsed only some way into the note.
      const parsedTo = EDITOR_PARAGRAPH_CHARS * 16;
      const tree = parse(text, [], parsedTo);
      const cuts = topBlocks(tree).filter((b) => b.name === "Paragraph" && b.to - b.from > EDITOR_PART_CHARS).map((b) => b.to);
      assert.ok(cuts.length > 8, `${kind}: ${cuts.length} parts`);
      const cut = cuts[6]!;
      const lineStart = (pos: number) => text.lastIndexOf("\n", pos - 1) + 1;
      const mid = lineStart((cut + cuts[7]!) >> 1);
      const paste = logLines(60, 4).join("\n") + "\n";
      // Each with whether the parts after the change are kept too: after a
      // change of many lines the cuts after it find their old places only
      // by chance.
      const edits: [string, number, number, string, boolean][] = [
        ["typing at the end of a part", cut, cut, "x", true],
        ["typing at the start of a part's last line", lineStart(cut), lineStart(cut), "x", true],
        ["typing at the start of the line after a cut", cut + 1, cut + 1, "x", true],
        ["indenting the line after a cut", cut + 1, cut + 1, "    ", true],
        ["a blank line at a cut", cut, cut, "\n", true],
        ["a deletion joining the lines at a cut", cut, cut + 1, "", true],
        ["a deletion joining two lines inside a part", mid - 1, mid, "", true],
        ["typing inside a part", mid + 3, mid + 3, "x", true],
        ["a paste of many lines", mid, mid, paste, false],
        ["a deletion of many lines across a cut", mid, lineStart(cuts[8]! - 2000), "", false],
        ["typing in the frontmatter", 8, 8, "x", true],
        ["typing on the first line of the body", lineStart(40), lineStart(40), "x", true],
        ["typing on the line after the parsed end", tree.length + 1, tree.length + 1, "x", true],
        // The paragraph before goes on now, past its ordinary size: its parts change.
        ["a heading made a paragraph's line", heading, heading + 2, "", false],
      ];
      for (const [what, from, to, insert, keepsAfter] of edits) {
        const edited = text.slice(0, from) + insert + text.slice(to);
        const delta = insert.length - (to - from);
        const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree, [], true), [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
        const next = parse(edited, fragments, parsedTo + delta);
        // The tree is the one a whole parse gives, up to where it was parsed.
        assert.deepEqual(named(next, next.length), named(noteLanguage.parser.parse(edited), next.length), `${kind}: ${what}`);
        if (kind === "repeated") continue;
        if (kind === "numbered" && what === "typing inside a part") assert.ok(cuts[7]! - cuts[6]! < EDITOR_PARAGRAPH_CHARS, "small parts");
        // Only the parts next to the change are parsed anew: the old ones
        // well before it, well after it, and the last one stay.
        const old = new Set(topBlocks(tree).map((b) => b.tree));
        const fresh = topBlocks(next).filter((b) => !old.has(b.tree));
        const near = (b: { from: number; to: number }) =>
          b.to >= from - EDITOR_PARAGRAPH_MAX_CHARS && (!keepsAfter || b.from <= from + insert.length + 2 * EDITOR_PARAGRAPH_MAX_CHARS);
        assert.deepEqual(fresh.filter((b) => !near(b)).map((b) => `${b.name} ${b.from}-${b.to}`), [], `${kind}: ${what}`);
      }
    }
  });

  test("a keystroke that moves the cuts of a long paragraph parses to the end of the view, the rest when it comes into view", () => {
    // Identical lines: cuts moved by a change never find their old places again.
    const text = "# Log\n\n" + "Words with a [link](https://example.org) and **bold** text. #tag\n".repeat(6000);
    const shape = (t: Tree, upTo = t.length) => topBlocks(t).filter((b) => b.to <= upTo).map((b) => `${b.name} ${b.from}-${b.to}`);
    const ends = (t: Tree, from: number, to: number) => new Set(topBlocks(t).map((b) => b.to).filter((e) => e > from && e < to));
    // Parsed past the screen, as the editor's look ahead leaves it (the
    // state's own viewport, without a view, is its first 3000 characters).
    const ahead = 150_000;
    const state = EditorState.create({ doc: text, extensions: [noteLanguage] });
    assert.ok(ensureSyntaxTree(state, ahead, 1e9));
    // Inside a part, not on its last line (growing that line ends the part where it ended).
    const at = text.indexOf("\n", 1000) + 1;
    const before = ends(noteLanguage.parser.parse(text), at + EDITOR_PARAGRAPH_MAX_CHARS, ahead - 1000);
    let insert = "";
    for (let n = 1; n < 200 && insert === ""; n++) {
      const edited = text.slice(0, at) + "x".repeat(n) + text.slice(at);
      const moved = [...ends(noteLanguage.parser.parse(edited), at + EDITOR_PARAGRAPH_MAX_CHARS, ahead - 1000)].map((e) => e - n);
      if (!moved.some((e) => before.has(e))) insert = "x".repeat(n);
    }
    assert.notEqual(insert, "", "a change that moves every cut after it");
    // The update parses within a time budget on the wall clock; held still,
    // a loaded machine cannot cut the parse short of where it stops itself.
    const clockHeld = <T,>(f: () => T): T => {
      const now = Date.now;
      const t = now();
      Date.now = () => t;
      try {
        return f();
      } finally {
        Date.now = now;
      }
    };
    const next = clockHeld(() => state.update({ changes: { from: at, insert } }).state);
    const edited = next.doc.toString();
    const fresh = noteLanguage.parser.parse(edited);
    const tree = syntaxTree(next);
    const blocks = topBlocks(tree);
    const parsedTo = blocks[blocks.length - 1]!.to;
    assert.ok(parsedTo >= 3000 && parsedTo < 3000 + 2 * EDITOR_PARAGRAPH_MAX_CHARS, `parsed to ${parsedTo}`);
    // What it parsed is what a whole parse gives, but for the block the stop ended.
    const kept = blocks[blocks.length - 2]!.to;
    assert.deepEqual(shape(tree, kept), shape(fresh, kept));
    // Nothing is left for the editor's background parse to do meanwhile.
    assert.ok(syntaxTreeAvailable(next, ahead));
    // The rest comes when it is in view (or asked for), and is the whole parse's.
    const whole = ensureSyntaxTree(next, edited.length, 1e9);
    assert.ok(whole);
    assert.deepEqual(shape(whole), shape(fresh));
    // Where the old tree's blocks after the change are still right, they are
    // kept, past the viewport too: typing does not lose what was parsed ahead.
    const log = "# Log\n\n" + logLines(12_000, 7).join("\n");
    const logState = EditorState.create({ doc: log, extensions: [noteLanguage] });
    assert.ok(ensureSyntaxTree(logState, ahead, 1e9));
    const typed = clockHeld(() => logState.update({ changes: { from: log.indexOf("\n", 2000), insert: "x" } }).state);
    const logBlocks = topBlocks(syntaxTree(typed));
    assert.ok(logBlocks[logBlocks.length - 1]!.to > ahead - EDITOR_PARAGRAPH_MAX_CHARS, `parsed to ${logBlocks[logBlocks.length - 1]!.to}`);
    assert.deepEqual(shape(syntaxTree(typed)), shape(noteLanguage.parser.parse(typed.doc.toString()), logBlocks[logBlocks.length - 1]!.to));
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

  test("a note opens with the caret after its frontmatter, where live preview draws the properties", () => {
    const host = doc.createElement("div");
    doc.body.appendChild(host);
    const ed = new NoteEditor(host, { nonce: "", label: "Note text", mode: "live", onChange: () => {} });
    for (const [text, caret] of [
      ["---\ntags: [a]\n---\n# Plan\n", 18],
      ["---\ntags: [a]\n---", 17],
      ["# Plain\n", 0],
      ["---\nnot closed\n", 0],
    ] as const) {
      ed.show(`n${caret}${text.length}`, text);
      assert.equal(ed.view.state.selection.main.head, caret, JSON.stringify(text));
    }
    ed.destroy();
  });

  test("a note shown again by a new editor reports to that editor, and keeps its undo", () => {
    const host = doc.createElement("div");
    doc.body.appendChild(host);
    const first = new NoteEditor(host, { nonce: "", label: "Note text", onChange: () => {} });
    first.show("c", "one");
    first.view.dispatch({ changes: { from: 3, insert: " two" }, userEvent: "input.type" });
    first.destroy();
    let changes = 0;
    const second = new NoteEditor(host, { nonce: "", label: "Note text", onChange: () => changes++ });
    second.show("c", "one two");
    second.view.dispatch({ changes: { from: 7, insert: "!" }, userEvent: "input.type" });
    assert.equal(changes, 1);
    // Typing from both editors is undone (adjacent typing may undo as one step).
    while (undo(second.view)) {
      // Undo all.
    }
    assert.equal(second.port().text(), "one");
    second.destroy();
    // An editor made on the note at once takes the kept state too.
    const third = new NoteEditor(host, { nonce: "", label: "Note text", onChange: () => {} }, { noteId: "c", text: "one" });
    assert.equal(third.port().text(), "one");
    assert.equal(undo(third.view), false, "everything was undone already");
    third.view.dispatch({ changes: { from: 3, insert: "?" }, userEvent: "input.type" });
    third.destroy();
    const fourth = new NoteEditor(host, { nonce: "", label: "Note text", onChange: () => {} }, { noteId: "c", text: "one?" });
    assert.equal(undo(fourth.view), true);
    assert.equal(fourth.port().text(), "one");
    fourth.destroy();
  });

  test("a lock drops what the editor kept of the notes it showed", async () => {
    const host = doc.createElement("div");
    doc.body.appendChild(host);
    const opts = { nonce: "", label: "Note text", onChange: () => {} };
    const a = new NoteEditor(host, opts, { noteId: "la", text: "kept" });
    a.view.dispatch({ changes: { from: 4, insert: " typed" }, userEvent: "input.type" });
    a.destroy();
    forgetEditorTexts();
    await new Promise((r) => setTimeout(r, 0));
    const b = new NoteEditor(host, opts, { noteId: "la", text: "kept typed" });
    assert.equal(undo(b.view), false, "no history of the note from before the lock");
    b.destroy();
  });

  test("settling waits for a frame only after input reached the editor", async () => {
    const host = doc.createElement("div");
    doc.body.appendChild(host);
    const ed = new NoteEditor(host, { nonce: "", label: "Note text", onChange: () => {} }, { noteId: "s", text: "x" });
    const port = ed.port();
    const settled = async () => {
      let done = false;
      const p = port.settle!().then(() => (done = true));
      await Promise.resolve();
      await Promise.resolve();
      const early = done;
      await p;
      return early;
    };
    assert.equal(await settled(), true, "nothing typed: nothing to wait for");
    ed.view.contentDOM.dispatchEvent(new win.KeyboardEvent("keydown", { key: "a", bubbles: true }) as unknown as Event);
    assert.equal(await settled(), false, "typed: the editor's next frame first");
    assert.equal(await settled(), true, "and only once");
    ed.destroy();
  });
});

describe("notes page", () => {
  const VAULT = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
  const idOf = (i: number) => `01936f3e-7a10-7c2a-9b1e-${String(i).padStart(12, "0")}`;

  function backend(count: number) {
    const stored = new Map<string, string>();
    for (let i = 0; i < count; i++) stored.set(idOf(i), `# Note ${i}\n`);
    const kelo = new FakeKelo()
      .on("vault-unlock|vault_list", [summary(VAULT, "Home")])
      .on("vault-unlock|vault_active_id", VAULT)
      .on("vault-unlock|vault_is_unlocked", true)
      .on("vault-unlock|vault_storage_health", { state: "healthy" })
      .on("vault-unlock|report_user_activity", null)
      .on("notes|note_list", () => [...stored.keys()].sort())
      .on("notes|note_titles_batch", (a: Record<string, unknown>) =>
        (a["ids"] as string[]).map((id) => ({
          Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: (stored.get(id) ?? "").split("\n")[0] || null },
        })),
      )
      .on("live|live_session_open", fails("Malformed"))
      .on("notes|note_create", (a: Record<string, unknown>) => {
        const id = "01936f3e-7a20-7c2a-9b1e-000000000001";
        stored.set(id, a["plaintext"] as string);
        return id;
      })
      .on("notes|note_read", (a: Record<string, unknown>) => stored.get(a["noteId"] as string))
      .on("notes|note_update", (a: Record<string, unknown>) => {
        const id = a["noteId"] as string;
        if (a["expectedBaseHashHex"] !== sha256Hex(stored.get(id) ?? "")) throw { kind: "BaseMismatch" };
        stored.set(id, a["plaintext"] as string);
        return null;
      });
    return { kelo, stored };
  }

  let root: HTMLElement | null = null;
  function mount(kelo: FakeKelo) {
    if (root) render(null, root);
    doc.body.textContent = "";
    root = doc.createElement("div");
    doc.body.appendChild(root);
    const app = new AppModel(createClient(kelo), memory());
    app.start();
    render(<App app={app} />, root);
    void app.boot();
    return app;
  }
  after(() => {
    if (root) render(null, root);
  });

  const rows = () => Array.from(doc.querySelectorAll("[role=treeitem]")).map((r) => r.textContent ?? "");

  test("ten thousand notes: only the rows in view are in the page", async () => {
    const { kelo } = backend(10_000);
    mount(kelo);
    await waitFor(() => rows().includes("Note 0") && !rows().some((r) => r === "Untitled"), "the titles", 20000);
    assert.ok(rows().length > 10 && rows().length < 60, String(rows().length));
    assert.match(doc.querySelector(".note-count")?.textContent ?? "", /^10000 notes$/);
    // Sorted by title, numbers as numbers.
    assert.deepEqual(rows().slice(0, 3), ["Note 0", "Note 1", "Note 2"]);
  });

  const row = (title: string) =>
    Array.from(doc.querySelectorAll<HTMLElement>("[role=treeitem]")).find((r) => r.textContent === title) ?? null;
  const tabbable = () => Array.from(doc.querySelectorAll("[role=treeitem][tabindex='0']")).map((r) => r.textContent);
  const key = (k: string, on = doc.activeElement!) =>
    on.dispatchEvent(new win.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }) as unknown as Event);
  const scrollList = (top: number) => {
    const list = doc.querySelector(".note-rows")!;
    list.scrollTop = top;
    list.dispatchEvent(new win.Event("scroll") as unknown as Event);
  };

  test("the active row stays in the page, focused and tabbable, when the list scrolls away from it", async () => {
    const { kelo } = backend(300);
    mount(kelo);
    await waitFor(() => row("Note 3"), "the titles");
    row("Note 3")!.click();
    await waitFor(() => doc.querySelector(".note-editor .cm-content"), "the note open");
    await waitFor(() => row("Note 3")!.getAttribute("aria-selected") === "true", "the open note's row selected");
    await new Promise((r) => setTimeout(r, 50));
    row("Note 3")!.focus();
    key("ArrowDown");
    await waitFor(() => doc.activeElement?.textContent === "Note 4", "the focus on the next row");
    const before = row("Note 4");
    scrollList(200 * 30);
    await waitFor(() => row("Note 200"), "the rows further down");
    assert.equal(row("Note 4"), before, "the active row was drawn anew");
    assert.deepEqual(tabbable(), ["Note 4"]);
    assert.equal(doc.activeElement?.textContent, "Note 4");
    // Where it stands among the rows, though the rows between are not drawn.
    assert.equal(row("Note 4")!.getAttribute("aria-posinset"), "5");
    assert.equal(row("Note 4")!.getAttribute("aria-setsize"), "300");
    key("ArrowDown");
    await waitFor(() => doc.activeElement?.textContent === "Note 5", "the keys going on from the active row");
    assert.ok(row("Note 5")!.getAttribute("data-row") === "5");
  });

  test("notes made or deleted above the active row while the list is open leave the keys on it", async () => {
    const { kelo } = backend(50);
    const app = mount(kelo);
    await waitFor(() => row("Note 5"), "the titles");
    row("Note 5")!.click();
    await waitFor(() => ((byRole("textbox", "Title") as HTMLInputElement | null)?.value ?? "") === "Note 5", "the note open");
    await waitFor(() => row("Note 5")!.getAttribute("aria-selected") === "true", "the open note's row selected");
    key("ArrowDown", row("Note 5")!);
    await waitFor(() => tabbable()[0] === "Note 6", "the next row active");
    key("ArrowDown", row("Note 6")!);
    await waitFor(() => tabbable()[0] === "Note 7", "the row after it active");
    const list = notesFor(app).list;
    // A note that sorts first arrives, one above is deleted: the rows shift, the keys stay on Note 7.
    list.upsert("01936f3e-7a20-7c2a-9b1e-0000000000aa", "# A first note\n");
    list.remove(idOf(2));
    await waitFor(() => row("A first note"), "the new row");
    assert.deepEqual(tabbable(), ["Note 7"]);
    key("ArrowDown", row("Note 7")!);
    await waitFor(() => tabbable()[0] === "Note 8", "the row after Note 7 active");
    // The active note itself deleted: the row now in its place takes over.
    list.remove(idOf(8));
    await waitFor(() => !row("Note 8"), "the row gone");
    assert.deepEqual(tabbable(), ["Note 9"]);
    openNoteId.value = null;
  });

  /** A backend whose read of the second note waits for `release`. */
  function slowSecond() {
    const { kelo, stored } = backend(2);
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    kelo.on("notes|note_read", async (a: Record<string, unknown>) => {
      const id = a["noteId"] as string;
      if (id === idOf(1)) await held;
      return stored.get(id);
    });
    return { kelo, release: () => release() };
  }
  const editorOf = (i: number) => doc.querySelector<HTMLElement>(`.note-editor[data-note-open="${idOf(i)}"] .cm-content`);
  // The first note open, then the second asked for while its text is held back.
  async function leaveForHeldNote() {
    const { kelo, release } = slowSecond();
    mount(kelo);
    await waitFor(() => row("Note 1"), "the titles");
    row("Note 0")!.click();
    const first = await waitFor(() => editorOf(0), "the first note");
    row("Note 1")!.click();
    return { kelo, release, first };
  }

  test("while the next note opens, the one left stays as drawn, takes no input, and keeps its row selected", async () => {
    const { kelo, release, first } = await leaveForHeldNote();
    await waitFor(() => kelo.called("notes|note_read").some((c) => c.args["noteId"] === idOf(1)), "the next note asked for");
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(editorOf(0), first, "the note left was taken off the screen");
    assert.equal(row("Note 0")!.getAttribute("aria-selected"), "true");
    assert.equal(row("Note 1")!.getAttribute("aria-selected"), "false");
    assert.equal(first.closest("article")!.getAttribute("aria-hidden"), "true");
    for (const ev of [
      new win.KeyboardEvent("keydown", { key: "x", bubbles: true, cancelable: true }),
      new win.InputEvent("beforeinput", { inputType: "insertText", data: "x", bubbles: true, cancelable: true }),
    ]) {
      first.dispatchEvent(ev as unknown as Event);
      assert.equal(ev.defaultPrevented, true, ev.type);
    }
    release();
    await waitFor(() => editorOf(1), "the next note");
    assert.equal(editorOf(0), null);
    // Its row follows, a frame after the note is drawn.
    await waitFor(() => row("Note 1")!.getAttribute("aria-selected") === "true", "the row of the note shown selected");
    assert.equal(row("Note 0")!.getAttribute("aria-selected"), "false");
    assert.equal(doc.querySelector("article.note-view")!.getAttribute("aria-hidden"), null);
  });

  test("an open that takes long says so over the note left, and its row is then the selected one", async () => {
    const { release, first } = await leaveForHeldNote();
    await waitFor(() => doc.querySelector(".note-opening[role=status]")?.textContent === "Opening…", "the open said to take long");
    assert.equal(editorOf(0), first);
    await waitFor(() => row("Note 1")!.getAttribute("aria-selected") === "true", "the row of the note asked for selected");
    assert.equal(row("Note 0")!.getAttribute("aria-selected"), "false");
    release();
    await waitFor(() => editorOf(1), "the next note");
    assert.equal(doc.querySelector(".note-opening"), null);
    assert.equal(editorOf(0), null);
  });

  test("a note asked for right after the page rendered another: only the last one opens", async () => {
    // The page's effects run after the paint, or late, when it renders again
    // first: a second request at once (a busy machine paints late) makes the
    // first render's effect run after the request moved on.
    const hooks = options as unknown as { __r?: ((v: VNode) => void) | undefined; diffed?: ((v: VNode) => void) | undefined };
    const oldRender = hooks.__r;
    const oldDiffed = hooks.diffed;
    // Two requests reopening each other keep the page rendering in
    // microtasks, where no timer ends the test: a bound stops them.
    let pageRenders = 0;
    const endless = () => pageRenders > 200;
    hooks.__r = (v) => {
      if (v.type === NotesPage && ++pageRenders > 200) throw new Error("the notes page renders without end");
      oldRender?.(v);
    };
    let asked = false;
    hooks.diffed = (v) => {
      oldDiffed?.(v);
      if (v.type !== NotesPage || asked) return;
      asked = true;
      openNoteId.value = idOf(1);
    };
    try {
      const { kelo } = backend(2);
      openNoteId.value = idOf(0);
      mount(kelo);
      await waitFor(() => endless() || ((byRole("textbox", "Title") as HTMLInputElement | null)?.value ?? "") !== "", "a note open");
      assert.equal(endless(), false, "the notes page rendered without end");
      assert.equal(openNoteId.value, idOf(1));
      assert.equal((byRole("textbox", "Title") as HTMLInputElement).value, "Note 1");
      assert.deepEqual(kelo.called("notes|note_read").map((c) => c.args["noteId"]), [idOf(1)]);
    } finally {
      hooks.__r = oldRender;
      hooks.diffed = oldDiffed;
      if (root) render(null, root);
      root = null;
      openNoteId.value = null;
    }
  });

  test("Enter in a new note's title goes on at the line under it, in the editor", async () => {
    try {
      const { kelo } = backend(1);
      mount(kelo);
      await waitFor(() => rows().includes("Note 0"), "the list");
      (await find("button", "New note")).click();
      const title = await find("textbox", "Title");
      const content = await waitFor(() => doc.querySelector<HTMLElement>(".note-editor[data-note-open] .cm-content"), "the editor");
      await waitFor(() => doc.activeElement === title, "the title focused");
      type(title, "Scratch");
      key("Enter", title);
      assert.equal(doc.activeElement, content);
      const view = EditorView.findFromDOM(content)!;
      view.dispatch(view.state.replaceSelection("first thought"));
      assert.equal(view.state.doc.toString(), "# Scratch\nfirst thought\n");
      await waitFor(() => kelo.called("notes|note_update").length === 1, "the save", 15000);
      assert.equal(kelo.called("notes|note_update")[0]?.args["plaintext"], "# Scratch\nfirst thought\n");
      assert.equal((title as HTMLInputElement).value, "Scratch");
      await waitFor(() => rows().includes("Scratch"), "the title in the list");

      // On a note that ends on its title's line, that line is made.
      title.focus();
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: "# Scratch" } });
      key("Enter", title);
      view.dispatch(view.state.replaceSelection("more"));
      assert.equal(view.state.doc.toString(), "# Scratch\nmore");
    } finally {
      openNoteId.value = null;
    }
  });

  test("a new note: its title typed, saved after the pause, shown in the list", async () => {
    const { kelo, stored } = backend(2);
    mount(kelo);
    await waitFor(() => rows().includes("Note 1"), "the list");
    (await find("button", "New note")).click();
    const title = await find("textbox", "Title");
    await waitFor(() => doc.querySelector(".note-editor[data-note-open] .cm-content"), "the editor");
    type(title, "Groceries");
    await waitFor(() => kelo.called("notes|note_update").length === 1, "the save", 15000);
    assert.deepEqual(kelo.called("notes|note_update")[0]?.args, {
      noteId: "01936f3e-7a20-7c2a-9b1e-000000000001",
      plaintext: "# Groceries\n\n",
      expectedBaseHashHex: sha256Hex(""),
    });
    await waitFor(() => rows().includes("Groceries"), "the new title in the list");
    await waitFor(() => doc.querySelector("[role=status].note-status")?.textContent === "Saved", "Saved");

    // Stored meanwhile elsewhere: the next save shows both versions.
    stored.set("01936f3e-7a20-7c2a-9b1e-000000000001", "# Groceries\n\nfrom elsewhere\n");
    type(title, "Groceries!");
    await waitFor(() => doc.querySelector("#conflict-title"), "the conflict", 15000);
    assert.match(doc.querySelector("pre[aria-label='Your text']")?.textContent ?? "", /Groceries!/);
    assert.match(doc.querySelector("pre[aria-label='The saved version']")?.textContent ?? "", /from elsewhere/);
    assert.deepEqual(unnamedControls(), []);
    (await find("button", "Merge both")).click();
    await waitFor(() => stored.get("01936f3e-7a20-7c2a-9b1e-000000000001") === "# Groceries!\n\nfrom elsewhere\n", "the merge saved", 15000);
  });
});

describe("the formatting toolbar in a narrow column", () => {
  const cases: { name: string; widths: number[]; room: number; want: number }[] = [
    { name: "all fit: no menu", widths: [30, 30, 30], room: 98, want: 3 },
    { name: "one too many: the menu's button takes room too", widths: [30, 30, 30], room: 97, want: 1 },
    { name: "none fit beside the menu", widths: [50, 50], room: 60, want: 0 },
    { name: "no buttons", widths: [], room: 10, want: 0 },
  ];
  for (const c of cases)
    test(c.name, () => {
      assert.equal(toolbarFit(c.widths, c.room, 4, 40), c.want);
    });
});
