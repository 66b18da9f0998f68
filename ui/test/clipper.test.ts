// The clipper's page side: what a clip's note holds, and that every answer
// goes back under the request id the back end gave.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createClient } from "../src/api/client";
import { ClipperModel, clipNoteText } from "../src/state/clipper";
import { installText } from "../src/ui/settings/sections/ClipperSection";
import { FakeKelo, fails } from "./fake-kelo";

const flush = () => new Promise((r) => setTimeout(r, 0));

test("a clip's note: a title when it has no heading, address and date as frontmatter, images below the body", () => {
  const long = "x".repeat(150);
  const cases: { name: string; url: string; date: string; body: string; embeds: string[]; want: string }[] = [
    { name: "bare: its first line is the title", url: "", date: "", body: "\n hello \nmore", embeds: [], want: "---\ntitle: hello\n---\n\n hello \nmore" },
    { name: "nothing to title", url: "", date: "", body: "", embeds: [], want: "" },
    { name: "a long first line", url: "", date: "", body: long, embeds: [], want: `---\ntitle: ${"x".repeat(100)}\n---\n${long}` },
    {
      name: "a heading of its own; address and date, quoted where YAML would read them otherwise",
      url: "https://example.org/?q=a: b",
      date: "2026-12-19",
      body: "# Title\n",
      embeds: [],
      want: '---\nsource: "https://example.org/?q=a: b"\nclipped: 2026-12-19\n---\n# Title\n',
    },
    {
      name: "images",
      url: "",
      date: "",
      body: "# T\ntext",
      embeds: ["![[att:ab]]", "![[att:cd]]"],
      want: "# T\ntext\n\n![[att:ab]]\n![[att:cd]]\n",
    },
  ];
  for (const c of cases)
    assert.equal(clipNoteText({ markdownBody: c.body, sourceUrl: c.url, clipDate: c.date }, c.embeds), c.want, c.name);
});

// A page whose markdown opens with a frontmatter block of its own: it may
// not place the note, make it a template, trash it or write the clip's own
// fields; its other keys join the clip's, and what was left out is said.
test("a clip's own frontmatter keeps only what the clip allows, and the notice names the rest", async () => {
  const cases: { name: string; body: string; url: string; want: string }[] = [
    {
      name: "folder and template left out, tags kept, with the clip's address",
      body: "---\nfolder: Secret\ntemplate: true\ntags: [news]\n---\n# Story\ntext\n",
      url: "https://example.org/a",
      want: "---\nsource: https://example.org/a\ntags: [news]\n---\n# Story\ntext\n",
    },
    {
      name: "nothing of the clip's own but the block: the block's other keys alone",
      body: "---\nTrashed: 2026-01-01T00:00:00Z\naliases:\n  - a\n---\n# Story\n",
      url: "",
      want: "---\naliases:\n  - a\n---\n# Story\n",
    },
    {
      name: "a block of forbidden keys only, their indented lines with them",
      body: "---\ndeleted: 2026-01-01T00:00:00Z\nfolder:\n  Work\ntitle: Fake\nsource: elsewhere\n---\n# Story\n",
      url: "",
      want: "# Story\n",
    },
  ];
  for (const c of cases) {
    assert.equal(clipNoteText({ markdownBody: c.body, sourceUrl: c.url, clipDate: "" }, []), c.want, c.name);
  }
  const kelo = new FakeKelo({ "notes|note_create": "n1", "clipper-pairing|clip_dispatch_complete": null });
  const m = new ClipperModel(createClient(kelo), { unlocked: () => true, created: () => {} });
  await m.takeClip(clip({ markdownBody: cases[0]!.body }));
  assert.equal(m.clipNotice.value, "A clip from the browser was saved as a new note. The page's own folder and template fields were left out.");
  await m.takeClip(clip({ markdownBody: "# Plain\n" }));
  assert.equal(m.clipNotice.value, "A clip from the browser was saved as a new note.");
});

function clip(over: Record<string, unknown> = {}) {
  return { requestId: "clip-3", markdownBody: "hello", captureKind: "", sourceUrl: "", clipDate: "", imageBytes: [], ...over };
}

