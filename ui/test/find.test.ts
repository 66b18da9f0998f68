import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import type { NoteFacts, SearchResult } from "../src/api/commands";
import { extractFacts } from "../src/indices/extract";
import { setPageExtractor, workerExtractor } from "../src/indices/facts";
import { flushPersist, hydrateIndices, indicesVersion, pushNoteFacts } from "../src/indices/push";
import { ExportFlow } from "../src/state/find-export";
import { diffLines, HistoryModel, versionText } from "../src/state/find-history";
import { PASSAGE_DELAY_MS, passage, SearchModel } from "../src/state/find-search";
import { monthWindow, rowDays } from "../src/ui/find/Calendar";
import { tagForest } from "../src/ui/find/Tags";
import type { CalendarRow } from "../src/api/commands";
import { FakeKelo, fails } from "./fake-kelo";

const NOTE = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e70";
const OTHER = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e71";

function row(note_id: string, title: string): SearchResult {
  return { note_id, title, score: 1, matched_in: { title: true, body: false }, attachment_id: null };
}


afterEach(() => setPageExtractor(null));

describe("search passages", () => {
  const cases: { name: string; note: string; query: string; terms?: string[]; want: string | null }[] = [
    { name: "a word found through its stem is marked by the term the back end matched", note: "Beds by the gardens.", query: "gardening", terms: ["garden"], want: "Beds by the [gardens]." },
    { name: "a stem ending in a letter its word lacks still marks the word", note: "Busy making jam; a happy day.", query: "makes happiness", terms: ["make", "happi"], want: "Busy [making] jam; a [happy] day." },
    { name: "a stem short by a letter marks no shorter word", note: "A mak of sorts, then a make.", query: "makes", terms: ["make"], want: "A mak of sorts, then a [make]." },
    { name: "without the terms a stemmed hit has no passage", note: "Beds by the gardens.", query: "gardening", want: null },
    { name: "the word being typed is marked whole", note: "Rakes and a wheelbarrow here.", query: "whe", want: "Rakes and a [wheelbarrow] here." },
    { name: "accents and case are ignored", note: "Ein Café am Fluss", query: "cafe FLUSS", want: "Ein [Café] am [Fluss]" },
    { name: "only word beginnings match", note: "a barrow and a wheelbarrow", query: "barrow", want: "a [barrow] and a wheelbarrow" },
    { name: "the title line and markup at line starts are left out", note: "# Shed\n\n- [ ] oil the wheelbarrow\n> wheel", query: "whe", want: "oil the [wheelbarrow] [wheel]" },
    { name: "frontmatter is not a passage", note: "---\ntitle: garden\n---\nNothing here", query: "garden", want: null },
    { name: "a long note shows the part around the hit", note: `${"lead ".repeat(100)}target ${"tail ".repeat(100)}`, query: "target", want: "~… lead [target] tail" },
  ];
  for (const c of cases)
    test(c.name, () => {
      const p = passage(c.note, c.query, undefined, c.terms ?? []);
      const text = p === null ? null : p.map((s) => (s.hit ? `[${s.text}]` : s.text)).join("");
      if (c.want?.startsWith("~")) {
        assert.ok(text?.startsWith("… "), text ?? "null");
        assert.ok(text?.includes(c.want.slice(3)), text ?? "null");
        assert.ok(text!.length < 220, text!);
      } else assert.equal(text === null ? null : text.replace(/\s+$/, ""), c.want);
    });
});

