import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { CreateFlow, pickPositions } from "../src/state/create";
import { UnlockFlow } from "../src/state/unlock";
import { RecoverFlow } from "../src/state/recover";
import { ChangePasswordFlow, DeleteFlow, PinFlow } from "../src/state/settings";
import { DiagnosticsFlow, composeBlock } from "../src/state/diagnostics";
import { ACTIVITY_INTERVAL_MS } from "../src/state/app";
import { vaultName, vaultNameNote } from "../src/state/vaults";
import { FakeKelo, VAULT_A, VAULT_B, fails, summary } from "./fake-kelo";
import { memory, model } from "./helpers";

const PHRASE = Array.from({ length: 24 }, (_, i) => `word${i + 1}`);

function listed(kelo: FakeKelo, vaults: unknown[], active: string | null = null) {
  return kelo
    .on("vault-unlock|vault_list", vaults)
    .on("vault-unlock|vault_active_id", active)
    .on("vault-unlock|vault_is_unlocked", active !== null)
    .on("vault-unlock|vault_storage_health", { state: active ? "healthy" : "not_unlocked" });
}

describe("first screen", () => {
  const cases: { name: string; vaults: unknown[]; active: string | null; hint: string | null; route: unknown }[] = [
    { name: "no vault: welcome", vaults: [], active: null, hint: null, route: { name: "welcome" } },
    { name: "vaults, none open: the list", vaults: [summary(VAULT_A, "Home")], active: null, hint: null, route: { name: "vaults" } },
    { name: "reload after an idle lock: unlock that vault", vaults: [summary(VAULT_A, "A"), summary(VAULT_B, "B")], active: null, hint: VAULT_B, route: { name: "unlock", vaultId: VAULT_B } },
    { name: "remembered vault since deleted: the list", vaults: [summary(VAULT_A, "A")], active: null, hint: VAULT_B, route: { name: "vaults" } },
    { name: "a vault is open: the frame", vaults: [summary(VAULT_A, "A")], active: VAULT_A, hint: null, route: { name: "app", page: "notes" } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { app } = model(listed(new FakeKelo(), c.vaults, c.active), memory(c.hint));
      await app.boot();
      assert.deepEqual(app.route.value, c.route);
    });
  }

  test("a failing list keeps the loading screen with the sentence, and Try again works", async () => {
    const kelo = listed(new FakeKelo(), []).on("vault-unlock|vault_list", fails("IoError", "Other"));
    const { app } = model(kelo);
    await app.boot();
    assert.equal(app.route.value.name, "loading");
    assert.match(app.load.error.value ?? "", /could not read or write/);
    kelo.on("vault-unlock|vault_list", []);
    await app.boot();
    assert.equal(app.route.value.name, "welcome");
  });
});

