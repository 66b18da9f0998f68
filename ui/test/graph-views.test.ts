import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import type { NoteSummary, PropertyEntry, WikilinkEdge } from "../src/api/commands";
import type { SavedView } from "../src/api/settings";
import { gatherFacts, matches, type FilterFacts, type FilterNode } from "../src/state/filters";
import { encodeLayout, graphLinks, graphNotes, parseSavedLayout, savedFor } from "../src/state/graph";
import { LINK_LENGTH, nodeAt, startLayout, Stepper, type GraphShape } from "../src/state/graph-layout";
import { filterToForm, formToFilter, type FilterForm } from "../src/ui/find/FilterEditor";
import { fit, graphLabels, nodeRadius, type GraphLabel } from "../src/ui/find/Graph";
import { needsApproval, orderedViews, viewNotes } from "../src/state/views";
import { FakeKelo } from "./fake-kelo";

function note(id: string, title: string, folder: string | null, tags: string[] = [], extra: Partial<NoteSummary> = {}): NoteSummary {
  return {
    noteId: id,
    title,
    folder,
    live: true,
    trashed: null,
    deleted: null,
    archived: null,
    template: false,
    folderIndex: false,
    conflict: false,
    conflictOf: null,
    hasSource: false,
    kind: null,
    done: null,
    updated: null,
    tags: tags.map((t) => ({ folded: t.toLowerCase(), display: t })),
    ...extra,
  };
}

function scalar(value: string): PropertyEntry {
  return { key: "", type: "text", value, elements: null };
}

function edge(titleKey: string): WikilinkEdge {
  return { target: titleKey, targetKind: "note", titleKey, anchor: null, blockId: null, alias: null, embed: false, byteStart: 0, byteEnd: 1 };
}

describe("filter trees applied to notes", () => {
  const facts: FilterFacts = {
    searches: new Map([["garden", new Set(["a"])]]),
    properties: new Map([
      [
        "status",
        new Map([
          ["a", scalar("done")],
          ["b", scalar("open")],
        ]),
      ],
      [
        "rank",
        new Map([
          ["a", scalar("10")],
          ["b", scalar("9")],
        ]),
      ],
      ["people", new Map([["a", { key: "people", type: "list", value: null, elements: [{ type: "text", value: "Ada" }, { type: "text", value: "Bo" }] }]])],
    ]),
  };
  const a = { id: "a", folder: "Projects/Garden", tags: ["work/home", "plants"] };
  const b = { id: "b", folder: "Projects-old", tags: [] };
  const cases: { name: string; filter: FilterNode; want: [boolean, boolean] }[] = [
    { name: "all", filter: { kind: "all" }, want: [true, true] },
    { name: "a tag takes its nested tags, with or without #, case aside", filter: { kind: "hasTag", tag: "#Work" }, want: [true, false] },
    { name: "a nested tag's parent is not the tag", filter: { kind: "hasTag", tag: "home" }, want: [false, false] },
    { name: "a folder takes its sub-folders, not a name it begins", filter: { kind: "inFolder", path: "Projects/" }, want: [true, false] },
    { name: "the empty folder is the vault", filter: { kind: "inFolder", path: "" }, want: [true, true] },
    { name: "a search names its hits", filter: { kind: "search", query: "garden" }, want: [true, false] },
    { name: "a search not asked for names none", filter: { kind: "search", query: "other" }, want: [false, false] },
    { name: "== on text, case aside", filter: { kind: "property", key: "status", op: "==", value: "DONE" }, want: [true, false] },
    { name: "!= takes a note without the property", filter: { kind: "property", key: "status", op: "!=", value: "done" }, want: [false, true] },
    { name: "numbers compare as numbers", filter: { kind: "property", key: "rank", op: ">", value: "9" }, want: [true, false] },
    { name: "<= with an equal number", filter: { kind: "property", key: "rank", op: "<=", value: "9" }, want: [false, true] },
    { name: "contains looks in every element of a list", filter: { kind: "property", key: "people", op: "contains", value: "bo" }, want: [true, false] },
    { name: "a missing property compares false", filter: { kind: "property", key: "none", op: "==", value: "" }, want: [false, false] },
    { name: "an empty and is every note", filter: { kind: "and", children: [] }, want: [true, true] },
    { name: "an empty or is no note", filter: { kind: "or", children: [] }, want: [false, false] },
    {
      name: "and, or and not nest",
      filter: { kind: "or", children: [{ kind: "and", children: [{ kind: "hasTag", tag: "plants" }, { kind: "not", child: { kind: "search", query: "garden" } }] }, { kind: "inFolder", path: "Projects-old" }] },
      want: [false, true],
    },
  ];
  for (const c of cases)
    test(c.name, () => {
      assert.deepEqual([matches(c.filter, a, facts), matches(c.filter, b, facts)], c.want);
    });

  test("the searches and properties a tree needs are each asked once", async () => {
    const kelo = new FakeKelo({
      "notes|note_search": [{ note_id: "a", title: "A", score: 1, matched_in: { title: true, body: false }, attachment_id: null }],
      "vault-indices|vault_indices_property_values": [["a", scalar("x")]],
    });
    const tree: FilterNode = {
      kind: "and",
      children: [
        { kind: "search", query: "q" },
        { kind: "search", query: "q" },
        { kind: "search", query: "  " },
        { kind: "property", key: "k", op: "==", value: "x" },
      ],
    };
    const got = await gatherFacts(createClient(kelo), [tree, { kind: "property", key: "k", op: "!=", value: "" }]);
    assert.deepEqual(kelo.calls.map((c) => [c.key, c.args]), [
      ["notes|note_search", { query: "q" }],
      ["vault-indices|vault_indices_property_values", { key: "k" }],
    ]);
    assert.ok(got.searches.get("q")?.has("a"));
    assert.equal(got.properties.get("k")?.get("a")?.value, "x");
  });
});

