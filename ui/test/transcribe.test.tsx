import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { doc, find, waitFor } from "./dom";
import "./dom-extra";
import { createClient } from "../src/api/client";
import type { CatalogEntry } from "../src/api/attachments";
import { describeError } from "../src/api/errors";
import { ENGINE_ERRORS } from "../src/api/inference";
import { AppModel } from "../src/state/app";
import { Transcript, isWav } from "../src/state/transcribe";
import { App } from "../src/ui/App";
import { FakeKelo, VAULT_A, summary } from "./fake-kelo";
import { memory } from "./helpers";

const WAV = "c".repeat(64);
const PDF = "b".repeat(64);

function entry(id: string, filename: string, content_type: string): CatalogEntry {
  return { id, filename, content_type, folder: "", size: 2048, created_at: 1700000000 };
}

// The transcribe command as the back end runs it: each window's text on the channel, then the whole.
type Speak = (say: (segment: string) => void, args: Record<string, unknown>) => Promise<string>;

function backend(speak: Speak, stored: string | null = null) {
  const kelo = new FakeKelo()
    .on("vault-unlock|vault_list", [summary(VAULT_A, "Home")])
    .on("vault-unlock|vault_active_id", VAULT_A)
    .on("vault-unlock|vault_is_unlocked", true)
    .on("vault-unlock|vault_storage_health", { state: "healthy" })
    .on("vault-unlock|report_user_activity", null)
    .on("vault-indices|vault_indices_hydrate", [])
    .on("vault-indices|vault_indices_notes", [])
    .on("attachments|catalog_list", () => [entry(WAV, "Voice note.wav", "audio/wav"), entry(PDF, "plan.pdf", "application/pdf")])
    .on("attachments|attachment_refs_referencing", [])
    .on("attachments|attachment_read_extracted_text", null)
    .on("local-inference|read_transcript", () => stored)
    .on("local-inference|chat_stop", null);
  kelo.on("local-inference|transcribe", (args: Record<string, unknown>) => {
    const channel = (args["onSegment"] as { channel: string }).channel;
    return speak((s) => kelo.emit(`ipc://channel/${channel}`, s), args);
  });
  return kelo;
}

let root: HTMLElement | null = null;
async function openRecording(kelo: FakeKelo): Promise<void> {
  if (root) render(null, root);
  doc.body.textContent = "";
  root = doc.createElement("div");
  doc.body.appendChild(root);
  const app = new AppModel(createClient(kelo), memory());
  app.start();
  render(<App app={app} />, root);
  await app.boot();
  (await find("button", "Attachments")).click();
  (await find("button", "Voice note.wav")).click();
  await waitFor(() => {
    const t = doc.querySelector("section.transcript");
    return t && !/Reading…/.test(t.textContent ?? "");
  }, "the stored transcript asked for");
}
after(() => {
  if (root) render(null, root);
});

const shown = () => doc.querySelector("pre[aria-label='Transcript text']")?.textContent ?? null;
const tick = () => new Promise((r) => setTimeout(r, 5));

describe("a recording's transcript", () => {
  test("Transcribe shows each part as it arrives, then the whole; the text is never markup", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const kelo = backend(async (say) => {
      say("<b>Hello</b> there. ");
      await held;
      say("Second part.");
      return "<b>Hello</b> there. Second part.";
    });
    await openRecording(kelo);
    await waitFor(() => /not been transcribed yet/.test(doc.body.textContent ?? ""), "no transcript yet");
    (await find("button", "Transcribe")).click();
    await waitFor(() => shown() === "<b>Hello</b> there. ", "the first part");
    assert.equal(doc.querySelector("pre[aria-label='Transcript text'] b"), null, "no element made of the text");
    assert.match(doc.querySelector("[role=status]")?.textContent ?? "", /Transcribing on this computer/);
    assert.deepEqual(kelo.called("local-inference|transcribe")[0]?.args["attachmentId"], WAV);
    release();
    await waitFor(() => shown() === "<b>Hello</b> there. Second part.", "the whole transcript");
    await find("button", "Transcribe again");
  });

  test("a stored transcript shows on a later visit without transcribing", async () => {
    const kelo = backend(async () => "never", "Buy milk and bread.");
    await openRecording(kelo);
    await waitFor(() => shown() === "Buy milk and bread.", "the stored transcript");
    assert.equal(kelo.called("local-inference|transcribe").length, 0);
    assert.deepEqual(kelo.called("local-inference|read_transcript")[0]?.args, { attachmentId: WAV });
  });

  test("Stop asks the back end to stop and says the text is not kept", async () => {
    let stop!: () => void;
    const stopped = new Promise<void>((r) => (stop = r));
    const kelo = backend(async (say) => {
      say("First window. ");
      await stopped;
      return "First window. ";
    });
    kelo.on("local-inference|chat_stop", () => {
      stop();
      return null;
    });
    await openRecording(kelo);
    (await find("button", "Transcribe")).click();
    await waitFor(() => shown() === "First window. ", "the first part");
    (await find("button", "Stop")).click();
    await waitFor(() => /not kept/.test(doc.body.textContent ?? ""), "the stop's hint");
    assert.equal(kelo.called("local-inference|chat_stop").length, 1);
    assert.equal(shown(), "First window. ");
  });

  test("failures are said in words", async () => {
    const cases: [string, RegExp][] = [
      ["AudioTooLong", /longer than 34 minutes/],
      ["FeatureOff", /Write down what voice notes say/],
      ["NoModel", /No speech model is chosen/],
      ["TranscriptionFailed", /Only WAV files of 16-bit sound/],
    ];
    for (const [kind, words] of cases) {
      const kelo = backend(async () => {
        throw kind;
      });
      await openRecording(kelo);
      (await find("button", "Transcribe")).click();
      const alert = await waitFor(() => {
        const a = doc.querySelector("section.transcript [role=alert]");
        return a?.textContent ? a : null;
      }, `the failure ${kind}`);
      assert.match(alert.textContent ?? "", words, kind);
      assert.equal(shown(), null, kind);
      await tick();
    }
  });

  test("only WAV attachments offer a transcript, and every engine failure of it has a sentence", async () => {
    assert.ok(isWav("audio/wav", "x.bin"));
    assert.ok(isWav("application/octet-stream", "Memo.WAV"));
    assert.ok(!isWav("audio/mpeg", "talk.mp3"));
    const kelo = backend(async () => "");
    await openRecording(kelo);
    (await find("button", "plan.pdf")).click();
    await waitFor(() => doc.querySelector("section[aria-label='Attachment details'] h2")?.textContent === "plan.pdf", "the PDF");
    assert.equal(doc.querySelector("section.transcript"), null);

    const client = createClient(new FakeKelo());
    for (const kind of ENGINE_ERRORS) {
      const failing = new FakeKelo().on("local-inference|transcribe", () => {
        throw kind;
      });
      const t = new Transcript(createClient(failing), WAV);
      await t.start();
      assert.ok(t.task.error.value && !/went wrong/i.test(t.task.error.value), kind);
      assert.equal(t.text.value, null);
    }
    const e = await client.call("local-inference", "read_transcript", { attachmentId: WAV }).catch((x) => x);
    assert.ok(describeError(e).length > 0);
  });
});