describe("search as the person types", () => {
  test("the exact pass first, the folded pass when it finds nothing, passages read for the rows", async () => {
    const kelo = new FakeKelo()
      .on("notes|note_search", (a: Record<string, unknown>) => (a["pass"] === "exact" ? [] : [row(NOTE, "Café")]))
      .on("notes|note_read", "Ein Café.");
    const m = new SearchModel(createClient(kelo));
    await m.type("cafe");
    assert.deepEqual(kelo.called("notes|note_search").map((c) => c.args), [
      { query: "cafe", pass: "exact" },
      { query: "cafe", pass: "folded" },
    ]);
    assert.equal(m.pass.value, "folded");
    await new Promise((r) => setTimeout(r, PASSAGE_DELAY_MS + 30));
    assert.deepEqual(m.passages.value.get(NOTE), [
      { text: "Ein ", hit: false },
      { text: "Café", hit: true },
      { text: ".", hit: false },
    ]);
  });

  test("a row's matched terms mark the words its stem found in the passage", async () => {
    const kelo = new FakeKelo()
      .on("notes|note_search", [{ ...row(NOTE, "Beds"), matched_in: { title: false, body: true }, terms: ["garden"] }])
      .on("notes|note_read", "# Beds\n\nBy the gardens.");
    const m = new SearchModel(createClient(kelo));
    await m.type("gardening");
    await new Promise((r) => setTimeout(r, PASSAGE_DELAY_MS + 30));
    assert.deepEqual(m.passages.value.get(NOTE)?.filter((x) => x.hit).map((x) => x.text), ["gardens"]);
  });

  test("an answer to an older query is dropped", async () => {
    let release: (v: SearchResult[]) => void = () => {};
    const kelo = new FakeKelo()
      .on("notes|note_search", (a: Record<string, unknown>) => (a["query"] === "w" ? new Promise((r) => (release = r)) : [row(OTHER, "Wheel")]))
      .on("notes|note_read", "wheel");
    const m = new SearchModel(createClient(kelo));
    const first = m.type("w");
    await m.type("wh");
    release([row(NOTE, "Old")]);
    await first;
    assert.deepEqual(m.results.value.map((r) => r.title), ["Wheel"]);
  });

  test("keys move within the results; an empty query clears them", async () => {
    const kelo = new FakeKelo().on("notes|note_search", [row(NOTE, "A"), row(OTHER, "B")]).on("notes|note_read", "");
    const m = new SearchModel(createClient(kelo));
    await m.type("a");
    m.move(1);
    m.move(1);
    assert.equal(m.current()?.note_id, OTHER);
    m.move(-5);
    assert.equal(m.current()?.note_id, NOTE);
    await m.type("  ");
    assert.deepEqual(m.results.value, []);
  });
});

describe("pushing facts", () => {
  test("a push sends the note's facts, then the indices are saved once pushes settle", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const kelo = new FakeKelo().on("vault-indices|vault_indices_apply", null).on("vault-indices|vault_indices_persist", null);
    const before = indicesVersion.value;
    await pushNoteFacts(createClient(kelo), NOTE, "# Title\n\nSee [[Other]] #t\n");
    const sent = kelo.called("vault-indices|vault_indices_apply")[0]!.args;
    assert.equal(sent["noteId"], NOTE);
    assert.equal(sent["titleKey"], "title");
    assert.deepEqual((sent["tags"] as unknown[]).length, 1);
    assert.ok(indicesVersion.value > before);
    assert.equal(kelo.called("vault-indices|vault_indices_persist").length, 0);
    await flushPersist();
    assert.equal(kelo.called("vault-indices|vault_indices_persist").length, 1);
  });

  test("after an unlock the notes the back end names are read and pushed again; an unreadable one is skipped", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const kelo = new FakeKelo()
      .on("vault-indices|vault_indices_hydrate", [NOTE, OTHER])
      .on("notes|note_read", (a: Record<string, unknown>) => {
        if (a["noteId"] === OTHER) throw { kind: "CannotDecrypt" };
        return "# Back\n";
      })
      .on("vault-indices|vault_indices_apply", null)
      .on("vault-indices|vault_indices_persist", null);
    const n = await hydrateIndices(createClient(kelo));
    assert.equal(n, 2);
    assert.deepEqual(kelo.called("vault-indices|vault_indices_apply").map((c) => c.args["noteId"]), [NOTE]);
    assert.equal(kelo.called("vault-indices|vault_indices_persist").length, 1);
  });

  test("what a round read is saved as it goes, so a lock in the middle keeps it", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const ids = [NOTE, OTHER, "n3", "n4", "n5"];
    const kelo = new FakeKelo()
      .on("vault-indices|vault_indices_hydrate", ids)
      .on("notes|note_read", (a: Record<string, unknown>) => {
        if (a["noteId"] === "n5") throw { kind: "VaultNotUnlocked" };
        return "# Back\n";
      })
      .on("vault-indices|vault_indices_apply", null)
      .on("vault-indices|vault_indices_persist", null);
    await assert.rejects(hydrateIndices(createClient(kelo), undefined, 2), /VaultNotUnlocked/);
    assert.ok(kelo.called("vault-indices|vault_indices_persist").length >= 1);
  });

  test("a lock during the round stops it", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const kelo = new FakeKelo()
      .on("vault-indices|vault_indices_hydrate", [NOTE])
      .on("notes|note_read", fails("VaultNotUnlocked"));
    await assert.rejects(hydrateIndices(createClient(kelo)), /VaultNotUnlocked/);
  });

  test("the worker's answers find their requests by id, in any order, and a failed worker fails them", async () => {
    type Handler = ((e: MessageEvent) => void) | null;
    const fake = { posted: [] as { id: number; markdown: string }[], onmessage: null as Handler, onerror: null as ((e: Event) => void) | null, postMessage(m: { id: number; markdown: string }) { this.posted.push(m); } };
    const extract = workerExtractor(() => fake);
    const a = extract("a");
    const b = extract("b");
    const facts = (t: string) => ({ title: t }) as unknown as NoteFacts;
    fake.onmessage!({ data: { id: fake.posted[1]!.id, facts: facts("B") } } as MessageEvent);
    fake.onmessage!({ data: { id: fake.posted[0]!.id, facts: facts("A") } } as MessageEvent);
    assert.equal((await a).title, "A");
    assert.equal((await b).title, "B");
    const c = extract("c");
    fake.onerror!(new Event("error"));
    await assert.rejects(c, /stopped/);
  });
});