describe("the filter form", () => {
  const forms: { name: string; form: FilterForm; tree: FilterNode }[] = [
    { name: "no condition is every note", form: { mode: "and", conditions: [] }, tree: { kind: "all" } },
    {
      name: "one condition is that node, a turned one under not",
      form: { mode: "or", conditions: [{ kind: "hasTag", negate: true, text: "#work ", key: "", op: "==" }] },
      tree: { kind: "not", child: { kind: "hasTag", tag: "work" } },
    },
    {
      name: "several are all or any of them",
      form: {
        mode: "or",
        conditions: [
          { kind: "inFolder", negate: false, text: "A/B", key: "", op: "==" },
          { kind: "property", negate: false, text: "3", key: "rank", op: ">=" },
        ],
      },
      tree: { kind: "or", children: [{ kind: "inFolder", path: "A/B" }, { kind: "property", key: "rank", op: ">=", value: "3" }] },
    },
  ];
  for (const c of forms)
    test(c.name, () => {
      assert.deepEqual(formToFilter(c.form), c.tree);
      assert.deepEqual(formToFilter(filterToForm(c.tree)!), c.tree);
    });
  test("a tree nested deeper than the form shows is kept, not flattened", () => {
    assert.equal(filterToForm({ kind: "and", children: [{ kind: "or", children: [] }] }), null);
  });
});

