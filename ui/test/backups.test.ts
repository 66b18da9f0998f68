import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import type { ScheduleRecord } from "../src/api/backup";
import { BackupsModel, RETRY_MS, backupDue, backupNames, carriedText, freeName } from "../src/state/backups";
import { ImportFlow, markCollisions, type PlannedNote } from "../src/state/import";
import { RestoreFlow, restoredText } from "../src/state/restore";
import { factsOf } from "../src/state/notes-text";
import { FakeKelo, VAULT_A, VAULT_B, fails, summary } from "./fake-kelo";
import { model } from "./helpers";

const DAY = 24 * 3_600_000;
const NOW = 1_800_000_000_000;

function record(over: Partial<ScheduleRecord> = {}): ScheduleRecord {
  return {
    enabled: true,
    interval: "daily",
    targetFolder: "/backups",
    retentionN: 7,
    lastScheduledSuccessAt: null,
    lastBackupAttemptAt: null,
    lastBackupStatus: "never",
    trackedBackups: 0,
    ...over,
  };
}

describe("when a scheduled backup is due", () => {
  const cases: { name: string; r: ScheduleRecord; atUnlock?: boolean; due: boolean }[] = [
    { name: "never ran", r: record(), due: true },
    { name: "switched off", r: record({ enabled: false }), due: false },
    { name: "no folder", r: record({ targetFolder: null }), due: false },
    { name: "daily, ran 23 hours ago", r: record({ lastScheduledSuccessAt: NOW - DAY + 3_600_000, lastBackupStatus: "success" }), due: false },
    { name: "daily, ran a day ago", r: record({ lastScheduledSuccessAt: NOW - DAY, lastBackupStatus: "success" }), due: true },
    { name: "weekly, ran 6 days ago", r: record({ interval: "weekly", lastScheduledSuccessAt: NOW - 6 * DAY }), due: false },
    { name: "weekly, ran 8 days ago", r: record({ interval: "weekly", lastScheduledSuccessAt: NOW - 8 * DAY }), due: true },
    { name: "each unlock, at an unlock", r: record({ interval: "every-unlock", lastScheduledSuccessAt: NOW - 1000 }), atUnlock: true, due: true },
    { name: "each unlock, later on", r: record({ interval: "every-unlock" }), atUnlock: false, due: false },
    { name: "failed a moment ago: waits before trying again", r: record({ lastBackupStatus: "failed", lastBackupAttemptAt: NOW - 60_000 }), due: false },
    { name: "failed long enough ago", r: record({ lastBackupStatus: "failed", lastBackupAttemptAt: NOW - RETRY_MS }), due: true },
    { name: "a success time in the future (the clock went back)", r: record({ lastScheduledSuccessAt: NOW + DAY }), due: true },
  ];
  for (const c of cases) test(c.name, () => assert.equal(backupDue(c.r, NOW, c.atUnlock ?? false), c.due));
});

test("a backup's file name stays free of the names in its folder, and the list shows backups only", () => {
  const name = "Kelo backup 2027-01-15 0800.kelo-backup";
  assert.equal(freeName(name, new Set()), name);
  assert.equal(freeName(name, new Set([name, "Kelo backup 2027-01-15 0800 (2).kelo-backup"])), "Kelo backup 2027-01-15 0800 (3).kelo-backup");
  assert.deepEqual(
    backupNames([
      { name: "a.kelo-backup", is_dir: false, link: null },
      { name: "b.kelo-backup", is_dir: false, link: null },
      { name: "dir.kelo-backup", is_dir: true, link: null },
      { name: "l.kelo-backup", is_dir: false, link: { status: "outside" } },
      { name: "notes.md", is_dir: false, link: null },
    ]),
    ["b.kelo-backup", "a.kelo-backup"],
  );
});

function backups(kelo: FakeKelo, now = NOW) {
  return new BackupsModel(createClient(kelo), { vaultId: () => VAULT_A, now: () => now });
}

