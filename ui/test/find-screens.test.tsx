import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { byRole, doc, find, type, unnamedControls, waitFor, win } from "./dom";
import "./dom-extra";
import { createClient } from "../src/api/client";
import type { SearchResult, WikilinkEdge } from "../src/api/commands";
import { extractFacts } from "../src/indices/extract";
import { setPageExtractor } from "../src/indices/facts";
import { indicesVersion } from "../src/indices/push";
import { AppModel } from "../src/state/app";
import { openNoteId } from "../src/state/open-note";
import { App } from "../src/ui/App";
import { backlinkRows, backlinkTotal, outgoingRows } from "../src/ui/find/NotePanels";
import { activeTab, PANEL_MAX_WIDTH, PANEL_MIN_WIDTH, PANEL_STANDARD_WIDTH, PANEL_TABS, panelTabs, panelWidth, pickedTab } from "../src/state/right-panel";
import { FakeKelo, VAULT_A, summary } from "./fake-kelo";
import { memory } from "./helpers";

const GARDEN = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e70";
const SHED = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e71";
const TEXTS: Record<string, string> = {
  [GARDEN]: "# Garden plans\n\nNear the [[Shed Inventory]].\n",
  [SHED]: "# Shed Inventory\n\nA wheelbarrow.\n",
};

function row(note_id: string, title: string): SearchResult {
  return { note_id, title, score: 1, matched_in: { title: true, body: true }, attachment_id: null };
}

function backend(trashed: string | null = null) {
  const summaryOf = (id: string) => ({
    noteId: id, title: extractFacts(TEXTS[id]!).title, folder: null, live: true, trashed: id === trashed ? "2024-05-01" : null, deleted: null, archived: null,
    template: false, folderIndex: false, conflict: false, conflictOf: null, hasSource: false, kind: null, done: null, updated: null, tags: [],
  });
  const garden = extractFacts(TEXTS[GARDEN]!);
  return new FakeKelo()
    .on("vault-unlock|vault_list", [summary(VAULT_A, "Home")])
    .on("vault-unlock|vault_active_id", VAULT_A)
    .on("vault-unlock|vault_is_unlocked", true)
    .on("vault-unlock|vault_storage_health", { state: "healthy" })
    .on("vault-unlock|report_user_activity", null)
    .on("vault-unlock|lock", null)
    .on("vault-indices|vault_indices_hydrate", [])
    .on("vault-indices|vault_indices_notes", [summaryOf(GARDEN), summaryOf(SHED)])
    .on("vault-indices|vault_indices_backlink_candidates", (a: Record<string, unknown>) =>
      a["titleKey"] === "shed inventory" ? [{ source: GARDEN, edge: garden.wikilinks[0] }] : [],
    )
    .on("vault-indices|vault_indices_forward", (a: Record<string, unknown>) => (a["noteId"] === GARDEN ? garden.wikilinks : []))
    .on("vault-indices|vault_indices_tag_tree", [])
    .on("vault-indices|vault_indices_tasks", [])
    .on("vault-indices|vault_indices_orphans", [])
    .on("vault-indices|vault_indices_property_keys", [])
    .on("vault-indices|vault_indices_calendar_range", { rows: [], unreadable: [], windowZone: "UTC" })
    .on("vault-indices|vault_indices_calendar_series", { rows: [], unreadable: [], windowZone: "UTC" })
    .on("notes|note_search", (a: Record<string, unknown>) => (a["pass"] === "exact" ? [row(GARDEN, "Garden plans"), row(SHED, "Shed Inventory")] : []))
    .on("notes|note_read", (a: Record<string, unknown>) => TEXTS[String(a["noteId"])]);
}

let root: HTMLElement | null = null;
let stopApp: (() => void) | null = null;
function mount(kelo: FakeKelo) {
  if (root) render(null, root);
  // The last test's application stops listening: two in one page would
  // both answer the shared open-note signal.
  stopApp?.();
  doc.body.textContent = "";
  pickedTab.value = null;
  root = doc.createElement("div");
  doc.body.appendChild(root);
  const app = new AppModel(createClient(kelo), memory());
  stopApp = app.start();
  render(<App app={app} />, root);
  void app.boot();
  return app;
}

