import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Client } from "../src/api/client";
import { CommandError } from "../src/api/errors";
import { progressText, providerSubject, SeedModel, seedErrorText } from "../src/state/seeding";

interface Call {
  plugin: string;
  command: string;
  args: Record<string, unknown>;
}

// A client that answers the seeding commands as the plugins do; `generate`
// decides each run's answer.
function fakeSeeding(opts: { remote?: boolean; generate?: (args: Record<string, unknown>) => unknown } = {}) {
  const calls: Call[] = [];
  let progress: ((m: unknown) => void) | null = null;
  const client: Client = {
    async call(plugin: string, command: string, args?: unknown) {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ plugin, command, args: a });
      switch (command) {
        case "seed_memory_status":
          return {
            notes: 2,
            folders: 1,
            tags: 0,
            seedEntries: 1,
            seededAt: 5,
            provider: opts.remote ? "remote" : "ollama",
            remote: opts.remote === true,
          } as never;
        case "seed_memory_payload":
          return { notes: 2, folders: 1, tags: 0, excludedNotes: 0, titlesOmitted: 0, payload: "VAULT OUTLINE\n", chars: 14 } as never;
        case "seed_memory_generate":
          progress?.({ phase: "asking", done: 0, total: 1 });
          return (opts.generate ?? (() => ({ candidates: [{ text: "a" }, { text: "b" }, { text: "c" }], notesRead: 0, foldersRead: [] })))(a) as never;
        case "seed_memory_cancel":
          return null as never;
        case "memory_seed_apply":
          return { ids: (a.candidates as string[]).map((_, i) => String(i)), replaced: a.replaceExisting ? 1 : 0, live_count: 3 } as never;
      }
      throw new Error(command);
    },
    listen: () => () => {},
    channel(onMessage) {
      progress = onMessage as (m: unknown) => void;
      return { arg: { channel: "c" }, close: () => (progress = null) };
    },
  } as Client;
  return { client, calls, commands: () => calls.map((c) => c.command) };
}

describe("suggestions from the notes", () => {
  test("status, outline, a run, one unticked and edited, the rest kept in order", async () => {
    const f = fakeSeeding();
    let stored = 0;
    const m = new SeedModel(f.client, async () => void stored++, () => "job-1");
    await m.open();
    assert.equal(m.stage.value, "preview");
    assert.equal(m.payload.value?.payload, "VAULT OUTLINE\n");
    await m.generate();
    assert.equal(m.stage.value, "review");
    assert.equal(m.progress.value, null, "the progress line goes once the run settled");
    assert.deepEqual(f.calls.find((c) => c.command === "seed_memory_generate")?.args.remoteConsent, false);
    m.toggle(1, false);
    m.edit(2, "c, edited");
    assert.equal(await m.keep(), true);
    const apply = f.calls.find((c) => c.command === "memory_seed_apply")!;
    assert.deepEqual(apply.args, { candidates: ["a", "c, edited"], replaceExisting: false });
    assert.equal(stored, 1);
    assert.match(m.message.value ?? "", /Kept 2 suggestions/);
    assert.equal(m.stage.value, "closed");
  });

  test("a provider outside this computer is asked about first, and nothing runs without the answer", async () => {
    const f = fakeSeeding({ remote: true });
    const m = new SeedModel(f.client);
    await m.open();
    await m.generate();
    assert.equal(m.stage.value, "consent");
    assert.ok(!f.commands().includes("seed_memory_generate"));
    await m.generate(true);
    assert.equal(f.calls.find((c) => c.command === "seed_memory_generate")?.args.remoteConsent, true);
  });

  test("a selection that turned remote since the status asks then", async () => {
    const f = fakeSeeding({
      generate: () => {
        throw new CommandError("local-inference", "seed_memory_generate", "RemoteConsentRequired");
      },
    });
    const m = new SeedModel(f.client);
    await m.open();
    await m.generate();
    assert.equal(m.stage.value, "consent");
    assert.equal(m.status.value?.remote, true);
    assert.equal(m.error.value, null);
  });

  test("cancel names the running job", async () => {
    let release: (v: unknown) => void = () => {};
    const f = fakeSeeding({ generate: () => new Promise((r) => (release = r)) });
    const m = new SeedModel(f.client, async () => {}, () => "job-7");
    await m.open();
    const run = m.generate();
    await new Promise((r) => setTimeout(r, 0));
    await m.cancel();
    assert.deepEqual(f.calls.find((c) => c.command === "seed_memory_cancel")?.args, { jobId: "job-7" });
    release({ candidates: [], notesRead: 0, foldersRead: [] });
    await run;
    assert.equal(m.message.value, "The model had nothing to suggest.");
  });

  test("every refusal is said in words", () => {
    const cases: [string, unknown, RegExp][] = [
      ["AiDisabled", undefined, /switched off/],
      ["SlotNotUnlocked", undefined, /locked/],
      ["JobBusy", undefined, /already being made/],
      ["RemoteConsentRequired", undefined, /allow/],
      ["VaultUnreadable", undefined, /could not read/],
      ["Engine", "timeout", /did not answer in time/],
      ["Engine", "join_failed", /stopped unexpectedly/],
      ["MalformedOutput", undefined, /could not be read as suggestions/],
      ["Cancelled", undefined, /Stopped/],
      ["NoBodiesReadable", undefined, /could not be read/],
      ["SeedEmpty", undefined, /Tick at least one/],
      ["SeedCandidateRefused", { index: 1, reason: "scanRejected" }, /Suggestion 2 .*instruction/],
      ["SeedCandidateRefused", { index: 0, reason: "textTooLong" }, /Suggestion 1 .*2000 characters/],
      ["SeedCandidateRefused", { index: 0, reason: "empty" }, /empty/],
      ["SeedCapExceeded", { cap: 100, remaining: 0, requested: 3 }, /room for 0 more, not 3/],
    ];
    for (const [kind, detail, want] of cases) {
      const text = seedErrorText(new CommandError("local-inference", "seed_memory_generate", kind, detail));
      assert.match(text, want, kind);
      assert.doesNotMatch(text, /Something went wrong|invalid/i, kind);
    }
    assert.equal(progressText({ phase: "reading", done: 2, total: 5 }), "Reading notes: 2 of 5");
    assert.equal(providerSubject("remote"), "Your model provider");
  });
});