describe("scheduled backups", () => {
  const fixed = (k: FakeKelo, r: ScheduleRecord) =>
    k
      .on("backup|backup_schedule_read", r)
      .on("backup|backup_default_filename", "Kelo backup 2027-01-15 0800.kelo-backup")
      .on("importer|import_read_dir", [{ name: "Kelo backup 2027-01-15 0800.kelo-backup", is_dir: false, link: null }])
      .on("backup|backup_schedule_record_result", null);

  test("a due backup goes into the folder under a free name and is recorded as a success", async () => {
    const kelo = fixed(new FakeKelo(), record()).on("backup|vault_export_backup", { members: 3, bytes: 9, notes: 1, snapshots: 0, attachments: 0, prefs_included: true });
    await backups(kelo).runDue(false);
    const written = "/backups/Kelo backup 2027-01-15 0800 (2).kelo-backup";
    assert.deepEqual(kelo.called("backup|vault_export_backup")[0]?.args, { vaultId: VAULT_A, destination: written });
    assert.deepEqual(kelo.called("backup|backup_schedule_record_result")[0]?.args, { vaultId: VAULT_A, success: true, writtenPath: written });
  });

  test("a failed backup is recorded as a failure and said", async () => {
    const kelo = fixed(new FakeKelo(), record()).on("backup|vault_export_backup", fails("Io", { io_error_kind: "NoSpace" }));
    const m = backups(kelo);
    await m.runDue(false);
    assert.deepEqual(kelo.called("backup|backup_schedule_record_result")[0]?.args, { vaultId: VAULT_A, success: false });
    assert.match(m.scheduledError.value ?? "", /disk is full/);
  });

  test("a scheduled backup the person cancels, or one that met another unlock or export, is not recorded as a failure", async () => {
    const kelo = fixed(new FakeKelo(), record()).on("backup|vault_export_backup", fails("Cancelled"));
    const m = backups(kelo);
    await m.runDue(false);
    assert.equal(m.scheduledError.value, "The backup was cancelled; nothing was left behind.");
    kelo.on("backup|vault_export_backup", fails("AuthOperationInProgress"));
    await m.runDue(false);
    assert.equal(kelo.called("backup|vault_export_backup").length, 2);
    assert.equal(kelo.called("backup|backup_schedule_record_result").length, 0);
  });

  test("nothing runs or is recorded when the backup is not due", async () => {
    const kelo = fixed(new FakeKelo(), record({ lastScheduledSuccessAt: NOW - 1000, lastBackupStatus: "success" }));
    await backups(kelo).runDue(false);
    assert.equal(kelo.called("backup|vault_export_backup").length, 0);
    assert.equal(kelo.called("backup|backup_schedule_record_result").length, 0);
  });
});

describe("a backup made now", () => {
  const base = () => new FakeKelo().on("backup|backup_default_filename", "Kelo backup.kelo-backup").on("importer|import_read_dir", []);

  test("the dialog cancelled: nothing is written", async () => {
    const kelo = base().on("dialog|save", null);
    const m = backups(kelo);
    await m.backUpNow();
    assert.equal(kelo.called("backup|vault_export_backup").length, 0);
    assert.equal(m.task.error.value, null);
  });

  test("the progress shows while it runs, then what the backup holds; a cancel is said as such", async () => {
    let release: () => void = () => {};
    const kelo = base()
      .on("dialog|save", "/out/b.kelo-backup")
      .on("backup|vault_export_backup", () => new Promise((resolve) => (release = () => resolve({ members: 5, bytes: 1, notes: 2, snapshots: 1, attachments: 1, prefs_included: true }))));
    const m = backups(kelo);
    const running = m.backUpNow();
    await new Promise((r) => setTimeout(r, 0));
    kelo.emit("backup://progress", { done: 1, total: 4, phase: "verify" });
    assert.equal(m.running.value, "manual");
    assert.equal(m.progress.value?.done, 1);
    release();
    await running;
    assert.equal(m.running.value, null);
    assert.match(m.result.value ?? "", /2 notes with their earlier versions, 1 attachment and 1 older copy kept apart/);
    assert.equal(m.written.value, "/out/b.kelo-backup");
    assert.equal(kelo.listening("backup://progress"), 0);

    kelo.on("backup|vault_export_backup", fails("Cancelled"));
    await m.backUpNow();
    assert.equal(m.task.error.value, "The backup was cancelled; nothing was left behind.");
  });
});

