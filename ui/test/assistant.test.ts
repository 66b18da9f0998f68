import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import { CommandError, describeError } from "../src/api/errors";
import { ENGINE_ERRORS, ENGINE_SENTENCES, type AiCapabilityReport } from "../src/api/inference";
import { AppModel } from "../src/state/app";
import { AssistantModel, assistantFor, composePrompt, parseTurns, turnsPayload, uuidV7 } from "../src/state/assistant";
import { memory } from "./helpers";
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

  test("one prompt's failure is a sentence naming what answered, its answer text", async () => {
    const feature = (available: boolean, cause: string | null = null) => ({ available, cause });
    let report: AiCapabilityReport = {
      compiled: true,
      backend_id: "ollama",
      backend_class: "loopback_local",
      generation: feature(true),
      transcription: feature(false, "no_model"),
      auto_tag: feature(false, "no_model"),
    };
    const kelo = new FakeKelo().on("local-inference|ai_capability_report", () => report);
    const m = new AssistantModel(createClient(kelo));
    const rows: [string, Partial<AiCapabilityReport>, string, RegExp][] = [
      ["the model server is late", {}, "Timeout", /^The model server did not answer in time/],
      ["the model server is away", {}, "Unreachable", /^The model server could not be reached\. Check its address/],
      ["a provider is away: it has no address", { backend_class: "remote" }, "Unreachable", /^The provider could not be reached\. Check the connection/],
      ["a provider answers nothing usable", { backend_class: "remote" }, "InferenceFailed", /^The provider did not give a usable answer/],
      ["the built-in engine fails", { backend_class: "in_process_local" }, "InferenceFailed", /^The model on this computer could not answer/],
      // The built-in engine stood in for a provider without consent: the consent is the cause, as What works says.
      [
        "no consent",
        { backend_class: "in_process_local", generation: feature(false, "consent_missing") },
        "NotReady",
        /may not be used until you allow Kelo to send your requests to it/,
      ],
      ["no model at all", { backend_class: "in_process_local", generation: feature(false, "no_model") }, "NotReady", /^No model is ready yet/],
    ];
    for (const [what, over, error, says] of rows) {
      report = { ...report, backend_class: "loopback_local", generation: feature(true), ...over };
      kelo.on("local-inference|infer_batch", () => {
        throw error;
      });
      m.prompt.value = "hi";
      await m.askOne();
      assert.match(m.ask.error.value ?? "", says, what);
      assert.equal(m.prompt.value, "hi", `${what}: the prompt stays`);
    }
    kelo.on("local-inference|infer_batch", ["<b>bold</b>"]);
    await m.askOne();
    assert.equal(m.answer.value, "<b>bold</b>");
    assert.equal(m.ask.error.value, null);
  });

  test("a stopped Ask keeps its prompt and says so; one thing runs at a time", async () => {
    const kelo = new FakeKelo({ "local-inference|chat_stop": null });
    const m = new AssistantModel(createClient(kelo));
    let release: (v: string[]) => void = () => {};
    kelo.on("local-inference|infer_batch", () => new Promise<string[]>((r) => (release = r)));
    m.prompt.value = "a long question";
    const done = m.askOne();
    assert.equal(m.running(), true);
    m.batchText.value = "x\ny";
    await m.askSeveral();
    assert.equal(kelo.called("local-inference|infer_batch").length, 1, "no batch beside the Ask: the stop would reach it");
    await m.stop();
    // The back end ends a stopped batch with the answers it had: none.
    release([]);
    await done;
    assert.equal(kelo.called("local-inference|chat_stop").length, 1);
    assert.equal(m.askStopped.value, true);
    assert.equal(m.answer.value, null);
    assert.equal(m.prompt.value, "a long question");
    assert.deepEqual(kelo.called("local-inference|infer_batch")[0]?.args["prompts"], ["a long question"]);
  });

  test("the page's prompt outlives the page but not the vault", () => {
    const kelo = new FakeKelo();
    const app = new AppModel(createClient(kelo), memory());
    app.unlocked.value = true;
    const m = assistantFor(app);
    m.prompt.value = "half a question";
    m.batchText.value = "one\ntwo";
    assert.equal(assistantFor(app), m, "the page comes back to the same model");
    assert.equal(assistantFor(app).prompt.value, "half a question");
    app.unlocked.value = false;
    assert.equal(m.prompt.value, "");
    assert.equal(m.batchText.value, "");
  });

  test("an Ask cut short by a lock leaves nothing behind for the next unlock", async () => {
    const kelo = new FakeKelo();
    const app = new AppModel(createClient(kelo), memory());
    app.unlocked.value = true;
    const m = assistantFor(app);
    let release: (v: string[]) => void = () => {};
    kelo.on("local-inference|infer_batch", () => new Promise<string[]>((r) => (release = r)));
    m.prompt.value = "private question";
    const done = m.askOne();
    app.unlocked.value = false;
    // The lock's teardown ends the batch with no answer.
    release([]);
    await done;
    assert.equal(m.askStopped.value, false);
    assert.equal(m.ask.error.value, null);
    assert.equal(m.prompt.value, "");
  });
});