after(() => {
  if (root) render(null, root);
  setPageExtractor(null);
});

function key(el: Element, k: string) {
  el.dispatchEvent(new win.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }) as unknown as Event);
}

describe("a note's outgoing links", () => {
  const edge = (target: string, targetKind: string, more: Partial<WikilinkEdge> = {}): WikilinkEdge => ({
    target, targetKind, titleKey: targetKind === "note" ? target.toLowerCase() : "", anchor: null, blockId: null, alias: null,
    embed: false, byteStart: 0, byteEnd: 0, ...more,
  });
  const byKey = new Map([["shed inventory", SHED]]);
  const cases: { what: string; links: WikilinkEdge[]; rows: [string, number][] }[] = [
    { what: "none", links: [], rows: [] },
    {
      what: "one link a thousand times is one row",
      links: Array.from({ length: 1000 }, () => edge("https://example.org", "url")),
      rows: [["t:url:https://example.org", 1000]],
    },
    {
      what: "a note linked and shown inside are two rows, each counted; first mention first",
      links: [edge("https://example.org", "url"), edge("Shed Inventory", "note"), edge("Shed Inventory", "note", { embed: true }), edge("Shed Inventory", "note")],
      rows: [["t:url:https://example.org", 1], [`n:${SHED}:0`, 2], [`n:${SHED}:1`, 1]],
    },
    {
      what: "a missing note, other headings and other words shown are rows of their own",
      links: [edge("Nowhere", "note"), edge("Nowhere", "note", { anchor: "Part" }), edge("Nowhere", "note", { alias: "there" }), edge("Nowhere", "note")],
      rows: [["t:note:Nowhere", 2], ["t:note:Nowhere#Part", 1], ["t:note:there", 1]],
    },
  ];
  for (const c of cases) {
    test(c.what, () => {
      assert.deepEqual(outgoingRows(c.links, byKey).map((r) => [r.key, r.times]), c.rows);
    });
  }
});

describe("the notes linking here, one row each, by title", () => {
  const from = (...sources: string[]) => sources.map((source) => ({ source }));
  const titles = new Map<string, string | null>([
    ["a", "Apples"],
    ["b", "banana bread"],
    ["p2", "Page 2"],
    ["p10", "Page 10"],
    ["u", null],
  ]);
  const cases: { what: string; edges: { source: string }[]; rows: [string, number][]; total: string | null }[] = [
    { what: "none", edges: [], rows: [], total: null },
    { what: "a note linking 500 times and one linking once", edges: [...from("b"), ...from(...Array<string>(500).fill("a")), ...from("b")], rows: [["a", 500], ["b", 2]], total: "2 notes link here, 502 links." },
    { what: "many thousand links from one note", edges: from(...Array<string>(20000).fill("a")), rows: [["a", 20000]], total: `1 note links here, ${(20000).toLocaleString()} links.` },
    { what: "the note itself and a note put away are left out", edges: from("self", "gone", "a", "self"), rows: [["a", 1]], total: "1 note links here." },
    { what: "titles by their numbers and regardless of case, an untitled note by its label", edges: from("u", "p10", "b", "p2"), rows: [["b", 1], ["p2", 1], ["p10", 1], ["u", 1]], total: "4 notes link here." },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const rows = backlinkRows(c.edges, "self", new Set(["gone"]), titles);
      assert.deepEqual(rows.map((r) => [r.source, r.times]), c.rows);
      if (c.total !== null) assert.equal(backlinkTotal(rows), c.total);
    });
  }
  test("2,000 notes linking here are all listed, by title", () => {
    const many = new Map<string, string | null>();
    const edges: { source: string }[] = [];
    for (let i = 1999; i >= 0; i--) {
      many.set(`n${i}`, `Note ${i}`);
      edges.push({ source: `n${i}` });
    }
    const rows = backlinkRows(edges, "self", new Set(), many);
    assert.equal(rows.length, 2000);
    assert.deepEqual(rows.slice(0, 3).map((r) => many.get(r.source)), ["Note 0", "Note 1", "Note 2"]);
    assert.equal(many.get(rows[1999]!.source), "Note 1999");
  });
});