describe("restoring a backup", () => {
  const outcome = { vault_id: VAULT_B, members: 4, bytes: 10, notes: 3, snapshots: 0, attachments: 1, collided_vault_id: null, skipped: [] };

  test("a vault already here is asked about, then restored beside it; the new vault is listed and unlocks on its screen", async () => {
    const kelo = new FakeKelo()
      .on("vault-unlock|vault_list", [summary(VAULT_A, "Home")])
      .on("backup|vault_restore_backup", fails("VaultAlreadyExists", { vault_id: VAULT_A }));
    const { app } = model(kelo);
    await app.refreshVaults();
    const flow = new RestoreFlow(app, "/b/x.kelo-backup");
    await flow.restore();
    assert.deepEqual(flow.question.value, { kind: "collision", existing: "Home" });
    kelo.on("backup|vault_restore_backup", outcome).on("vault-unlock|vault_list", [summary(VAULT_A, "Home"), summary(VAULT_B, "Home")]);
    await flow.restore({ keepBoth: true });
    assert.deepEqual(kelo.called("backup|vault_restore_backup").map((c) => c.args), [
      { source: "/b/x.kelo-backup", options: null },
      { source: "/b/x.kelo-backup", options: { on_collision: "keep-both", salvage: false } },
    ]);
    assert.equal(flow.question.value, null);
    assert.equal(app.vaults.value.length, 2);
    flow.unlockRestored();
    assert.deepEqual(app.route.value, { name: "unlock", vaultId: VAULT_B });
  });

  test("a check before the restore counts the notes with the backup's password and closes the backup, whatever the count gave", async () => {
    const kelo = new FakeKelo()
      .on("importer|import_source_open_backup", "src")
      .on("importer|import_source_list_notes", ["a", "b"])
      .on("importer|import_source_close_backup", null);
    const flow = new RestoreFlow(model(kelo).app, "/b/x.kelo-backup");
    await flow.inspect({ password: "pw" });
    assert.deepEqual(kelo.called("importer|import_source_open_backup")[0]?.args, { backupPath: "/b/x.kelo-backup", password: "pw" });
    assert.equal(flow.holds.value, "The password opens this backup. It holds 2 notes.");
    kelo.on("importer|import_source_list_notes", fails("SessionClosed"));
    await flow.inspect({ password: "pw" });
    assert.equal(flow.holds.value, null);
    assert.equal(kelo.called("importer|import_source_close_backup").length, 2);
    assert.equal(kelo.called("backup|vault_restore_backup").length, 0, "a check restores nothing");
  });

  test("a damaged backup offers to restore what is intact; a file that is no backup offers nothing", async () => {
    const kelo = new FakeKelo().on("vault-unlock|vault_list", []).on("backup|vault_restore_backup", fails("DamagedBackup"));
    const flow = new RestoreFlow(model(kelo).app, "/b/x.kelo-backup");
    await flow.restore();
    assert.deepEqual(flow.question.value, { kind: "damaged" });
    kelo.on("backup|vault_restore_backup", fails("NotABackupFile"));
    await flow.restore({ salvage: true });
    assert.equal(flow.question.value, null);
    assert.match(flow.task.error.value ?? "", /not a Kelo backup/);
  });
});