describe("create", () => {
  function setup() {
    const kelo = listed(new FakeKelo(), [])
      .on("vault-creation|begin", { phrase: PHRASE, account_number: "ABCD-EFGH", session_token: "tok" })
      .on("vault-creation|commit", VAULT_A)
      .on("vault-creation|cancel", null)
      .on("vault-unlock|unlock", null);
    const { app, mem } = model(kelo);
    // random() = 0 keeps the shuffle's first swaps at the front: positions are fixed.
    const flow = new CreateFlow(app, () => 0);
    return { kelo, app, mem, flow };
  }

  test("different passwords: nothing is sent", async () => {
    const { kelo, flow } = setup();
    await flow.begin("correct horse battery", "correct horse batery");
    assert.equal(kelo.called("vault-creation|begin").length, 0);
    assert.match(flow.task.error.value ?? "", /not the same/);
    assert.equal(flow.step.value, "password");
  });

  test("the back end's password rule is shown, and the step stays", async () => {
    const { kelo, flow } = setup();
    kelo.on("vault-creation|begin", fails("WeakNewPassword"));
    await flow.begin("short", "short");
    assert.equal(flow.step.value, "password");
    assert.equal(flow.task.errorKind.value, "WeakNewPassword");
    assert.match(flow.task.error.value ?? "", /too short/);
  });

  test("phrase, check, commit, then unlock with the same password", async () => {
    const { kelo, app, mem, flow } = setup();
    await flow.begin("correct horse battery", "correct horse battery");
    assert.equal(flow.step.value, "phrase");
    assert.deepEqual(flow.phrase.value, PHRASE);
    assert.equal(flow.accountNumber.value, "ABCD-EFGH");
    flow.written();
    assert.equal(flow.step.value, "verify");
    const positions = flow.positions.value;
    assert.equal(positions.length, 3);
    await flow.verify(positions.map((p) => ` ${PHRASE[p]!.toUpperCase()} `));
    assert.deepEqual(kelo.called("vault-creation|commit")[0]?.args, { sessionToken: "tok" });
    assert.deepEqual(kelo.called("vault-unlock|unlock")[0]?.args, { vaultId: VAULT_A, password: "correct horse battery" });
    assert.deepEqual(app.route.value, { name: "app", page: "notes" });
    assert.equal(mem.value, VAULT_A);
    assert.equal(flow.phrase.value, null, "the phrase is not kept after the vault is saved");
  });

  test("the name given at creation is saved once the vault is open; none given, none saved", async () => {
    for (const [given, sent] of [["  Allotment ", [{ label: "Allotment" }]], ["   ", []]] as const) {
      const { kelo, flow } = setup();
      kelo.on("prefs|vault_set_label", null);
      await flow.begin("correct horse battery", "correct horse battery", given);
      flow.written();
      await flow.verify(flow.positions.value.map((p) => PHRASE[p]!));
      assert.deepEqual(kelo.called("prefs|vault_set_label").map((c) => c.args), sent);
      const order = kelo.calls.map((c) => c.key);
      if (sent.length > 0) assert.ok(order.indexOf("vault-unlock|unlock") < order.indexOf("prefs|vault_set_label"), "named once open");
    }
  });

  test("a wrong word is named and nothing is saved", async () => {
    const { kelo, flow } = setup();
    await flow.begin("correct horse battery", "correct horse battery");
    flow.written();
    const [first, ...rest] = flow.positions.value;
    await flow.verify(["nope", ...rest.map((p) => PHRASE[p]!)]);
    assert.equal(kelo.called("vault-creation|commit").length, 0);
    assert.match(flow.task.error.value ?? "", new RegExp(`Word ${first! + 1} does not match`));
  });

  test("cancel after begin drops the parked session", async () => {
    const { kelo, app, flow } = setup();
    await flow.begin("correct horse battery", "correct horse battery");
    await flow.cancel();
    assert.deepEqual(kelo.called("vault-creation|cancel")[0]?.args, { sessionToken: "tok" });
    assert.equal(app.route.value.name, "welcome");
  });

  test("a vault without a phrase is saved at once", async () => {
    const { kelo, app, flow } = setup();
    kelo.on("vault-creation|begin", { phrase: null, account_number: "X", session_token: "tok" });
    await flow.begin("correct horse battery", "correct horse battery");
    assert.equal(kelo.called("vault-creation|commit").length, 1);
    assert.equal(app.route.value.name, "app");
  });

  test("created but not opened: the unlock screen says so", async () => {
    const { kelo, app, flow } = setup();
    kelo.on("vault-unlock|unlock", fails("IoError", "NoSpace"));
    listed(kelo, [summary(VAULT_A, null)]);
    await flow.begin("correct horse battery", "correct horse battery");
    flow.written();
    await flow.verify(flow.positions.value.map((p) => PHRASE[p]!));
    assert.deepEqual(app.route.value, { name: "unlock", vaultId: VAULT_A });
    assert.match(app.notice.value ?? "", /created, but it could not be opened: The disk is full/);
  });

  test("positions are distinct, sorted and inside the phrase", () => {
    for (const r of [0, 0.5, 0.999]) {
      const p = pickPositions(3, 24, () => r);
      assert.equal(new Set(p).size, 3);
      assert.deepEqual([...p].sort((a, b) => a - b), p);
      assert.ok(p.every((x) => x >= 0 && x < 24));
    }
    assert.deepEqual(pickPositions(3, 2, () => 0).length, 2);
  });
});

