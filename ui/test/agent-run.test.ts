import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  agentProgressSentence,
  endSentence,
  previewSentence,
  type AgentStepResult,
  type GrantPreview,
  type LoopEnd,
} from "../src/api/agent";
import { createClient } from "../src/api/client";
import { AgentRunModel, INDEX_SETTLE_MS } from "../src/state/agent-run";
import { indicesVersion } from "../src/indices/push";
import { waitFor } from "./dom";
import { FakeKelo, fails } from "./fake-kelo";

const view = { runId: "r1", scopeTotal: 1, userGrants: 1, modelGrants: 0, cancelled: false };
const empty = { edits: [], newNotes: [], settings: [], summary: "" };

function stepResult(end: LoopEnd, over: Partial<AgentStepResult> = {}): AgentStepResult {
  return { view, proposal: empty, end, iterations: 1, notesRead: 0, charsOffDevice: null, excludedCount: 0, memoryUpdated: 0, ...over };
}

describe("the agent panel", () => {
  test("a grant's preview, progress and end in words", () => {
    const previews: [GrantPreview, string][] = [
      [{ noteCount: 12, excludedCount: 3, unknownCount: 1, newTotal: 12 }, "12 notes, 3 in folders the assistant does not read, 1 unknown"],
      [{ noteCount: 1, excludedCount: 0, unknownCount: 0, newTotal: 1 }, "1 note"],
      [{ noteCount: 0, excludedCount: 2, unknownCount: 0, newTotal: 0 }, "0 notes, 2 in folders the assistant does not read"],
    ];
    for (const [p, want] of previews) assert.equal(previewSentence(p), want);
    assert.equal(agentProgressSentence({ iterations: 2, notesRead: 1, charsOffDevice: null }), "Turn 2 · 1 note read");
    assert.equal(
      agentProgressSentence({ iterations: 3, notesRead: 2, charsOffDevice: 940 }),
      "Turn 3 · 2 notes read · 940 characters sent to the provider",
    );
    const ends: [LoopEnd, string, string][] = [
      [{ kind: "finished" }, "Renamed it.", "Finished: Renamed it."],
      [{ kind: "finished" }, " ", "Finished."],
      [{ kind: "awaitingScope", request: { kind: "folder", folder: "Archive" }, reason: "older plans" }, "", "The agent asks to read the folder “Archive”: older plans"],
      [{ kind: "awaitingScope", request: { kind: "template", id: "t1", title: null }, reason: "a form" }, "", "The agent asks to read the template “t1”: a form"],
      [{ kind: "cancelled" }, "", "Cancelled."],
      [{ kind: "exhaustedIterations" }, "", "Stopped: the agent took too many turns."],
      [{ kind: "stalled", barrenIterations: 3 }, "", "Stalled: the agent stopped making progress."],
    ];
    for (const [end, summary, want] of ends) assert.equal(endSentence(end, summary), want);
  });

  test("the scope picker's grants", async () => {
    const kelo = new FakeKelo({
      "vault-indices|vault_indices_notes": [
        { noteId: "a", title: "Plan", folder: "Work" },
        { noteId: "b", title: null, folder: "Archive" },
        { noteId: "c", title: "Loose", folder: null },
      ],
      "agent|agent_preview_grant": { noteCount: 3, excludedCount: 0, unknownCount: 0, newTotal: 3 },
    });
    let open: string | null = null;
    const m = new AgentRunModel(createClient(kelo), () => open);
    await m.load();
    assert.deepEqual(m.folders.value, ["Archive", "Work"]);
    assert.deepEqual(m.grant(), { kind: "vault" });
    m.choose("note");
    assert.equal(m.grant(), null, "no note is open");
    open = "a";
    assert.deepEqual(m.grant(), { kind: "notes", value: ["a"] });
    m.choose("folder");
    m.chooseFolder("Work");
    assert.deepEqual(m.grant(), { kind: "folder", value: "Work" });
    m.choose("templates");
    assert.deepEqual(m.grant(), { kind: "allTemplates" });
    await new Promise((r) => setTimeout(r, 0));
    const previews = kelo.calls.filter((c) => c.key === "agent|agent_preview_grant").map((c) => c.args);
    assert.deepEqual(previews.at(-1), { grant: { kind: "allTemplates" } }, "no run id before a run");
  });

  test("the scope's count follows the note index as it fills after the unlock", async () => {
    let indexed = 2;
    const kelo = new FakeKelo({
      "vault-indices|vault_indices_notes": [],
      "agent|agent_preview_grant": () => ({ noteCount: indexed, excludedCount: 0, unknownCount: 0, newTotal: indexed }),
    });
    const m = new AgentRunModel(createClient(kelo));
    const stop = m.follow();
    await m.load();
    assert.equal(m.preview.value?.noteCount, 2);
    // The notes read again after the unlock reach the index in a burst: one count after it settles.
    const asked = kelo.called("agent|agent_preview_grant").length;
    for (indexed = 3; indexed <= 12; indexed++) indicesVersion.value++;
    indexed = 12;
    await waitFor(() => m.preview.value?.noteCount === 12, "the count after the index filled");
    assert.equal(kelo.called("agent|agent_preview_grant").length, asked + 1);
    stop();
    indexed = 13;
    indicesVersion.value++;
    await new Promise((r) => setTimeout(r, INDEX_SETTLE_MS * 2));
    assert.equal(m.preview.value?.noteCount, 12, "a page that left follows nothing");
  });

  test("a run opens, asks for more, is allowed and finishes", async () => {
    const kelo = new FakeKelo();
    const m = new AgentRunModel(createClient(kelo));
    const seen: string[] = [];
    kelo.on("agent|agent_start", (args: Record<string, unknown>) => {
      const a = args as { onOpen: { channel: string }; onProgress: { channel: string }; grant: unknown; task: string };
      assert.equal(a.task, "Rename the plans");
      assert.deepEqual(a.grant, { kind: "vault" });
      kelo.emit(`ipc://channel/${a.onOpen.channel}`, view);
      seen.push(`view ${m.view.value?.runId}`);
      kelo.emit(`ipc://channel/${a.onProgress.channel}`, { iterations: 1, notesRead: 0, charsOffDevice: null });
      seen.push(`progress ${m.progress.value?.iterations}`);
      return stepResult({ kind: "awaitingScope", request: { kind: "folder", folder: "Archive" }, reason: "older plans" });
    });
    m.task.value = "Rename the plans";
    await m.start();
    assert.deepEqual(seen, ["view r1", "progress 1"]);
    assert.equal(m.result.value?.end.kind, "awaitingScope");

    kelo.on("agent|agent_approve_scope", (args: Record<string, unknown>) => {
      assert.equal(args.runId, "r1");
      assert.deepEqual(args.grant, { kind: "folder", value: "Archive" });
      return stepResult(
        { kind: "finished" },
        {
          view: { ...view, modelGrants: 1, scopeTotal: 2 },
          proposal: { ...empty, edits: [{ noteId: "a", kind: "replace", anchor: "ship", replacement: "sail" }], summary: "Done." },
        },
      );
    });
    await m.allow();
    assert.equal(m.result.value?.end.kind, "finished");
    assert.equal(m.view.value?.modelGrants, 1);
    assert.equal(m.error.value, null);
  });

  test("a cancel while the model works ends the run; other failures in words", async () => {
    const kelo = new FakeKelo();
    const m = new AgentRunModel(createClient(kelo));
    m.task.value = "Tidy";
    kelo.on("agent|agent_start", fails("Cancelled"));
    await m.start();
    assert.equal(m.cancelled.value, true);
    assert.equal(m.result.value, null);
    assert.equal(m.error.value, null);
    const rows: [string, RegExp][] = [
      ["EmptyGrant", /no notes the agent may read there/],
      ["RootGrant", /top of the vault is not a folder/],
      ["AiDisabled", /switched off/],
    ];
    for (const [kind, want] of rows) {
      kelo.on("agent|agent_start", fails(kind));
      await m.start();
      assert.match(m.error.value ?? "", want, kind);
      assert.equal(m.cancelled.value, false);
    }
  });
});
