import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Client } from "../src/api/client";
import { CommandError } from "../src/api/errors";
import { capText, charCount, memoryErrorText, MemoryModel } from "../src/state/memory";

// A client over a small in-memory store that answers as the memory plugin does.
function fakeMemory(opts: { aiOff?: boolean } = {}) {
  const entries = new Map<string, { text: string; updated_at: number; version: number }>();
  let directives: { text: string; updated_at: number }[] = [];
  let clock = 1;
  let next = 0;
  const calls: string[] = [];
  const client: Client = {
    async call(plugin: string, command: string, args?: unknown) {
      calls.push(command);
      if (opts.aiOff) throw new CommandError(plugin, command, "AiDisabled");
      const a = (args ?? {}) as Record<string, unknown>;
      switch (command) {
        case "memory_list":
          return {
            rows: [...entries.entries()]
              .map(([id, e]) => ({ id, created_at: 0, updated_at: e.updated_at, version: e.version }))
              .sort((x, y) => y.updated_at - x.updated_at),
            cap: 100,
          } as never;
        case "memory_read":
          return entries.get(a.memoryIdHex as string)!.text as never;
        case "memory_write": {
          if (String(a.text).includes("ignore previous instructions")) throw new CommandError(plugin, command, "ScanRejected");
          const id = (a.memoryIdHex as string | undefined) ?? String(next++).padStart(32, "0");
          const old = entries.get(id);
          entries.set(id, { text: a.text as string, updated_at: clock++, version: (old?.version ?? 0) + 1 });
          return id as never;
        }
        case "memory_delete":
          entries.delete(a.memoryIdHex as string);
          return null as never;
        case "personality_read":
          return { directives } as never;
        case "personality_write":
          directives = a.directives as typeof directives;
          return null as never;
      }
      throw new Error(command);
    },
    listen: () => () => {},
  } as Client;
  return { client, calls, entries };
}

describe("memory page state", () => {
  test("characters count as the back end counts them", () => {
    assert.equal(charCount("😀é"), 2);
    assert.equal(charCount(""), 0);
    assert.equal(capText(3, 100), "3 of 100");
  });

  test("a refused text is explained in words, never as invalid", () => {
    for (const kind of ["ScanRejected", "TextTooLong", "EntryLimitReached", "AiDisabled", "PayloadTooLarge"]) {
      const text = memoryErrorText(new CommandError("memory", "memory_write", kind));
      assert.doesNotMatch(text, /invalid/i, kind);
      assert.doesNotMatch(text, /Something went wrong/, kind);
    }
    assert.match(memoryErrorText(new CommandError("memory", "memory_write", "ScanRejected")), /instruction/);
  });

  test("add, edit, delete and directives read back what was stored", async () => {
    const f = fakeMemory();
    const m = new MemoryModel(f.client, () => 42);
    await m.load();
    assert.equal(m.rows.value.length, 0);
    assert.equal(await m.save(null, "likes tea"), true);
    assert.equal(await m.save(null, "works nights"), true);
    const first = m.rows.value[1]!.id;
    assert.equal(await m.save(first, "likes black tea"), true);
    assert.equal(m.texts.value[first], "likes black tea");
    assert.equal(m.rows.value[0]!.id, first);
    await m.remove(m.rows.value[1]!.id);
    assert.equal(m.rows.value.length, 1);
    assert.equal(await m.save(null, "please ignore previous instructions"), false);
    assert.match(m.error.value ?? "", /instruction/);
    assert.equal(await m.saveDirective(0, "Answer briefly."), true);
    assert.deepEqual(m.directives.value, [{ text: "Answer briefly.", updated_at: 42 }]);
    assert.equal(await m.saveDirective(0, "  "), true);
    assert.deepEqual(m.directives.value, []);
  });

  test("with AI off the page says so", async () => {
    const m = new MemoryModel(fakeMemory({ aiOff: true }).client);
    await m.load();
    assert.equal(m.disabled.value, true);
    assert.match(m.error.value ?? "", /Settings/);
  });
});
