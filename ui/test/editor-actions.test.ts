import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { doc } from "./dom";
import "./dom-extra";
import { ensureSyntaxTree, LanguageSupport, syntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState, StateEffect, type TransactionSpec } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ACTIONS, arranged, bindings, chordOf, chordTable, conflicts, actionForChord, provide, run } from "../src/state/actions";
import { EDITS, toggleTaskAt } from "../src/editor/format";
import { moveTableCell } from "../src/editor/table-keys";
import {
  DRAWN_MARGIN,
  drawnRange,
  liveBlockCounts,
  liveBlocks,
  liveInline,
  liveInlineCounts,
  liveRanges,
  livePreview,
  updateLiveInline,
  type LiveInline,
  type Span,
} from "../src/editor/live";
import { noteLanguage, parsedLength } from "../src/editor/markdown";
import { noteTypedInsertion } from "../src/editor/typed-tree";
import { linkAt } from "../src/editor/editor";
import { renderMarkdown, wireRendered } from "../src/editor/render";
import { fuzzyScore, namesExactly, rankNotes } from "../src/state/switcher";
import { LinkHistory, noteLinkText, resolveWikiTarget } from "../src/state/navigation";
import type { NoteEntry } from "../src/state/notes-list";
import { openingMode } from "../src/ui/notes/NoteView";
import type { Prefs } from "../src/api/settings";

function stateOf(text: string, caret: number | [number, number] = 0): EditorState {
  const [a, h] = typeof caret === "number" ? [caret, caret] : caret;
  const s = EditorState.create({ doc: text, selection: EditorSelection.single(a, h), extensions: [new LanguageSupport(noteLanguage)] });
  ensureSyntaxTree(s, s.doc.length, 5000);
  return s;
}

/** The text each decorated range covers, tagged with its kind. */
function shown(s: EditorState): string[] {
  return liveRanges(s).map((p) => `${p.kind}:${s.sliceDoc(p.from, p.to)}${p.checked === undefined ? "" : p.checked ? "[x]" : "[ ]"}`);
}