describe("the right panel's tabs", () => {
  const p = (order: string[], hidden: string[], active: string | null) => ({
    right_panel_tab_order: order,
    right_panel_hidden_tabs: hidden,
    right_panel_active_tab: active,
  });
  const cases: { what: string; prefs: ReturnType<typeof p> | null; tabs: string[]; active: string | null }[] = [
    { what: "none set: every tab, the first shown", prefs: null, tabs: ["backlinks", "outgoing", "outline", "tags", "attachments", "history"], active: "backlinks" },
    { what: "an order, unknown ids left out, the rest after", prefs: p(["history", "gone", "outline"], [], "outline"), tabs: ["history", "outline", "backlinks", "outgoing", "tags", "attachments"], active: "outline" },
    { what: "the chosen tab hidden: the first shown instead", prefs: p([], ["backlinks", "outline"], "outline"), tabs: ["outgoing", "tags", "attachments", "history"], active: "outgoing" },
    { what: "every tab hidden: none", prefs: p([], PANEL_TABS.map((t) => t.id), "history"), tabs: [], active: null },
  ];
  for (const c of cases)
    test(c.what, () => {
      assert.deepEqual(panelTabs(c.prefs).map((t) => t.id), c.tabs);
      assert.equal(activeTab(c.prefs), c.active);
    });

  test("widths stay within what the panel can take", () => {
    for (const [w, want] of [[0, PANEL_STANDARD_WIDTH], [null, PANEL_STANDARD_WIDTH], [-5, PANEL_STANDARD_WIDTH], [50, PANEL_MIN_WIDTH], [333.4, 333], [9999, PANEL_MAX_WIDTH], [Number.NaN, PANEL_STANDARD_WIDTH]] as const)
      assert.equal(panelWidth(w), want, String(w));
  });
});

describe("the open note's panel and actions", () => {
  test("arrows move between the tabs; the outline lists the headings and a click puts the caret there", async () => {
    const kelo = backend();
    const app = mount(kelo);
    await find("button", "Search");
    openNoteId.value = GARDEN;
    app.go({ name: "app", page: "notes" });
    await waitFor(() => doc.querySelector(`.note-editor[data-note-open="${GARDEN}"]`), "the note open");
    const first = await find("tab", "Backlinks");
    assert.equal(first.getAttribute("aria-selected"), "true");
    key(first, "ArrowRight");
    assert.equal((await find("tab", "Links")).getAttribute("aria-selected"), "true");
    assert.equal(doc.activeElement, byRole("tab", "Links"));
    key(byRole("tab", "Links")!, "End");
    assert.equal((await find("tab", "History")).getAttribute("aria-selected"), "true");
    key(byRole("tab", "History")!, "ArrowRight");
    assert.equal((await find("tab", "Backlinks")).getAttribute("aria-selected"), "true", "the last tab wraps round to the first");
    (await find("tab", "Outline")).click();
    const heading = await find("button", "Garden plans");
    heading.click();
    await waitFor(() => doc.activeElement?.closest(".cm-editor"), "the caret in the text");
  });

  test("the note's actions are one menu: it opens on its first entry, arrows move, Escape closes it", async () => {
    const kelo = backend();
    const app = mount(kelo);
    await find("button", "Search");
    openNoteId.value = GARDEN;
    app.go({ name: "app", page: "notes" });
    // The text takes the focus once it is drawn; the menu is opened after that.
    await waitFor(() => doc.activeElement?.closest(".cm-editor"), "the caret in the text");
    const button = await find("button", "Note actions");
    const menu = doc.querySelector<HTMLElement>("[role=menu]")!;
    assert.equal(menu.hidden, true);
    button.click();
    await waitFor(() => !menu.hidden && doc.activeElement === byRole("menuitem", "Open in a new window"), "the menu open on its first entry");
    assert.equal(button.getAttribute("aria-expanded"), "true");
    key(doc.activeElement!, "ArrowUp");
    assert.equal(doc.activeElement, byRole("menuitem", "Delete…"));
    key(doc.activeElement!, "Escape");
    await waitFor(() => menu.hidden, "the menu closed");
    assert.equal(doc.activeElement, button, `focus on ${doc.activeElement?.outerHTML.slice(0, 200)}`);
    button.click();
    await waitFor(() => !menu.hidden, "open again");
    byRole("menuitem", "Delete…")!.click();
    await waitFor(() => menu.hidden && doc.querySelector("[role=alertdialog][aria-label='Delete this note']"), "the delete asked");
  });
});

