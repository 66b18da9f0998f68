import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { doc, find, type, unnamedControls, waitFor } from "./dom";
import "./dom-extra";
import { createClient } from "../src/api/client";
import type { CatalogEntry, ImportedAttachment } from "../src/api/attachments";
import { renderMarkdown } from "../src/editor/render";
import { Recorder, elapsedText, type Ticker } from "../src/recording/recorder";
import { AppModel } from "../src/state/app";
import { App } from "../src/ui/App";
import { ImportFlow, Library, base64, embeddedIds, insertionAt, removeEmbeds } from "../src/state/attachments";
import { NoteExportFlow, exportFileName, htmlDocument, splitPath } from "../src/state/note-export";
import { FakeKelo, VAULT_A, fails, summary } from "./fake-kelo";
import { memory, noteTextRules } from "./helpers";
import { extractFacts } from "../src/indices/extract";
import { setPageExtractor } from "../src/indices/facts";
import { pushNoteFacts, removeNoteFacts } from "../src/indices/push";

const IMG = "a".repeat(64);
const PDF = "b".repeat(64);
const WAV = "c".repeat(64);
const NOTE = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e70";

function entry(id: string, filename: string, content_type: string, folder = ""): CatalogEntry {
  return { id, filename, content_type, folder, size: 2048, created_at: 1700000000 };
}

function imported(id: string, filename: string, content_type = "image/png"): ImportedAttachment {
  return {
    id, content_type, filename, size: 10, created_at: 1700000000, deduplicated: false, original_size: 10, container_changed: false,
  };
}

const KNOWN: Record<string, { name: string; contentType: string }> = {
  [IMG]: { name: "garden.png", contentType: "image/png" },
  [PDF]: { name: "plan.pdf", contentType: "application/pdf" },
  [WAV]: { name: "Voice note.wav", contentType: "audio/wav" },
};

function rendered(md: string): HTMLElement {
  const box = doc.createElement("div");
  renderMarkdown(box, md, { attachment: (id) => KNOWN[id] ?? null, resolveWiki: () => null });
  return box;
}

describe("embeds in a note's text", () => {
  test("removing one attachment's embeds leaves the others and drops lines it empties", () => {
    const cases: [string, string, string][] = [
      ["its own line", `Before\n![[att:${IMG}]]\nAfter`, "Before\nAfter"],
      ["with a label, inside a line", `See ![[att:${IMG}|photo]] here`, "See  here"],
      ["twice", `![[att:${IMG}]]\n![[att:${IMG}]]\nx`, "x"],
      ["another attachment stays", `![[att:${IMG}]]\n![[att:${PDF}]]`, `![[att:${PDF}]]`],
      ["upper case is no embed of it", `![[att:${IMG.toUpperCase()}]]`, `![[att:${IMG.toUpperCase()}]]`],
    ];
    for (const [what, text, want] of cases) assert.equal(removeEmbeds(text, IMG), want, what);
    // Read as the back end reads one note, on the table both check.
    const { embeds } = noteTextRules();
    assert.ok(embeds.length > 0);
    for (const { note, ids } of embeds) assert.deepEqual(embeddedIds(note), [...ids].sort(), JSON.stringify(note));
  });

  test("the back end hears which attachments a note shows when its facts are pushed, and when it is gone", async () => {
    setPageExtractor(async (md) => extractFacts(md));
    const kelo = new FakeKelo()
      .on("vault-indices|vault_indices_apply", null)
      .on("vault-indices|vault_indices_remove", null)
      .on("vault-indices|vault_indices_persist", null)
      .on("attachments|attachment_refs_apply", null)
      .on("attachments|attachment_refs_remove", null);
    const client = createClient(kelo);
    await pushNoteFacts(client, NOTE, `# Plans\n![[att:${PDF}]]\n![[att:${IMG}|photo]]\n`);
    await waitFor(() => kelo.called("attachments|attachment_refs_apply").length === 1, "the references applied");
    assert.deepEqual(kelo.called("attachments|attachment_refs_apply")[0]?.args, { noteId: NOTE, attachmentIds: [IMG, PDF] });
    await removeNoteFacts(client, NOTE);
    await waitFor(() => kelo.called("attachments|attachment_refs_remove").length === 1, "the references removed");
    setPageExtractor(null);
  });

  test("embeds go on lines of their own after the cursor's line", () => {
    assert.deepEqual(insertionAt("# T\nsome text\nmore", 6, ["E"]), { from: 13, insert: "\nE\n" });
    assert.deepEqual(insertionAt("", 0, ["E", "F"]), { from: 0, insert: "E\nF\n" });
    assert.deepEqual(insertionAt("line\n", 5, ["E"]), { from: 5, insert: "E\n" });
  });
});

