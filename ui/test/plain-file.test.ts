import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import { PlainFiles } from "../src/state/plain-file";
import { FakeKelo, fails } from "./fake-kelo";

const opened = (handle: number, content: string, baseHash: string) => ({ handle, name: `f${handle}.md`, content, baseHash });

describe("plain files", () => {
  test("collects what opened before it listened, then what is announced; one entry per handle", async () => {
    const kelo = new FakeKelo({ "plain-file|plain_file_take_unclaimed": [opened(1, "a", "h1")] });
    const files = new PlainFiles(createClient(kelo));
    files.start();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(files.current()?.text, "a");
    kelo.emit("plain-file:opened", opened(1, "a again", "h1b"));
    kelo.emit("plain-file:opened", opened(2, "b", "h2"));
    assert.deepEqual(files.files.value.map((f) => [f.handle, f.text]), [[1, "a again"], [2, "b"]]);
    assert.equal(files.active.value, 2);
  });

  test("saves against the base it read, keeps the new base, and after a conflict saves only once reloaded", async () => {
    const bases: unknown[] = [];
    let onDisk = "h1";
    const kelo = new FakeKelo({
      "plain-file|plain_file_take_unclaimed": [],
      "plain-file|plain_file_write": (a: Record<string, unknown>) => {
        bases.push(a["expectedBase"]);
        if (a["expectedBase"] !== onDisk) throw { kind: "conflict" };
        onDisk = `after ${String(a["content"])}`;
        return onDisk;
      },
      "plain-file|plain_file_read": () => ({ content: "theirs", baseHash: onDisk }),
    });
    const files = new PlainFiles(createClient(kelo));
    files.start();
    kelo.emit("plain-file:opened", opened(1, "a", "h1"));
    await files.save("one");
    await files.save("two");
    assert.deepEqual(bases, ["h1", "after one"]);
    assert.equal(files.status.value, "saved");

    onDisk = "changed elsewhere";
    await files.save("three");
    assert.equal(files.status.value, "conflict");
    assert.match(files.error.value ?? "", /Another program changed/);
    await files.reload();
    assert.equal(files.current()?.text, "theirs");
    await files.save("four");
    assert.equal(files.status.value, "saved");
    assert.equal(bases.at(-1), "changed elsewhere");
  });

  test("a copy refused inside the app's folders says so; closing shows the file before", async () => {
    const kelo = new FakeKelo({
      "plain-file|plain_file_take_unclaimed": [opened(1, "a", "h1"), opened(2, "b", "h2")],
      "plain-file|plain_file_save_copy": fails("invalid_destination"),
      "plain-file|plain_file_close": null,
    });
    const files = new PlainFiles(createClient(kelo));
    files.start();
    await new Promise((r) => setTimeout(r, 0));
    await files.saveCopy("b");
    assert.match(files.error.value ?? "", /cannot be saved inside Kelo/);
    await files.close();
    assert.equal(files.active.value, 1);
    await files.close();
    assert.equal(files.active.value, null);
  });
});
