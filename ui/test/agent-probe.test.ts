import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { verdictSentence, type ProbeVerdict } from "../src/api/agent";
import { createClient } from "../src/api/client";
import { AgentProbeModel } from "../src/state/agent-probe";
import { FakeKelo } from "./fake-kelo";

const bar = { attempts: 3, required: 2, provisional: true };

describe("can this model edit notes", () => {
  test("the verdict in words", () => {
    const rows: [ProbeVerdict, string][] = [
      [
        { passed: true, passes: 2, threshold: { ...bar, provisional: false }, attempts: [{ kind: "passed" }, { kind: "passed" }] },
        "This model can edit notes: passed, 2 of 2.",
      ],
      [
        {
          passed: false,
          passes: 1,
          threshold: bar,
          attempts: [
            { kind: "failed", detail: "anchorDoesNotPlace" },
            { kind: "passed" },
            { kind: "failed", detail: "wrongResult" },
          ],
        },
        "This model cannot edit notes: failed, 1 of 3 passed (try 1: the passage was not found exactly once; try 3: the edit did something else). The pass mark has not been measured yet.",
      ],
      [
        { passed: false, passes: 0, threshold: bar, attempts: [{ kind: "failed", detail: "noAction" }, { kind: "failed", detail: "wrongAction" }] },
        "This model cannot edit notes: failed, 0 of 2 passed (try 1: no action; try 2: not one edit). The pass mark has not been measured yet.",
      ],
    ];
    for (const [v, want] of rows) assert.equal(verdictSentence(v), want);
  });

  test("progress on the channel, then the verdict; a gate's refusal in its own words", async () => {
    const kelo = new FakeKelo();
    let seen: string | null = null;
    const verdict: ProbeVerdict = { passed: true, passes: 2, threshold: bar, attempts: [{ kind: "passed" }, { kind: "passed" }] };
    const m = new AgentProbeModel(createClient(kelo));
    kelo.on("agent|agent_capability", (args: { onAttempt: { channel: string } }) => {
      kelo.emit(`ipc://channel/${args.onAttempt.channel}`, { attempt: 2, of: 3 });
      seen = m.progress.value;
      return verdict;
    });
    await m.check();
    assert.equal(seen, "try 2 of 3");
    assert.equal(m.progress.value, null);
    assert.match(m.sentence.value ?? "", /passed, 2 of 2/);
    kelo.on("agent|agent_capability", () => {
      throw { kind: "SlotNotUnlocked" };
    });
    await m.check();
    assert.equal(m.sentence.value, null);
    assert.match(m.error.value ?? "", /Unlock the vault first/);
  });
});