describe("saved views", () => {
  const view = (id: string, name: string, extra: Partial<SavedView> = {}): SavedView => ({
    id,
    name,
    view_type: "list",
    filters: { kind: "all" },
    ...extra,
  });
  test("the order given first, repeated and unknown ids skipped, the rest by name", () => {
    const views = [view("1", "Zed"), view("2", "Alpha"), view("3", "Mid")];
    assert.deepEqual(
      orderedViews(views, ["3", "x", "3", "1"]).map((v) => v.id),
      ["3", "1", "2"],
    );
  });
  test("approval is needed only for a version this device has not approved", () => {
    assert.equal(needsApproval(view("1", "A"), {}), false);
    assert.equal(needsApproval(view("1", "A", { version: 0 }), {}), true);
    assert.equal(needsApproval(view("1", "A", { version: 3 }), { "1": 3 }), false);
    assert.equal(needsApproval(view("1", "A", { version: 4 }), { "1": 3 }), true);
  });
  test("a view lists the notes its filter names, put away ones left out, sorted as it says", () => {
    const notes = [
      note("a", "banana", "F", ["x"]),
      note("b", "Apple", "F", ["x"]),
      note("c", "cherry", "G", ["x"]),
      note("d", "date", "F", ["x"], { trashed: "2026-01-01" }),
    ];
    const facts: FilterFacts = { searches: new Map(), properties: new Map([["p", new Map([["a", scalar("2")], ["b", scalar("10")]])]]) };
    const inF = view("v", "V", { filters: { kind: "inFolder", path: "F" } });
    assert.deepEqual(viewNotes(inF, notes, facts).map((n) => n.noteId), ["b", "a"]);
    assert.deepEqual(viewNotes({ ...inF, sort: { key: "title", direction: "desc" } }, notes, facts).map((n) => n.noteId), ["a", "b"]);
    assert.deepEqual(viewNotes({ ...inF, sort: { key: "p", direction: "asc" } }, notes, facts).map((n) => n.noteId), ["a", "b"]);
  });
});