describe("embedded attachments in the rendered view", () => {
  test("images, PDFs and sounds load from the attachment scheme; nothing else loads", () => {
    const box = rendered(
      `![[att:${IMG}]]\n\n![[att:${PDF}|the plan]]\n\n![[att:${WAV}]]\n\n![[att:${"d".repeat(64)}]]\n\n` +
        "![photo](data:image/png;base64,AAAA) ![x](blob:kelo-app://localhost/1) <img src=\"data:image/png;base64,AAAA\">\n\n![[Shed]]",
    );
    const img = box.querySelector("img");
    assert.equal(img?.getAttribute("src"), `attachment://localhost/${IMG}`);
    assert.equal(img?.getAttribute("alt"), "garden.png");
    assert.equal(box.querySelector("iframe")?.getAttribute("src"), `attachment://localhost/${PDF}`);
    assert.equal(box.querySelector("iframe")?.getAttribute("title"), "plan.pdf");
    assert.equal(box.querySelector("audio")?.getAttribute("src"), `attachment://localhost/${WAV}`);
    assert.equal(box.querySelectorAll("[src]").length, 3, "only the three attachments load anything");
    for (const el of box.querySelectorAll("[src]")) assert.match(el.getAttribute("src") ?? "", /^attachment:\/\/localhost\/[0-9a-f]{64}$/);
    assert.match(box.textContent ?? "", /an attachment this vault does not hold/);
    assert.match(box.textContent ?? "", /\[photo\]/);
    assert.match(box.textContent ?? "", /<img src="data:image\/png;base64,AAAA">/, "raw HTML stays text");
    assert.match(box.textContent ?? "", /!Shed/, "an embed of a note is no attachment");
  });

  test("the exported HTML names attachments in the form the export rewrites", () => {
    const html = htmlDocument("Plans <1>", rendered(`![[att:${IMG}]]`));
    assert.match(html, new RegExp(`src="attachment://${IMG}"`));
    assert.doesNotMatch(html, /attachment:\/\/localhost/);
    assert.match(html, /<title>Plans &lt;1&gt;<\/title>/);
  });
});

describe("attaching files", () => {
  const file = (name: string, bytes: number[]) => ({ name, bytes: async () => new Uint8Array(bytes) });

  test("each file is imported as base64 with its name, in order, with progress", async () => {
    const kelo = new FakeKelo().on("attachments|attachment_import", (a: Record<string, unknown>) => {
      const src = a["source"] as { filename: string };
      return imported(src.filename === "a.png" ? IMG : PDF, src.filename);
    });
    const flow = new ImportFlow(createClient(kelo));
    const seen: string[] = [];
    flow.progress.subscribe((p) => p && seen.push(`${p.done}/${p.total} ${p.current}`));
    const rows = await flow.run([file("a.png", [137, 80, 78, 71]), file("b.pdf", [0xff, 0, 1])]);
    assert.deepEqual(rows.map((r) => r.id), [IMG, PDF]);
    assert.deepEqual(kelo.called("attachments|attachment_import").map((c) => c.args), [
      { source: { kind: "bytes_b64", bytes_b64: "iVBORw==", filename: "a.png" } },
      { source: { kind: "bytes_b64", bytes_b64: "/wAB", filename: "b.pdf" } },
    ]);
    assert.deepEqual(seen, ["0/2 a.png", "1/2 b.pdf"]);
    assert.equal(flow.progress.value, null);
  });

  test("a refused file stops the rest and says how many were attached", async () => {
    let n = 0;
    const kelo = new FakeKelo().on("attachments|attachment_import", () => {
      if (n++ === 1) throw { kind: "Oversize", detail: 70000000 };
      return imported(IMG, "a.png");
    });
    const flow = new ImportFlow(createClient(kelo));
    const rows = await flow.run([file("a.png", [1]), file("big.mov", [2]), file("c.png", [3])]);
    assert.equal(rows.length, 1);
    assert.equal(kelo.called("attachments|attachment_import").length, 2);
    assert.match(flow.task.error.value ?? "", /^1 of 3 files were attached\. .*larger than 64 MB/);
  });

  test("base64 of a file larger than one slice", () => {
    const bytes = new Uint8Array(0x8000 * 2 + 3).map((_, i) => i % 251);
    assert.equal(base64(bytes), Buffer.from(bytes).toString("base64"));
  });
});

