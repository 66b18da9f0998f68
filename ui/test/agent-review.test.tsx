import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { byRole, doc, find, waitFor } from "./dom";
import type { AgentUndoResult, AppliedRun, ApplyOutcome, Proposal, ProposedEdit } from "../src/api/agent";
import { createClient } from "../src/api/client";
import type { Prefs } from "../src/api/settings";
import { AgentReviewModel, describeOutcome, describeUndo, matchRefusedEdits, settingNow } from "../src/state/agent-review";
import { extractFacts } from "../src/indices/extract";
import { setPageExtractor } from "../src/indices/facts";
import { AgentRunModel } from "../src/state/agent-run";
import { NotesModel } from "../src/state/notes";
import { openNoteId } from "../src/state/open-note";
import { activePrefs, PrefsModel } from "../src/state/prefs";
import { AgentPanel } from "../src/ui/assistant/AgentPanel";
import { FakeKelo } from "./fake-kelo";
import { indicesVersion } from "../src/indices/push";

const NOTE = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
const OTHER = "01936f3e-7a11-7c2a-9b1e-0a1b2c3d4e5f";
const TITLES: Record<string, string> = { [NOTE]: "Launch plan", [OTHER]: "Budget" };
const title = (id: string) => TITLES[id] ?? id;

const edit = (noteId: string, anchor: string, replacement: string): ProposedEdit => ({ noteId, kind: "replace", anchor, replacement });

const PROPOSAL: Proposal = {
  edits: [edit(NOTE, "Friday", "Monday"), edit(OTHER, "Twelve", "Ten")],
  newNotes: [
    { title: "Checklist", body: "- tickets\n", folder: null },
    { title: "Venues", body: "- hall\n", folder: "Plans" },
  ],
  settings: [{ intentId: "editor.date-format", value: "iso", folder: null }],
  summary: "",
};

function outcome(over: Partial<ApplyOutcome> = {}): ApplyOutcome {
  return { applied: 0, refused: [], notesWritten: [], settingsChanged: [], refusedSettings: [], notesCreated: [], refusedNewNotes: [], restorePoints: [], ...over };
}

type Sent = { runId: string; approved: ProposedEdit[]; approvedNewNotes: number[]; approvedSettings: unknown[]; approval: string };

function backend(answer: (a: Sent) => ApplyOutcome = () => outcome()) {
  const kelo = new FakeKelo().on("agent|agent_last_run", null).on("agent|agent_apply", (a: Record<string, unknown>) => answer(a as unknown as Sent));
  const review = new AgentReviewModel(createClient(kelo), title);
  review.show("r1", PROPOSAL);
  const sent = () => kelo.called("agent|agent_apply").map((c) => c.args as unknown as Sent);
  return { kelo, review, sent };
}