describe("importing a folder of notes", () => {
  // root/: a.md, b.md (taken), c.txt, .git/, sub/ (d.md, bad.md not UTF-8), out (a link outside), again.md (a link inside)
  const tree: Record<string, { name: string; is_dir: boolean; link: unknown }[]> = {
    "/n/Garden": [
      { name: "b.md", is_dir: false, link: null },
      { name: "a.md", is_dir: false, link: null },
      { name: "c.txt", is_dir: false, link: null },
      { name: ".git", is_dir: true, link: null },
      { name: "sub", is_dir: true, link: null },
      { name: "out", is_dir: true, link: { status: "outside" } },
      { name: "again.md", is_dir: false, link: { status: "followable", target_key: "0".repeat(32) } },
    ],
    "/n/Garden/sub": [
      { name: "d.md", is_dir: false, link: null },
      { name: "bad.md", is_dir: false, link: null },
    ],
  };
  const files: Record<string, string> = {
    "/n/Garden/a.md": "Sow in spring",
    "/n/Garden/b.md": "# Beans\nclimbing",
    "/n/Garden/sub/d.md": "---\ntags: [x]\n---\nDeep",
  };
  const kelo = () =>
    new FakeKelo()
      .on("importer|import_read_dir", (a: Record<string, unknown>) => tree[a["path"] as string] ?? [])
      .on("importer|import_read_file", (a: Record<string, unknown>) => {
        const t = files[a["path"] as string];
        if (t === undefined) throw { kind: "NotUtf8" };
        return t;
      })
      .on("importer|import_set_hold", null)
      .on("notes|note_create", (a: Record<string, unknown>) => `id-${String(a["plaintext"]).length}`);

  function flow(k: FakeKelo, created: string[] = []) {
    return new ImportFlow(createClient(k), {
      existingNames: async () => [{ folder: ["Garden"], title: "beans" }],
      created: (_id, text) => created.push(text),
    });
  }

  test("the preview names the notes, the taken names and the files left out with the reason", async () => {
    const f = flow(kelo());
    await f.scanFolder("/n/Garden");
    const plan = f.plan.value!;
    assert.deepEqual(
      plan.notes.map((n) => [n.folder.join("/"), factsOf(n.text).title, n.collides]),
      [["Garden", "a", false], ["Garden", "Beans", true], ["Garden/sub", "d", false]],
    );
    assert.deepEqual(
      plan.refused.map((r) => [r.path, r.why]),
      [
        ["/n/Garden/again.md", "it is a link; what it leads to in the folder is imported where it lies"],
        ["/n/Garden/c.txt", "it is not a markdown file"],
        ["/n/Garden/out", "it is a link to a place outside the folder"],
        ["/n/Garden/sub/bad.md", "it is not UTF-8 text"],
      ],
    );
    // The notes' own frontmatter stays; the title and the folder join it.
    assert.equal(plan.notes[2]!.text, "---\ntags: [x]\ntitle: d\nfolder: Garden/sub\n---\nDeep");
  });

  test("the import creates the notes, leaves out the taken names when asked, and sums up", async () => {
    const k = kelo();
    const created: string[] = [];
    const f = flow(k, created);
    await f.scanFolder("/n/Garden");
    await f.run(true);
    assert.equal(created.length, 2);
    assert.deepEqual(k.called("importer|import_set_hold").map((c) => c.args["active"]), [true, false]);
    assert.equal(f.summary.value, "Imported 2 notes into the folder Garden. 1 note whose name was taken was left out. 4 files were not imported.");
  });

  // A file's own markers would put the note in the trash or make it a
  // template unannounced: the import sets the folder itself, keeps the
  // note's other keys, and the summary names what it left out.
  test("a file's own placement and state markers are left out and named", async () => {
    const marked: Record<string, string> = {
      "/m/Box/trashed.md": "---\ntrashed: 2026-01-02T03:04:05Z\ntags: [t]\n---\n# Gone\n",
      "/m/Box/tpl.md": "---\nTemplate: true\nfolder: Elsewhere\n---\n# Form\n",
      "/m/Box/plain.md": "# Plain\n",
    };
    const k = new FakeKelo()
      .on("importer|import_read_dir", () => Object.keys(marked).map((p) => ({ name: p.slice(7), is_dir: false, link: null })))
      .on("importer|import_read_file", (a: Record<string, unknown>) => marked[a["path"] as string]!)
      .on("importer|import_set_hold", null)
      .on("notes|note_create", "n");
    const created: string[] = [];
    const f = flow(k, created);
    await f.scanFolder("/m/Box");
    assert.deepEqual(
      f.plan.value!.notes.map((n) => [factsOf(n.text).title, factsOf(n.text).folder.join("/"), factsOf(n.text).marker]),
      [["Plain", "Box", null], ["Form", "Box", null], ["Gone", "Box", null]],
    );
    await f.run(false);
    assert.deepEqual(created, [
      "---\nfolder: Box\n---\n# Plain\n",
      "---\nfolder: Box\n---\n# Form\n",
      "---\ntags: [t]\nfolder: Box\n---\n# Gone\n",
    ]);
    assert.equal(
      f.summary.value,
      "Imported 3 notes into the folder Box. The notes' own markers were left out: template (1 note), folder (1 note), trashed (1 note).",
    );
  });

  // An exported note names the folder it lies in: it comes back as it went out.
  test("a file that names the folder it lies in is imported byte for byte", async () => {
    const files: Record<string, string> = {
      "/x/Box/kept.md": "---\nfolder: Box/\ntags: [t]\nupdated: 2026-01-02T03:04:05Z\n---\n# Kept\n",
      "/x/Box/moved.md": "---\nfolder: Elsewhere\ntags: [t]\n---\n# Moved\n",
    };
    const k = new FakeKelo()
      .on("importer|import_read_dir", () => Object.keys(files).map((p) => ({ name: p.slice(7), is_dir: false, link: null })))
      .on("importer|import_read_file", (a: Record<string, unknown>) => files[a["path"] as string]!)
      .on("importer|import_set_hold", null)
      .on("notes|note_create", "n");
    const created: string[] = [];
    const f = flow(k, created);
    await f.scanFolder("/x/Box");
    await f.run(false);
    assert.deepEqual(created.sort(), [files["/x/Box/kept.md"], "---\ntags: [t]\nfolder: Box\n---\n# Moved\n"]);
    assert.match(f.summary.value ?? "", /folder \(1 note\)/);
  });

  // The files a note embeds come along as attachments, once each, and the
  // embeds turn to them; one the importer refuses keeps its embed.
  test("the files a note embeds inside the folder are attached and its embeds rewritten", async () => {
    const PHOTO = "c".repeat(64);
    const notes: Record<string, string> = {
      "/n/Trip/day.md":
        "# Day\n![photo](img/photo.png)\n![again](./img/../img/photo.png \"t\")\n![](<img/sea view.png>)\n" +
        "![](../../etc/passwd)\n![](https://example.org/a.png)\n![](link/x.png)\n",
    };
    const k = new FakeKelo()
      .on("importer|import_read_dir", (a: Record<string, unknown>) =>
        a["path"] === "/n/Trip" ? [{ name: "day.md", is_dir: false, link: null }] : [])
      .on("importer|import_read_file", (a: Record<string, unknown>) => notes[a["path"] as string]!)
      .on("importer|import_attach_file", (a: Record<string, unknown>) => {
        if (a["path"] === "/n/Trip/img/photo.png") return { id: PHOTO };
        if (a["path"] === "/n/Trip/img/sea view.png") return { id: "d".repeat(64) };
        throw { kind: "PathRejected" };
      })
      .on("importer|import_set_hold", null)
      .on("attachments|attachment_refs_apply", null)
      .on("notes|note_create", "day-id");
    const created: string[] = [];
    const f = flow(k, created);
    await f.scanFolder("/n/Trip");
    await f.run(false);
    assert.deepEqual(
      k.called("importer|import_attach_file").map((c) => c.args),
      [
        { root: "/n/Trip", path: "/n/Trip/img/photo.png" },
        { root: "/n/Trip", path: "/n/Trip/img/sea view.png" },
        { root: "/n/Trip", path: "/n/Trip/link/x.png" },
      ],
    );
    assert.equal(
      created[0],
      `---\nfolder: Trip\n---\n# Day\n![[att:${PHOTO}]]\n![[att:${PHOTO}]]\n![[att:${"d".repeat(64)}]]\n` +
        "![](../../etc/passwd)\n![](https://example.org/a.png)\n![](link/x.png)\n",
    );
    assert.deepEqual(k.called("attachments|attachment_refs_apply")[0]?.args, {
      noteId: "day-id",
      attachmentIds: [PHOTO, "d".repeat(64)].sort(),
    });
    assert.equal(
      f.summary.value,
      "Imported 1 note into the folder Trip. 2 embedded files were attached. 2 embedded files could not be attached " +
        "(outside the folder, a link, missing or too large); their embeds stay as written.",
    );
  });

  test("two imported notes of one name in one folder collide with each other too", () => {
    const note = (title: string): PlannedNote => ({ path: title, name: title, folder: ["F"], text: `# ${title}`, collides: false });
    const notes = [note("Plan"), note("plan"), note("Other")];
    markCollisions(notes, []);
    assert.deepEqual(notes.map((n) => n.collides), [false, true, false]);
  });
});

