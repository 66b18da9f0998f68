import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createClient } from "../src/api/client";
import type { LocalSplice } from "../src/api/commands";
import { HASH_STEP_CHARS, sha256Hex, sha256HexStepped } from "../src/state/notes-hash";
import { buildRows, movedItem, NoteListModel, visibleWindow, type NoteEntry } from "../src/state/notes-list";
import { MINE_MARK, mergeTexts, THEIRS_MARK } from "../src/state/notes-merge";
import { HistoryModel } from "../src/state/find-history";
import { NotesModel, WINDOW_CLOSED_STAGE_MS } from "../src/state/notes";
import { closeSplit, openInSplit } from "../src/state/app-notes";
import { openNoteId } from "../src/state/open-note";
import { NoteSession, type EditorPort, type Timers } from "../src/state/notes-session";
import { applySplices, rebase } from "../src/state/notes-splices";
import {
  afterTitle,
  factsFromSlice,
  factsOf,
  fmScalar,
  isStrictTimestamp,
  setFrontmatterKey,
  setTaskDone,
  setTitle,
  splitFrontmatter,
} from "../src/state/notes-text";
import { FakeKelo, fails } from "./fake-kelo";
import { folderIcon, folderKey, itemColor, newNoteFolder, withEntry, withoutNote } from "../src/state/item-looks";
import { EMPTY_WORKSPACE, MAX_TABS, MAX_WINDOWS, MAX_WORKSPACE_BYTES, parseWorkspace, workspaceText, type Workspace } from "../src/state/workspace";
import { noteTextRules } from "./helpers";

const ID = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
const ID2 = "01936f3e-7a11-7c2a-9b1e-0a1b2c3d4e5f";
const ID3 = "01936f3e-7a12-7c2a-9b1e-0a1b2c3d4e5f";

describe("note text", () => {
  test("the frontmatter block follows the back end's fences", () => {
    const cases: { text: string; fm: string | null; body: string }[] = [
      { text: "---\ntitle: A\n---\n# Head\n", fm: "title: A\n", body: "# Head\n" },
      { text: "---\n---\nbody", fm: "", body: "body" },
      { text: "---\ntitle: A\n---", fm: "title: A\n", body: "" },
      // No closing fence: all of it is body.
      { text: "---\ntitle: A\n", fm: null, body: "---\ntitle: A\n" },
      // A fence must be the whole line.
      { text: "---\ntitle: A\n--- \n", fm: null, body: "---\ntitle: A\n--- \n" },
      { text: "--- \ntitle: A\n---\n", fm: null, body: "--- \ntitle: A\n---\n" },
      { text: "# no block\n---\nx\n---\n", fm: null, body: "# no block\n---\nx\n---\n" },
    ];
    for (const c of cases) {
      const s = splitFrontmatter(c.text);
      assert.equal(s.frontmatter, c.fm, JSON.stringify(c.text));
      assert.equal(c.text.slice(s.bodyStart), c.body, JSON.stringify(c.text));
    }
  });

  test("titles, folders and markers as the list shows them", () => {
    const cases: { text: string; title: string; folder: string[]; marker: string | null }[] = [
      { text: "---\ntitle: Plan\nfolder: Work/Q1\n---\n# Other\n", title: "Plan", folder: ["Work", "Q1"], marker: null },
      { text: "---\ntitle:\n---\n# Heading  \n", title: "Heading", folder: [], marker: null },
      { text: "## Not a title\n#Nor this\n# This one\n", title: "This one", folder: [], marker: null },
      { text: "---\ntrashed: 2026-01-02T03:04:05Z\n---\n# T\n", title: "T", folder: [], marker: "trashed" },
      { text: "---\narchived: 2026-01-02T03:04:05.123+01:00\n---\n", title: "", folder: [], marker: "archived" },
      // Only a complete timestamp with a zone marks a note.
      { text: "---\ntrashed: true\ndeleted: 2026-01-02\n---\n", title: "", folder: [], marker: null },
      { text: "---\nfolder: ' /a//b/ '\n---\n", title: "", folder: ["a", "b"], marker: null },
    ];
    for (const c of cases) {
      const f = factsOf(c.text);
      assert.equal(f.title, c.title, c.text);
      assert.deepEqual(f.folder, c.folder, c.text);
      assert.equal(f.marker, c.marker, c.text);
    }
    assert.ok(isStrictTimestamp(new Date(0).toISOString()));
    assert.equal(fmScalar("a: |\n  x\n", "a"), null);
  });

  test("the list titles a note as the back end does, and shows the back end's title when it sends one", () => {
    for (const { note, title } of noteTextRules().titles) {
      assert.equal(factsOf(note).title, title ?? "", JSON.stringify(note));
      const s = splitFrontmatter(note);
      const h1 = note.slice(s.bodyStart).split("\n").find((l) => l.length >= 2 && l.startsWith("# ")) ?? null;
      assert.equal(factsFromSlice(s.frontmatter, h1).title, title ?? "", JSON.stringify(note));
    }
    assert.equal(factsFromSlice("title: x # y\n", null, "resolved").title, "resolved");
    assert.equal(factsFromSlice("title: x\n", null, null).title, "");
  });

  test("renaming writes where the title comes from", () => {
    const cases: { text: string; title: string; out: string }[] = [
      { text: "---\ntitle: Old\ntags: [x]\n---\nbody", title: "New", out: "---\ntitle: New\ntags: [x]\n---\nbody" },
      { text: "intro\n# Old\n\nmore", title: "New", out: "intro\n# New\n\nmore" },
      { text: "---\nfolder: W\n---\nbody", title: "New", out: "---\nfolder: W\n---\n# New\n\nbody" },
      { text: "", title: "First", out: "# First\n\n" },
      { text: "---\ntitle: Old\n---\n", title: "a: b", out: '---\ntitle: "a: b"\n---\n' },
    ];
    for (const c of cases) assert.equal(setTitle(c.text, c.title), c.out, c.text);
  });

  test("from the title, writing goes on at the start of the line after the title's", () => {
    // "|" is where the caret goes; a line is added when the title's is the last.
    const cases: { text: string; out: string }[] = [
      { text: "# Scratch\n\n", out: "# Scratch\n|\n" },
      { text: "# Scratch", out: "# Scratch\n|" },
      { text: "intro\n# Old\nbody", out: "intro\n# Old\n|body" },
      { text: "## Sub\n# Real\n", out: "## Sub\n# Real\n|" },
      { text: "# T\r\nbody", out: "# T\r\n|body" },
      { text: "---\nfolder: W\n---\n# T\n\n", out: "---\nfolder: W\n---\n# T\n|\n" },
      // A frontmatter title: the text goes on after its block.
      { text: "---\ntitle: Plan\n---\n# Other\n", out: "---\ntitle: Plan\n---\n|# Other\n" },
      { text: "---\ntitle: Plan\n---", out: "---\ntitle: Plan\n---\n|" },
      // No title: after the block, else at the top.
      { text: "---\nfolder: W\n---\nbody", out: "---\nfolder: W\n---\n|body" },
      { text: "just text\n", out: "|just text\n" },
      { text: "", out: "|" },
    ];
    for (const c of cases) {
      const r = afterTitle(c.text);
      assert.equal(r.text.slice(0, r.at) + "|" + r.text.slice(r.at), c.out, JSON.stringify(c.text));
    }
  });

  test("a marker is set, replaced and removed with the block it needs", () => {
    const at = "2026-12-17T20:00:00.000Z";
    assert.equal(setFrontmatterKey("# T\n", "trashed", at), `---\ntrashed: ${at}\n---\n# T\n`);
    const on = setFrontmatterKey("---\ntitle: T\n---\nx", "trashed", at);
    assert.equal(on, `---\ntitle: T\ntrashed: ${at}\n---\nx`);
    assert.equal(factsOf(on).marker, "trashed");
    assert.equal(setFrontmatterKey(on, "trashed", null), "---\ntitle: T\n---\nx");
    // A block value goes with its key.
    assert.equal(setFrontmatterKey("---\ntags:\n  - a\n  - b\nx: 1\n---\n", "tags", "[c]"), "---\ntags: [c]\nx: 1\n---\n");
  });

  test("a task's box is checked or cleared on its line, or on the one line that still holds it", () => {
    const note = "---\ntags: [a]\n---\n# T\n\n- [ ] one\n  * [x] two\r\n> 1. [ ] three\n- [ ] one\n";
    const cases: { line: number; raw: string; done: boolean; out: string | null; oversized?: boolean }[] = [
      { line: 5, raw: "- [ ] one", done: true, out: note.replace("- [ ] one\n  *", "- [x] one\n  *") },
      { line: 6, raw: "  * [x] two", done: false, out: note.replace("* [x] two", "* [ ] two") },
      { line: 7, raw: "> 1. [ ] three", done: true, out: note.replace("[ ] three", "[x] three") },
      // The note moved on: the one line with the same words is taken.
      { line: 2, raw: "> 1. [ ] three", done: true, out: note.replace("[ ] three", "[x] three") },
      // Two lines hold the same words: neither is guessed.
      { line: 0, raw: "- [ ] one", done: true, out: null },
      { line: 3, raw: "# T", done: true, out: null },
      { line: 5, raw: "- [ ] gone", done: true, out: null },
      // An oversized line reaches the indices cut short.
      { line: 7, raw: "> 1. [ ] thr", done: true, out: note.replace("[ ] three", "[x] three"), oversized: true },
    ];
    for (const c of cases)
      assert.equal(setTaskDone(note, { lineIndex: c.line, rawLine: c.raw, oversized: c.oversized ?? false }, c.done), c.out, JSON.stringify(c));
  });

  test("the base hash is SHA-256 of the UTF-8 text", () => {
    for (const t of ["", "abc", "Grüße, 世界 🎉\n", "x".repeat(1_000_003)])
      assert.equal(sha256Hex(t), createHash("sha256").update(t, "utf8").digest("hex"));
  });

  test("a long text is hashed in steps, to the same hash", async () => {
    const pad = (n: number) => "é".repeat(n);
    const cases = [
      // A surrogate pair across a step's end, a lone one there, one at the very end.
      pad(HASH_STEP_CHARS - 1) + "🎉" + pad(HASH_STEP_CHARS),
      pad(HASH_STEP_CHARS - 1) + "\ud83c" + pad(10),
      pad(3 * HASH_STEP_CHARS + 17) + "\udf89",
      "x".repeat(2 * HASH_STEP_CHARS + 63),
      "x".repeat(HASH_STEP_CHARS),
    ];
    for (const t of cases) {
      let steps = 0;
      const got = await sha256HexStepped(t, (step) => {
        steps++;
        setTimeout(step, 0);
      });
      assert.equal(got, createHash("sha256").update(t, "utf8").digest("hex"));
      assert.equal(steps, t.length <= HASH_STEP_CHARS ? 0 : Math.ceil(t.length / HASH_STEP_CHARS));
    }
    // The text a save stored is hashed once, ahead of the next save.
    const stored = "y".repeat(3 * HASH_STEP_CHARS);
    assert.equal(sha256HexStepped(stored), sha256HexStepped(stored));
    // A lock drops the texts kept with their hashes.
    new NotesModel(createClient(new FakeKelo())).reset();
    let again = 0;
    await sha256HexStepped(stored, (step) => {
      again++;
      setTimeout(step, 0);
    });
    assert.equal(again, 3);
  });
});