describe("the agent's review", () => {
  test("which approval a selection sends", async () => {
    const rows: [string, string[] | "all", string, [number, number, number]][] = [
      ["one change", ["e0"], "individual", [1, 0, 0]],
      ["one new note", ["n1"], "individual", [0, 1, 0]],
      ["one setting alone", ["s0"], "individual", [0, 0, 1]],
      ["a change and a new note", ["e0", "n0"], "bulk", [1, 1, 0]],
      ["a change and a setting", ["e1", "s0"], "bulk", [1, 0, 1]],
      ["everything", "all", "bulk", [2, 2, 1]],
    ];
    for (const [what, keys, approval, [edits, notes, settings]] of rows) {
      const { review, sent } = backend();
      if (keys === "all") await review.applyAll();
      else {
        for (const k of keys) review.tick(k, true);
        await review.applySelected();
      }
      const a = sent()[0]!;
      assert.equal(a.approval, approval, what);
      assert.equal(a.runId, "r1", what);
      assert.deepEqual([a.approved.length, a.approvedNewNotes.length, a.approvedSettings.length], [edits, notes, settings], what);
    }
    // The edits go as the run proposed them, byte for byte.
    const { review, sent } = backend();
    review.tick("e1", true);
    review.tick("e1", false);
    review.tick("e0", true);
    await review.applySelected();
    assert.deepEqual(sent()[0]!.approved, [PROPOSAL.edits[0]]);
  });

  test("refusals are matched to the sent edits by position", () => {
    const rows: [string, number, ApplyOutcome["refused"], [number, string][]][] = [
      ["every edit proposed", 3, [{ noteId: OTHER, index: 1, reason: "anchorNotFound" }], [[1, "anchorNotFound"]]],
      [
        // The first sent edit was never proposed: the routine counts the second as its first.
        "a not-proposed edit before the others",
        3,
        [
          { noteId: OTHER, index: 0, reason: "noteMoved" },
          { noteId: "", index: 0, reason: "notProposed" },
        ],
        [
          [1, "noteMoved"],
          [0, "notProposed"],
        ],
      ],
      [
        "a not-proposed edit in the middle",
        3,
        [
          { noteId: NOTE, index: 1, reason: "readFailed" },
          { noteId: "", index: 1, reason: "notProposed" },
        ],
        [
          [2, "readFailed"],
          [1, "notProposed"],
        ],
      ],
      ["a position past the sent edits is dropped", 1, [{ noteId: NOTE, index: 4, reason: "readFailed" }], []],
    ];
    for (const [what, count, refused, want] of rows)
      assert.deepEqual(
        matchRefusedEdits(count, refused).map((m) => [m.sent, m.reason]),
        want,
        what,
      );
  });

  test("the outcome in words", () => {
    const sent = {
      edits: [edit(NOTE, "Friday", "Monday"), edit(OTHER, "Twelve", "Ten"), { ...edit(NOTE, "x", "y"), kind: "append" as const }],
      notes: [
        { position: 0, note: PROPOSAL.newNotes[0]! },
        { position: 1, note: { title: "Bad\ntitle", body: "", folder: null } },
        { position: 2, note: PROPOSAL.newNotes[1]! },
      ],
      settings: [
        { intentId: "editor.date-format", value: "iso", folder: null },
        { intentId: "editor.daily-notes-folder", value: "Days", folder: null },
      ],
    };
    const v = describeOutcome(
      sent,
      outcome({
        applied: 1,
        refused: [
          { noteId: OTHER, index: 1, reason: "anchorNotFound" },
          { noteId: NOTE, index: 2, reason: "removalNeedsOwnAct" },
        ],
        notesWritten: [NOTE],
        settingsChanged: [{ intentId: "editor.date-format", previous: "dmy", previousFolder: null }],
        refusedSettings: [{ intentId: "editor.daily-notes-folder", index: 1, reason: "needsOwnAct" }],
        notesCreated: ["c0", "c2"],
        refusedNewNotes: [{ index: 1, reason: "unsafeFrontmatter" }],
        restorePoints: [[NOTE, "s1"]],
      }),
      title,
    );
    assert.deepEqual(v.written, ["Launch plan"]);
    assert.deepEqual(v.refusals, [
      "The change to “Budget”: the passage changed since the agent read it",
      "The addition to “Launch plan”: it would hide the note; apply it on its own",
      "The new note “Bad\ntitle”: a title or folder would hold a line break",
      "Daily notes folder: a setting needs its own approval: tick it alone and apply",
    ]);
    // The created ids pair with the notes that were not refused, in position order.
    assert.deepEqual(v.created, [
      { id: "c0", title: "Checklist" },
      { id: "c2", title: "Venues" },
    ]);
    assert.deepEqual(v.settings, ["Date format: “dmy” → “iso”"]);
    assert.deepEqual(v.restorePoints, ["Launch plan"]);
  });

  test("created notes leave the run's list, and the positions after them move down", async () => {
    // The first apply creates its note; later ones are refused.
    let applies = 0;
    const { review, sent } = backend((a) =>
      applies++ === 0
        ? outcome({ notesCreated: ["c0"] })
        : outcome({ refusedNewNotes: a.approvedNewNotes.map((index) => ({ index, reason: "createFailed" as const })) }),
    );
    review.tick("n0", true);
    await review.applySelected();
    assert.deepEqual(
      review.notes.value.map((n) => n.done),
      [true, false],
    );
    assert.equal(review.ticked.value.size, 0, "what was applied is no longer ticked");
    // The second note is now the run's first.
    review.tick("n1", true);
    await review.applySelected();
    assert.deepEqual(sent()[1]!.approvedNewNotes, [0]);
    // Refused, it stays to be tried again, still ticked.
    assert.equal(review.notes.value[1]!.done, false);
    assert.ok(review.ticked.value.has("n1"));
    // "Apply all" sends only what is left.
    await review.applyAll();
    const last = sent()[2]!;
    assert.deepEqual([last.approved.length, last.approvedNewNotes, last.approvedSettings.length], [2, [0], 1]);
  });

  test("a failed apply says why and marks nothing applied", async () => {
    const kelo = new FakeKelo().on("agent|agent_last_run", null).on("agent|agent_apply", () => {
      throw { kind: "StepAlreadyRunning" };
    });
    const review = new AgentReviewModel(createClient(kelo), title);
    review.show("r1", PROPOSAL);
    await review.applyAll();
    assert.match(review.error.value ?? "", /still working on this run, or its changes are being applied/);
    assert.equal(review.outcome.value, null);
    assert.equal(review.open.value.length, 5);
  });

  test("a setting's value now, from the vault's settings", () => {
    const prefs = {
      date_format: "dmy",
      daily_folder: null,
      periodic_notes: { "weekly.folder": "Weeks", "monthly.format": "YYYY-MM" },
      new_note_location: "specific",
      new_note_location_folder: "Inbox",
    } as unknown as Prefs;
    const rows: [string, { value: string | null; folder: string | null } | null][] = [
      ["editor.date-format", { value: "dmy", folder: null }],
      ["editor.daily-notes-folder", { value: null, folder: null }],
      ["editor.weekly-notes-folder", { value: "Weeks", folder: null }],
      ["editor.monthly-notes-date-format", { value: "YYYY-MM", folder: null }],
      ["editor.monthly-notes-folder", { value: null, folder: null }],
      ["files.new-note-location", { value: "specific", folder: "Inbox" }],
      ["editor.unknown", null],
    ];
    for (const [id, want] of rows) assert.deepEqual(settingNow(prefs, id), want, id);
    assert.equal(settingNow(null, "editor.date-format"), null);
  });

  test("an undo in words, and the last run asked again after it", async () => {
    const run: AppliedRun = {
      runId: "r1",
      restorePoints: [
        [NOTE, "s1"],
        [OTHER, "s2"],
      ],
      notesCreated: 1,
      settings: [
        { intentId: "editor.date-format", previous: "dmy", previousFolder: null },
        { intentId: "editor.time-format", previous: null, previousFolder: null },
      ],
    };
    const result: AgentUndoResult = { reverted: 1, failed: [OTHER, "editor.time-format"], notesCreatedNotReverted: 1, settingsReverted: 1 };
    assert.deepEqual(describeUndo(run, result, title), {
      restored: ["Launch plan"],
      notRestored: ["Budget"],
      settingsBack: 1,
      settingsNotBack: ["Time format"],
      notesStay: 1,
    });

    let slot: AppliedRun | null = run;
    const kelo = new FakeKelo()
      .on("agent|agent_last_run", () => slot)
      .on("agent|agent_undo", (a: Record<string, unknown>) => {
        assert.equal(a.runId, "r1");
        // What failed stays in the slot.
        slot = { runId: "r1", restorePoints: [[OTHER, "s2"]], notesCreated: 0, settings: [] };
        return { ...result, failed: [OTHER] };
      });
    const review = new AgentReviewModel(createClient(kelo), title);
    await review.loadLastRun();
    await review.undo();
    assert.deepEqual(review.undone.value?.notRestored, ["Budget"]);
    assert.deepEqual(review.lastRun.value?.restorePoints, [[OTHER, "s2"]]);
    kelo.on("agent|agent_undo", () => {
      throw { kind: "NoSuchRun" };
    });
    slot = null;
    await review.undo();
    assert.match(review.error.value ?? "", /can no longer be applied or undone/);
    assert.equal(review.lastRun.value, null, "no undo is offered any more");
  });
});