describe("unlock", () => {
  function setup(pin: unknown) {
    const kelo = listed(new FakeKelo(), [summary(VAULT_A, "Home")])
      .on("quick-unlock|quick_unlock_status", pin)
      .on("vault-unlock|unlock", null)
      .on("quick-unlock|quick_unlock_with_pin", null);
    const { app } = model(kelo);
    return { kelo, app, flow: new UnlockFlow(app, VAULT_A) };
  }
  const NO_PIN = { configured: false, method: null, available: false };
  const PIN = { configured: true, method: "pin", available: true };

  const modes: { status: unknown; mode: string }[] = [
    { status: NO_PIN, mode: "password" },
    { status: PIN, mode: "pin" },
    { status: { ...PIN, available: false }, mode: "password" },
    { status: { configured: true, method: "biometric", available: true }, mode: "password" },
  ];
  for (const m of modes) {
    test(`quick unlock ${JSON.stringify(m.status)} starts with the ${m.mode}`, async () => {
      const { kelo, flow } = setup(m.status);
      await flow.init();
      assert.equal(flow.mode.value, m.mode);
      assert.deepEqual(kelo.called("quick-unlock|quick_unlock_status")[0]?.args, { vaultId: VAULT_A });
    });
  }

  test("a wrong password says so and stays", async () => {
    const { kelo, app, flow } = setup(NO_PIN);
    kelo.on("vault-unlock|unlock", fails("InvalidCredentialOrVault"));
    await flow.withPassword("nope");
    assert.match(flow.task.error.value ?? "", /does not open this vault/);
    assert.notEqual(app.route.value.name, "app");
  });

  test("the right password opens the frame", async () => {
    const { kelo, app, flow } = setup(NO_PIN);
    await flow.withPassword("right one");
    assert.deepEqual(kelo.called("vault-unlock|unlock")[0]?.args, { vaultId: VAULT_A, password: "right one" });
    assert.deepEqual(app.route.value, { name: "app", page: "notes" });
    assert.equal(app.activeId.value, VAULT_A);
    assert.equal(kelo.called("vault-unlock|vault_storage_health").length, 1, "the status line asks for storage health");
  });

  const pinFailures: { kind: string; detail?: unknown; mode: string; says: RegExp; pinGone: boolean }[] = [
    { kind: "WrongCredential", detail: { remaining: 2 }, mode: "pin", says: /2 attempts left/, pinGone: false },
    { kind: "AttemptsExhausted", mode: "password", says: /PIN was removed/, pinGone: true },
    { kind: "NotConfigured", mode: "password", says: /No PIN is set/, pinGone: true },
    { kind: "RequiresFullPassword", mode: "password", says: /Unlock with your password/, pinGone: false },
    { kind: "VaultBusyAuth", mode: "pin", says: /busy/, pinGone: false },
    { kind: "MissingCommand", mode: "password", says: /cannot unlock with a PIN/, pinGone: true },
  ];
  for (const f of pinFailures) {
    test(`PIN answered ${f.kind}`, async () => {
      const { kelo, flow } = setup(PIN);
      await flow.init();
      kelo.on("quick-unlock|quick_unlock_with_pin", fails(f.kind, f.detail));
      await flow.withPin("1234");
      assert.deepEqual(kelo.called("quick-unlock|quick_unlock_with_pin")[0]?.args, { pin: "1234", vaultId: VAULT_A });
      assert.equal(flow.mode.value, f.mode);
      assert.match(flow.task.error.value ?? "", f.says);
      assert.equal(flow.pinUsable(), !f.pinGone);
    });
  }
});

describe("lock and the idle warning", () => {
  async function unlocked() {
    const kelo = listed(new FakeKelo(), [summary(VAULT_A, "Home")], VAULT_A)
      .on("vault-unlock|lock", null)
      .on("vault-unlock|report_user_activity", null);
    const m = model(kelo);
    m.app.start();
    await m.app.boot();
    return { kelo, ...m };
  }

  test("lock goes to the unlock screen of the vault", async () => {
    const { kelo, app } = await unlocked();
    await app.lock();
    assert.equal(kelo.called("vault-unlock|lock").length, 1);
    assert.deepEqual(app.route.value, { name: "unlock", vaultId: VAULT_A });
    assert.equal(app.unlocked.value, false);
  });

  test("a failed lock stays in the frame and says why", async () => {
    const { kelo, app } = await unlocked();
    kelo.on("vault-unlock|lock", fails("CommandDropped"));
    await app.lock();
    assert.equal(app.route.value.name, "app");
    assert.match(app.lockTask.error.value ?? "", /stopped before finishing/);
  });

  test("activity is reported at most every few seconds, at once while warned", async () => {
    const { kelo, app, now } = await unlocked();
    const reports = () => kelo.called("vault-unlock|report_user_activity").length;
    now.t = 10_000;
    app.activity();
    now.t += 100;
    app.activity();
    assert.equal(reports(), 1);
    kelo.emit("vault-lock-imminent", null);
    assert.equal(app.lockWarning.value, true);
    now.t += 100;
    app.activity();
    assert.equal(reports(), 2);
    assert.equal(app.lockWarning.value, false);
    now.t += ACTIVITY_INTERVAL_MS;
    app.activity();
    assert.equal(reports(), 3);
  });

  test("nothing is reported while locked", async () => {
    const kelo = listed(new FakeKelo(), [summary(VAULT_A, "Home")]).on("vault-unlock|report_user_activity", null);
    const { app } = model(kelo);
    await app.boot();
    app.activity();
    assert.equal(kelo.called("vault-unlock|report_user_activity").length, 0);
  });
});

