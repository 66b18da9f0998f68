import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { doc, find, press, type, unnamedControls, waitFor } from "./dom";
import { render } from "preact";
import { createClient } from "../src/api/client";
import { AppModel, sessionMemory } from "../src/state/app";
import { App } from "../src/ui/App";
import { FakeKelo, VAULT_A, VAULT_B, fails, summary } from "./fake-kelo";
import { memory } from "./helpers";

const PHRASE = Array.from({ length: 24 }, (_, i) => `w${i + 1}`);

function backend(vaults: unknown[]) {
  let unlocked: string | null = null;
  const kelo = new FakeKelo()
    .on("vault-unlock|vault_list", () => vaults)
    .on("vault-unlock|vault_active_id", () => unlocked)
    .on("vault-unlock|vault_is_unlocked", () => unlocked !== null)
    .on("vault-unlock|vault_storage_health", () => ({ state: unlocked ? "healthy" : "not_unlocked" }))
    .on("vault-unlock|report_user_activity", null)
    .on("vault-unlock|unlock", (a: Record<string, unknown>) => {
      if (a["password"] !== "right password") throw { kind: "InvalidCredentialOrVault" };
      unlocked = String(a["vaultId"]);
      return null;
    })
    .on("vault-unlock|lock", () => {
      unlocked = null;
      return null;
    })
    .on("quick-unlock|quick_unlock_status", { configured: false, method: null, available: false })
    .on("diagnostics|diagnostic_log_enabled_get", true)
    .on("diagnostics|crash_record_state", null)
    .on("diagnostics|report_manifest", { log_files: 2, total_bytes: 5000, crash_at_epoch_seconds: null })
    .on("diagnostics|build_digest", "sha256:00")
    .on("diagnostics|vault_usage", null);
  return kelo;
}

let root: HTMLElement | null = null;
function mount(kelo: FakeKelo, hint: string | null = null) {
  if (root) render(null, root);
  doc.body.textContent = "";
  root = doc.createElement("div");
  doc.body.appendChild(root);
  const app = new AppModel(createClient(kelo), memory(hint));
  app.start();
  render(<App app={app} />, root);
  void app.boot();
  return app;
}

after(() => {
  if (root) render(null, root);
});

function heading(): string {
  return doc.querySelector("h1")?.textContent ?? "";
}

function assertAllNamed(screen: string) {
  assert.deepEqual(unnamedControls(), [], `controls without a name on ${screen}`);
}

describe("the page's memory of the open vault", () => {
  test("kept in session storage, else in the history entry", () => {
    const mem = sessionMemory();
    mem.set(VAULT_A);
    assert.equal(sessionMemory().get(), VAULT_A);
    window.sessionStorage.clear();
    assert.equal(sessionMemory().get(), VAULT_A, "from the history entry");
    mem.set(null);
    assert.equal(sessionMemory().get(), null);
  });
});