describe("the agent panel's review", () => {
  test("ticks, apply, the outcome with the new note as a link, and undo; what was written reaches the indices", async () => {
    let slot: AppliedRun | null = null;
    const texts: Record<string, string> = { [NOTE]: "# Launch plan\nWe ship on Monday. #launch\n", c0: "# Checklist\n- tickets\n" };
    setPageExtractor(async (md) => extractFacts(md));
    const kelo = new FakeKelo()
      .on("vault-indices|vault_indices_notes", [{ noteId: NOTE, title: "Launch plan", folder: "Plans" }])
      .on("notes|note_read", (a: Record<string, unknown>) => texts[String(a.noteId)])
      .on("vault-indices|vault_indices_apply", null)
      .on("vault-indices|vault_indices_persist", null)
      .on("attachments|attachment_refs_apply", null)
      .on("agent|agent_preview_grant", { noteCount: 1, excludedCount: 0, unknownCount: 0, newTotal: 1 })
      .on("agent|agent_last_run", () => slot)
      .on("agent|agent_apply", () => {
        slot = { runId: "r1", restorePoints: [[NOTE, "s1"]], notesCreated: 1, settings: [] };
        return outcome({ applied: 1, notesWritten: [NOTE], notesCreated: ["c0"], restorePoints: [[NOTE, "s1"]] });
      })
      .on("agent|agent_undo", () => {
        slot = null;
        return { reverted: 1, failed: [], notesCreatedNotReverted: 1, settingsReverted: 0 };
      });
    const m = new AgentRunModel(createClient(kelo));
    await m.load();
    const stop = m.follow();
    const view = { runId: "r1", scopeTotal: 1, userGrants: 1, modelGrants: 0, cancelled: false };
    const proposal = { ...PROPOSAL, edits: [PROPOSAL.edits[0]!], newNotes: [PROPOSAL.newNotes[0]!] };
    kelo.on("prefs|prefs_read", { date_format: "dmy", periodic_notes: {}, theme: null, custom_theme: null });
    const prefs = new PrefsModel(createClient(kelo));
    await prefs.load();
    activePrefs.value = prefs;
    m.result.value = { view, proposal, end: { kind: "finished" }, iterations: 2, notesRead: 1, charsOffDevice: null, excludedCount: 0, memoryUpdated: 0 };
    m.review.show("r1", proposal);
    const root = doc.createElement("div");
    doc.body.appendChild(root);
    render(<AgentPanel m={m} />, root);
    try {
      const apply = await find("button", "Apply selected");
      assert.equal((apply as HTMLButtonElement).disabled, true, "nothing ticked yet");
      assert.equal(byRole("button", "Undo the agent's last changes"), null, "nothing applied yet");
      // A setting shows what it holds now and what the agent proposes.
      assert.match(root.textContent ?? "", /Date format: “dmy” → “iso”/);
      await find("checkbox", "Apply the setting “Date format”");
      (await find("checkbox", "Apply the change to “Launch plan”")).click();
      (await find("checkbox", "Apply the new note “Checklist”")).click();
      await waitFor(() => !(apply as HTMLButtonElement).disabled, "Apply selected enabled");
      apply.click();
      const link = await find("button", "Checklist");
      assert.match(root.textContent ?? "", /1 change applied to “Launch plan”\./);
      assert.equal(kelo.called("agent|agent_apply")[0]!.args.approval, "bulk");
      await waitFor(() => byRole("checkbox", "Apply the change to “Launch plan”") === null, "the applied change no longer tickable");
      link.click();
      assert.equal(openNoteId.value, "c0");
      // The changed note and the new one are indexed with their new text, then the panel reads the index again.
      const indexed = () => kelo.called("vault-indices|vault_indices_apply").map((c) => c.args as { noteId: string; tags?: unknown });
      await waitFor(() => indexed().length === 2, "both notes indexed");
      assert.deepEqual(indexed().map((a) => a.noteId), [NOTE, "c0"]);
      assert.match(JSON.stringify(indexed()[0]), /launch/);
      await waitFor(() => kelo.called("vault-indices|vault_indices_notes").length >= 2, "the panel's notes read again");
      (await find("button", "Undo the agent's last changes")).click();
      await waitFor(() => /Restored “Launch plan”\./.test(root.textContent ?? ""), "the undo's words");
      assert.match(root.textContent ?? "", /The new note the agent made stays\./);
      await waitFor(() => byRole("button", "Undo the agent's last changes") === null, "no undo left");
      await waitFor(() => indexed().length === 3 && indexed()[2]!.noteId === NOTE, "the restored note indexed again");
    } finally {
      activePrefs.value = null;
      setPageExtractor(null);
      stop();
      render(null, root);
      root.remove();
    }
  });
});