function entry(id: string, title: string, folder: string[] = [], extra: Partial<NoteEntry> = {}): NoteEntry {
  return { id, title, folder, marker: null, created: 0, updated: null, unreadable: false, pending: false, ...extra };
}

describe("note list", () => {
  test("folders before notes, by name; notes in the chosen order; closed folders hide theirs", () => {
    const entries = [
      entry("c", "beta", [], { created: 3 }),
      entry("a", "Alpha", [], { created: 1 }),
      entry("d", "Plan", ["Work", "Q1"]),
      entry("e", "Old", ["Work"], { marker: "trashed" }),
      entry("b", "note 10", ["Archive"]),
      entry("f", "note 9", ["Archive"]),
    ];
    const titles = (rows: ReturnType<typeof buildRows>) =>
      rows.map((r) => (r.kind === "folder" ? `${"  ".repeat(r.depth)}[${r.name} ${r.count}]` : `${"  ".repeat(r.depth)}${r.title}`));
    assert.deepEqual(titles(buildRows(entries, "title", new Set(), false)), [
      "[Archive 2]",
      "  note 9",
      "  note 10",
      "[Work 1]",
      "  [Q1 1]",
      "    Plan",
      "Alpha",
      "beta",
    ]);
    assert.deepEqual(titles(buildRows(entries, "created", new Set(["Work", "Archive"]), true)), [
      "[Archive 2]",
      "[Work 2]",
      "beta",
      "Alpha",
    ]);
    // Each row's place among its folder's rows (Work's trashed note hidden).
    assert.deepEqual(
      buildRows(entries, "title", new Set(), false).map((r) => `${r.posInSet}/${r.setSize}`),
      ["1/4", "1/2", "2/2", "2/4", "1/1", "1/1", "3/4", "4/4"],
    );
  });

  test("the person's order: each folder's items as its list gives them, the rest after; moving keeps the hidden ones", () => {
    const entries = [
      entry("a", "Alpha"),
      entry("b", "Beta"),
      entry("c", "Gamma"),
      entry("d", "Plan", ["Work"]),
      entry("e", "Draft", ["Work"]),
      entry("t", "Old", ["Work"], { marker: "trashed" }),
    ];
    const names = (rows: ReturnType<typeof buildRows>) => rows.map((r) => (r.kind === "folder" ? `[${r.name}]` : r.title));
    const order = { "": ["c", "Work/", "gone", "a"], "Work/": ["t", "d"] };
    const rows = buildRows(entries, "manual", new Set(), false, order);
    // Listed first in their order (a stale entry is passed over), then the
    // others in the standard order; the folder's own list likewise.
    assert.deepEqual(names(rows), ["Gamma", "[Work]", "Plan", "Draft", "Alpha", "Beta"]);
    assert.deepEqual(names(buildRows(entries, "title", new Set(), false, order)), ["[Work]", "Draft", "Plan", "Alpha", "Beta", "Gamma"], "only in that sort");
    const row = (title: string) => rows.find((r) => (r.kind === "folder" ? `[${r.name}]` : r.title) === title)!;
    const moves: [string, number, Record<string, string[]> | null][] = [
      ["Alpha", -1, { "": ["c", "a", "Work/", "b", "gone"], "Work/": ["t", "d"] }],
      ["[Work]", -1, { "": ["Work/", "c", "a", "b", "gone"], "Work/": ["t", "d"] }],
      // Within its folder; the trashed note stays in the list, after.
      ["Draft", -1, { "": ["c", "Work/", "gone", "a"], "Work/": ["e", "d", "t"] }],
      ["Gamma", -1, null],
      ["Beta", 1, null],
    ];
    for (const [title, step, want] of moves) assert.deepEqual(movedItem(rows, row(title), step, order), want, `${title} by ${step}`);
  });

  test("the window covers what is visible plus a margin, never past the ends", () => {
    const cases = [
      { n: 10000, top: 0, h: 600, want: { start: 0, end: 29 } },
      { n: 10000, top: 3000, h: 600, want: { start: 92, end: 129 } },
      { n: 10000, top: 299_990, h: 600, want: { start: 9991, end: 10000 } },
      { n: 0, top: 0, h: 600, want: { start: 0, end: 0 } },
      { n: 5, top: -50, h: 600, want: { start: 0, end: 5 } },
    ];
    for (const c of cases) assert.deepEqual(visibleWindow(c.n, c.top, c.h, 30), c.want, JSON.stringify(c));
  });

  test("titles arrive in batches of at most 100; a note that does not open is marked, not dropped", async () => {
    const ids = Array.from({ length: 250 }, (_, i) => `01936f3e-7a10-7c2a-9b1e-${String(i).padStart(12, "0")}`);
    const kelo = new FakeKelo()
      .on("notes|note_list", ids)
      .on("notes|note_titles_batch", (a: Record<string, unknown>) =>
        (a["ids"] as string[]).map((id) =>
          id.endsWith("7") ? { Err: { kind: "CannotDecrypt" } } : { Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: `# N${id.slice(-3)}` } },
        ),
      );
    const list = new NoteListModel(createClient(kelo));
    await list.load();
    const sizes = kelo.called("notes|note_titles_batch").map((c) => (c.args["ids"] as string[]).length);
    assert.deepEqual(sizes, [100, 100, 50]);
    assert.equal(list.entries.value.size, 250);
    assert.equal(list.entries.value.get(ids[1]!)?.title, "N001");
    assert.equal(list.entries.value.get(ids[7]!)?.unreadable, true);
    assert.equal(list.rows.value.length, 250);
  });

  test("a load reads every row again, a note pulled since under a new title too; a row saved here meanwhile keeps its save", async () => {
    let titles: Record<string, string> = { [ID]: "# Untitled draft", [ID2]: "# Two", [ID3]: "# Three" };
    let during: (() => void) | null = null;
    const kelo = new FakeKelo()
      .on("notes|note_list", [ID, ID2, ID3])
      .on("notes|note_titles_batch", (a: Record<string, unknown>) => {
        during?.();
        return (a["ids"] as string[]).map((id) => ({ Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: titles[id] } }));
      });
    const list = new NoteListModel(createClient(kelo));
    await list.load();
    assert.equal(list.titleOf(ID), "Untitled draft");
    // Another device's newer versions were written, and the list is asked again.
    titles = { [ID]: "# From Mira", [ID2]: "# Two, renamed", [ID3]: "# Three" };
    await list.load();
    assert.deepEqual([ID, ID2, ID3].map((id) => list.titleOf(id)), ["From Mira", "Two, renamed", "Three"]);
    // A save here lands while the titles are read: the row keeps the save.
    titles = { [ID]: "# From Mira", [ID2]: "# Two, as stored before", [ID3]: "# Three" };
    during = () => list.upsert(ID2, "# Two, saved here\n");
    await list.load();
    assert.deepEqual([ID, ID2, ID3].map((id) => list.titleOf(id)), ["From Mira", "Two, saved here", "Three"]);
  });

  test("notes://deleted takes a note out; a trashed one comes back only under its marker", async () => {
    const kelo = new FakeKelo()
      .on("notes|note_list", [ID, ID2])
      .on("notes|note_titles_batch", (a: Record<string, unknown>) =>
        (a["ids"] as string[]).map((id) => ({ Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: "# T" } })),
      );
    const list = new NoteListModel(createClient(kelo));
    await list.load();
    kelo.on("notes|note_titles_batch", [
      { Ok: { note_uuid: ID, frontmatter_bytes: "trashed: 2026-01-01T00:00:00Z\n", first_h1_line: "# T" } },
    ]);
    await list.removed(ID);
    assert.deepEqual(list.rows.value.map((r) => r.kind === "note" && r.id), [ID2]);
    list.showRemoved.value = true;
    assert.equal(list.rows.value.length, 2);
    kelo.on("notes|note_titles_batch", [{ Err: { kind: "NoteNotFound" } }]);
    await list.removed(ID2);
    assert.equal(list.entries.value.has(ID2), false);
  });
});