describe("the library", () => {
  test("rename and folder changes are sent and the list read again", async () => {
    let rows = [entry(IMG, "garden.png", "image/png")];
    const kelo = new FakeKelo()
      .on("attachments|catalog_list", () => rows)
      .on("attachments|attachment_rename", (a: Record<string, unknown>) => {
        rows = [{ ...rows[0]!, filename: String(a["filename"]) }];
        return null;
      })
      .on("attachments|attachment_set_folders", (a: Record<string, unknown>) => {
        rows = [{ ...rows[0]!, folder: "Photos/2024/" }];
        assert.deepEqual(a, { assignments: [{ id: IMG, folder: " Photos//2024 " }] });
        return null;
      });
    const lib = new Library(createClient(kelo));
    await lib.refresh();
    assert.ok(await lib.rename(IMG, "roses.png"));
    assert.equal(lib.entries.value[0]?.filename, "roses.png");
    assert.equal(lib.message.value, "Renamed to roses.png.");
    assert.ok(await lib.setFolder(IMG, " Photos//2024 "));
    assert.equal(lib.message.value, "Moved to the folder Photos/2024/.");
    kelo.on("attachments|attachment_rename", fails("EmptyFilename"));
    assert.equal(await lib.rename(IMG, ""), false);
    assert.equal(lib.task.error.value, "An attachment needs a name. Type one.");
  });

  test("the clean-up removes the listed unused attachments and tells what was left", async () => {
    const kelo = new FakeKelo()
      .on("attachments|catalog_list", [entry(IMG, "a.png", "image/png"), entry(PDF, "b.pdf", "application/pdf")])
      .on("attachments|attachment_unused_list", [entry(IMG, "a.png", "image/png"), entry(PDF, "b.pdf", "application/pdf")])
      .on("attachments|attachment_clean_unused", { deleted: 1, skipped: 1, bytes_reclaimed: 2048 });
    const lib = new Library(createClient(kelo));
    await lib.listUnused();
    await lib.cleanUnused();
    assert.deepEqual(kelo.called("attachments|attachment_clean_unused")[0]?.args, { ids: [IMG, PDF] });
    assert.equal(lib.message.value, "1 unused attachment was removed (2.0 KB). 1 was left: a note uses it again.");
    assert.equal(lib.unused.value, null);
    kelo.on("attachments|attachment_unused_list", fails("CorpusIncomplete"));
    await lib.listUnused();
    assert.match(lib.task.error.value ?? "", /Not every note of this vault is on this device/);
  });
});