describe("recover", () => {
  function setup(vaultId: string | null) {
    const kelo = listed(new FakeKelo(), [summary(VAULT_A, "Home")])
      .on("vault-recover|resolve_vault_by_account_number", VAULT_A)
      .on("vault-recover|recover_with_phrase", null)
      .on("vault-recover|complete_recovery", null);
    const { app } = model(kelo);
    return { kelo, app, flow: new RecoverFlow(app, vaultId) };
  }

  test("by account number, phrase, new password: the vault opens", async () => {
    const { kelo, app, flow } = setup(null);
    assert.equal(flow.step.value, "find");
    await flow.find("abcd efgh");
    assert.deepEqual(kelo.called("vault-recover|resolve_vault_by_account_number")[0]?.args, { accountNumber: "abcd efgh" });
    assert.equal(flow.step.value, "phrase");
    await flow.phrase(PHRASE.join(" "));
    assert.deepEqual(kelo.called("vault-recover|recover_with_phrase")[0]?.args, { vaultId: VAULT_A, phrase: PHRASE.join(" ") });
    assert.equal(flow.step.value, "password");
    await flow.newPassword("a new long password", "a new long password");
    assert.deepEqual(kelo.called("vault-recover|complete_recovery")[0]?.args, { vaultId: VAULT_A, newPassword: "a new long password" });
    assert.deepEqual(app.route.value, { name: "app", page: "notes" });
  });

  test("an account number that names no vault", async () => {
    const { kelo, flow } = setup(null);
    kelo.on("vault-recover|resolve_vault_by_account_number", null);
    await flow.find("zzzz");
    assert.equal(flow.step.value, "find");
    assert.match(flow.task.error.value ?? "", /No vault on this device belongs to that account number/);
  });

  test("a vault chosen beforehand starts at the phrase", () => {
    assert.equal(setup(VAULT_A).flow.step.value, "phrase");
  });

  const phase2: { kind: string; step: string }[] = [
    { kind: "WeakNewPassword", step: "password" },
    { kind: "RecoveryAbortedByLock", step: "phrase" },
    { kind: "VaultRecoveryRequiresActiveSession", step: "phrase" },
  ];
  for (const p of phase2) {
    test(`new password answered ${p.kind}`, async () => {
      const { kelo, flow } = setup(VAULT_A);
      await flow.phrase("x");
      kelo.on("vault-recover|complete_recovery", fails(p.kind));
      await flow.newPassword("pw", "pw");
      assert.equal(flow.step.value, p.step);
      assert.ok(flow.task.error.value);
    });
  }

  test("a wrong phrase stays on the phrase", async () => {
    const { kelo, flow } = setup(VAULT_A);
    kelo.on("vault-recover|recover_with_phrase", fails("InvalidCredentialOrVault"));
    await flow.phrase("x");
    assert.equal(flow.step.value, "phrase");
    assert.match(flow.task.error.value ?? "", /recovery phrase does not open/);
  });
});

