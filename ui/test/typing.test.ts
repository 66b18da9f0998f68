import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { doc, win } from "./dom";
import "./dom-extra";
import { undo } from "@codemirror/commands";
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { NoteEditor } from "../src/editor/editor";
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