describe("recording", () => {
  function ticker(): Ticker & { t: number; tick(): void } {
    let fn: (() => void) | null = null;
    return {
      t: 0,
      now() {
        return this.t;
      },
      every(_ms, f) {
        fn = f;
        return () => (fn = null);
      },
      tick() {
        fn?.();
      },
    };
  }

  test("a voice note: continuation clips and the last one reach the note, with the elapsed time", async () => {
    const kelo = new FakeKelo()
      .on("attachments|voice_record_start", null)
      .on("attachments|voice_record_stop", imported(WAV, "Voice note.wav", "audio/wav"));
    const clock = ticker();
    const rec = new Recorder(createClient(kelo), clock);
    const stop = rec.start();
    const got: string[] = [];
    assert.ok(await rec.begin("voice", (c) => got.push(c.id)));
    clock.t = 65_400;
    clock.tick();
    assert.equal(elapsedText(rec.elapsed.value), "1:05");
    kelo.emit("voice-record:level", 1.7);
    assert.equal(rec.level.value, 1);
    kelo.emit("voice-record:clip", imported(IMG, "Voice note.wav", "audio/wav"));
    kelo.emit("voice-record:clip-failed", null);
    await rec.stop();
    assert.deepEqual(got, [IMG, WAV]);
    assert.equal(rec.kind.value, null);
    assert.equal(rec.failedClips.value, 1);
    assert.equal(rec.message.value, "The voice note was saved in 2 parts.");
    assert.deepEqual(kelo.called("attachments|voice_record_stop")[0]?.args, {});
    stop();
    assert.equal(kelo.listening("voice-record:clip"), 0);
  });

  test("the tray's stop request ends a meeting; its clips arrive once", async () => {
    const clip1 = imported(IMG, "Meeting.wav", "audio/wav");
    const clip2 = imported(PDF, "Meeting.wav", "audio/wav");
    const kelo = new FakeKelo()
      .on("attachments|meeting_session_start", null)
      .on("attachments|meeting_session_stop", () => {
        kelo.emit("meeting:clip", clip2);
        return { clips: [clip1, clip2] };
      });
    const rec = new Recorder(createClient(kelo), ticker());
    rec.start();
    const got: string[] = [];
    kelo.emit("meeting:tray-stop", null);
    assert.equal(kelo.called("attachments|meeting_session_stop").length, 0, "no meeting, nothing to stop");
    await rec.begin("meeting", (c) => got.push(c.id));
    kelo.emit("meeting:clip", clip1);
    kelo.emit("meeting:tray-stop", null);
    await waitFor(() => rec.kind.value === null, "the meeting stopped");
    assert.deepEqual(got, [IMG, PDF]);
    assert.equal(kelo.called("attachments|meeting_session_stop").length, 1);
  });

  test("refusals are told, and a refused start leaves nothing running", async () => {
    const kelo = new FakeKelo()
      .on("attachments|voice_record_start", fails("alreadyRecording"))
      .on("attachments|meeting_session_start", null)
      .on("attachments|meeting_session_stop", fails("noInputDevice"));
    const rec = new Recorder(createClient(kelo), ticker());
    assert.equal(await rec.begin("voice", null), false);
    assert.equal(rec.kind.value, null);
    assert.equal(rec.task.error.value, "A recording is already running. Stop it first.");
    await rec.begin("meeting", null);
    await rec.stop();
    assert.equal(rec.kind.value, null);
    assert.equal(rec.task.error.value, "Kelo found no microphone. Connect one and record again.");
    assert.equal(elapsedText(3599), "59:59");
    assert.equal(elapsedText(3600), "1:00:00");
  });
});

describe("exporting one note", () => {
  const source = {
    noteId: NOTE,
    title: "Garden: plans",
    html: async () => `<html><img src="attachment://${IMG}"></html>`,
    image: async () => new Uint8Array([137, 80]),
  };

  test("each format and the exports with attachment files call their command", async () => {
    const kelo = new FakeKelo()
      .on("notes|note_export_as_markdown", null)
      .on("notes|note_export_html", null)
      .on("notes|note_image_export", null)
      .on("notes|note_export_attachments", 2)
      .on("notes|note_export_html_attachments", 1);
    const asked: string[] = [];
    const flow = new NoteExportFlow(createClient(kelo), async (_t, name) => {
      asked.push(name);
      return `/home/me/out/${name}`;
    });
    await flow.run(source);
    flow.format.value = "image";
    flow.withAttachments.value = true; // no attachment files for an image
    await flow.run(source);
    flow.format.value = "html";
    await flow.run(source);
    assert.equal(flow.result.value, "Exported to /home/me/out/Garden plans.html with 1 attachment file.");
    flow.format.value = "markdown";
    await flow.run(source);
    assert.deepEqual(asked, ["Garden plans.md", "Garden plans.png", "Garden plans.html", "Garden plans.md"]);
    assert.deepEqual(
      kelo.calls.map((c) => [c.key, c.args]),
      [
        ["notes|note_export_as_markdown", { noteId: NOTE, targetPath: "/home/me/out/Garden plans.md", overwrite: false }],
        ["notes|note_image_export", { imageBytes: [137, 80], targetPath: "/home/me/out/Garden plans.png", overwrite: false }],
        [
          "notes|note_export_html_attachments",
          { noteId: NOTE, targetDir: "/home/me/out", noteFilename: "Garden plans.html", overwrite: false, html: await source.html() },
        ],
        ["notes|note_export_attachments", { noteId: NOTE, targetDir: "/home/me/out", noteFilename: "Garden plans.md", overwrite: false }],
      ],
    );
  });

  test("without a save dialog the path is typed; a cancelled dialog writes nothing", async () => {
    const kelo = new FakeKelo().on("notes|note_export_as_markdown", fails("TargetAlreadyExists"));
    const flow = new NoteExportFlow(createClient(kelo));
    await flow.run(source);
    assert.equal(flow.askPath.value, true);
    assert.equal(kelo.called("notes|note_export_as_markdown").length, 0);
    await flow.run(source, " /tmp/x.md ");
    assert.equal(kelo.called("notes|note_export_as_markdown")[0]?.args["targetPath"], "/tmp/x.md");
    assert.equal(flow.task.error.value, "A file with that name is already there. Choose another name.");
    const cancelled = new NoteExportFlow(createClient(kelo), async () => null);
    await cancelled.run(source);
    assert.equal(kelo.called("notes|note_export_as_markdown").length, 1);
    assert.deepEqual(splitPath("/a.md"), { dir: "/", name: "a.md" });
    assert.equal(exportFileName(" ../..", "html"), "Untitled.html");
  });
});

