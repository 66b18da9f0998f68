import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import { describeError } from "../src/api/errors";
import { isDownloadedBundle, ModelsModel } from "../src/state/models";
import { FakeKelo } from "./fake-kelo";

describe("model files", () => {
  test("choosing goes through the open dialog with a GGUF filter, then records the path", async () => {
    const kelo = new FakeKelo({
      "dialog|open": "/home/a/m.gguf",
      "local-inference|set_model_path": ({ path }: Record<string, unknown>) => String(path),
    });
    const m = new ModelsModel(createClient(kelo));
    await m.choose("generation", "Choose a text model");
    const open = kelo.called("dialog|open")[0]?.args as { options: { filters: { extensions: string[] }[] } };
    assert.deepEqual(open.options.filters[0]?.extensions, ["gguf"]);
    assert.deepEqual(kelo.called("local-inference|set_model_path")[0]?.args, { role: "generation", path: "/home/a/m.gguf" });
    assert.equal(m.paths.generation.value, "/home/a/m.gguf");

    // Cancelled in the dialog: nothing recorded.
    kelo.on("dialog|open", null);
    await m.choose("tag", "Choose a tag model");
    assert.equal(kelo.called("local-inference|set_model_path").length, 1);
  });

  test("every store and download failure is said in words", async () => {
    const kelo = new FakeKelo({
      "dialog|open": "/v/m.gguf",
      "local-inference|set_model_path": () => {
        throw "InsideVaultTree";
      },
      "local-inference|remove_model": () => {
        throw { Io: { kind: "PermissionDenied" } };
      },
      "local-inference|download_model": () => {
        throw { kind: "unknown_artifact" };
      },
    });
    const m = new ModelsModel(createClient(kelo));
    await m.choose("tag", "Choose a tag model");
    assert.match(m.tasks.tag.error.value ?? "", /inside a vault's folder/);
    await m.remove("transcription");
    assert.match(m.tasks.transcription.error.value ?? "", /not allowed/);
    await m.downloadTag();
    assert.match(m.download.error.value ?? "", /no tag model to download/);

    const client = createClient(kelo);
    for (const [thrown, words] of [
      [{ kind: "download", detail: { kind: "cancelled" } }, /cancelled/],
      [{ kind: "download", detail: { kind: "http_status", detail: 404 } }, /status 404/],
      [{ kind: "store", detail: "DigestMismatch" }, /did not match/],
      [{ kind: "store", detail: { Io: { kind: "NoSpace" } } }, /disk is full/],
    ] as const) {
      kelo.on("local-inference|download_model", () => {
        throw thrown;
      });
      const e = await client.call("local-inference", "download_model", { artifact: "tag", downloadId: "x" }).catch((x) => x);
      assert.match(describeError(e), words);
    }
  });

  test("a download shows its own progress and can be cancelled", async () => {
    let finish: (v: unknown) => void = () => {};
    const kelo = new FakeKelo({
      "local-inference|download_model": () => new Promise((r) => (finish = r)),
      "local-inference|cancel_model_download": true,
    });
    const m = new ModelsModel(createClient(kelo));
    const running = m.downloadTag();
    await new Promise((r) => setTimeout(r, 0));
    const id = kelo.called("local-inference|download_model")[0]?.args["downloadId"];
    assert.equal(typeof id, "string");
    kelo.emit("local-inference://model-download-progress", { downloadId: "other", artifact: "tag", downloaded: 9, total: 10 });
    const shown = () => m.progress.value;
    assert.equal(shown(), null);
    kelo.emit("local-inference://model-download-progress", { downloadId: id, artifact: "tag", downloaded: 4, total: 10 });
    assert.equal(shown()?.downloaded, 4);
    await m.cancel();
    assert.deepEqual(kelo.called("local-inference|cancel_model_download")[0]?.args, { downloadId: id });
    finish("/d/models/tag-0123456789ab/model.gguf");
    await running;
    assert.equal(m.paths.tag.value, "/d/models/tag-0123456789ab/model.gguf");
    assert.equal(kelo.listening("local-inference://model-download-progress"), 0);
  });

  test("the page knows which removals delete a downloaded bundle", () => {
    assert.ok(isDownloadedBundle("/home/a/.local/share/app/models/tag-0123456789ab/model.gguf"));
    assert.ok(!isDownloadedBundle("/home/a/models/tag.gguf"));
    assert.ok(!isDownloadedBundle(null));
  });
});
