import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import { CommandError, describeError } from "../src/api/errors";
import { ENGINE_ERRORS, ENGINE_SENTENCES } from "../src/api/inference";
import { AssistantModel } from "../src/state/assistant";
import { FakeKelo } from "./fake-kelo";

describe("assistant errors", () => {
  test("a model call's bare error name becomes its kind", async () => {
    const kelo = new FakeKelo({
      "local-inference|infer": () => {
        throw "NotReady";
      },
    });
    await assert.rejects(createClient(kelo).call("local-inference", "infer", { prompt: "p" }), (e) => {
      assert.ok(e instanceof CommandError);
      assert.equal(e.kind, "NotReady");
      return true;
    });
  });

  for (const command of ["infer", "infer_ambient", "infer_batch"]) {
    test(`every engine error of ${command} has its own sentence`, () => {
      for (const kind of ENGINE_ERRORS) {
        const s = describeError(new CommandError("local-inference", command, kind));
        assert.equal(s, ENGINE_SENTENCES[kind], kind);
        assert.doesNotMatch(s, /Something went wrong/, kind);
      }
    });
  }

  const endpoint: { kind: string; detail?: unknown; says: RegExp }[] = [
    { kind: "Rejected", detail: "not_loopback", says: /must be on this computer/ },
    { kind: "Rejected", detail: "unsupported_scheme", says: /start with "http:\/\/"/ },
    { kind: "Rejected", detail: "malformed", says: /with its port/ },
    { kind: "Parse", says: /cannot be read/ },
    { kind: "Io", detail: "NoSpace", says: /disk is full/ },
  ];
  for (const c of endpoint) {
    test(`set_ai_endpoint ${c.kind} ${String(c.detail)}`, () => {
      assert.match(describeError(new CommandError("local-inference", "set_ai_endpoint", c.kind, c.detail)), c.says);
    });
  }
});

describe("assistant model", () => {
  test("ask several shows progress from its channel, and closes the channel", async () => {
    const kelo = new FakeKelo();
    let seen: string[] = [];
    const m = new AssistantModel(createClient(kelo));
    kelo.on("local-inference|infer_batch", (args: Record<string, unknown>) => {
      const ch = (args["onProgress"] as { channel: string }).channel;
      assert.match(ch, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      kelo.emit(`ipc://channel/${ch}`, 1);
      seen.push(String(m.progress.value?.done));
      assert.equal(kelo.listening(`ipc://channel/${ch}`), 1);
      return ["a1"];
    });
    m.batchText.value = "a\n\n b \n";
    await m.askSeveral();
    assert.deepEqual(kelo.calls[0]?.args["prompts"], ["a", "b"]);
    assert.deepEqual(seen, ["1"]);
    assert.deepEqual(m.answers.value, ["a1"]);
    assert.equal(m.stopped.value, false, "fewer answers without a stop is no stop");
    const ch = (kelo.calls[0]?.args["onProgress"] as { channel: string }).channel;
    assert.equal(kelo.listening(`ipc://channel/${ch}`), 0);
    seen = [];
  });

  test("a stop during the batch says stopped", async () => {
    const kelo = new FakeKelo({ "local-inference|chat_stop": null });
    const m = new AssistantModel(createClient(kelo));
    let release: (v: string[]) => void = () => {};
    kelo.on("local-inference|infer_batch", () => new Promise<string[]>((r) => (release = r)));
    m.batchText.value = "a\nb";
    const done = m.askSeveral();
    await m.stop();
    release(["a1"]);
    await done;
    assert.equal(m.stopped.value, true);
    assert.equal(kelo.called("local-inference|chat_stop").length, 1);
  });

  test("one prompt's failure is a sentence, its answer text", async () => {
    const kelo = new FakeKelo({
      "local-inference|infer": () => {
        throw "Timeout";
      },
    });
    const m = new AssistantModel(createClient(kelo));
    m.prompt.value = "hi";
    await m.askOne();
    assert.equal(m.ask.error.value, ENGINE_SENTENCES.Timeout);
    kelo.on("local-inference|infer", "<b>bold</b>");
    await m.askOne();
    assert.equal(m.answer.value, "<b>bold</b>");
  });
});

describe("local model server setting", () => {
  test("a reading that arrives after the person typed does not overwrite the fields", async () => {
    const { AiEndpointModel } = await import("../src/state/assistant");
    const kelo = new FakeKelo();
    let answer: (v: unknown) => void = () => {};
    kelo.on("local-inference|get_ai_endpoint", () => new Promise((r) => (answer = r)));
    const m = new AiEndpointModel(createClient(kelo));
    const loading = m.load();
    m.setUrl("http://127.0.0.1:1");
    answer(null);
    await loading;
    assert.equal(m.url.value, "http://127.0.0.1:1");
    kelo.on("local-inference|set_ai_endpoint", null);
    kelo.on("local-inference|get_ai_endpoint", ["http://127.0.0.1:1", "m"]);
    await m.save();
    assert.deepEqual(kelo.called("local-inference|set_ai_endpoint")[0]?.args, { url: "http://127.0.0.1:1", model: "" });
    assert.equal(m.model.value, "m");
    assert.match(m.saved.value ?? "", /after it is started again/);
  });
});

describe("models offered", () => {
  test("text models come first in the provider's order, the others marked; errors name the provider", async () => {
    const { ProviderModelsModel, modelLabel } = await import("../src/state/assistant");
    const kelo = new FakeKelo();
    kelo.on("local-inference|list_provider_models", [
      { id: "embed", text_capable: false },
      { id: "b", text_capable: true },
      { id: "img", text_capable: false },
      { id: "a", text_capable: true },
    ]);
    const m = new ProviderModelsModel(createClient(kelo));
    await m.load();
    assert.deepEqual(
      m.models.value?.map((x) => x.id),
      ["b", "a", "embed", "img"],
    );
    assert.deepEqual(m.models.value?.map(modelLabel), ["b", "a", "embed (not a text model)", "img (not a text model)"]);
    assert.match(describeError(new CommandError("local-inference", "list_provider_models", "Unreachable")), /provider could not be reached/);
    assert.equal(
      describeError(new CommandError("local-inference", "list_provider_models", "NoCredential")),
      ENGINE_SENTENCES.NoCredential,
    );
  });
});