/** An editor stand-in: a text, and the splices it was given. */
class FakePort implements EditorPort {
  applied: { splices: readonly LocalSplice[]; undoable: boolean }[] = [];
  constructor(public value: string) {}
  text(): string {
    return this.value;
  }
  apply(splices: readonly LocalSplice[], undoable = false): void {
    this.applied.push({ splices, undoable });
    this.value = applySplices(this.value, splices);
  }
  selection() {
    return { anchor: 0, head: 0 };
  }
}

class ManualTimers implements Timers {
  fn: (() => void) | null = null;
  set(fn: () => void): unknown {
    this.fn = fn;
    return fn;
  }
  clear(): void {
    this.fn = null;
  }
  /** The pause is over. */
  async fire(): Promise<void> {
    const f = this.fn;
    this.fn = null;
    f?.();
    await new Promise((r) => setTimeout(r, 0));
  }
}

async function openSingle(stored: string, kelo = new FakeKelo()) {
  kelo
    .on("live|live_session_open", fails("Malformed"))
    .on("notes|note_read", () => stored)
    .on("notes|note_update", (a: Record<string, unknown>) => {
      if (a["expectedBaseHashHex"] !== sha256Hex(stored)) throw { kind: "BaseMismatch" };
      stored = a["plaintext"] as string;
      return null;
    });
  const saved: string[] = [];
  const timers = new ManualTimers();
  const { session, text } = await NoteSession.open(createClient(kelo), ID, { saved: (_id, t) => saved.push(t) }, timers);
  const port = new FakePort(text);
  session.attach(port);
  return {
    kelo,
    session,
    port,
    timers,
    saved,
    stored: () => stored,
    setStored: (t: string) => (stored = t),
  };
}

describe("saving a single-text note", () => {
  test("saved after the pause, guarded by the hash of the text it started from", async () => {
    const n = await openSingle("# A\n");
    assert.equal(n.session.mode, "single");
    n.port.value = "# A\nmore";
    n.session.changed();
    assert.equal(n.session.status.value, "unsaved");
    assert.equal(n.kelo.called("notes|note_update").length, 0);
    await n.timers.fire();
    await n.session.flush();
    const [call] = n.kelo.called("notes|note_update");
    assert.deepEqual(call?.args, { noteId: ID, plaintext: "# A\nmore", expectedBaseHashHex: sha256Hex("# A\n") });
    assert.equal(n.session.status.value, "saved");
    assert.deepEqual(n.saved, ["# A\nmore"]);
    // The next save is guarded by what was just stored.
    n.port.value = "# A\nmore2";
    n.session.changed();
    await n.session.flush();
    assert.equal(n.kelo.called("notes|note_update")[1]?.args["expectedBaseHashHex"], sha256Hex("# A\nmore"));
    assert.equal(n.stored(), "# A\nmore2");
  });

  test("a long note's saves carry the hash of what each started from, hashed in steps", async () => {
    const long = "Words of a long note. ".repeat(20_000);
    const n = await openSingle(long);
    for (const more of ["1", "12"]) {
      const before = n.stored();
      n.port.value = long + more;
      n.session.changed();
      await n.session.flush();
      assert.equal(n.kelo.called("notes|note_update").at(-1)?.args["expectedBaseHashHex"], sha256Hex(before));
      assert.equal(n.session.status.value, "saved");
      assert.equal(n.stored(), long + more);
    }
  });

  test("typing during a save is saved after it", async () => {
    const n = await openSingle("x");
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    n.kelo.on("notes|note_update", async () => {
      await gate;
      return null;
    });
    n.port.value = "x1";
    n.session.changed();
    const first = n.session.save();
    n.port.value = "x12";
    n.session.changed();
    release();
    await first;
    assert.equal(n.session.status.value, "unsaved");
    await n.session.flush();
    assert.deepEqual(
      n.kelo.called("notes|note_update").map((c) => c.args["plaintext"]),
      ["x1", "x12"],
    );
    assert.equal(n.session.status.value, "saved");
  });

  test("a failed save keeps the text, says why, and Try again saves it", async () => {
    const n = await openSingle("x");
    n.kelo.on("notes|note_update", fails("Io", { io_error_kind: "NoSpace" }));
    n.port.value = "typed";
    n.session.changed();
    await n.session.flush();
    assert.equal(n.session.status.value, "failed");
    assert.match(n.session.error.value ?? "", /disk is full/);
    assert.equal(n.port.value, "typed");
    n.kelo.on("notes|note_update", null);
    await n.session.save();
    assert.equal(n.session.status.value, "saved");
    assert.equal(n.kelo.called("notes|note_update")[1]?.args["expectedBaseHashHex"], sha256Hex("x"));
  });

  test("a stored text that moved on: both sides shown, nothing lost, the person chooses", async () => {
    for (const choice of ["mine", "theirs", "merged"] as const) {
      const n = await openSingle("a\nb\nc\n");
      n.setStored("a\nb\nc\nfrom elsewhere\n");
      n.port.value = "mine\nb\nc\n";
      n.session.changed();
      await n.session.flush();
      const c = n.session.conflict.value;
      assert.equal(n.session.status.value, "conflict", choice);
      assert.equal(c?.mine, "mine\nb\nc\n");
      assert.equal(c?.theirs, "a\nb\nc\nfrom elsewhere\n");
      assert.equal(n.port.value, "mine\nb\nc\n", "the editor keeps this window's text");
      // No save goes out while the conflict is open.
      n.session.changed();
      await n.session.flush();
      assert.equal(n.kelo.called("notes|note_update").length, 1);
      n.session.resolve(choice);
      await n.session.flush();
      const want = { mine: "mine\nb\nc\n", theirs: "a\nb\nc\nfrom elsewhere\n", merged: "mine\nb\nc\nfrom elsewhere\n" }[choice];
      assert.equal(n.port.value, want);
      assert.equal(n.stored(), want, choice);
      assert.equal(n.session.status.value, "saved");
    }
  });

  test("a sync merge shows in an editor with nothing unsaved, and waits when there is", async () => {
    const n = await openSingle("one\n");
    n.setStored("one\ntwo\n");
    await n.session.storedChanged();
    assert.equal(n.port.value, "one\ntwo\n");
    n.port.value = "one\ntwo\nthree\n";
    n.session.changed();
    n.setStored("zero\none\ntwo\n");
    await n.session.storedChanged();
    assert.equal(n.port.value, "one\ntwo\nthree\n");
  });
});