describe("the notes graph", () => {
  test("links resolve by title key, each pair once, self-links and links to nowhere dropped", async () => {
    const rows = [note("a", "Alpha", null), note("b", "Beta  Note", null), note("c", "Gone", null, [], { deleted: "x" })];
    const kelo = new FakeKelo({
      "vault-indices|vault_indices_forward": (args: Record<string, unknown>) =>
        args["noteId"] === "a" ? [edge("beta note"), edge("beta note"), edge("alpha"), edge("gone"), edge("")] : [edge("alpha")],
    });
    const notes = graphNotes(rows);
    assert.deepEqual(notes.map((n) => n.id), ["a", "b"]);
    assert.deepEqual([...(await graphLinks(createClient(kelo), notes))], [0, 1]);
  });

  test("saved positions round-trip; anything unreadable reads as none", () => {
    const notes = graphNotes([note("a", "A", null), note("b", "B", null)]);
    const layout = { x: Float64Array.from([1.234, -5]), y: Float64Array.from([2, 3.26]), remaining: 0 };
    const saved = parseSavedLayout(encodeLayout(notes, layout));
    assert.deepEqual(savedFor(notes, saved), [
      [1.2, 2],
      [-5, 3.3],
    ]);
    for (const bad of [null, "", "{", "[]", '{"version":2,"positions":{}}', '{"version":1,"positions":{"a":[1]}}', '{"version":1,"positions":{"a":["1",2]}}'])
      assert.equal(parseSavedLayout(bad).size, 0, String(bad));
  });

  function ring(n: number, extra: number[] = []): GraphShape {
    const links: number[] = [];
    for (let i = 0; i < n; i++) links.push(i, (i + 1) % n);
    return { count: n, links: Uint32Array.from([...links, ...extra]) };
  }

  function settle(shape: GraphShape, saved: ([number, number] | null)[]) {
    const layout = startLayout(shape, saved);
    const s = new Stepper(shape, layout);
    while (s.run(1000)) {}
    return layout;
  }

  test("linked notes end near a link's length apart, unlinked ones farther; no position is lost", () => {
    const shape = ring(40);
    const layout = settle(shape, new Array(40).fill(null));
    assert.equal(layout.remaining, 0);
    const d = (a: number, b: number) => Math.hypot(layout.x[a]! - layout.x[b]!, layout.y[a]! - layout.y[b]!);
    let linked = 0;
    for (let i = 0; i < 40; i++) linked += d(i, (i + 1) % 40);
    linked /= 40;
    assert.ok(linked > LINK_LENGTH * 0.3 && linked < LINK_LENGTH * 3, `mean link ${linked}`);
    assert.ok(d(0, 20) > linked * 3, `opposite ${d(0, 20)} vs link ${linked}`);
    for (let i = 0; i < 40; i++) assert.ok(Number.isFinite(layout.x[i]!) && Number.isFinite(layout.y[i]!));
  });

  test("the same graph lays out the same way twice", () => {
    const a = settle(ring(30, [0, 15]), new Array(30).fill(null));
    const b = settle(ring(30, [0, 15]), new Array(30).fill(null));
    assert.deepEqual([...a.x], [...b.x]);
  });

  test("saved positions stand when all are saved; a newcomer lands beside its neighbour", () => {
    const shape = ring(3);
    const all = startLayout(shape, [[0, 0], [10, 0], [0, 10]]);
    assert.equal(all.remaining, 0);
    assert.deepEqual([...all.x], [0, 10, 0]);
    const some = startLayout({ count: 3, links: Uint32Array.from([0, 2]) }, [[100, 100], [500, 500], null]);
    assert.ok(some.remaining > 0 && some.remaining <= 60);
    assert.ok(Math.abs(Math.hypot(some.x[2]! - 100, some.y[2]! - 100) - LINK_LENGTH) < 1e-9);
  });

  test("notes on one spot are pushed apart without a NaN", () => {
    const layout = settle({ count: 5, links: new Uint32Array() }, new Array(5).fill([3, 3]) as [number, number][]);
    // All saved: nothing runs, so run the steps by hand.
    const s = new Stepper({ count: 5, links: new Uint32Array() }, { ...layout, remaining: 50 });
    s.run(1000);
    const xs = new Set(Array.from(s.layout.x, (v) => v.toFixed(3)));
    assert.ok(xs.size > 1);
    for (const v of s.layout.x) assert.ok(Number.isFinite(v));
  });

  test("hundreds of notes linking to one are drawn apart when the whole graph is fitted to the pane", () => {
    // 500 notes link to note 0; two pairs of notes stand on their own.
    const links: number[] = [];
    for (let i = 1; i <= 500; i++) links.push(i, 0);
    links.push(501, 502, 503, 504);
    const layout = settle({ count: 505, links: Uint32Array.from(links) }, new Array(505).fill(null));
    const [w, h] = [1000, 650];
    const view = fit(layout, new Uint8Array(505).fill(1), w, h);
    const gaps: number[] = [];
    for (let i = 1; i <= 500; i++) {
      let near = Infinity;
      for (let j = 1; j <= 500; j++)
        if (j !== i) near = Math.min(near, Math.hypot(layout.x[i]! - layout.x[j]!, layout.y[i]! - layout.y[j]!));
      gaps.push(near * view.scale);
    }
    gaps.sort((a, b) => a - b);
    // Most linking notes are farther from their nearest one than a note is wide.
    const median = gaps[250]!;
    assert.ok(median > 2 * nodeRadius(view.scale), `nearest linking note ${median.toFixed(1)} px, notes ${(2 * nodeRadius(view.scale)).toFixed(1)} px wide`);
  });

  test("the titles of hundreds of notes linking to one stay inside the pane, fitted and zoomed in", () => {
    const links: number[] = [];
    for (let i = 1; i <= 500; i++) links.push(i, 0);
    links.push(501, 502, 503, 504);
    const layout = settle({ count: 505, links: Uint32Array.from(links) }, new Array(505).fill(null));
    const all = new Uint8Array(505).fill(1);
    const [w, h] = [1000, 650];
    // Titles as wide as "Linking note 123", the one linked to much wider.
    const titleWidth = (i: number) => (i === 0 ? 260 : 7 * `Linking note ${i}`.length);
    const fitted = fit(layout, all, w, h);
    for (const k of [1, 2, 5]) {
      const view = { scale: fitted.scale * k, ox: w / 2 - (w / 2 - fitted.ox) * k, oy: h / 2 - (h / 2 - fitted.oy) * k };
      const drawn = graphLabels(layout, all, view, w, h, titleWidth);
      assert.ok(drawn.length > 20, `zoomed ${k}: ${drawn.length} titles`);
      for (const l of drawn) {
        const box = `note ${l.note} zoomed ${k}: ${l.x.toFixed(0)}..${(l.x + titleWidth(l.note)).toFixed(0)} at ${l.y.toFixed(0)}`;
        assert.ok(l.x >= 0 && l.x + titleWidth(l.note) <= w, box);
        assert.ok(l.y >= 7 && l.y <= h - 7, box);
        // Beside its own note, not over it.
        const dot = layout.x[l.note]! * view.scale + view.ox;
        assert.ok(l.x > dot || l.x + titleWidth(l.note) < dot, box);
      }
    }
  });

  test("a click finds the nearest note within its reach", () => {
    const layout = { x: Float64Array.from([0, 10]), y: Float64Array.from([0, 0]), remaining: 0 };
    assert.equal(nodeAt(layout, 8, 1, 5), 1);
    assert.equal(nodeAt(layout, 5, 20, 5), -1);
  });
});