test("clips are answered under their id: accepted, locked, failed", async () => {
  const cases: { name: string; unlocked: boolean; create: unknown; want: string; created: number }[] = [
    { name: "taken in", unlocked: true, create: "n1", want: "accepted", created: 1 },
    { name: "no vault open", unlocked: false, create: "n1", want: "locked", created: 0 },
    { name: "the note could not be written", unlocked: true, create: fails("Io"), want: "failed", created: 0 },
  ];
  for (const c of cases) {
    const kelo = new FakeKelo({ "notes|note_create": c.create, "clipper-pairing|clip_dispatch_complete": null });
    const created: string[] = [];
    const m = new ClipperModel(createClient(kelo), { unlocked: () => c.unlocked, created: (id) => created.push(id) });
    m.start();
    kelo.emit("clipper://dispatch", clip());
    await flush();
    await flush();
    const answers = kelo.calls.filter((x) => x.key === "clipper-pairing|clip_dispatch_complete").map((x) => x.args);
    assert.deepEqual(answers, [{ requestId: "clip-3", outcome: c.want }], c.name);
    assert.equal(created.length, c.created, c.name);
  }
});

test("a clip's images are imported and embedded", async () => {
  const kelo = new FakeKelo({
    "attachments|attachment_import": (a: Record<string, unknown>) => ({ id: (a.source as { bytes_b64: string }).bytes_b64 === "AQL/" ? "aa11" : "zz" }),
    "attachments|attachment_refs_apply": null,
    "notes|note_create": "n1",
    "clipper-pairing|clip_dispatch_complete": null,
  });
  const m = new ClipperModel(createClient(kelo), { unlocked: () => true, created: () => {} });
  await m.takeClip(clip({ imageBytes: [[1, 2, 255]] }));
  const note = kelo.calls.find((x) => x.key === "notes|note_create");
  assert.equal(note?.args.plaintext, "---\ntitle: hello\n---\nhello\n\n![[att:aa11]]\n");
  assert.deepEqual(kelo.calls.find((x) => x.key === "attachments|attachment_refs_apply")?.args, { noteId: "n1", attachmentIds: ["aa11"] });
});

test("accept and reject act on the request shown, by its id", async () => {
  const kelo = new FakeKelo({
    "clipper-pairing|pairing_accept": "f".repeat(64),
    "clipper-pairing|pairing_reject": null,
    "clipper-pairing|pairing_dispatch_complete": null,
  });
  const m = new ClipperModel(createClient(kelo), { unlocked: () => true, created: () => {} });
  m.start();
  kelo.emit("pairing://dispatch", { requestId: "pair-0", extensionId: "ext@a", challenge: "000007" });
  kelo.emit("pairing://dispatch", { requestId: "pair-1", extensionId: "ext@b", challenge: "123456" });
  assert.equal(m.request.value?.requestId, "pair-1");
  await m.accept();
  assert.deepEqual(
    kelo.calls.map((c) => [c.key, c.args]),
    [
      ["clipper-pairing|pairing_accept", { requestId: "pair-1" }],
      ["clipper-pairing|pairing_dispatch_complete", { requestId: "pair-1", outcome: "accepted", token: "f".repeat(64) }],
    ],
  );
  assert.equal(m.request.value, null);

  kelo.calls.length = 0;
  kelo.emit("pairing://dispatch", { requestId: "pair-2", extensionId: "ext@c", challenge: "000001" });
  await m.reject();
  assert.deepEqual(
    kelo.calls.map((c) => [c.key, c.args]),
    [
      ["clipper-pairing|pairing_reject", { requestId: "pair-2" }],
      ["clipper-pairing|pairing_dispatch_complete", { requestId: "pair-2", outcome: "rejected" }],
    ],
  );
});

test("an accept the back end refuses keeps the request on screen with the reason", async () => {
  const kelo = new FakeKelo({ "clipper-pairing|pairing_accept": fails("PersistFailed") });
  const m = new ClipperModel(createClient(kelo), { unlocked: () => true, created: () => {} });
  m.start();
  kelo.emit("pairing://dispatch", { requestId: "pair-0", extensionId: "ext@a", challenge: "000007" });
  await m.accept();
  assert.equal(m.request.value?.requestId, "pair-0");
  assert.match(m.error.value ?? "", /could not be paired/);
  assert.equal(kelo.calls.filter((c) => c.key === "clipper-pairing|pairing_dispatch_complete").length, 0);
});

test("the clipper's registration in words: off, on without a browser, on with the browsers found", () => {
  const at = (enabled: boolean, installed_browsers: string[]) => installText({ enabled, host_path: "/x", installed_browsers });
  assert.match(at(false, ["firefox"]), /^Browsers cannot reach Kelo/);
  assert.match(at(true, []), /found no Firefox, Chromium, Chrome, Edge, Brave or Vivaldi/);
  assert.equal(at(true, ["firefox", "chrome", "edge"]), "The clipper extension can reach Kelo from Firefox, Chrome, Edge.");
  assert.equal(at(true, ["chromium", "brave", "vivaldi"]), "The clipper extension can reach Kelo from Chromium, Brave, Vivaldi.");
});