describe("history", () => {
  test("differences mark removed and added lines and keep the rest", () => {
    assert.deepEqual(diffLines("a\nb\nc\nd", "a\nc\nx\nd"), [
      { kind: "same", text: "a" },
      { kind: "removed", text: "b" },
      { kind: "same", text: "c" },
      { kind: "added", text: "x" },
      { kind: "same", text: "d" },
    ]);
    assert.deepEqual(diffLines("same", "same"), [{ kind: "same", text: "same" }]);
  });

  test("a version's line says what its size is the size of", () => {
    const at = 1_700_000_000_000;
    const when = new Date(at).toLocaleString();
    const change = "ab".repeat(32);
    const copy = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e99";
    const laptop = { kind: "Device" as const, name: null, code: "00112233445566778899aabbccddeeff" };
    const rows: [string, Parameters<typeof versionText>[0], string][] = [
      ["a change of the history, by a named device", { snapshot_uuid: change, captured_at_ms: at, size_bytes: 312, resolved_author: laptop }, `${when} by Laptop (a change of 312 B)`],
      ["a saved copy: the stored file", { snapshot_uuid: copy, captured_at_ms: at, size_bytes: 2048, resolved_author: { kind: "Unknown" } }, `${when} (2.0 KB stored)`],
      ["a size that could not be read", { snapshot_uuid: copy, captured_at_ms: 0, size_bytes: 0, resolved_author: { kind: "Unknown" } }, "unknown time"],
    ];
    for (const [what, v, want] of rows) assert.equal(versionText(v, { [laptop.code]: "Laptop" }), want, what);
  });

  test("restoring a version writes it back and pushes the restored note's facts", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const v = { snapshot_uuid: "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e99", captured_at_ms: 1, size_bytes: 10, resolved_author: { kind: "Unknown" } };
    let text = "# New\n";
    const kelo = new FakeKelo()
      .on("snapshots|snapshot_list", [v])
      .on("snapshots|snapshot_preview", "# Old\n")
      .on("notes|note_read", () => text)
      .on("snapshots|snapshot_restore", () => {
        text = "# Old\n";
        return null;
      })
      .on("vault-indices|vault_indices_apply", null);
    const h = new HistoryModel(createClient(kelo), NOTE);
    await h.load();
    await h.choose(v.snapshot_uuid);
    assert.deepEqual(h.preview.value, { version: "# Old\n", current: "# New\n" });
    assert.equal(await h.restore(), true);
    assert.deepEqual(kelo.called("snapshots|snapshot_restore")[0]!.args, { noteId: NOTE, snapshotUuid: v.snapshot_uuid });
    assert.equal(kelo.called("vault-indices|vault_indices_apply")[0]!.args["title"], "Old");
    assert.match(h.message.value ?? "", /restored/);
  });

  test("a version no longer kept is said so, and nothing is pushed", async () => {
    const kelo = new FakeKelo().on("snapshots|snapshot_restore", fails("SnapshotNotFound"));
    const h = new HistoryModel(createClient(kelo), NOTE);
    h.chosen.value = "x";
    assert.equal(await h.restore(), false);
    assert.match(h.task.error.value ?? "", /no longer kept/);
    assert.equal(kelo.called("vault-indices|vault_indices_apply").length, 0);
  });
});