describe("a live (CRDT) note", () => {
  function live(text: string) {
    let session = text;
    let queued: LocalSplice[] = [];
    const kelo = new FakeKelo()
      .on("live|live_session_open", null)
      .on("live|live_session_close", null)
      // As the back end: the read takes what is queued with it.
      .on("live|live_session_read", () => ((queued = []), session))
      .on("live|live_session_take_remote_splices", () => queued.splice(0))
      .on("live|live_session_patch_frontmatter", (a: Record<string, unknown>) => {
        if (a["expectedBaseHashHex"] !== sha256Hex(session)) throw { kind: "BaseMismatch" };
        session = a["markdown"] as string;
        return session;
      });
    return {
      kelo,
      remote(list: LocalSplice[]) {
        session = applySplices(session, list);
        queued = list;
      },
      text: () => session,
    };
  }

  test("opened through its session; saves go to the session guarded by the base's hash; leaving closes it", async () => {
    const l = live("# L\n");
    const timers = new ManualTimers();
    const { session, text } = await NoteSession.open(createClient(l.kelo), ID, { saved: () => {} }, timers);
    assert.equal(session.mode, "live");
    assert.equal(text, "# L\n");
    assert.equal(l.kelo.called("notes|note_read").length, 0);
    const port = new FakePort(text);
    session.attach(port);
    port.value = "# L\nhello";
    session.changed();
    await session.close();
    const [patch] = l.kelo.called("live|live_session_patch_frontmatter");
    assert.deepEqual(patch?.args, { noteId: ID, markdown: "# L\nhello", expectedBaseHashHex: sha256Hex("# L\n") });
    assert.equal(l.kelo.called("live|live_session_close").length, 1);
    assert.equal(l.kelo.calls.findIndex((c) => c.key === "live|live_session_close") > l.kelo.calls.findIndex((c) => c.key === "live|live_session_patch_frontmatter"), true);
  });

  test("another device's splices reach the editor around unsaved typing, and the save includes both", async () => {
    const l = live("abc\n");
    const { session, text } = await NoteSession.open(createClient(l.kelo), ID, { saved: () => {} }, new ManualTimers());
    const port = new FakePort(text);
    session.attach(port);
    port.value = "abc\nmine";
    session.changed();
    l.remote([{ from: 0, to: 0, insert: "R" }]);
    await session.pullRemote();
    assert.equal(port.value, "Rabc\nmine");
    assert.equal(port.applied[0]?.undoable, false, "remote changes stay out of the undo history");
    await session.flush();
    assert.equal(l.text(), "Rabc\nmine");
    assert.equal(session.status.value, "saved");
  });

  test("a change merged while the note opens reaches its editor once, after the text it starts from", async () => {
    const l = live("abc\n");
    const notes = new NotesModel(createClient(l.kelo));
    const stop = notes.start();
    // Another device's change lands just after the session's text was read.
    l.kelo.on("live|live_session_read", () => {
      const text = l.text();
      queueMicrotask(() => {
        l.remote([{ from: 0, to: 0, insert: "R" }]);
        l.kelo.emit("sync://live-remote-merged", ID);
      });
      return text;
    });
    await notes.open(ID);
    const open = notes.current.value!;
    assert.equal(open.text, "abc\n");
    const port = new FakePort(open.text);
    open.session.attach(port);
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(port.value, "Rabc\n");
    port.value = "Rabc\nmine";
    open.session.changed();
    await open.session.flush();
    assert.equal(open.session.status.value, "saved");
    assert.equal(l.text(), "Rabc\nmine");
    stop();
    await notes.closeCurrent();
  });

  test("the shell's flush before its window goes stores what is typed, without waiting for the pause", async () => {
    const l = live("# L\n");
    const notes = new NotesModel(createClient(l.kelo));
    const stop = notes.start();
    await notes.open(ID);
    const open = notes.current.value!;
    const port = new FakePort(open.text);
    open.session.attach(port);
    port.value = "# L\nlast words";
    open.session.changed();
    await l.kelo.flushPage();
    assert.equal(l.text(), "# L\nlast words");
    assert.equal(open.session.status.value, "saved");
    stop();
    // Stopped, the page no longer answers for the notes.
    port.value = "# L\nlast words, then more";
    open.session.changed();
    await l.kelo.flushPage();
    assert.equal(l.text(), "# L\nlast words");
    await notes.closeCurrent();
  });

  test("a note the session cannot hold is read and saved as text", async () => {
    const kelo = new FakeKelo()
      .on("live|live_session_open", fails("DrawingNotApplicable"))
      .on("notes|note_read", "{}")
      .on("notes|note_update", null);
    const { session } = await NoteSession.open(createClient(kelo), ID, { saved: () => {} }, new ManualTimers());
    assert.equal(session.mode, "single");
    await session.close();
    assert.equal(kelo.called("live|live_session_close").length, 0);
  });
});

describe("opening notes one after another", () => {
  // Live notes, so that each session's end is a call of its own.
  async function withOpen() {
    // A session's end can be held, to ask for notes while it ends.
    let release = () => {};
    let ending: Promise<null> | null = null;
    const kelo = new FakeKelo()
      .on("live|live_session_open", null)
      .on("live|live_session_read", (a: Record<string, unknown>) => `# ${String(a["noteId"]).slice(0, 13)}\n`)
      .on("live|live_session_take_remote_splices", [])
      .on("live|live_session_close", () => ending ?? null);
    const notes = new NotesModel(createClient(kelo));
    await notes.open(ID);
    const opened = (id: string) => kelo.called("live|live_session_open").filter((c) => c.args["noteId"] === id).length;
    const closed = (id: string) => kelo.called("live|live_session_close").filter((c) => c.args["noteId"] === id).length;
    const holdEnds = () => {
      ending = new Promise((r) => (release = () => r(null)));
      return () => release();
    };
    return { notes, opened, closed, holdEnds };
  }

  // Each case: the notes asked for in a row while the first note is open,
  // and the note open at the end, opened and closed how often.
  const cases: { name: string; asked: string[]; open: string; opens: Record<string, number>; closes: Record<string, number> }[] = [
    { name: "another, then a third: only the third opens", asked: [ID2, ID3], open: ID3, opens: { [ID]: 1, [ID2]: 0, [ID3]: 1 }, closes: { [ID]: 1 } },
    { name: "another, then the open one again: it stays open", asked: [ID2, ID], open: ID, opens: { [ID]: 1, [ID2]: 0 }, closes: { [ID]: 0 } },
  ];
  for (const c of cases)
    test(c.name, async () => {
      const { notes, opened, closed } = await withOpen();
      await Promise.all(c.asked.map((id) => notes.open(id)));
      assert.equal(notes.current.value?.session.id, c.open);
      assert.equal(openNoteId.value, c.open);
      for (const [id, n] of Object.entries(c.opens)) assert.equal(opened(id), n, `opened ${id}`);
      for (const [id, n] of Object.entries(c.closes)) assert.equal(closed(id), n, `closed ${id}`);
      await notes.closeCurrent();
    });

  test("the next note opens while the last one's session ends", async () => {
    const { notes, opened, closed, holdEnds } = await withOpen();
    const release = holdEnds();
    await notes.open(ID2);
    assert.equal(notes.current.value?.session.id, ID2);
    assert.equal(opened(ID2), 1);
    assert.equal(closed(ID), 1, "its end was asked for, and is not answered yet");
    release();
    await notes.closeCurrent();
  });

  test("the open note asked for again while it closes opens anew after the end, its session ended once", async () => {
    const { notes, opened, closed, holdEnds } = await withOpen();
    const release = holdEnds();
    const leaving = notes.open(ID2);
    while (closed(ID) === 0) await new Promise((r) => setTimeout(r, 0));
    const again = notes.open(ID);
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    assert.equal(opened(ID), 1, "the back end holds one session per note: the new one waits for the old one's end");
    release();
    await Promise.all([leaving, again]);
    assert.equal(notes.current.value?.session.id, ID);
    assert.equal(closed(ID), 1);
    assert.equal(opened(ID), 2);
    assert.equal(closed(ID2), opened(ID2), "an overtaken note's session ends");
    await notes.closeCurrent();
  });
});