describe("the command registry", () => {
  test("the defaults, a keymap entry replacing them, and an empty entry unbinding", () => {
    const d = bindings(undefined);
    assert.deepEqual(d.get("format.bold"), ["Ctrl+B"]);
    assert.deepEqual(d.get("switcher.open"), ["Ctrl+O", "Ctrl+P"]);
    assert.deepEqual(d.get("nav.back"), ["Alt+ArrowLeft"]);
    const o = bindings({ "format.bold": ["Ctrl+Shift+B"], "vault.lock": [], "no.such": ["Ctrl+Q"] });
    assert.deepEqual(o.get("format.bold"), ["Ctrl+Shift+B"]);
    assert.deepEqual(o.get("vault.lock"), []);
    assert.equal(o.has("no.such"), false);
    assert.deepEqual(o.get("format.italic"), ["Ctrl+I"]);
    // Every action is listed, once.
    assert.equal(new Set(ACTIONS.map((a) => a.id)).size, ACTIONS.length);
    assert.equal(o.size, ACTIONS.length);
  });

  test("the defaults bind no chord twice; a rebinding onto a taken chord is a conflict", () => {
    assert.deepEqual([...conflicts(bindings({}))], []);
    const c = conflicts(bindings({ "format.code": ["Ctrl+B"] }));
    assert.deepEqual([...c], [["Ctrl+B", ["format.bold", "format.code"]]]);
  });

  test("a chord runs the first action bound to it that can run now", () => {
    const table = chordTable(bindings({ "format.code": ["Ctrl+B"] }));
    const ran: string[] = [];
    const off = provide("format.code", () => void ran.push("code"));
    assert.equal(actionForChord(table, "Ctrl+B"), "format.code");
    const off2 = provide("format.bold", () => void ran.push("bold"));
    assert.equal(actionForChord(table, "Ctrl+B"), "format.bold");
    assert.equal(run("format.bold"), true);
    off2();
    off();
    assert.equal(actionForChord(table, "Ctrl+B"), null);
    assert.equal(run("format.bold"), false);
    assert.deepEqual(ran, ["bold"]);
  });

  test("key presses as chords", () => {
    const k = (key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) =>
      chordOf({ key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
    const cases: [string | null, string | null][] = [
      [k("b", { ctrlKey: true }), "Ctrl+B"],
      [k("P", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+P"],
      [k("ArrowLeft", { altKey: true }), "Alt+ArrowLeft"],
      [k("Enter", { ctrlKey: true }), "Ctrl+Enter"],
      [k("?", { ctrlKey: true, shiftKey: true }), "Ctrl+?"],
      [k(" ", { ctrlKey: true }), "Ctrl+Space"],
      [k("Control", { ctrlKey: true }), null],
      [k("Shift", { shiftKey: true }), null],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });

  test("a bar's entries in the setting's order, unknown ids ignored, the rest after, the hidden left out", () => {
    const items = [{ id: "a" }, { id: "b" }, { id: "c" }, { id: "d" }];
    assert.deepEqual(arranged(items, ["c", "zz", "a"], ["d"]).map((x) => x.id), ["c", "a", "b"]);
    assert.deepEqual(arranged(items, []).map((x) => x.id), ["a", "b", "c", "d"]);
  });
});

describe("live preview", () => {
  test("which ranges are hidden or drawn, for a table of lines and caret positions", () => {
    const cases: { text: string; caret: number; want: string[] }[] = [
      // The caret on another line: the markup goes.
      { text: "x\n# Title", caret: 0, want: ["hide:# "] },
      { text: "# Title\nx", caret: 0, want: [] },
      { text: "x\nsome **bold** and *it*", caret: 0, want: ["hide:**", "hide:**", "hide:*", "hide:*"] },
      { text: "some **bold**\nx", caret: 3, want: [] },
      { text: "x\nuse `code` here", caret: 0, want: ["hide:`", "hide:`"] },
      { text: "x\n~~gone~~", caret: 0, want: ["hide:~~", "hide:~~"] },
      { text: "x\nsee [site](https://example.org) now", caret: 0, want: ["hide:[", "hide:](https://example.org)"] },
      { text: "x\ngo to [[Other note]]", caret: 0, want: ["hide:[[", "wikilink:Other note", "hide:]]"] },
      { text: "x\n[[Other|shown]]", caret: 0, want: ["hide:[[Other|", "wikilink:shown", "hide:]]"] },
      // A task box is a box on its own line too, unless the caret is in it.
      // A task's list mark goes on lines the caret is not on; a plain item keeps its own.
      { text: "- [ ] open\n- [x] done", caret: 8, want: ["task:[ ][ ]", "hide:- ", "task:[x][x]"] },
      { text: "- [ ] open", caret: 3, want: [] },
      { text: "x\n- [ ] open\n- plain\n1. [x] step", caret: 0, want: ["hide:- ", "task:[ ][ ]", "hide:1. ", "task:[x][x]"] },
      // A table drawn as a block has nothing decorated inside it; with the caret in it, its other rows do.
      { text: "x\n\n| **a** | b |\n| - | - |", caret: 0, want: [] },
      { text: "| a | b |\n| - | - |\n| *c* | d |", caret: 2, want: ["hide:*", "hide:*"] },
      // Code and frontmatter keep their text.
      { text: "x\n```\n**no**\n```", caret: 0, want: [] },
      { text: "---\ntitle: **a**\n---\nx", caret: 21, want: [] },
      { text: "x\nhi #tag", caret: 0, want: [] },
      { text: `x\n![pic](attachment://localhost/${"b".repeat(64)}) ![web](https://e.org/a.png)`, caret: 0, want: [`embed:![pic](attachment://localhost/${"b".repeat(64)})`] },
    ];
    for (const c of cases) assert.deepEqual(shown(stateOf(c.text, c.caret)), c.want, JSON.stringify(c));
  });

  test("an attachment embed is drawn with its file's name; the text is never rewritten", () => {
    const id = "a".repeat(64);
    const text = `x\n![[att:${id}]]\n- [ ] task`;
    const s = stateOf(text, 0);
    assert.deepEqual(
      liveRanges(s).map((p) => [p.kind, p.target ?? ""]),
      [
        ["embed", `att:${id}`],
        ["hide", ""],
        ["task", ""],
      ],
    );
    const host = doc.createElement("div");
    doc.body.append(host);
    const view = new EditorView({
      parent: host,
      state: EditorState.create({
        doc: text,
        extensions: [new LanguageSupport(noteLanguage), livePreview({ attachment: (a) => (a === id ? { name: "plan.pdf", contentType: "application/pdf" } : null) })],
      }),
    });
    try {
      ensureSyntaxTree(view.state, view.state.doc.length, 5000);
      view.dispatch({});
      assert.match(host.querySelector(".cm-live-embed")?.textContent ?? "", /plan\.pdf/);
      assert.equal(view.state.doc.toString(), text);
      const box = host.querySelector<HTMLInputElement>("input.cm-live-task");
      assert.ok(box);
      box.click();
      assert.equal(view.state.doc.toString(), text.replace("- [ ]", "- [x]"));
    } finally {
      view.destroy();
      host.remove();
    }
  });
});

describe("formatting edits", () => {
  const apply = (id: string, text: string, sel: [number, number]) => {
    const s = stateOf(text, sel);
    const change = EDITS[id]?.(s);
    assert.ok(change, id);
    const t = s.update(change).state;
    return [t.doc.toString(), t.selection.main.from, t.selection.main.to] as const;
  };
  test("a table of actions, texts and selections", () => {
    const cases: [string, string, [number, number], readonly [string, number, number]][] = [
      ["format.bold", "make it", [5, 7], ["make **it**", 7, 9]],
      ["format.bold", "make **it**", [7, 9], ["make it", 5, 7]],
      ["format.bold", "", [0, 0], ["****", 2, 2]],
      ["format.italic", "a b", [2, 3], ["a *b*", 3, 4]],
      ["format.code", "a b", [2, 3], ["a `b`", 3, 4]],
      ["format.link", "see it", [4, 6], ["see [it]()", 9, 9]],
      ["format.h2", "Title", [2, 2], ["## Title", 5, 5]],
      ["format.h2", "## Title", [4, 4], ["Title", 1, 1]],
      ["format.h1", "## Title", [4, 4], ["# Title", 3, 3]],
      ["format.task", "a\nb", [0, 3], ["- [ ] a\n- [ ] b", 6, 15]],
      // On an empty line, or with the caret at the line's start, typing follows the prefix.
      ["format.task", "", [0, 0], ["- [ ] ", 6, 6]],
      ["format.task", "a\n", [2, 2], ["a\n- [ ] ", 8, 8]],
      ["format.bullets", "x", [0, 0], ["- x", 2, 2]],
      ["format.quote", "", [0, 0], ["> ", 2, 2]],
      ["format.h1", "", [0, 0], ["# ", 2, 2]],
      ["format.numbers", "", [0, 0], ["1. ", 3, 3]],
      ["format.numbers", "a\nb", [0, 3], ["1. a\n2. b", 3, 9]],
      ["insert.wikilink", "x ", [2, 2], ["x [[", 4, 4]],
      ["insert.rule", "text", [4, 4], ["text\n\n---\n", 10, 10]],
      ["task.toggle", "- [ ] a", [7, 7], ["- [x] a", 7, 7]],
    ];
    for (const [id, text, sel, want] of cases) assert.deepEqual(apply(id, text, sel), want, `${id} on ${JSON.stringify(text)}`);
    assert.equal(toggleTaskAt(stateOf("plain"), 0), null);
  });
});

describe("links", () => {
  const entry = (id: string, title: string, marker: NoteEntry["marker"] = null): NoteEntry => ({
    id,
    title,
    folder: [],
    marker,
    created: 0,
    updated: null,
    unreadable: false,
    pending: false,
  });
  test("the link at the caret", () => {
    const s = stateOf("go [[Plan#Goals|the plan]] or [x](https://e.org)");
    assert.deepEqual(linkAt(s, 6), { kind: "wiki", target: "Plan#Goals|the plan" });
    assert.deepEqual(linkAt(s, 32), { kind: "url", url: "https://e.org" });
    assert.equal(linkAt(s, 1), null);
  });
  test("a wiki link names a live note by its title key; a missing one gives the title to create", () => {
    const entries = [entry("1", "Plan"), entry("2", "Old", "trashed"), entry("3", "Café  Notes")];
    assert.deepEqual(resolveWikiTarget("plan#Goals|x", entries, "9"), { id: "1", title: "plan" });
    assert.deepEqual(resolveWikiTarget("Old", entries, "9"), { id: null, title: "Old" });
    assert.deepEqual(resolveWikiTarget("folder/Café Notes", entries, "9"), { id: "3", title: "Café Notes" });
    assert.deepEqual(resolveWikiTarget("#Heading", entries, "9"), { id: "9", title: "" });
  });
  test("the link copied to a note names it by its title, or there is none to copy", () => {
    const cases: [string, string | null][] = [
      ["Garden plans", "[[Garden plans]]"],
      ["  Café Notes ", "[[Café Notes]]"],
      ["", null],
      ["C# notes", null],
      ["Either|or", null],
      ["Work/Plan", null],
      ["a]]b", null],
    ];
    for (const [title, want] of cases) assert.equal(noteLinkText(title), want, JSON.stringify(title));
    // What is copied leads back to the note it was copied from.
    const entries = [entry("1", "Garden plans"), entry("2", "Café Notes")];
    for (const [id, title] of [["1", "Garden plans"], ["2", "Café Notes"]] as const)
      assert.equal(resolveWikiTarget(noteLinkText(title)!.slice(2, -2), entries, "9").id, id);
  });
  test("back and forward through followed links", () => {
    const h = new LinkHistory();
    h.followed("a");
    h.followed("b");
    assert.equal(h.goBack("c"), "b");
    assert.equal(h.goBack("b"), "a");
    assert.equal(h.goBack("a"), null);
    assert.equal(h.goForward("a"), "b");
    h.followed("b");
    assert.equal(h.goForward("x"), null);
  });
});

describe("the quick switcher", () => {
  const notes = ["Meeting notes", "Groceries", "Team meeting 2024", "Notes on Rust", "Momentum"].map((title, i) => ({ id: String(i), title, folder: [] }));
  test("ranks titles as one types: whole prefixes, then words, then scattered letters", () => {
    const titles = (q: string, recent: string[] = []) => rankNotes(q, notes, recent).map((r) => r.item.title);
    assert.deepEqual(titles("meet"), ["Meeting notes", "Team meeting 2024"]);
    assert.deepEqual(titles("mtg"), ["Meeting notes", "Team meeting 2024"]);
    assert.deepEqual(titles("note"), ["Notes on Rust", "Meeting notes"]);
    assert.deepEqual(titles("zzz"), []);
    // A recent note never outranks a better match; among matches as good it leads.
    assert.deepEqual(titles("mtg", ["2"]), ["Meeting notes", "Team meeting 2024"]);
    assert.deepEqual(titles("meeting", ["2"]), ["Meeting notes", "Team meeting 2024"]);
    assert.deepEqual(titles("notes", ["0"]), ["Notes on Rust", "Meeting notes"]);
    const twins = ["Plan A", "Plan B", "Plan C 2"].map((title, i) => ({ id: String(i), title, folder: [] }));
    assert.deepEqual(rankNotes("plan", twins, ["1"]).map((r) => r.item.title), ["Plan B", "Plan A", "Plan C 2"]);
    // No query: the recent first, then by title.
    assert.deepEqual(titles("", ["4", "1"]).slice(0, 3), ["Momentum", "Groceries", "Meeting notes"]);
    assert.equal(fuzzyScore("mtm", "Momentum")?.hits.length, 3);
    assert.equal(namesExactly(" groceries ", notes), true);
    assert.equal(namesExactly("grocer", notes), false);
  });
});

test("a note opens in the mode the settings say, live preview when none", () => {
  const p = (v: string | null) => ({ editor_default_view_mode: v }) as Prefs;
  assert.equal(openingMode(p(null), false), "live");
  assert.equal(openingMode(p("source"), false), "source");
  assert.equal(openingMode(p("reading"), false), "reading");
  assert.equal(openingMode(p("reading"), true), "live");
  assert.equal(openingMode(undefined, false), "live");
});

test("reading: a task box ticks the mark of its own task in the note's text, and the frontmatter shows as properties", () => {
  const text = "---\ntags: [a, b]\nstatus: draft\n---\n# Ünïcode tïtle\n\n- [ ] first\n- [x] second\n";
  const box = doc.createElement("div");
  const at: number[] = [];
  const opts = { toggleTask: (n: number) => void at.push(n) };
  renderMarkdown(box, text, opts);
  const unwire = wireRendered(box, opts);
  for (const b of box.querySelectorAll("input[type=checkbox]")) b.dispatchEvent(new Event("change", { bubbles: true }));
  unwire();
  assert.deepEqual(at.map((n) => text.slice(n, n + 3)), ["[ ]", "[x]"]);
  assert.deepEqual([...box.querySelectorAll("dl.md-properties > *")].map((e) => e.textContent), ["tags", "a, b", "status", "draft"]);
});

test("reading: a code block's button copies its code, and only where a copy is offered", async () => {
  const text = "# Recipe\n\n```sh\nsoak --overnight\nrinse\n```\n\n    indented code\n";
  const copied: string[] = [];
  const box = doc.createElement("div");
  const opts = { copyCode: async (t: string) => void copied.push(t) };
  renderMarkdown(box, text, opts);
  const unwire = wireRendered(box, opts);
  const buttons = [...box.querySelectorAll<HTMLButtonElement>("button.md-copy-code")];
  assert.equal(buttons.length, 2);
  for (const b of buttons) b.click();
  await new Promise((r) => setTimeout(r, 0));
  unwire();
  assert.deepEqual(copied, ["soak --overnight\nrinse", "indented code"]);
  assert.deepEqual(buttons.map((b) => b.textContent), ["Copied", "Copied"]);
  // A rendering for print (no copy offered) has no such button.
  const print = doc.createElement("div");
  renderMarkdown(print, text);
  assert.equal(print.querySelector("button"), null);
  assert.equal(print.querySelectorAll("pre").length, 2);
});

test("live preview draws the frontmatter and tables as blocks, unless the caret is in them", () => {
  const text = "---\nstatus: draft\n---\n# T\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\nend";
  const kinds = (caret: number) => liveBlocks(stateOf(text, caret)).map((b) => [b.kind, text.slice(b.from, b.to).split("\n")[0]]);
  assert.deepEqual(kinds(text.length), [
    ["properties", "---"],
    ["table", "| a | b |"],
  ]);
  assert.deepEqual(kinds(5), [["table", "| a | b |"]]);
  assert.deepEqual(kinds(text.indexOf("| 1")), [["properties", "---"]]);
});

/** The blocks a view draws, read from its decorations. */
function drawnBlocks(view: EditorView): [number, number][] {
  const out: [number, number][] = [];
  for (const d of view.state.facet(EditorView.decorations))
    if (typeof d !== "function") for (let c = d.iter(); c.value; c.next()) if (c.value.spec.block) out.push([c.from, c.to]);
  return out;
}

test("live preview draws the blocks of a long note around what is in view, not all of them", async () => {
  const parts: string[] = [];
  for (let i = 0; i < 2000; i++) parts.push(`Words before table ${i}.\n\n| n | v${i} |\n| - | - |\n| ${i} | x |\n\n`);
  const text = parts.join("");
  const cases: [string, number][] = [
    ["the caret at the start", 0],
    ["the caret at the end (a note shown again)", text.length],
  ];
  for (const [what, caret] of cases) {
    const host = doc.createElement("div");
    doc.body.append(host);
    const state = EditorState.create({ doc: text, selection: { anchor: caret }, extensions: [new LanguageSupport(noteLanguage)] });
    ensureSyntaxTree(state, text.length, 5000);
    const view = new EditorView({ parent: host, state: state.update({ effects: StateEffect.appendConfig.of(livePreview({ attachment: () => null })) }).state });
    const drawn = () => drawnBlocks(view);
    const within = (from: number, to: number) =>
      liveBlocks(view.state)
        .map((b): [number, number] => [b.from, b.to])
        .filter(([a, b]) => b >= from && a <= to);
    try {
      // Before the view has said what it shows: around the caret.
      assert.deepEqual(drawn(), within(caret - DRAWN_MARGIN, caret + DRAWN_MARGIN), what);
      assert.ok(drawn().length < liveBlocks(view.state).length / 4, what);
      await Promise.resolve();
      // Then around what the view shows.
      const { from, to } = view.viewport;
      const r = drawnRange(view.state)!;
      assert.ok(r.from <= from && r.to >= to && r.to - r.from <= to - from + 2 * DRAWN_MARGIN, what);
      assert.deepEqual(drawn(), within(r.from, r.to), `${what}: around what is in view`);
    } finally {
      view.destroy();
      host.remove();
    }
  }
});

test("the blocks a jump brings into view are drawn before the view measures, though the text there was not parsed yet", async () => {
  const parts: string[] = ["# Harvest\n\n"];
  for (let i = 0; i < 1500; i++) parts.push(`Group ${i} of the harvest log.\n\n| Crop | Row |\n| - | - |\n| crop${i} | ${i} |\n\n`);
  const text = parts.join("") + "last line";
  const host = doc.createElement("div");
  doc.body.append(host);
  // Opened at its top: the editor has parsed only a little past the screen.
  const view = new EditorView({
    parent: host,
    state: EditorState.create({ doc: text, extensions: [new LanguageSupport(noteLanguage), livePreview({ attachment: () => null })] }),
  });
  const drawn = () => drawnBlocks(view);
  const jumps: [string, number][] = [
    ["the caret sent to the middle", text.indexOf("| crop750 |")],
    ["the caret sent to the end", text.length],
  ];
  try {
    await Promise.resolve();
    for (const [what, at] of jumps) {
      // The parse has time for the text in view; a loaded machine must not
      // run it out of that time: the clock stands still meanwhile.
      const now = Date.now;
      const still = now();
      Date.now = () => still;
      try {
        view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
        // Right after the update, before any frame (the view measures in the next one).
        await Promise.resolve();
      } finally {
        Date.now = now;
      }
      const { from, to } = view.viewport;
      assert.ok(from <= at && at <= to, `${what}: in view`);
      // The note parsed to its end (a state takes its parse's work with its next transaction).
      const whole = stateOf(text, at).update({}).state;
      const inView = liveBlocks(whole)
        .map((b): [number, number] => [b.from, b.to])
        .filter(([a, b]) => b >= from && a <= to);
      assert.ok(inView.length > 0, what);
      assert.deepEqual(drawn().filter(([a, b]) => b >= from && a <= to), inView, what);
    }
  } finally {
    view.destroy();
    host.remove();
  }
});

test("a keystroke in live preview builds again only the blocks it touched", async () => {
  const table = (i: number) => `| n | v${i} |\n| - | - |\n| ${i} | x |\n`;
  const parts: string[] = ["---\nstatus: draft\n---\n"];
  for (let i = 0; i < 300; i++) parts.push(`Words before table ${i}.\n\n${table(i)}\n`);
  const host = doc.createElement("div");
  doc.body.append(host);
  const view = new EditorView({
    parent: host,
    state: EditorState.create({
      doc: parts.join(""),
      selection: { anchor: parts.join("").length },
      extensions: [new LanguageSupport(noteLanguage), livePreview({ attachment: () => null })],
    }),
  });
  const drawn = () => drawnBlocks(view);
  const at = (s: string, n = 0) => {
    let i = -1;
    for (let k = 0; k <= n; k++) i = view.state.doc.toString().indexOf(s, i + 1);
    assert.ok(i >= 0, s);
    return i;
  };
  // The blocks of the part of the note in view, and around it.
  const shownBlocks = () => {
    const r = drawnRange(view.state)!;
    return liveBlocks(view.state)
      .map((b): [number, number] => [b.from, b.to])
      .filter(([from, to]) => to >= r.from && from <= r.to);
  };
  try {
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    // The blocks follow the view (right after its update).
    await Promise.resolve();
    const steps: [string, () => void, number][] = [
      ["a letter typed in a paragraph", () => view.dispatch({ changes: { from: at("before table 150"), insert: "q" }, selection: { anchor: at("before table 150") + 1 } }), 0],
      ["the caret moved into a table", () => view.dispatch({ selection: { anchor: at("| 150 |") + 2 } }), 0],
      ["a letter typed in that table", () => view.dispatch({ changes: { from: at("| 150 |") + 2, insert: "7" }, selection: { anchor: at("| 150 |") + 3 } }), 0],
      ["the caret moved out of it", () => view.dispatch({ selection: { anchor: at("before table 151") } }), 1],
      ["the caret moved into the properties and out", () => (view.dispatch({ selection: { anchor: 5 } }), view.dispatch({ selection: { anchor: at("before table 3") } })), 1],
      ["a new table pasted in a paragraph", () => view.dispatch({ changes: { from: at("Words before table 40"), insert: `${table(999)}\n` } }), 1],
      ["a table cut away", () => view.dispatch({ changes: { from: at("| n | v20 |"), to: at("| n | v21 |") } }), 0],
      // A fence opened turns every table after it into code, far past the change.
      ["a code fence opened", () => view.dispatch({ changes: { from: at("Words before table 290"), insert: "```\n" } }), 0],
    ];
    for (const [what, step, builds] of steps) {
      const before = liveBlockCounts.built;
      step();
      // Right after the step, as far as the editor has parsed; then with the whole tree.
      const upto = parsedLength(syntaxTree(view.state));
      const early = (bs: [number, number][]) => bs.filter(([, to]) => to < upto);
      assert.deepEqual(early(drawn()), early(shownBlocks()), `${what}, as parsed so far`);
      ensureSyntaxTree(view.state, view.state.doc.length, 5000);
      view.dispatch({});
      assert.equal(liveBlockCounts.built - before, builds, what);
      assert.deepEqual(drawn(), shownBlocks(), what);
    }
  } finally {
    view.destroy();
    host.remove();
  }
});

describe("Tab in a table", () => {
  // "^" marks the caret before the key; the answer marks the caret with "^"
  // or the selection with "[" and "]".
  const press = (marked: string, dir: 1 | -1): string | null => {
    const at = marked.indexOf("^");
    const s = stateOf(marked.slice(0, at) + marked.slice(at + 1), at);
    const spec = moveTableCell(s, dir);
    if (!spec) return null;
    const t = s.update(spec).state;
    const { from, to } = t.selection.main;
    const d = t.doc.toString();
    return from === to ? `${d.slice(0, from)}^${d.slice(from)}` : `${d.slice(0, from)}[${d.slice(from, to)}]${d.slice(to)}`;
  };
  const T = (a: string, b: string, c: string, d: string) => `| a${a} | b${b} |\n| --- | --- |\n| ${c} | two${d} |\n`;
  test("moves to the next cell and back, selecting its text, and adds a row past the last", () => {
    const cases: [string, string, 1 | -1, string | null][] = [
      ["to the header's second cell", T("^", "", " ", ""), 1, "| a | [b] |\n| --- | --- |\n|   | two |\n"],
      ["from the header into an empty cell of the next row", T("", "^", " ", ""), 1, "| a | b |\n| --- | --- |\n| ^  | two |\n"],
      ["from an empty cell", "| a | b |\n| --- | --- |\n| ^ | two |\n", 1, "| a | b |\n| --- | --- |\n|  | [two] |\n"],
      ["past the last cell: a new row", T("", "", " ", "^"), 1, "| a | b |\n| --- | --- |\n|   | two |\n| ^ |  |\n"],
      ["back from a cell", T("", "", " ", "^"), -1, "| a | b |\n| --- | --- |\n| ^  | two |\n"],
      ["back over the delimiter row", "| a | b |\n| --- | --- |\n| ^ | two |\n", -1, "| a | [b] |\n| --- | --- |\n|  | two |\n"],
      ["back from the first cell: it stays", T("^", "", " ", ""), -1, "| a^ | b |\n| --- | --- |\n|   | two |\n"],
      ["from the delimiter row", "| a | b |\n| -^-- | --- |\n| c | d |", 1, "| a | b |\n| --- | --- |\n| [c] | d |"],
      ["from before a row's first bar", "| a | b |\n| --- | --- |\n^| c | d |", 1, "| a | b |\n| --- | --- |\n| [c] | d |"],
      ["from after a row's last bar, back", "| a | b |\n| --- | --- |\n| c | d |^", -1, "| a | b |\n| --- | --- |\n| c | [d] |"],
      ["rows without outer bars", "a^ | b\n--- | ---\nc | d", 1, "a | [b]\n--- | ---\nc | d"],
      ["rows without outer bars, to the next row", "a | b^\n--- | ---\nc | d", 1, "a | b\n--- | ---\n[c] | d"],
      ["a wiki link's bar inside a cell", "| a | b |\n| - | - |\n| [[X\\|y^]] | z |", 1, "| a | b |\n| - | - |\n| [[X\\|y]] | [z] |"],
      ["outside a table Tab does what it does elsewhere", "words^\n\n| a | b |\n| - | - |\n", 1, null],
    ];
    for (const [what, text, dir, want] of cases) assert.equal(press(text, dir), want, what);
  });
});

describe("live preview's decorations across keystrokes", () => {
  const section = (i: number) =>
    `# Heading ${i}\n\nSome *em* and **strong** with a [link](https://e.org/${i}) and [[Note ${i}|alias]] and \`code\`.\n` +
    `- [ ] task ${i}\n- [x] done ${i}\n\n| a | b |\n| - | - |\n| **${i}** | [[T]] |\n\n`;
  const text = Array.from({ length: 60 }, (_, i) => section(i)).join("");
  const lookups = { attachment: () => null };
  const find = (s: EditorState, what: string) => {
    const i = s.doc.toString().indexOf(what);
    assert.ok(i >= 0, what);
    return i;
  };
  // What is drawn over `visible`, one entry a decoration, as the screen would show it.
  const seen = (d: LiveInline, visible: readonly Span[]) => {
    const out = new Set<string>();
    for (let c = d.raw.iter(); c.value; c.next()) {
      if (!visible.some((v) => c.from <= v.to && c.to >= v.from)) continue;
      const w = c.value.spec.widget as { checked?: boolean; target?: string } | undefined;
      out.add(`${c.from}-${c.to}:${w ? `widget ${w.checked ?? w.target}` : (c.value.spec.class ?? "hidden")}`);
    }
    return [...out].sort();
  };
  // A typed step is drawn before it is parsed, as the editor does with what is typed.
  type Step = { spec?: (s: EditorState) => TransactionSpec; visible?: (s: EditorState) => Span[]; typed?: boolean };
  const middle = (s: EditorState): Span[] => [{ from: find(s, "# Heading 20"), to: find(s, "# Heading 24") }];
  const cases: { what: string; steps: Step[] }[] = [
    { what: "a letter typed in a line in view", steps: [{ spec: (s) => ({ changes: { from: find(s, "em* and **strong** with a [link](https://e.org/21") + 2, insert: "q" } }) }] },
    { what: "the caret moved from line to line", steps: [{ spec: (s) => ({ selection: { anchor: find(s, "- [ ] task 21") + 1 } }) }, { spec: (s) => ({ selection: { anchor: find(s, "[[Note 22") + 3 } }) }] },
    { what: "the caret moved into a table and out", steps: [{ spec: (s) => ({ selection: { anchor: find(s, "| **21**") + 1 } }) }, { spec: (s) => ({ selection: { anchor: find(s, "# Heading 22") } }) }] },
    { what: "a selection over many lines, then a caret", steps: [{ spec: (s) => ({ selection: { anchor: find(s, "# Heading 20"), head: find(s, "# Heading 23") } }) }, { spec: () => ({ selection: { anchor: 0 } }) }] },
    { what: "a code fence opened above, then closed", steps: [{ spec: (s) => ({ changes: { from: find(s, "# Heading 21"), insert: "```\n" } }) }, { spec: (s) => ({ changes: { from: find(s, "```\n"), to: find(s, "```\n") + 4 } }) }] },
    { what: "a task ticked in view", steps: [{ spec: (s) => ({ changes: { from: find(s, "- [ ] task 22") + 3, to: find(s, "- [ ] task 22") + 4, insert: "x" } }) }] },
    { what: "an emphasis opened, running on over the line", steps: [{ spec: (s) => ({ changes: { from: find(s, "Some *em* and **strong** with a [link](https://e.org/22"), insert: "**" } }) }] },
    { what: "a block cut away across the view's edge", steps: [{ spec: (s) => ({ changes: { from: find(s, "# Heading 19"), to: find(s, "# Heading 21") } }) }] },
    { what: "the text pasted twice far below and far above", steps: [{ spec: (s) => ({ changes: { from: find(s, "# Heading 50"), insert: section(99) } }) }, { spec: (s) => ({ changes: { from: find(s, "# Heading 2\n"), insert: section(98) } }) }] },
    {
      what: "a task typed letter by letter at the end of a line in view",
      steps: [...("\n- [ ] buy milk")].map((ch) => ({
        typed: true,
        spec: (s: EditorState) => {
          const at = s.doc.lineAt(find(s, "# Heading 22")).to;
          const head = s.selection.main.head > at ? s.selection.main.head : at;
          return { changes: { from: head, insert: ch }, selection: { anchor: head + 1 }, userEvent: "input.type" };
        },
      })),
    },
    { what: "scrolled down, then back up", steps: [{ visible: (s) => [{ from: find(s, "# Heading 23"), to: find(s, "# Heading 27") }] }, { visible: middle }] },
    { what: "typed while scrolling, with two parts shown", steps: [{ visible: (s) => [...middle(s), { from: find(s, "# Heading 30"), to: find(s, "# Heading 31") }], spec: (s) => ({ changes: { from: find(s, "[[Note 30") + 3, insert: "zz" } }) }] },
  ];
  // The state after the parse of the whole text went on from where it stopped.
  const parsed = (s: EditorState) => (ensureSyntaxTree(s, s.doc.length, 5000), s.update({}).state);
  // What the view's update brings: `tr`'s changes, and `state` as far as it is parsed.
  const stepOf = (startState: EditorState, state: EditorState, tr = state.update({})) => ({
    startState,
    state,
    changes: tr.changes,
    docChanged: tr.docChanged,
    selectionSet: tr.selection !== undefined,
  });
  test("they stay what a build from nothing draws, after edits, moves and scrolls", () => {
    for (const { what, steps } of cases) {
      let s = parsed(stateOf(text, text.indexOf("# Heading 10")));
      let visible = middle(s);
      let d = liveInline(s, lookups, visible);
      steps.forEach((step, i) => {
        const tr = s.update(step.spec ? step.spec(s) : {});
        if (step.typed) tr.changes.iterChanges((fromA, _toA, _fromB, _toB, text) => noteTypedInsertion(tr.newDoc, { tree: syntaxTree(s), at: fromA, length: text.length }));
        const now = step.visible ? step.visible(tr.state) : visible.map((v) => ({ from: tr.changes.mapPos(v.from, -1), to: tr.changes.mapPos(v.to, 1) }));
        // Right after the step, as far as its parse went; then with the whole text parsed.
        d = updateLiveInline(d, stepOf(s, tr.state, tr), lookups, now);
        assert.deepEqual(seen(d, now), seen(liveInline(tr.state, lookups, now), now), `${what}, step ${i + 1}, as parsed so far`);
        s = parsed(tr.state);
        d = updateLiveInline(d, stepOf(tr.state, s), lookups, now);
        visible = now;
        assert.deepEqual(seen(d, visible), seen(liveInline(s, lookups, visible), visible), `${what}, step ${i + 1}`);
      });
    }
  });

  test("a keystroke far from the view decorates nothing again; one in it, its own block", () => {
    const s = parsed(stateOf(text, 0));
    const visible = middle(s);
    const d = liveInline(s, lookups, visible);
    const shownLength = visible[0]!.to - visible[0]!.from;
    const rows: [string, number, number][] = [
      ["below the view", find(s, "# Heading 50") + 3, 0],
      ["above the view", find(s, "# Heading 3") + 3, 0],
      ["in the view", find(s, "[[Note 21") + 3, shownLength / 3],
    ];
    for (const [what, at, most] of rows) {
      // The editor's parse of the keystroke gets through the view.
      const tr = s.update({ changes: { from: at, insert: "q" } });
      const before = liveInlineCounts.decorated;
      const now = visible.map((v) => ({ from: tr.changes.mapPos(v.from, -1), to: tr.changes.mapPos(v.to, 1) }));
      updateLiveInline(d, stepOf(s, parsed(tr.state), tr), lookups, now);
      const decorated = liveInlineCounts.decorated - before;
      assert.ok(decorated <= most, `${what}: ${decorated} characters decorated again, of ${shownLength} in view`);
    }
  });
});