describe("settings", () => {
  async function open() {
    const kelo = listed(new FakeKelo(), [summary(VAULT_A, "Home"), summary(VAULT_B, null)], VAULT_A);
    const { app, mem } = model(kelo);
    await app.boot();
    return { kelo, app, mem };
  }

  test("change password: different new passwords are not sent", async () => {
    const { kelo, app } = await open();
    const flow = new ChangePasswordFlow(app);
    assert.equal(await flow.submit("old", "new one", "new two"), false);
    assert.equal(kelo.called("vault-change-password|change_password").length, 0);
  });

  test("change password: success, then a failure that locked the vault", async () => {
    const { kelo, app } = await open();
    const flow = new ChangePasswordFlow(app);
    kelo.on("vault-change-password|change_password", null);
    assert.equal(await flow.submit("old pw", "new pw", "new pw"), true);
    assert.deepEqual(kelo.called("vault-change-password|change_password")[0]?.args, {
      currentPassword: "old pw",
      newPassword: "new pw",
    });
    kelo.on("vault-change-password|change_password", fails("VaultMetaChangedExternally"));
    kelo.on("vault-unlock|vault_is_unlocked", false);
    assert.equal(await flow.submit("new pw", "newer pw", "newer pw"), false);
    assert.deepEqual(app.route.value, { name: "unlock", vaultId: VAULT_A });
  });

  test("PIN: set, refused by the back end's rule, removed", async () => {
    const { kelo, app } = await open();
    let configured = false;
    kelo
      .on("quick-unlock|quick_unlock_status", () => ({ configured, method: configured ? "pin" : null, available: configured }))
      .on("quick-unlock|quick_unlock_setup_pin", fails("PinNotDigits"))
      .on("quick-unlock|quick_unlock_disable", () => {
        configured = false;
        return null;
      });
    const flow = new PinFlow(app);
    await flow.load();
    assert.equal(flow.status.value?.configured, false);
    assert.equal(await flow.setup("12a4", "12a4"), false);
    assert.match(flow.task.error.value ?? "", /digits only/);
    assert.equal(await flow.setup("1234", "1235"), false);
    assert.equal(kelo.called("quick-unlock|quick_unlock_setup_pin").length, 1, "different PINs are not sent");
    kelo.on("quick-unlock|quick_unlock_setup_pin", () => {
      configured = true;
      return null;
    });
    assert.equal(await flow.setup("123456", "123456"), true);
    assert.deepEqual(kelo.called("quick-unlock|quick_unlock_setup_pin")[1]?.args, { pin: "123456" });
    assert.equal(flow.status.value?.configured, true);
    await flow.remove();
    assert.equal(flow.status.value?.configured, false);
  });

  test("delete: only the exact name confirms", async () => {
    const { kelo, app } = await open();
    const flow = new DeleteFlow(app, VAULT_A);
    assert.equal(flow.name, "Home");
    assert.equal(flow.matches("home"), false);
    assert.equal(flow.matches(" Home "), true);
    await flow.submit("Hom");
    assert.equal(kelo.called("vault-delete|vault_delete").length, 0);
    const unnamed = new DeleteFlow(app, VAULT_B);
    assert.equal(unnamed.name, "Unnamed vault 3d4e60");
    // Made the same minute, two unnamed vaults still read differently.
    assert.notEqual(vaultName(summary(VAULT_A, null)), vaultName(summary(VAULT_B, null)));
  });

  test("a vault whose name is out of reach in the keyring is not called unnamed, and says why", () => {
    const kept = { ...summary(VAULT_B, null), label_unavailable: true };
    assert.equal(vaultName(kept), "Vault 3d4e60");
    assert.match(vaultNameNote(kept) ?? "", /kept in the desktop's keyring, which is not running/);
    assert.equal(vaultNameNote(summary(VAULT_B, null)), null);
    assert.equal(vaultNameNote(summary(VAULT_A, "Home")), null);
    assert.equal(vaultNameNote({ ...summary(VAULT_A, "Home"), label_unavailable: true }), null);
  });

  const deletions: { name: string; answer: unknown; notice: RegExp; route: string }[] = [
    { name: "deleted", answer: null, notice: /deleted from this device/, route: "vaults" },
    { name: "partly deleted", answer: fails("PartialDelete", { remaining_count: 2 }), notice: /but 2 files/, route: "vaults" },
  ];
  for (const d of deletions) {
    test(`delete the open vault: ${d.name}`, async () => {
      const { kelo, app, mem } = await open();
      kelo.on("vault-delete|vault_delete", d.answer);
      kelo.on("vault-unlock|vault_list", [summary(VAULT_B, null)]);
      await new DeleteFlow(app, VAULT_A).submit("Home");
      assert.deepEqual(kelo.called("vault-delete|vault_delete")[0]?.args, { vaultId: VAULT_A });
      assert.equal(app.unlocked.value, false);
      assert.equal(mem.value, null);
      assert.equal(app.route.value.name, d.route);
      assert.match(app.notice.value ?? "", d.notice);
    });
  }

  test("delete refused: stays with the sentence", async () => {
    const { kelo, app } = await open();
    kelo.on("vault-delete|vault_delete", fails("VaultBusyAuth"));
    const flow = new DeleteFlow(app, VAULT_A);
    await flow.submit("Home");
    assert.equal(app.unlocked.value, true);
    assert.match(flow.task.error.value ?? "", /busy/);
  });
});

describe("diagnostics", () => {
  function setup() {
    const kelo = listed(new FakeKelo(), [])
      .on("diagnostics|diagnostic_log_enabled_get", false)
      .on("diagnostics|diagnostic_log_enabled_set", null)
      .on("diagnostics|crash_record_state", { at_epoch_seconds: 1_700_000_000 })
      .on("diagnostics|crash_record_clear", null)
      .on("diagnostics|report_manifest", { log_files: 1, total_bytes: 2048, crash_at_epoch_seconds: 1_700_000_000 })
      .on("diagnostics|build_digest", "sha256:" + "ab".repeat(32))
      .on("diagnostics|vault_usage", null)
      .on("diagnostics|save_report", null)
      .on("dialog|save", "/home/me/report.txt");
    const { app } = model(kelo);
    return { kelo, flow: new DiagnosticsFlow(app, () => new Date("2026-12-17T10:00:00Z")) };
  }

  test("loads the switch, the crash record and the manifest", async () => {
    const { flow } = setup();
    await flow.load();
    assert.equal(flow.logEnabled.value, false);
    assert.equal(flow.crash.value?.at_epoch_seconds, 1_700_000_000);
    assert.equal(flow.manifest.value?.log_files, 1);
  });

  test("the switch sends the new state", async () => {
    const { kelo, flow } = setup();
    await flow.load();
    await flow.setLog(true);
    assert.deepEqual(kelo.called("diagnostics|diagnostic_log_enabled_set")[0]?.args, { enabled: true });
    assert.equal(flow.logEnabled.value, true);
  });

  test("save report: the chosen path and the page's block; a closed dialog saves nothing", async () => {
    const { kelo, flow } = setup();
    await flow.load();
    kelo.on("dialog|save", null);
    await flow.saveReport();
    assert.equal(kelo.called("diagnostics|save_report").length, 0);
    kelo.on("dialog|save", "/home/me/report.txt");
    kelo.on("diagnostics|crash_record_state", null);
    await flow.saveReport();
    const args = kelo.called("diagnostics|save_report")[0]?.args;
    assert.equal(args?.["destination"], "/home/me/report.txt");
    assert.match(String(args?.["block"]), /^time: 2026-12-17T10:00:00.000Z\nbuild: sha256:abab/);
    assert.match(flow.message.value ?? "", /saved to \/home\/me\/report.txt/);
    assert.equal(flow.crash.value, null, "the report took the crash record with it");
  });

  test("without a save dialog the person types the path", async () => {
    const { kelo, flow } = setup();
    kelo.on("dialog|save", fails("MissingCommand", "dialog|save"));
    await flow.saveReport();
    assert.equal(flow.askPath.value, true);
    assert.equal(flow.task.error.value, null);
    assert.equal(kelo.called("diagnostics|save_report").length, 0);
    await flow.saveReport("  /tmp/r.txt ");
    assert.equal(kelo.called("diagnostics|save_report")[0]?.args["destination"], "/tmp/r.txt");
  });

  test("a refused destination is said in words", async () => {
    const { kelo, flow } = setup();
    kelo.on("diagnostics|save_report", fails("InvalidDestination"));
    await flow.saveReport();
    assert.match(flow.task.error.value ?? "", /Choose another folder/);
  });

  test("the block names facts, never vault content", () => {
    const block = composeBlock({
      digest: null,
      usage: { entries: 3, bytes: 4096 },
      unlocked: true,
      userAgent: "WebKit",
      at: new Date(0),
    });
    assert.equal(
      block,
      "time: 1970-01-01T00:00:00.000Z\nbuild: unknown\nvault unlocked: yes\nvault usage: 3 entries, 4096 bytes\nweb view: WebKit\n",
    );
  });
});