describe("the notes follow writes made outside the page", () => {
  function notesBackend(texts: Map<string, string>, live: boolean) {
    const kelo = new FakeKelo()
      .on("notes|note_list", () => [...texts.keys()])
      .on("notes|note_titles_batch", (a: Record<string, unknown>) =>
        (a["ids"] as string[]).map((id) => ({
          Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: texts.get(id)?.split("\n")[0] ?? null, title: null },
        })),
      )
      .on("notes|note_read", (a: Record<string, unknown>) => texts.get(String(a["noteId"])) ?? "")
      .on("live|live_session_close", null);
    if (live)
      kelo
        .on("live|live_session_open", null)
        .on("live|live_session_read", () => texts.get(NOTE))
        .on("live|live_session_take_remote_splices", () => [{ from: 2, to: 5, insert: "Two" }]);
    else kelo.on("live|live_session_open", () => {
      throw { kind: "DrawingNotApplicable" };
    });
    return kelo;
  }

  const events = ["kelo://agent-notes-changed", "kelo://cli-notes-changed"] as const;
  for (const [event, live] of events.flatMap((e) => [[e, false], [e, true]] as const))
    test(`after ${event} the list reloads and the open ${live ? "live" : "plain"} note shows the change`, async () => {
      const texts = new Map([[NOTE, "# One\n"]]);
      const kelo = notesBackend(texts, live);
      const notes = new NotesModel(createClient(kelo));
      const stop = notes.start();
      notes.vault = "v";
      await notes.list.load();
      await notes.open(NOTE);
      let shown = notes.current.value!.text;
      notes.current.value!.session.attach({
        text: () => shown,
        apply: (splices) => {
          for (const sp of splices) shown = shown.slice(0, sp.from) + sp.insert + shown.slice(sp.to);
        },
        selection: () => ({ anchor: 0, head: 0 }),
      });
      texts.set(NOTE, "# Two\n");
      texts.set(OTHER, "# Made by the agent\n");
      const asked = indicesVersion.value;
      kelo.emit(event, null);
      await waitFor(() => notes.list.entries.value.has(OTHER), "the new note in the list");
      assert.ok(indicesVersion.value > asked, "views of links ask again");
      await waitFor(() => shown === "# Two\n", "the open note's new text");
      stop();
      await notes.closeCurrent();
    });
});