describe("export", () => {
  test("without a save dialog the person types the folder; progress shows until the summary", async () => {
    const kelo = new FakeKelo().on("export|vault_export_markdown", (a: Record<string, unknown>) => {
      kelo.emit("export://progress", { done: 1, total: 2, phase: "notes" });
      assert.equal(flow.progress.value?.done, 1);
      assert.equal(a["destination"], "/home/me/out");
      return { notes: 2, attachments: 0, folders: 1, excluded_trashed: 1, excluded_snapshots: 0, failed: 0, trashed: 0, snapshots: 0 };
    });
    const flow = new ExportFlow(createClient(kelo));
    await flow.run();
    assert.equal(flow.askPath.value, true);
    assert.equal(kelo.called("export|vault_export_markdown").length, 0);
    await flow.run(" /home/me/out ");
    assert.equal(flow.result.value, "Exported 2 notes and 0 attachments in 1 folder. 1 note in the trash was left out.");
    assert.equal(flow.progress.value, null);
    assert.equal(kelo.listening("export://progress"), 0);
  });

  test("a refused export says why", async () => {
    const kelo = new FakeKelo().on("export|vault_export_markdown", fails("DestinationAlreadyExists"));
    const flow = new ExportFlow(createClient(kelo));
    await flow.run("/x");
    assert.match(flow.task.error.value ?? "", /already exists/);
    assert.equal(flow.result.value, null);
  });
});

describe("tag tree and calendar", () => {
  test("the tree is rebuilt from keys that sort a, a-b, a/b, ab", () => {
    const node = (key: string, depth: number) => ({ key, display: key.split("/").pop()!, depth, directCount: 1, subtreeCount: 1 });
    const forest = tagForest([node("a", 1), node("a-b", 1), node("a/b", 2), node("a/b/c", 3), node("ab", 1)]);
    const shape = (bs: ReturnType<typeof tagForest>): unknown => bs.map((b) => [b.node.key, shape(b.children)]);
    assert.deepEqual(shape(forest), [["a", [["a/b", [["a/b/c", []]]]]], ["a-b", []], ["ab", []]]);
  });

  test("a row covers its days: all-day ends exclusive, timed ends inclusive, clipped to the month", () => {
    const r = (start: string, end: string | null, allDay: boolean) => ({ start, end, allDay }) as unknown as CalendarRow;
    assert.deepEqual(monthWindow(2024, 1), { windowStart: "2024-02-01", windowEnd: "2024-02-29", days: 29 });
    assert.deepEqual(rowDays(r("2024-05-01", "2024-05-03", true), 2024, 4), [1, 2]);
    assert.deepEqual(rowDays(r("2024-05-01", null, true), 2024, 4), [1]);
    assert.deepEqual(rowDays(r("2024-05-30 22:00", "2024-06-01 01:00", false), 2024, 4), [30, 31]);
    assert.deepEqual(rowDays(r("2024-04-29", "2024-05-02", true), 2024, 4), [1]);
  });
});