describe("tags suggested in the panel", () => {
  test("the button asks with the note's text; a chip adds its tag to the frontmatter and is then no suggestion", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const saved: string[] = [];
    const kelo = backend()
      .on("local-inference|suggest_tags", "Soil, compost, #soil")
      .on("notes|note_update", (a: Record<string, unknown>) => {
        saved.push(String(a["plaintext"]));
        return null;
      });
    const app = mount(kelo);
    await find("button", "Search");
    openNoteId.value = GARDEN;
    app.go({ name: "app", page: "notes" });
    await waitFor(() => doc.querySelector(`.note-editor[data-note-open="${GARDEN}"]`), "the note open");
    (await find("tab", "Tags and properties")).click();
    // Tagging is off in these settings: nothing is asked until the button is pressed.
    await find("button", "Suggest tags");
    assert.equal(kelo.called("local-inference|suggest_tags").length, 0);
    byRole("button", "Suggest tags")!.click();
    await waitFor(() => byRole("button", "#soil") && byRole("button", "#compost"), "the chips");
    assert.deepEqual(kelo.called("local-inference|suggest_tags")[0]?.args, { noteId: GARDEN, prompt: TEXTS[GARDEN] });
    byRole("button", "#soil")!.click();
    await waitFor(() => saved.some((t) => t === `---\ntags: [soil]\n---\n${TEXTS[GARDEN]}`), "the tag saved with the note");
    const chips = () => [...doc.querySelectorAll("[aria-label='Suggested tags for this note'] button")].map((b) => b.textContent);
    await waitFor(() => chips().join() === "#compost", "the added tag no longer suggested");
    assert.deepEqual([...doc.querySelectorAll("[aria-label='Tags of this note'] button")].map((b) => b.textContent), ["#soil"]);
  });
});