test("a small graph shows its titles at any zoom, and a crowded one only titles that do not overlap", () => {
  const titleWidth = () => 70;
  const [w, h] = [545, 490];
  const apart = (drawn: GraphLabel[]) => {
    for (let a = 0; a < drawn.length; a++)
      for (let b = a + 1; b < drawn.length; b++) {
        const [p, q] = [drawn[a]!, drawn[b]!];
        assert.ok(Math.abs(p.x - q.x) >= 70 || Math.abs(p.y - q.y) >= 14, `${p.note} and ${q.note} overlap`);
      }
  };
  // Fourteen notes, a few of them linked, laid out to rest in a pane the
  // size of the graph's at the window's default size: drawn small to fit.
  const shape: GraphShape = { count: 14, links: new Uint32Array([0, 1, 1, 2, 2, 3, 4, 5, 6, 7]) };
  const layout = startLayout(shape, new Array(14).fill(null));
  const stepper = new Stepper(shape, layout);
  while (stepper.run(50)) {}
  const all = new Uint8Array(14).fill(1);
  const fitted = fit(layout, all, w, h);
  const atFit = graphLabels(layout, all, fitted, w, h, titleWidth);
  apart(atFit);
  // The notes linked to none stand apart: each has its title.
  for (const i of [8, 9, 10, 11, 12, 13]) assert.ok(atFit.some((l) => l.note === i), `note ${i} without its title`);
  // Zoomed in, every note in view has its title.
  const k = 4;
  const near = { scale: fitted.scale * k, ox: w / 2 - (w / 2 - fitted.ox) * k, oy: h / 2 - (h / 2 - fitted.oy) * k };
  const inView = [...Array(14).keys()].filter((i) => {
    const [x, y] = [layout.x[i]! * near.scale + near.ox, layout.y[i]! * near.scale + near.oy];
    return x >= 0 && y >= 0 && x <= w && y <= h;
  });
  assert.ok(inView.length >= 2);
  assert.deepEqual(graphLabels(layout, all, near, w, h, titleWidth).map((l) => l.note).sort((a, b) => a - b), inView);

  // Four thousand notes on a small grid: a few hundred titles at most, none overlapping.
  const n = 4000;
  const grid = { x: new Float64Array(n), y: new Float64Array(n) };
  for (let i = 0; i < n; i++) [grid.x[i], grid.y[i]] = [(i % 64) * 8, Math.floor(i / 64) * 8];
  const one = { scale: 1, ox: 0, oy: 0 };
  const crowd = graphLabels(grid, new Uint8Array(n).fill(1), one, w, h, titleWidth);
  assert.ok(crowd.length > 10 && crowd.length <= 300, String(crowd.length));
  apart(crowd);
});