describe("the attachments page", () => {
  let root: HTMLElement | null = null;
  after(() => {
    if (root) render(null, root);
  });

  function backend() {
    let rows = [entry(IMG, "garden.png", "image/png"), entry(PDF, "plan.pdf", "application/pdf", "Plans/")];
    return new FakeKelo()
      .on("vault-unlock|vault_list", [summary(VAULT_A, "Home")])
      .on("vault-unlock|vault_active_id", VAULT_A)
      .on("vault-unlock|vault_is_unlocked", true)
      .on("vault-unlock|vault_storage_health", { state: "healthy" })
      .on("vault-unlock|report_user_activity", null)
      .on("vault-indices|vault_indices_hydrate", [])
      .on("vault-indices|vault_indices_notes", [{ noteId: NOTE, title: "Garden plans" }])
      .on("attachments|catalog_list", () => rows)
      .on("attachments|attachment_refs_referencing", (a: Record<string, unknown>) => (a["attachmentId"] === PDF ? [NOTE] : []))
      .on("attachments|attachment_read_extracted_text", (a: Record<string, unknown>) =>
        a["id"] === PDF ? { text: "Compost goes near the shed", source_format: "pdf", truncated: false } : null,
      )
      .on("attachments|attachment_unused_list", () => rows.filter((r) => r.id === IMG))
      .on("attachments|attachment_clean_unused", (a: Record<string, unknown>) => {
        rows = rows.filter((r) => !(a["ids"] as string[]).includes(r.id));
        return { deleted: 1, skipped: 0, bytes_reclaimed: 2048 };
      });
  }

  test("details, the OCR backlog, and the clean-up after a confirmation", async () => {
    const kelo = backend();
    doc.body.textContent = "";
    root = doc.createElement("div");
    doc.body.appendChild(root);
    const app = new AppModel(createClient(kelo), memory());
    app.start();
    render(<App app={app} />, root);
    await app.boot();
    (await find("button", "Attachments")).click();
    (await find("button", "plan.pdf")).click();
    await waitFor(() => doc.querySelector("pre[aria-label='Text in this attachment']")?.textContent === "Compost goes near the shed", "the extracted text");
    const refs = await waitFor(() => doc.querySelector("ul[aria-label='Referenced by'] button"), "the referencing note");
    assert.equal(refs.textContent, "Garden plans");
    assert.deepEqual(unnamedControls(), []);

    kelo.emit("ocr-backlog-progress", { remaining: 2, done: 1 });
    await waitFor(() => /Reading the text of attachments: 1 of 3/.test(doc.body.textContent ?? ""), "the backlog's progress");

    (await find("button", "Find unused attachments")).click();
    await waitFor(() => doc.querySelector("ul[aria-label='Unused attachments']")?.textContent === "garden.png (2.0 KB)", "the unused list");
    (await find("button", "Remove unused attachments…")).click();
    assert.equal(kelo.called("attachments|attachment_clean_unused").length, 0, "nothing removed before the confirmation");
    const confirm = await waitFor(() => doc.querySelector("[role=alertdialog][aria-label='Remove unused attachments?'] button.danger"), "the confirmation");
    (confirm as HTMLElement).click();
    await waitFor(() => /1 unused attachment was removed/.test(doc.body.textContent ?? ""), "the clean-up's report");
    assert.deepEqual(kelo.called("attachments|attachment_clean_unused")[0]?.args, { ids: [IMG] });
    await waitFor(() => !doc.querySelector("table[aria-label='Attachments of this vault']")?.textContent?.includes("garden.png"), "the list without it");

    const name = await find("textbox", "File name");
    type(name, "");
    kelo.on("attachments|attachment_rename", fails("EmptyFilename"));
    (await find("button", "Rename")).click();
    await waitFor(() => doc.querySelector("[role=alert]")?.textContent === "An attachment needs a name. Type one.", "the refusal");
  });
});