describe("screens, driven like a person would", () => {
  test("unlock from the list, a wrong password, the frame, Ctrl+L", async () => {
    const kelo = backend([summary(VAULT_A, "Home", Date.now()), summary(VAULT_B, "Work")]);
    mount(kelo);
    (await find("button", "Home")).click();
    await waitFor(() => heading() === "Unlock Home", "the unlock screen");
    const password = await find("textbox", "Password");
    await waitFor(() => doc.activeElement === password, "focus in the password field");
    assertAllNamed("unlock");

    type(password, "wrong");
    (await find("button", "Unlock")).click();
    await waitFor(() => doc.querySelector("[role=alert]")?.textContent?.includes("does not open this vault"), "the wrong-password sentence");

    type(await find("textbox", "Password"), "right password");
    (await find("button", "Unlock")).click();
    await waitFor(() => doc.querySelector("nav[aria-label=Sidebar]"), "the frame");
    assert.ok(doc.querySelector("main[aria-label=Notes]"));
    await waitFor(() => doc.querySelector("footer")?.textContent?.includes("Storage healthy"), "the status line");
    assertAllNamed("the frame");

    press("l", { ctrlKey: true });
    await waitFor(() => heading() === "Unlock Home", "the unlock screen after Ctrl+L");
    assert.equal(kelo.called("vault-unlock|lock").length, 1);
  });

  test("the lock warning shows, and the person can stay", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    kelo.on("vault-unlock|vault_is_unlocked", true).on("vault-unlock|vault_active_id", VAULT_A);
    mount(kelo);
    await waitFor(() => doc.querySelector("nav[aria-label=Sidebar]"), "the frame");
    kelo.emit("vault-lock-imminent", null);
    (await find("button", "Stay unlocked")).click();
    await waitFor(() => !doc.querySelector(".lock-warning"), "the warning gone");
    assert.ok(kelo.called("vault-unlock|report_user_activity").length >= 1);
  });

  test("every page of the frame names its controls; the sidebar marks the page", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    kelo.on("vault-unlock|vault_is_unlocked", true).on("vault-unlock|vault_active_id", VAULT_A);
    mount(kelo);
    for (const page of ["Security", "Vault", "Diagnostics", "Notes"]) {
      (await find("button", page)).click();
      await waitFor(() => doc.querySelector(`main[aria-label=${page}]`), `the ${page} page`);
      assert.equal(doc.querySelector("[aria-current=page]")?.textContent, page);
      assertAllNamed(page);
    }
  });

  test("the backups page shows the stored schedule and the backups found, and one of them opens the restore screen", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    kelo
      .on("vault-unlock|vault_is_unlocked", true)
      .on("vault-unlock|vault_active_id", VAULT_A)
      .on("backup|backup_schedule_read", {
        enabled: true, interval: "weekly", targetFolder: "/b", retentionN: 3,
        lastScheduledSuccessAt: Date.now() - 3_600_000, lastBackupAttemptAt: Date.now() - 3_600_000,
        lastBackupStatus: "success", trackedBackups: 1,
      })
      .on("importer|import_read_dir", [{ name: "Kelo backup 2027-01-01 0800.kelo-backup", is_dir: false, link: null }]);
    mount(kelo);
    (await find("button", "Backups")).click();
    await waitFor(() => doc.querySelector("main[aria-label=Backups]"), "the Backups page");
    await waitFor(() => doc.body.textContent?.includes("Backups go to /b."), "the folder");
    assert.equal((doc.querySelector("#backup-interval") as HTMLSelectElement).value, "weekly");
    assert.equal((doc.querySelector("#backup-keep") as HTMLInputElement).value, "3");
    assert.match(doc.body.textContent ?? "", /The last scheduled backup succeeded/);
    assertAllNamed("Backups");
    assert.equal(kelo.called("backup|vault_export_backup").length, 0, "not due: no backup written");
    (await find("button", "Restore Kelo backup 2027-01-01 0800.kelo-backup")).click();
    await waitFor(() => heading() === "Restore a backup", "the restore screen");
    assert.match(doc.body.textContent ?? "", /Backup: \/b\/Kelo backup 2027-01-01 0800\.kelo-backup/);
    assertAllNamed("Restore a backup");
  });

  test("the import page names its controls", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    kelo.on("vault-unlock|vault_is_unlocked", true).on("vault-unlock|vault_active_id", VAULT_A).on("dialog|open", "/b/x.kelo-backup");
    mount(kelo);
    (await find("button", "Import")).click();
    await waitFor(() => doc.querySelector("main[aria-label=Import]"), "the Import page");
    (await find("button", "Import from a backup…")).click();
    await find("textbox", "Password of the backed-up vault");
    assertAllNamed("Import");
  });

  test("create: password, phrase, check, and the new vault opens", async () => {
    const kelo = backend([]);
    kelo
      .on("vault-creation|begin", { phrase: PHRASE, account_number: "K7QF-2M9X", session_token: "t" })
      .on("vault-creation|commit", VAULT_A);
    mount(kelo);
    (await find("button", "Create a vault")).click();
    type(await find("textbox", "Password"), "right password");
    type(await find("textbox", "Repeat password"), "right password");
    assertAllNamed("create");
    (await find("button", "Create vault")).click();

    await waitFor(() => heading() === "Write down your recovery phrase", "the phrase");
    const words = Array.from(doc.querySelectorAll("ol[aria-label='Recovery phrase'] li")).map((li) => li.textContent);
    assert.deepEqual(words, PHRASE);
    const next = await find("button", "Continue");
    assert.equal((next as HTMLButtonElement).disabled, true, "no going on before the phrase is written down");
    (await find("checkbox", /I have written down/)).click();
    await waitFor(() => !(next as HTMLButtonElement).disabled, "Continue enabled");
    next.click();

    await waitFor(() => heading() === "Check your recovery phrase", "the check");
    for (const field of Array.from(doc.querySelectorAll("input[type=text]"))) {
      const n = Number(/Word (\d+)/.exec(doc.querySelector(`label[for="${field.id}"]`)?.textContent ?? "")?.[1]);
      type(field as HTMLElement, PHRASE[n - 1]!);
    }
    (await find("button", "Create vault")).click();
    await waitFor(() => doc.querySelector("nav[aria-label=Sidebar]"), "the frame of the new vault");
    assert.deepEqual(kelo.called("vault-unlock|unlock").at(-1)?.args, { vaultId: VAULT_A, password: "right password" });
  });

  test("delete asks for the vault's name before it deletes", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    kelo.on("vault-delete|vault_delete", null);
    mount(kelo);
    (await find("button", "Delete Home")).click();
    const confirm = await find("textbox", "Type Home to confirm");
    const button = (await find("button", "Delete vault")) as HTMLButtonElement;
    assert.equal(button.disabled, true);
    type(confirm, "Home");
    await waitFor(() => !button.disabled, "the delete button enabled");
    kelo.on("vault-unlock|vault_list", []);
    button.click();
    await waitFor(() => heading() === "Welcome to Kelo", "the welcome screen");
    assert.deepEqual(kelo.called("vault-delete|vault_delete")[0]?.args, { vaultId: VAULT_A });
  });

  test("recover from the unlock screen, with a wrong phrase first", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    kelo
      .on("vault-recover|recover_with_phrase", fails("InvalidCredentialOrVault"))
      .on("vault-recover|complete_recovery", null);
    mount(kelo, VAULT_A);
    (await find("button", /Recover with the recovery phrase/)).click();
    const phrase = await find("textbox", "Recovery phrase");
    assertAllNamed("recover");
    type(phrase, "not the phrase");
    (await find("button", "Check phrase")).click();
    await waitFor(() => doc.querySelector("[role=alert]")?.textContent?.includes("recovery phrase does not open"), "the sentence");
    kelo.on("vault-recover|recover_with_phrase", null);
    (await find("button", "Check phrase")).click();
    type(await find("textbox", "New password"), "a new password");
    type(await find("textbox", "Repeat new password"), "a new password");
    kelo.on("vault-unlock|vault_is_unlocked", true).on("vault-unlock|vault_active_id", VAULT_A);
    (await find("button", "Save password and open")).click();
    await waitFor(() => doc.querySelector("nav[aria-label=Sidebar]"), "the frame");
  });

  test("Escape takes the screen's way back", async () => {
    const kelo = backend([summary(VAULT_A, "Home")]);
    mount(kelo);
    (await find("button", "Delete Home")).click();
    await find("textbox", "Type Home to confirm");
    press("Escape");
    await waitFor(() => heading() === "Your vaults", "the vault list again");
    (await find("button", "Home")).click();
    await find("textbox", "Password");
    press("Escape");
    await waitFor(() => heading() === "Your vaults", "the vault list from the unlock screen");
  });

  test("diagnostics from the start screen: the switch and its state", async () => {
    const kelo = backend([]);
    kelo.on("diagnostics|diagnostic_log_enabled_set", null);
    mount(kelo);
    (await find("button", "Diagnostics")).click();
    const sw = (await find("switch", "Write a diagnostic log")) as HTMLInputElement;
    await waitFor(() => sw.checked, "the switch showing on");
    assertAllNamed("diagnostics");
    sw.click();
    await waitFor(() => kelo.called("diagnostics|diagnostic_log_enabled_set").length === 1, "the switch sent");
    assert.deepEqual(kelo.called("diagnostics|diagnostic_log_enabled_set")[0]?.args, { enabled: false });
  });
});