describe("finding screens", () => {
  test("search by keys: type, move down, Enter opens the note, whose backlink shows", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const kelo = backend();
    const app = mount(kelo);
    (await find("button", "Search")).click();
    const box = await waitFor(() => doc.getElementById("search-query"), "the search field");
    type(box, "whe");
    await waitFor(() => doc.querySelectorAll("[role=option]").length === 2 && doc.querySelector("mark"), "results with a marked word");
    assert.equal(doc.querySelector("mark")?.textContent, "wheelbarrow");
    key(box, "ArrowDown");
    await waitFor(() => doc.querySelector("[role=option][aria-selected=true]")?.textContent?.startsWith("Shed Inventory"), "the second row chosen");
    assert.equal(box.getAttribute("aria-activedescendant"), "search-result-1");
    key(box, "Enter");
    assert.equal(openNoteId.value, SHED);
    assert.deepEqual(app.route.value, { name: "app", page: "notes" });
    const back = await waitFor(() => doc.querySelector("[aria-label=Backlinks] button"), "a backlink");
    assert.equal(back.textContent, "Garden plans");
    (back as HTMLElement).click();
    assert.equal(openNoteId.value, GARDEN);
    await waitFor(() => doc.querySelector(`.note-editor[data-note-open="${GARDEN}"]`), "the linking note open");
    (await find("tab", "Links")).click();
    await waitFor(() => doc.querySelector("[aria-label='Outgoing links'] button")?.textContent === "Shed Inventory", "the outgoing link");
    // The tab picked stays for the next note opened.
    openNoteId.value = SHED;
    await waitFor(() => doc.querySelector(`.note-editor[data-note-open="${SHED}"]`), "the linked note open");
    assert.equal((await find("tab", "Links")).getAttribute("aria-selected"), "true");
  });

  test("a note in the trash is no backlink", async () => {
    const kelo = backend(GARDEN);
    const app = mount(kelo);
    await find("button", "Search");
    openNoteId.value = SHED;
    app.go({ name: "app", page: "notes" });
    await waitFor(() => kelo.called("vault-indices|vault_indices_backlink_candidates").length > 0, "the backlinks asked for");
    // Read once the answer is shown: a fixed wait is too short on a busy machine.
    const linked = await waitFor(() => {
      const s = doc.querySelector("[aria-label='Linked from']");
      return s && !/Loading/.test(s.textContent ?? "") ? s : null;
    }, "the backlinks shown");
    assert.equal(linked.querySelector("[aria-label=Backlinks] button"), null);
    assert.match(linked.textContent ?? "", /No note links here\./);
  });

  test("the indices' note list is asked for once per push, not again for each note opened", async () => {
    const kelo = backend();
    const app = mount(kelo);
    await find("button", "Search");
    await waitFor(() => kelo.called("vault-indices|vault_indices_hydrate").length === 1, "the hydration");
    const asked = () => kelo.called("vault-indices|vault_indices_notes").length;
    const shown = (id: string, link: string) =>
      waitFor(() => {
        const out = doc.querySelector("[aria-label='Outgoing links']");
        return openNoteId.value === id && doc.querySelector(`.note-editor[data-note-open="${id}"]`) && (link === "" || out?.textContent === link);
      }, `the panels of ${id}`);
    openNoteId.value = GARDEN;
    app.go({ name: "app", page: "notes" });
    (await find("tab", "Links")).click();
    await shown(GARDEN, "Shed Inventory");
    const first = asked();
    openNoteId.value = SHED;
    await shown(SHED, "");
    openNoteId.value = GARDEN;
    await shown(GARDEN, "Shed Inventory");
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(asked(), first);
    indicesVersion.value++;
    await waitFor(() => asked() === first + 1, "asked again after a push");
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(asked(), first + 1);
  });

  test("a note passed over on the way to another asks nothing for its links; the one kept open shows them", async () => {
    const kelo = backend();
    const app = mount(kelo);
    await find("button", "Search");
    openNoteId.value = GARDEN;
    app.go({ name: "app", page: "notes" });
    await waitFor(() => doc.querySelector(`.note-editor[data-note-open="${GARDEN}"]`), "the first note");
    // Past the frame after which the panels used to ask, well before a note counts as kept open.
    await new Promise((r) => setTimeout(r, 60));
    openNoteId.value = SHED;
    await waitFor(() => doc.querySelector("[aria-label=Backlinks] button")?.textContent === "Garden plans", "the backlink of the note kept open");
    const forGarden = kelo.calls.filter(
      (c) => c.key.startsWith("vault-indices|") && (c.args["noteId"] === GARDEN || c.args["titleKey"] === "garden plans"),
    );
    assert.deepEqual(forGarden, []);
  });

  test("the indices come back once per unlock, not on every visit to the frame", async () => {
    const kelo = backend();
    const app = mount(kelo);
    const hydrations = () => kelo.called("vault-indices|vault_indices_hydrate").length;
    await waitFor(() => hydrations() === 1, "the first hydration");
    app.go({ name: "diagnostics" });
    await waitFor(() => doc.querySelector("nav[aria-label=Sidebar]") === null, "the frame gone");
    app.go({ name: "app", page: "search" });
    await find("button", "Tags");
    await new Promise((r) => setTimeout(r, 30));
    assert.equal(hydrations(), 1);
    await app.lock();
    await app.unlockedVault(VAULT_A);
    await waitFor(() => hydrations() === 2, "a hydration after the unlock");
  });

  test("every finding page names its controls", async () => {
    const kelo = backend();
    mount(kelo);
    for (const page of ["Search", "Tags", "Tasks", "Calendar", "Connections", "Export"]) {
      (await find("button", page)).click();
      await waitFor(() => doc.querySelector("h1")?.textContent === page, `the ${page} page`);
      assert.deepEqual(unnamedControls(), [], page);
    }
  });

  test("a version that could not be kept is told to the person", async () => {
    const kelo = backend();
    mount(kelo);
    await waitFor(() => kelo.listening("snapshot://write-failed") > 0, "the page listening");
    kelo.emit("snapshot://write-failed", SHED);
    const alert = await waitFor(() => Array.from(doc.querySelectorAll("[role=alert]")).find((a) => /earlier version/.test(a.textContent ?? "")), "the alert");
    assert.match(alert.textContent ?? "", /could not keep the earlier version of a note/);
  });
});