describe("assistant conversations", () => {
  const v7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  test("two exchanges: the first creates the conversation, the second appends the whole list", async () => {
    const stored = new Map<string, string>();
    const kelo = new FakeKelo({
      "prefs|prefs_read": { chat_history_budget: null },
      "chats|chats_list": () => [...stored.keys()].map((id) => ({ id, created_at: 1, title: "t", updated_at: 2 })),
      "chats|chats_create": (a: Record<string, unknown>) => {
        stored.set("c1", a["firstTurnPayload"] as string);
        return "c1";
      },
      "chats|chats_append_turn": (a: Record<string, unknown>) => {
        stored.set(a["conversationIdHex"] as string, a["turnsPayload"] as string);
        return null;
      },
      "chats|chats_read": (a: Record<string, unknown>) => stored.get(a["conversationIdHex"] as string),
    });
    let n = 0;
    kelo.on("local-inference|infer_batch", () => [`answer ${++n}`]);
    const m = new AssistantModel(createClient(kelo));
    await m.load();
    assert.deepEqual(m.conversations.rows.value, []);
    m.prompt.value = "first question";
    await m.askOne();
    m.prompt.value = "second question";
    await m.askOne();
    assert.equal(kelo.called("chats|chats_create").length, 1);
    assert.equal(kelo.called("chats|chats_append_turn").length, 1);
    const turns = parseTurns(stored.get("c1")!);
    assert.deepEqual(
      turns.map((t) => [t.role, t.text]),
      [
        ["user", "first question"],
        ["assistant", "answer 1"],
        ["user", "second question"],
        ["assistant", "answer 2"],
      ],
    );
    for (const t of turns) assert.match(t.id, v7);
    assert.equal(new Set(turns.map((t) => t.id)).size, 4);
    // The second prompt carried the first exchange.
    const second = kelo.called("local-inference|infer_batch")[1]?.args["prompts"] as string[];
    assert.match(second[0]!, /User: first question\nAssistant: answer 1\nUser: second question/);
    assert.equal(m.conversations.rows.value.length, 1);

    // Reopened on a fresh page, the turns come back.
    const again = new AssistantModel(createClient(kelo));
    await again.load();
    await again.conversations.open("c1");
    assert.deepEqual(again.conversations.turns.value, turns);
  });

  test("a delete waits for its confirmation and a new conversation starts empty", async () => {
    const kelo = new FakeKelo({
      "chats|chats_list": [{ id: "c1", created_at: 1, title: "t", updated_at: 2 }],
      "chats|chats_delete": null,
      "chats|chats_rename": null,
      "chats|chats_read": turnsPayload([{ id: uuidV7(), role: "user", text: "q" }]),
    });
    const m = new AssistantModel(createClient(kelo));
    await m.conversations.open("c1");
    m.conversations.confirmDelete.value = "c1";
    assert.equal(kelo.called("chats|chats_delete").length, 0);
    await m.conversations.remove("c1");
    assert.deepEqual(kelo.called("chats|chats_delete")[0]?.args, { conversationIdHex: "c1" });
    assert.equal(m.conversations.openId.value, null);
    assert.deepEqual(m.conversations.turns.value, []);
    await m.conversations.rename("c1", "  Plans ");
    assert.deepEqual(kelo.called("chats|chats_rename")[0]?.args, { conversationIdHex: "c1", newTitle: "Plans" });
  });

  test("the prompt keeps the latest turns that fit the budget", () => {
    const h = [
      { id: "1", role: "user" as const, text: "aaaa" },
      { id: "2", role: "assistant" as const, text: "bbbb" },
    ];
    assert.equal(composePrompt([], "q"), "q");
    assert.equal(composePrompt(h, "q", 1000), "User: aaaa\nAssistant: bbbb\nUser: q\nAssistant:");
    assert.equal(composePrompt(h, "q", "Assistant: bbbb".length), "Assistant: bbbb\nUser: q\nAssistant:");
    assert.equal(composePrompt(h, "q", 3), "q");
    assert.match(uuidV7(0x0190a0b0c0d0), /^0190a0b0-c0d0-7/);
    assert.deepEqual(parseTurns('{"turns":[{"id":"a","role":"user","text":"x"},{"id":1},3]}'), [
      { id: "a", role: "user", text: "x" },
    ]);
    assert.deepEqual(parseTurns("not json"), []);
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