describe("importing from a backup", () => {
  const SRC = "a".repeat(64);
  const DST = "b".repeat(64);
  const kelo = () =>
    new FakeKelo()
      .on("dialog|open", "/b/old.kelo-backup")
      .on("importer|import_source_open_backup", "source-1")
      .on("importer|import_source_list_notes", ["n1", "n2"])
      .on("importer|import_source_read_note", (a: Record<string, unknown>) =>
        a["noteId"] === "n1" ? `---\nfolder: Work\n---\n# Plan\n![[att:${SRC}]]\n` : "# Beans\n")
      .on("importer|import_source_reseal_attachment", { target_id: DST, deduplicated: false })
      .on("importer|import_source_close_backup", null)
      .on("importer|import_set_hold", null)
      .on("attachments|attachment_refs_apply", null)
      .on("notes|note_create", "new-id");

  test("the notes keep their folders, their attachments come along under the vault's ids, and the backup is closed after", async () => {
    const k = kelo();
    const created: string[] = [];
    const f = new ImportFlow(createClient(k), { existingNames: async () => [{ folder: [], title: "Beans" }], created: (_id, t) => created.push(t) });
    await f.chooseBackup();
    await f.scanBackup({ password: "old password" });
    assert.deepEqual(k.called("importer|import_source_open_backup")[0]?.args, { backupPath: "/b/old.kelo-backup", password: "old password" });
    assert.deepEqual(f.plan.value!.notes.map((n) => [n.folder.join("/"), n.name, n.collides]), [["Work", "Plan", false], ["", "Beans", true]]);
    assert.equal(k.called("importer|import_source_close_backup").length, 0, "closed before the attachments were carried");
    await f.run(false);
    assert.deepEqual(created, [`---\nfolder: Work\n---\n# Plan\n![[att:${DST}]]\n`, "# Beans\n"]);
    assert.deepEqual(k.called("attachments|attachment_refs_apply")[0]?.args, { noteId: "new-id", attachmentIds: [DST] });
    assert.equal(k.called("importer|import_source_close_backup").length, 1);
    assert.equal(f.summary.value, "Imported 2 notes from old.kelo-backup.");
  });

  test("a note in the backed-up vault's trash is not brought back; other markers of its own are left out and named", async () => {
    const k = kelo()
      .on("importer|import_source_list_notes", ["n1", "n2", "n3"])
      .on("importer|import_source_read_note", (a: Record<string, unknown>) =>
        a["noteId"] === "n1"
          ? "---\ntrashed: 2026-01-02T03:04:05Z\n---\n# Old\n"
          : a["noteId"] === "n2"
            ? "---\nfolder: Work\ntemplate: true\n---\n# Form\n"
            : "# Beans\n");
    const created: string[] = [];
    const f = new ImportFlow(createClient(k), { existingNames: async () => [], created: (_id, t) => created.push(t) });
    await f.chooseBackup();
    await f.scanBackup({ password: "old password" });
    assert.deepEqual(f.plan.value!.refused.map((r) => r.why), ["it was in the trash in that vault"]);
    await f.run(false);
    assert.deepEqual(created, ["---\nfolder: Work\n---\n# Form\n", "# Beans\n"]);
    assert.equal(
      f.summary.value,
      "Imported 2 notes from old.kelo-backup. 1 file was not imported. The notes' own markers were left out: template (1 note).",
    );
  });

  test("a wrong password is said in words and leaves nothing open; a discarded preview closes the backup", async () => {
    const k = kelo().on("importer|import_source_open_backup", fails("invalid_credential_or_vault"));
    const f = new ImportFlow(createClient(k), { existingNames: async () => [], created: () => {} });
    await f.chooseBackup();
    await f.scanBackup({ password: "wrong" });
    assert.match(f.task.error.value ?? "", /password the vault had when the backup was made/);
    assert.equal(f.plan.value, null);
    k.on("importer|import_source_open_backup", "source-2");
    await f.scanBackup({ recoveryPhrase: "words" });
    f.discard();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(k.called("importer|import_source_close_backup").map((c) => c.args), [{ sourceVaultId: "source-2" }]);
  });
});

test("what a backup or a restore carried: never \"0 earlier versions\" of notes that keep theirs inside", () => {
  const cases: [{ notes: number; attachments: number; snapshots: number }, string][] = [
    [{ notes: 1, attachments: 0, snapshots: 0 }, "1 note with its earlier versions and 0 attachments"],
    [{ notes: 3, attachments: 1, snapshots: 0 }, "3 notes with their earlier versions and 1 attachment"],
    [{ notes: 2, attachments: 2, snapshots: 5 }, "2 notes with their earlier versions, 2 attachments and 5 older copies kept apart"],
  ];
  for (const [c, want] of cases) assert.equal(carriedText(c), want);
  assert.equal(restoredText({ ...cases[1]![0], vault_id: "v", collided_vault_id: null, skipped: [], members: 9, bytes: 1 }), "Restored 3 notes with their earlier versions and 1 attachment into a new vault.");
});