describe("locking while this window's text is not saved", () => {
  // A single-text note whose saves fail until `accept` is set; `stored` may
  // move on meanwhile, as another window or device would.
  async function openUnsaved(typed: string, movedOn: string | null) {
    const state: { stored: string | null; accept: boolean } = { stored: "a\nb\n", accept: false };
    const kelo = new FakeKelo()
      .on("live|live_session_open", fails("Malformed"))
      .on("notes|note_read", (a: Record<string, unknown>) => {
        if (a["noteId"] === ID2) return "other\n";
        if (a["noteId"] === ID3) return "mine\nb\n";
        if (state.stored === null) throw { kind: "NoteNotFound" };
        return state.stored;
      })
      .on("notes|note_create", ID3)
      .on("workspace|workspace_write", null)
      .on("workspace|workspace_stage", null)
      .on("notes|note_update", (a: Record<string, unknown>) => {
        if (a["expectedBaseHashHex"] !== sha256Hex(state.stored ?? "")) throw { kind: "BaseMismatch" };
        if (!state.accept) throw { kind: "Io", detail: { io_error_kind: "NoSpace" } };
        state.stored = a["plaintext"] as string;
        return null;
      });
    const notes = new NotesModel(createClient(kelo));
    notes.vault = "V1";
    await notes.open(ID);
    const cur = notes.current.value!;
    cur.session.attach(new FakePort(cur.text));
    if (movedOn !== null) state.stored = movedOn;
    cur.session.replaceText(typed);
    await notes.beforeLock();
    notes.reset();
    assert.equal(notes.current.value, null);
    state.accept = true;
    return { notes, state, kelo };
  }

  // What happened between the lock and reopening the kept text, and where
  // that text must then be: never lost, and in a new note only when its own
  // note is gone.
  const meanwhile: { name: string; before?: (s: { stored: string | null }) => void; other?: boolean; open: string; created: number }[] = [
    { name: "nothing: it is back in its own note", open: ID, created: 0 },
    { name: "its note was deleted: it goes into a new note", before: (s) => (s.stored = null), open: ID3, created: 1 },
    { name: "another note was opened: it waits for its own note", other: true, open: ID2, created: 0 },
  ];
  for (const c of meanwhile)
    test(`kept text after unlock, ${c.name}`, async () => {
      const { notes, state, kelo } = await openUnsaved("mine\nb\n", "a\nb\nelsewhere\n");
      notes.vault = "V1";
      c.before?.(state);
      await Promise.all([notes.reopenKept(), c.other ? notes.open(ID2) : null]);
      assert.equal(notes.current.value?.session.id, c.open);
      const created = kelo.called("notes|note_create");
      assert.equal(created.length, c.created);
      if (c.created) assert.equal(created[0]?.args["plaintext"], "mine\nb\n");
      if (c.open === ID2) await notes.open(ID);
      if (c.open !== ID3) {
        const cur = notes.current.value!;
        assert.equal(cur.session.id, ID);
        assert.equal(cur.text, "mine\nb\n");
        assert.equal(cur.session.conflict.value?.theirs, "a\nb\nelsewhere\n");
      }
    });

  test("an open conflict comes back after unlock with this window's side; the person then chooses", async () => {
    const { notes, state } = await openUnsaved("mine\nb\n", "a\nb\nelsewhere\n");
    notes.vault = "V1";
    await notes.reopenKept();
    const cur = notes.current.value;
    assert.equal(cur?.session.id, ID);
    assert.equal(cur?.text, "mine\nb\n", "the editor starts from this window's text");
    assert.equal(cur?.session.status.value, "conflict");
    assert.equal(cur?.session.conflict.value?.mine, "mine\nb\n");
    assert.equal(cur?.session.conflict.value?.theirs, "a\nb\nelsewhere\n");
    cur!.session.attach(new FakePort(cur!.text));
    cur!.session.resolve("merged");
    await cur!.session.flush();
    assert.equal(state.stored, "mine\nb\nelsewhere\n");
  });

  test("a fresh page after the lock takes the kept text from the vault, once", async () => {
    const { kelo } = await openUnsaved("mine\nb\n", "a\nb\nelsewhere\n");
    const written = kelo.called("workspace|workspace_write").map((c) => String(c.args["descriptor"]));
    assert.deepEqual(parseWorkspace(written.at(-1)).kept, { main: { note: ID, mine: "mine\nb\n", base: "a\nb\n" }, split: null });
    // The lock writes what is staged after what is written: the same.
    assert.equal(kelo.called("workspace|workspace_stage").map((c) => String(c.args["descriptor"])).at(-1), written.at(-1));
    // The page that held the text ended with the lock: a new one, on a back
    // end that kept the workspace, shows the conflict with this window's side.
    let stored: string | null = written.at(-1)!;
    const fresh = new FakeKelo()
      .on("live|live_session_open", fails("Malformed"))
      .on("notes|note_read", () => "a\nb\nelsewhere\n")
      .on("workspace|workspace_read", () => stored)
      .on("workspace|workspace_write", (a: Record<string, unknown>) => {
        stored = String(a["descriptor"]);
        return null;
      });
    const notes = new NotesModel(createClient(fresh));
    notes.vault = "V1";
    await notes.restoreWorkspace();
    const cur = notes.current.value;
    assert.equal(cur?.session.id, ID);
    assert.equal(cur?.text, "mine\nb\n");
    assert.equal(cur?.session.conflict.value?.theirs, "a\nb\nelsewhere\n");
    assert.equal(parseWorkspace(stored).kept, undefined, "gone from the vault once shown");
    assert.equal(parseWorkspace(stored).open, ID, "the arrangement stays");
  });

  test("a failed save's text is saved after unlock; another vault gets nothing of it", async () => {
    const a = await openUnsaved("typed\n", null);
    a.notes.vault = "V1";
    await a.notes.reopenKept();
    const cur = a.notes.current.value!;
    assert.equal(cur.session.status.value, "unsaved");
    cur.session.attach(new FakePort(cur.text));
    await cur.session.flush();
    assert.equal(a.state.stored, "typed\n");

    const b = await openUnsaved("typed\n", null);
    b.notes.vault = "V2";
    await b.notes.reopenKept();
    assert.equal(b.notes.current.value, null);
    b.notes.vault = "V1";
    await b.notes.reopenKept();
    assert.equal(b.notes.current.value, null, "kept once only");
  });
});

describe("changing a note from a list", () => {
  test("saved through a session of its own, or through the open note's when it is that note", async () => {
    let stored = "# T\n- [ ] a\n";
    const kelo = new FakeKelo()
      .on("live|live_session_open", fails("Malformed"))
      .on("notes|note_read", () => stored)
      .on("notes|note_update", (a: Record<string, unknown>) => {
        if (a["expectedBaseHashHex"] !== sha256Hex(stored)) throw { kind: "BaseMismatch" };
        stored = a["plaintext"] as string;
        return null;
      });
    const notes = new NotesModel(createClient(kelo));
    const check = (t: string) => setTaskDone(t, { lineIndex: 1, rawLine: "- [ ] a", oversized: false }, true);
    assert.equal(await notes.editText(ID, check), null);
    assert.equal(stored, "# T\n- [x] a\n");
    assert.equal(notes.current.value, null, "no note opens for it");

    // The open note, its editor on another page: its text follows.
    stored = "# T\n- [ ] a\n";
    await notes.open(ID);
    assert.equal(await notes.editText(ID, check), null);
    assert.equal(stored, "# T\n- [x] a\n");
    const open = notes.current.peek();
    assert.equal(open?.text, "# T\n- [x] a\n");
    assert.equal(open?.session.baseText(), "# T\n- [x] a\n");

    // A line no longer there changes nothing and says so.
    assert.match((await notes.editText(ID2, check)) ?? "", /no longer holds/);
    assert.equal(kelo.called("notes|note_update").length, 2);
  });
});

