import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { doc, win } from "./dom";
import "./dom-extra";
import { undo } from "@codemirror/commands";
import { forceParsing, syntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { NodeProp, NodeSet, NodeType, Tree, TreeBuffer } from "@lezer/common";
import { NoteEditor } from "../src/editor/editor";
import { EDITOR_PARAGRAPH_CHARS, noteLanguage } from "../src/editor/markdown";
import { treeWithInsertion } from "../src/editor/typed-tree";
import { typedInput } from "../src/editor/typing";

interface Typed {
  data: string | null;
  inputType?: string;
  isComposing?: boolean;
  /** The browser's target range, as document positions; the editor's selection when not given. */
  target?: [number, number] | "none";
}

/** Sends a `beforeinput` as WebKit does for a key; true when the page kept the browser from inserting. */
function type(view: EditorView, t: Typed): boolean {
  const ev = new win.InputEvent("beforeinput", {
    inputType: t.inputType ?? "insertText",
    ...(t.data !== null ? { data: t.data } : {}),
    isComposing: t.isComposing ?? false,
    bubbles: true,
    cancelable: true,
  }) as unknown as InputEvent;
  const sel = view.state.selection.main;
  const [from, to] = t.target === "none" ? [0, 0] : (t.target ?? [sel.from, sel.to]);
  const a = view.domAtPos(from);
  const b = view.domAtPos(to);
  const ranges = t.target === "none" ? [] : [{ startContainer: a.node, startOffset: a.offset, endContainer: b.node, endOffset: b.offset }];
  Object.defineProperty(ev, "getTargetRanges", { value: () => ranges });
  view.contentDOM.dispatchEvent(ev);
  return ev.defaultPrevented;
}

function host(): HTMLElement {
  const h = doc.createElement("div");
  doc.body.appendChild(h);
  return h;
}

describe("typing into the editor", () => {
  test("a typed character is inserted at the caret or over the selection, reported, and undone with the typing around it", () => {
    let changes = 0;
    const ed = new NoteEditor(host(), { nonce: "", label: "Note text", onChange: () => changes++ }, { noteId: "t", text: "alpha\nbeta" });
    const view = ed.view;
    view.dispatch({ selection: { anchor: 5 } });
    assert.equal(type(view, { data: "x" }), true, "the browser does not insert it too");
    assert.equal(type(view, { data: "y" }), true);
    assert.equal(view.state.doc.toString(), "alphaxy\nbeta");
    assert.equal(view.state.selection.main.head, 7);
    assert.equal(changes, 2);
    // The DOM shows the new text without any read-back of the DOM.
    assert.match(view.contentDOM.textContent ?? "", /alphaxy/);
    // Typing over a selection that crosses a line replaces it.
    view.dispatch({ selection: { anchor: 3, head: 10 } });
    assert.equal(type(view, { data: "Z" }), true);
    assert.equal(view.state.doc.toString(), "alpZta");
    assert.equal(view.state.selection.main.head, 4);
    assert.equal(undo(view), true);
    assert.equal(view.state.doc.toString(), "alphaxy\nbeta", "the replacement is one step");
    assert.equal(undo(view), true);
    assert.equal(view.state.doc.toString(), "alpha\nbeta", "adjacent typing is one step");
    ed.destroy();
  });

  test("what is not plain typing at the editor's own selection is left to the browser", () => {
    const cases: { name: string; typed: Typed; state?: (s: EditorState) => EditorState; readOnly?: boolean }[] = [
      { name: "a composition", typed: { data: "é", isComposing: true } },
      { name: "a line break in the data", typed: { data: "a\nb" } },
      { name: "no data", typed: { data: null } },
      { name: "another input type", typed: { data: null, inputType: "insertParagraph" } },
      { name: "a replacement from the spelling menu", typed: { data: "word", inputType: "insertReplacementText" } },
      { name: "no target range", typed: { data: "x", target: "none" } },
      { name: "a target the editor has not read as its selection yet", typed: { data: "x", target: [1, 1] } },
      {
        name: "several cursors",
        typed: { data: "x" },
        state: (s) => s.update({ selection: EditorSelection.create([EditorSelection.cursor(2), EditorSelection.cursor(4)]) }).state,
      },
      { name: "a read-only editor", typed: { data: "x" }, readOnly: true },
    ];
    for (const c of cases) {
      let state = EditorState.create({
        doc: "alpha",
        selection: { anchor: 3 },
        extensions: [EditorState.allowMultipleSelections.of(true), EditorState.readOnly.of(c.readOnly === true), typedInput],
      });
      if (c.state) state = c.state(state);
      const view = new EditorView({ parent: host(), state });
      assert.equal(type(view, c.typed), false, c.name);
      assert.equal(view.state.doc.toString(), "alpha", c.name);
      view.destroy();
    }
  });

  test("the editor's input handlers see a typed character first", () => {
    const seen: string[] = [];
    const view = new EditorView({
      parent: host(),
      state: EditorState.create({
        doc: "ab",
        selection: { anchor: 1 },
        extensions: [
          typedInput,
          EditorView.inputHandler.of((v, from, to, text, insert) => {
            seen.push(`${from}-${to}:${text}`);
            if (text !== "(") return false;
            // As a bracket closer does: its own change instead of the default one.
            v.dispatch({ changes: { from, to, insert: "()" }, selection: { anchor: from + 1 } });
            return true;
          }),
          EditorView.updateListener.of((u) => {
            for (const tr of u.transactions) if (tr.docChanged) seen.push(tr.isUserEvent("input.type") ? "input.type" : "other");
          }),
        ],
      }),
    });
    assert.equal(type(view, { data: "(" }), true);
    assert.equal(view.state.doc.toString(), "a()b");
    assert.equal(type(view, { data: "x" }), true);
    assert.equal(view.state.doc.toString(), "a(x)b");
    assert.deepEqual(seen, ["1-1:(", "other", "2-2:x", "input.type"]);
    view.destroy();
  });
});

describe("a typed character ahead of the parse", () => {
  const named = (t: Tree) => {
    const out: string[] = [];
    t.iterate({ enter: (n) => void out.push(`${n.name} ${n.from}-${n.to}`) });
    return out;
  };
  // Where each node of a tree goes when text is inserted at `at`: one that
  // holds `at` inside it takes the text in, one starting there or later moves.
  const moved = (nodes: string[], at: number, n: number) =>
    nodes.map((s, i) => {
      const [name, range] = s.split(" ") as [string, string];
      const [from, to] = range.split("-").map(Number) as [number, number];
      if (i === 0) return `${name} ${from}-${to + n}`;
      return from >= at ? `${name} ${from + n}-${to + n}` : `${name} ${from}-${to > at ? to + n : to}`;
    });
  const editorOn = (text: string) => new NoteEditor(host(), { nonce: "", label: "Note text", onChange: () => {} }, { noteId: "t", text });
  const keyDown = (view: EditorView, key: string) => {
    const ev = new win.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }) as unknown as KeyboardEvent;
    view.contentDOM.dispatchEvent(ev);
  };

  test("the tree takes it in at once, and the parse that follows is a whole parse's", () => {
    const long = "Words with a [link](https://example.org) and **bold** text. #tag\n".repeat(Math.ceil((3 * EDITOR_PARAGRAPH_CHARS) / 60));
    const cases: [string, string, number, string][] = [
      ["inside a word", "# Title\n\nSome words here.\n", 12, "x"],
      ["inside a link's address", "See [a link](https://example.org) now.\n", 20, "x"],
      ["right after bold text", "Some **bold** text\n", 13, "x"],
      ["at a line's start", "one\ntwo\n", 4, "#"],
      ["at the note's start", "# Title\n", 0, "x"],
      ["at the note's end", "# Title\n\nlast", 13, "x"],
      ["in the frontmatter", "---\ntags: a\n---\n# T\n", 9, "x"],
      ["in a fenced code block", "```\ncode\n```\n", 6, "x"],
      ["closing emphasis", "an *emph text", 8, "*"],
      ["outside the plane of ASCII", "naïve text\n", 5, "😀"],
      ["in a paragraph parsed in parts", "# Log\n\n" + long, 7 + 2 * EDITOR_PARAGRAPH_CHARS, "x"],
    ];
    for (const [what, text, at, ch] of cases) {
      const ed = editorOn(text);
      const view = ed.view;
      forceParsing(view, text.length, 1e9);
      view.dispatch({ selection: { anchor: at } });
      const before = named(syntaxTree(view.state));
      assert.equal(type(view, { data: ch }), true, what);
      const edited = text.slice(0, at) + ch + text.slice(at);
      assert.equal(view.state.doc.toString(), edited, what);
      assert.deepEqual(named(syntaxTree(view.state)), moved(before, at, ch.length), what);
      assert.equal(syntaxTreeAvailable(view.state, edited.length), false, `${what}: the typed text is left to parse`);
      forceParsing(view, edited.length, 1e9);
      assert.deepEqual(named(syntaxTree(view.state)), named(noteLanguage.parser.parse(edited)), what);
      ed.destroy();
    }
  });

  test("in a long note parsed only part of the way, the tree takes it in as well", () => {
    // The editor's background parse stops past the screen: the tree then
    // reaches further than the parse that made it was asked to go.
    const text = "# Long\n\nan *emph text\n\n" + "A paragraph of its own, with some words.\n\n".repeat(8000);
    const cases: [string, number][] = [
      ["near the top", 12 * 1024],
      ["well past the screen", 200 * 1024],
    ];
    for (const [what, upto] of cases) {
      const ed = editorOn(text);
      const view = ed.view;
      forceParsing(view, upto, 1e9);
      assert.equal(syntaxTreeAvailable(view.state, text.length), false, `${what}: parsed only part of the way`);
      view.dispatch({ selection: { anchor: 16 } });
      const head = (t: Tree) => named(t).filter((n) => Number(n.split(" ")[1]!.split("-")[0]) < 100);
      const before = head(syntaxTree(view.state));
      // A "*" that closes the emphasis: a parse would draw it as emphasis at once.
      assert.equal(type(view, { data: "*" }), true, what);
      assert.deepEqual(head(syntaxTree(view.state)).slice(1), moved(before, 16, 1).slice(1), what);
      ed.destroy();
    }
  });

  test("characters typed in one place and then another are all parsed once the typing pauses", () => {
    const filler = "Some words of a paragraph between them.\n\n".repeat(20);
    const text = `an *emph text\n\n${filler}middle words\n\n${filler}last words\n`;
    const ed = editorOn(text);
    const view = ed.view;
    forceParsing(view, text.length, 1e9);
    // The emphasis closed, then typing goes on two paragraphs below.
    view.dispatch({ selection: { anchor: 8 } });
    assert.equal(type(view, { data: "*" }), true);
    view.dispatch({ selection: { anchor: text.indexOf("last") + 1 } });
    assert.equal(type(view, { data: "x" }), true);
    assert.equal(named(syntaxTree(view.state)).some((n) => n.startsWith("Emphasis ")), false, "neither parsed yet");
    forceParsing(view, view.state.doc.length, 1e9);
    assert.deepEqual(named(syntaxTree(view.state)), named(noteLanguage.parser.parse(view.state.doc.toString())));
    ed.destroy();
  });

  test("after a pause, the blocks typed into parse as the whole note would", () => {
    const filler = "Some words of a paragraph between them.\n\n".repeat(8);
    // Each case: the note, then where (after which text) and what is typed, in turn.
    const cases: [string, string, [string, string][]][] = [
      ["inside a paragraph", `${filler}one two three\n\n${filler}`, [["one t", "x"]]],
      ["closing emphasis inside it", `${filler}an *emph text\n\n${filler}`, [["an *emph", "*"]]],
      ["at the end of a heading", `# Head\n\n${filler}`, [["# Head", "ing"]]],
      ["at the end of the note", `${filler}last`, [["last", " words"]]],
      ["at the end of a table's last row", `${filler}| a | b |\n| - | - |\n| 1 | 2 |\n\n${filler}`, [["| 1 | 2 |", " 3 |"]]],
      ["a table's cell", `${filler}| a | b |\n| - | - |\n| 1 | 2 |\n\n${filler}`, [["| 1", "0"]]],
      ["a paragraph made a setext heading", `${filler}Title\n=\n\n${filler}`, [["Title\n=", "=="]]],
      ["a paragraph's second line made a table's delimiter", `${filler}| a | b |\n| -\n\n${filler}`, [["| -", " | - |"]]],
      ["a fence opened inside a paragraph's line", `${filler}words \n\n${filler}`, [["words ", "```"]]],
      ["a paragraph right before a table", `${filler}words\n| a | b |\n| - | - |\n\n${filler}`, [["words", "x"]]],
      ["a paragraph right below a list", `${filler}- item\n\npara words\n\n${filler}`, [["para", "x"]]],
      ["a wiki link and a tag typed", `${filler}see \n\n${filler}`, [["see ", "[[Note]] #tag"]]],
      ["two paragraphs far apart", `an *emph\n\n${filler}b **bold\n\n${filler}`, [["an *emph", "*"], ["b **bold", "**"]]],
      ["in the frontmatter, then in the text", `---\ntags: a\n---\n${filler}text\n`, [["tags: a", "b"], ["text", "s"]]],
    ];
    for (const [what, text, typing] of cases) {
      const ed = editorOn(text);
      const view = ed.view;
      forceParsing(view, text.length, 1e9);
      for (const [after, typed] of typing) {
        const at = view.state.doc.toString().indexOf(after) + after.length;
        view.dispatch({ selection: { anchor: at } });
        for (const ch of typed) assert.equal(type(view, { data: ch }), true, what);
      }
      forceParsing(view, view.state.doc.length, 1e9);
      assert.deepEqual(named(syntaxTree(view.state)), named(noteLanguage.parser.parse(view.state.doc.toString())), what);
      ed.destroy();
    }
  });

  test("typed characters in a row, then the editor's own parse after them", async () => {
    const ed = editorOn("# Notes\n\nA list follows\n");
    const view = ed.view;
    forceParsing(view, view.state.doc.length, 1e9);
    view.dispatch({ selection: { anchor: view.state.doc.length } });
    for (const ch of "- item *one*") assert.equal(type(view, { data: ch }), true);
    // The editor's background parse runs after a pause in the typing.
    for (let i = 0; i < 100 && !syntaxTreeAvailable(view.state, view.state.doc.length); i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(syntaxTreeAvailable(view.state, view.state.doc.length), true);
    assert.deepEqual(named(syntaxTree(view.state)), named(noteLanguage.parser.parse(view.state.doc.toString())));
    ed.destroy();
  });

  test("a key that runs a command sees the text typed before it parsed", () => {
    const ed = editorOn("");
    const view = ed.view;
    for (const ch of "- a") type(view, { data: ch });
    assert.equal(syntaxTreeAvailable(view.state, view.state.doc.length), false);
    keyDown(view, "Enter");
    assert.equal(view.state.doc.toString(), "- a\n- ", "the list goes on");
    ed.destroy();
  });

  test("a tree it cannot take the text into is left to the parse", () => {
    const set = new NodeSet([NodeType.define({ id: 0, name: "Doc", top: true }), NodeType.define({ id: 1, name: "Leaf" })]);
    const big = new Tree(set.types[0]!, [new TreeBuffer(new Uint16Array([1, 0, 0xfffe, 4]), 0xfffe, set)], [0], 0xfffe);
    const inner = Tree.build({ buffer: [1, 0, 4, 4], nodeSet: set, topID: 0 });
    const mounted = new Tree(set.types[0]!, [new Tree(set.types[1]!, [], [], 4, [[NodeProp.mounted, { tree: inner, overlay: null, parser: null }]])], [0], 4);
    const cases: [string, Tree, number, number][] = [
      ["a buffer outgrowing its positions", big, 10, 2],
      ["another language's tree on the way", mounted, 2, 1],
      ["a position past the tree", inner, 5, 1],
      ["nothing inserted", inner, 1, 0],
    ];
    for (const [what, tree, at, n] of cases) assert.equal(treeWithInsertion(tree, at, n), null, what);
    assert.deepEqual(named(treeWithInsertion(inner, 2, 3)!), ["Doc 0-7", "Leaf 0-7"]);
  });
});