describe("two windows of one note", () => {
  // Both windows' bridges answer from one stored text, as one program does;
  // each window's saves reach the other, as over the broadcast channel.
  function program(liveNote: boolean) {
    const state = { stored: "one\n", liveOpen: false };
    const bridge = () =>
      new FakeKelo()
        .on("live|live_session_open", () => {
          if (!liveNote) throw { kind: "Malformed" };
          state.liveOpen = true;
          return null;
        })
        .on("live|live_session_read", () => state.stored)
        .on("live|live_session_take_remote_splices", [])
        .on("live|live_session_close", () => ((state.liveOpen = false), null))
        .on("detached-window|detached_window_open", null)
        .on("notes|note_read", () => state.stored)
        .on("notes|note_update", (a: Record<string, unknown>) => {
          if (state.liveOpen) throw { kind: "LiveSessionOpen" };
          if (a["expectedBaseHashHex"] !== sha256Hex(state.stored)) throw { kind: "BaseMismatch" };
          state.stored = a["plaintext"] as string;
          return null;
        });
    const inboxes: ((id: string) => void)[][] = [[], []];
    const windows = (me: number) => ({
      connect: () => {},
      saved: (id: string) => inboxes[1 - me]!.forEach((f) => f(id)),
      onSaved: (f: (id: string) => void) => (inboxes[me]!.push(f), () => {}),
    });
    const kelos = [bridge(), bridge()];
    const models = kelos.map((k, i) => new NotesModel(createClient(k), windows(i)));
    models.forEach((m) => m.start());
    return { state, kelos, models };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("each window shows what the other saved, around its own unsaved typing", async () => {
    const { state, models } = program(false);
    const ports: FakePort[] = [];
    for (const m of models) {
      await m.open(ID);
      const cur = m.current.peek()!;
      ports.push(new FakePort(cur.text));
      cur.session.attach(ports[ports.length - 1]!);
    }
    const [a, b] = models.map((m) => m.current.peek()!.session);
    ports[1]!.value = "zero\none\n";
    b!.changed();
    ports[0]!.value = "one\nfrom a\n";
    a!.changed();
    await a!.flush();
    await settle();
    await b!.storedMoved();
    assert.equal(ports[1]!.value, "zero\none\nfrom a\n", "a's save shown in b, b's typing kept");
    await b!.flush();
    assert.equal(state.stored, "zero\none\nfrom a\n");
    await settle();
    await a!.storedMoved();
    assert.equal(ports[0]!.value, "zero\none\nfrom a\n");
    assert.equal(a!.status.value, "saved");
  });

  test("a live note opened in a new window: this window leaves its live session first, and takes it again after", async () => {
    const { state, kelos, models } = program(true);
    const main = models[0]!;
    await main.open(ID);
    assert.equal(main.current.peek()?.session.mode, "live");
    await main.openInWindow(ID);
    assert.equal(main.current.peek()?.session.mode, "single");
    assert.equal(state.liveOpen, false);
    const k = kelos[0]!;
    assert.ok(
      k.calls.findIndex((c) => c.key === "live|live_session_close") <
        k.calls.findIndex((c) => c.key === "detached-window|detached_window_open"),
    );
    k.emit("detached://closed", ID);
    await settle();
    await settle();
    assert.equal(main.current.peek()?.session.mode, "live");
    assert.equal(state.liveOpen, true);
  });
});

describe("a version restored while its note is open", () => {
  const NOW = "# Shed\n\nRakes and a ladder.\n";
  const OLD = "# Shed\n\nRakes, spades and a wheelbarrow.\n";
  // The back end as it restores: a live session takes the version as a
  // change it did not get from the editor, queued for it as another
  // device's; a single-text note is rewritten.
  function program(live: boolean) {
    const state = { stored: NOW, queued: [] as LocalSplice[], broadcast: [] as string[] };
    const guarded = (hash: unknown) => {
      if (hash !== sha256Hex(state.stored)) throw { kind: "BaseMismatch" };
    };
    const kelo = new FakeKelo()
      .on("live|live_session_open", () => {
        if (!live) throw { kind: "Malformed" };
        return null;
      })
      .on("live|live_session_read", () => ((state.queued = []), state.stored))
      .on("live|live_session_take_remote_splices", () => state.queued.splice(0))
      .on("live|live_session_close", null)
      .on("live|live_session_patch_frontmatter", (a: Record<string, unknown>) => {
        guarded(a["expectedBaseHashHex"]);
        return (state.stored = a["markdown"] as string);
      })
      .on("notes|note_read", () => state.stored)
      .on("notes|note_update", (a: Record<string, unknown>) => {
        guarded(a["expectedBaseHashHex"]);
        state.stored = a["plaintext"] as string;
        return null;
      })
      .on("snapshots|snapshot_restore", () => {
        if (live) state.queued = [{ from: 0, to: state.stored.length, insert: OLD }];
        state.stored = OLD;
        return null;
      })
      .on("snapshots|snapshot_list", []);
    const windows = { connect: () => {}, saved: (id: string) => void state.broadcast.push(id), onSaved: () => () => {} };
    const notes = new NotesModel(createClient(kelo), windows);
    const history = new HistoryModel(createClient(kelo), ID, (id) => notes.restored(id));
    history.chosen.value = "v";
    return { state, notes, history };
  }

  for (const live of [true, false]) {
    const kind = live ? "live" : "single-text";
    test(`${kind}: with the history page in the editor's place, the next editor starts from the restored text`, async () => {
      const { state, notes, history } = program(live);
      await notes.open(ID);
      const open = notes.current.value!;
      assert.equal(open.session.mode, live ? "live" : "single");
      // The editor showed the note, then gave way to the history page.
      const shown = new FakePort(open.text);
      open.session.attach(shown);
      open.session.detach(shown);
      assert.equal(await history.restore(), true);
      assert.equal(open.text, OLD);
      assert.equal(open.session.baseText(), OLD);
      assert.deepEqual(state.broadcast, [ID], "another window showing the note reads it again");

      const editor = new FakePort(open.text);
      open.session.attach(editor);
      editor.value = OLD + "And a saw.\n";
      open.session.changed();
      await open.session.flush();
      assert.equal(open.session.status.value, "saved");
      assert.equal(state.stored, OLD + "And a saw.\n");
      await notes.closeCurrent();
    });

    test(`${kind}: an editor on the note shows the restored text at once, with its unsaved typing over it`, async () => {
      const { state, notes, history } = program(live);
      await notes.open(ID);
      const open = notes.current.value!;
      const editor = new FakePort(open.text);
      open.session.attach(editor);
      editor.value = "Tools\n" + NOW;
      open.session.changed();
      assert.equal(await history.restore(), true);
      assert.equal(editor.value, "Tools\n" + OLD);
      await open.session.flush();
      assert.equal(state.stored, "Tools\n" + OLD);
      await notes.closeCurrent();
    });
  }
});

describe("merging two versions", () => {
  test("never drops a line of either", () => {
    const cases: { base: string; mine: string; theirs: string; text: string; clean: boolean }[] = [
      { base: "a\nb\nc", mine: "A\nb\nc", theirs: "a\nb\nc", text: "A\nb\nc", clean: true },
      { base: "a\nb\nc", mine: "a\nb\nc", theirs: "a\nb\nC", text: "a\nb\nC", clean: true },
      { base: "a\nb\nc", mine: "a\nB\nc", theirs: "a\nB\nc", text: "a\nB\nc", clean: true },
      {
        base: "a\nb\nc",
        mine: "a\nmine\nc",
        theirs: "a\ntheirs\nc",
        text: `a\n${MINE_MARK}\nmine\n=======\ntheirs\n${THEIRS_MARK}\nc`,
        clean: false,
      },
    ];
    for (const c of cases) assert.deepEqual(mergeTexts(c.base, c.mine, c.theirs), { text: c.text, clean: c.clean }, JSON.stringify(c));
  });

  test("remote splices carried over a local edit", () => {
    // Theirs inserts at 0 and replaces "c"; mine appended at the end.
    const theirs = [
      { from: 0, to: 0, insert: "R" },
      { from: 2, to: 3, insert: "C" },
    ];
    const mine = [{ from: 3, to: 3, insert: "!" }];
    assert.equal(applySplices("abc!", rebase(theirs, mine)), "RabC!");
    assert.equal(applySplices("abc", theirs), "RabC");
  });
});

describe("the kept arrangement of the window", () => {
  const cases: { what: string; text: string | null; want: Workspace }[] = [
    { what: "none kept", text: null, want: EMPTY_WORKSPACE },
    { what: "not JSON", text: "{open", want: EMPTY_WORKSPACE },
    { what: "another version", text: JSON.stringify({ v: 3, open: ID, tabs: [ID], windows: [] }), want: EMPTY_WORKSPACE },
    {
      what: "the first form: one note, no tabs",
      text: JSON.stringify({ v: 1, open: ID, windows: [ID2, ID3] }),
      want: { open: ID, tabs: [ID], windows: [ID2, ID3], split: null },
    },
    {
      what: "tabs, the one shown among them",
      text: JSON.stringify({ v: 2, open: ID2, tabs: [ID, ID2, ID3], windows: [] }),
      want: { open: ID2, tabs: [ID, ID2, ID3], windows: [], split: null },
    },
    {
      what: "the note shown and missing from the tabs joins them",
      text: JSON.stringify({ v: 2, open: ID3, tabs: [ID], windows: [] }),
      want: { open: ID3, tabs: [ID, ID3], windows: [], split: null },
    },
    {
      what: "ids of the wrong type, repeated or empty are left out",
      text: JSON.stringify({ v: 2, open: 7, tabs: [ID, ID, 3], windows: [ID2, "", ID2, null, "x".repeat(200)] }),
      want: { open: null, tabs: [ID], windows: [ID2], split: null },
    },
    {
      what: "no more windows than a person keeps open, nor more tabs than a strip shows",
      text: JSON.stringify({ v: 2, open: "t0", tabs: Array.from({ length: 40 }, (_, i) => `t${i}`), windows: Array.from({ length: 40 }, (_, i) => `n${i}`) }),
      want: {
        open: "t0",
        tabs: Array.from({ length: MAX_TABS }, (_, i) => `t${i}`),
        windows: Array.from({ length: MAX_WINDOWS }, (_, i) => `n${i}`),
        split: null,
      },
    },
    {
      what: "a note shown past the most tabs takes the last place",
      text: JSON.stringify({ v: 2, open: "x", tabs: Array.from({ length: 40 }, (_, i) => `t${i}`), windows: [] }),
      want: { open: "x", tabs: [...Array.from({ length: MAX_TABS - 1 }, (_, i) => `t${i}`), "x"], windows: [], split: null },
    },
    {
      what: "a note split below the one shown",
      text: JSON.stringify({ v: 2, open: ID, tabs: [ID], windows: [], split: { note: ID2, direction: "below" } }),
      want: { open: ID, tabs: [ID], windows: [], split: { note: ID2, direction: "below" } },
    },
    {
      what: "a split without a direction stands beside; one naming the note shown, or no note, is none",
      text: JSON.stringify({ v: 2, open: ID, tabs: [ID], windows: [], split: { note: ID3, direction: "up" } }),
      want: { open: ID, tabs: [ID], windows: [], split: { note: ID3, direction: "beside" } },
    },
    {
      what: "the split's note the same as the one shown is dropped",
      text: JSON.stringify({ v: 2, open: ID, tabs: [ID], windows: [], split: { note: ID, direction: "below" } }),
      want: { open: ID, tabs: [ID], windows: [], split: null },
    },
    {
      what: "a split of the wrong shape is none",
      text: JSON.stringify({ v: 2, open: ID, tabs: [ID], windows: [], split: [ID2] }),
      want: { open: ID, tabs: [ID], windows: [], split: null },
    },
    {
      what: "text a lock kept, in the split pane only",
      text: JSON.stringify({ v: 2, open: ID, tabs: [ID], windows: [], kept: { split: { note: ID2, mine: "m", base: "" } } }),
      want: { open: ID, tabs: [ID], windows: [], split: null, kept: { main: null, split: { note: ID2, mine: "m", base: "" } } },
    },
    {
      what: "kept text of the wrong shape is none",
      text: JSON.stringify({ v: 2, open: ID, tabs: [ID], windows: [], kept: { main: { note: ID, mine: 3, base: "" }, split: "x" } }),
      want: { open: ID, tabs: [ID], windows: [], split: null },
    },
  ];
  for (const c of cases)
    test(c.what, () => {
      const w = parseWorkspace(c.text);
      assert.deepEqual(w, c.want);
      assert.deepEqual(parseWorkspace(workspaceText(w)), w, "read back as written");
    });

  test("kept text that would take the workspace over the vault's bound is left out, the arrangement stays", () => {
    const w: Workspace = { open: ID, tabs: [ID], windows: [], split: null };
    const small = { main: { note: ID, mine: "é".repeat(1000), base: "" }, split: null };
    assert.deepEqual(parseWorkspace(workspaceText({ ...w, kept: small })).kept, small);
    // Two bytes a character in UTF-8: under the bound in UTF-16 units, over it in bytes.
    const big = { main: { note: ID, mine: "é".repeat(MAX_WORKSPACE_BYTES / 2), base: "" }, split: null };
    assert.deepEqual(parseWorkspace(workspaceText({ ...w, kept: big })), w);
  });

  function backend(kept: string | null) {
    return new FakeKelo()
      .on("live|live_session_open", fails("Malformed"))
      .on("notes|note_read", (a: Record<string, unknown>) => {
        if (a["noteId"] === ID3) throw { kind: "NoteNotFound" };
        return `# ${String(a["noteId"]).slice(0, 4)}\n`;
      })
      .on("workspace|workspace_read", kept)
      .on("workspace|workspace_stage", null)
      .on("workspace|workspace_write", null)
      .on("detached-window|detached_window_open", (a: Record<string, unknown>) => {
        if (a["noteId"] === ID3) throw { kind: "NoteNotFound" };
        return null;
      });
  }
  const staged = (kelo: FakeKelo) => kelo.called("workspace|workspace_stage").map((c) => parseWorkspace(String(c.args["descriptor"])));

  test("the open note and the detached windows are staged as they change, and written before a lock", async () => {
    const kelo = backend(null);
    const notes = new NotesModel(createClient(kelo));
    const stop = notes.start();
    try {
      notes.vault = "V1";
      await notes.open(ID);
      await notes.openInWindow(ID2);
      assert.deepEqual(staged(kelo).at(-1), { open: ID, tabs: [ID], windows: [ID2], split: null });
      await notes.beforeLock();
      assert.deepEqual(kelo.called("workspace|workspace_write").map((c) => parseWorkspace(String(c.args["descriptor"]))), [
        { open: ID, tabs: [ID], windows: [ID2], split: null },
      ]);
      // A window closed is left out a while later: the program's end closes
      // the windows before it writes what is staged.
      kelo.emit("detached://closed", ID2);
      assert.deepEqual(staged(kelo).at(-1), { open: ID, tabs: [ID], windows: [ID2], split: null });
      await new Promise((r) => setTimeout(r, WINDOW_CLOSED_STAGE_MS + 100));
      assert.deepEqual(staged(kelo).at(-1), { open: ID, tabs: [ID], windows: [], split: null });
      notes.reset();
      await notes.open(ID2);
      assert.deepEqual(staged(kelo).at(-1), { open: ID, tabs: [ID], windows: [], split: null }, "nothing staged for no vault");
    } finally {
      stop();
    }
  });

  test("notes open in tabs: a note asked for takes the tab shown, a new tab goes after it, and a closed tab shows its neighbour", async () => {
    const [A, B, C, D, E] = ["a", "b", "c", "d", "e"].map((x) => `0193aaaa-0000-7000-8000-00000000000${x}`) as [string, string, string, string, string];
    const kelo = backend(null);
    const notes = new NotesModel(createClient(kelo));
    const stop = notes.start();
    const shown = () => notes.current.value?.session.id ?? null;
    const steps: [string, () => Promise<void>, string[], string | null][] = [
      ["a note opened", () => notes.open(A), [A], A],
      ["another takes its tab", () => notes.open(B), [B], B],
      ["one in a tab of its own", () => notes.openInTab(C), [B, C], C],
      ["a new tab goes after the one shown", () => notes.open(B).then(() => notes.openInTab(D)), [B, D, C], D],
      ["a note in a tab is shown there", () => notes.open(C), [B, D, C], C],
      ["a tab not shown closes alone", () => notes.closeTab(B), [D, C], C],
      ["the one shown gives way to the one before, at the end", () => notes.closeTab(C), [D], D],
      ["a note that does not open leaves no tab", () => notes.openInTab(ID3), [D], null],
      ["a tab closed while no note shows", () => notes.closeTab(D), [], null],
      ["the last tab closed leaves no note", () => notes.open(E).then(() => notes.closeTab(E)), [], null],
    ];
    try {
      notes.vault = "V1";
      for (const [what, act, tabs, open] of steps) {
        await act();
        assert.deepEqual(notes.tabs.value, tabs, what);
        assert.equal(shown(), open, what);
      }
      await notes.open(A);
      await notes.openInTab(B);
      assert.deepEqual(staged(kelo).at(-1), { open: B, tabs: [A, B], windows: [], split: null }, "the tabs staged");
    } finally {
      stop();
    }
  });

  test("after unlock the kept note opens and its windows come back; notes gone since are left out quietly", async () => {
    openNoteId.value = null;
    const kelo = backend(workspaceText({ open: ID, tabs: [ID2, ID], windows: [ID3, ID2], split: null }));
    const notes = new NotesModel(createClient(kelo));
    notes.vault = "V1";
    await notes.restoreWorkspace();
    assert.equal(notes.current.value?.session.id, ID);
    assert.deepEqual(kelo.called("detached-window|detached_window_open").map((c) => c.args["noteId"]), [ID3, ID2]);
    assert.equal(notes.error.value, null);
    assert.deepEqual(notes.workspace(), { open: ID, tabs: [ID2, ID], windows: [ID2], split: null });
  });

  function withSplit(kelo: FakeKelo): NotesModel {
    const notes = new NotesModel(createClient(kelo));
    notes.split = new NotesModel(createClient(kelo), undefined, { list: notes.list, secondary: true });
    notes.vault = "V1";
    notes.split.vault = "V1";
    return notes;
  }

  test("a note split beside: kept with the arrangement, naming no open note; one note is never in both panes", async () => {
    openNoteId.value = null;
    const kelo = backend(null);
    const notes = withSplit(kelo);
    const stop = notes.start();
    const stopSplit = notes.split!.start();
    try {
      await notes.open(ID);
      assert.equal(await openInSplit(notes, ID2, "below"), true);
      assert.equal(notes.split!.current.value?.session.id, ID2);
      assert.equal(openNoteId.value, ID, "the page's open note is the main pane's");
      assert.deepEqual(staged(kelo).at(-1), { open: ID, tabs: [ID], windows: [], split: { note: ID2, direction: "below" } });
      // The main pane's own note is not split off.
      assert.equal(await openInSplit(notes, ID), false);
      assert.equal(notes.split!.current.value?.session.id, ID2);
      // Opening the split's note in the main pane takes it from the split.
      await notes.open(ID2);
      assert.equal(notes.current.value?.session.id, ID2);
      assert.equal(notes.split!.current.value, null);
      assert.deepEqual(staged(kelo).at(-1), { open: ID2, tabs: [ID2], windows: [], split: null });
      await openInSplit(notes, ID);
      await closeSplit(notes);
      assert.deepEqual(staged(kelo).at(-1)?.split, null);
      // A lock writes the arrangement once, with the split.
      await openInSplit(notes, ID, "beside");
      await notes.beforeLock();
      await notes.split!.beforeLock();
      assert.deepEqual(kelo.called("workspace|workspace_write").map((c) => parseWorkspace(String(c.args["descriptor"])).split), [
        { note: ID, direction: "beside" },
      ]);
    } finally {
      stop();
      stopSplit();
    }
  });

  test("after unlock the split comes back beside the kept note, and goes with a reset", async () => {
    openNoteId.value = null;
    const kelo = backend(workspaceText({ open: ID, tabs: [ID], windows: [], split: { note: ID2, direction: "below" } }));
    const notes = withSplit(kelo);
    await notes.restoreWorkspace();
    assert.equal(notes.current.value?.session.id, ID);
    assert.equal(notes.split!.current.value?.session.id, ID2);
    assert.equal(notes.splitDirection.value, "below");
    notes.reset();
    assert.equal(notes.split!.current.value, null);
  });

  test("a split note gone since is left out quietly", async () => {
    openNoteId.value = null;
    const kelo = backend(workspaceText({ open: ID, tabs: [ID], windows: [], split: { note: ID3, direction: "beside" } }));
    const notes = withSplit(kelo);
    await notes.restoreWorkspace();
    assert.equal(notes.current.value?.session.id, ID);
    assert.equal(notes.split!.current.value, null);
    assert.equal(notes.split!.error.value, null);
  });

  test("a note asked for meanwhile wins over the kept one", async () => {
    const kelo = backend(workspaceText({ open: ID, tabs: [ID], windows: [], split: null }));
    const notes = new NotesModel(createClient(kelo));
    notes.vault = "V1";
    openNoteId.value = ID2;
    await notes.restoreWorkspace();
    openNoteId.value = null;
    assert.equal(notes.current.value, null);
    assert.deepEqual(kelo.called("notes|note_read"), []);
  });
});

describe("colours and icons of the list's rows", () => {
  test("a stored colour is one of the slots; anything else draws none", () => {
    for (const [stored, css] of [["moss", "#5f8a3a"], ["clay", "#b8553a"], ["green", null], ["#A0b1C2", null], ["moss; background: url(x)", null], [undefined, null]] as const)
      assert.equal(itemColor(stored), css, String(stored));
  });
  test("a folder's icon is the symbol of its name, found by the folder's key", () => {
    const icons = { "Garden/": "leaf", "Garden/Beds/": "star", "Empty/": "", "Odd/": "🌱", Garden: "book" };
    assert.equal(folderKey(["Garden", "Beds"]), "Garden/Beds/");
    assert.equal(folderIcon(icons, ["Garden"]), "🍃");
    assert.equal(folderIcon(icons, ["Garden", "Beds"]), "★");
    for (const path of [["Empty"], ["Odd"], ["Other"]]) assert.equal(folderIcon(icons, path), null, path.join("/"));
  });
  test("a note deleted for good leaves the maps that named it, and only those", () => {
    const p = { item_colors: { n1: "moss", "A/": "clay" }, item_order: { "": ["A/", "n1", "n2"], "A/": ["n3"] } };
    assert.deepEqual(withoutNote(p, "n1"), { colors: { "A/": "clay" }, order: { "": ["A/", "n2"], "A/": ["n3"] } });
    assert.deepEqual(withoutNote(p, "n3"), { colors: null, order: { "": ["A/", "n1", "n2"], "A/": [] } });
    assert.deepEqual(withoutNote(p, "n9"), { colors: null, order: null });
  });
  test("an entry set, replaced, and taken out by none or blank", () => {
    assert.deepEqual(withEntry({ a: "red" }, "b", " blue "), { a: "red", b: "blue" });
    assert.deepEqual(withEntry({ a: "red" }, "a", "green"), { a: "green" });
    assert.deepEqual(withEntry({ a: "red", b: "x" }, "a", null), { b: "x" });
    assert.deepEqual(withEntry({ a: "red" }, "a", "  "), {});
  });
});

describe("where a new note goes", () => {
  const here = () => ["Work", "Plans"];
  const cases: { what: string; location: string | null; folder: string | null; want: string[] }[] = [
    { what: "none set: the open note's folder", location: null, folder: null, want: ["Work", "Plans"] },
    { what: "the top of the vault", location: "root", folder: "Ignored", want: [] },
    { what: "a chosen folder, as a path", location: "specific", folder: " Garden / Beds ", want: ["Garden", "Beds"] },
    { what: "a chosen folder never named: the open note's", location: "specific", folder: null, want: ["Work", "Plans"] },
  ];
  for (const c of cases)
    test(c.what, () => assert.deepEqual(newNoteFolder({ new_note_location: c.location, new_note_location_folder: c.folder }, here), c.want));
});
