import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createClient } from "../src/api/client";
import { CommandError, attemptsLeft, describeError } from "../src/api/errors";
import { FakeKelo, fails } from "./fake-kelo";

describe("command client", () => {
  test("sends plugin, command and camelCase arguments; absent optionals are left out", async () => {
    const kelo = new FakeKelo({ "vault-unlock|unlock": null, "vault-unlock|vault_list": [] });
    const client = createClient(kelo);
    await client.call("vault-unlock", "unlock", { vaultId: undefined, password: "pw" } as unknown as { password: string });
    await client.call("vault-unlock", "vault_list");
    assert.deepEqual(kelo.calls, [
      { key: "vault-unlock|unlock", args: { password: "pw" } },
      { key: "vault-unlock|vault_list", args: {} },
    ]);
  });

  test("answers the command's result", async () => {
    const client = createClient(new FakeKelo({ "vault-recover|resolve_vault_by_account_number": "id-1" }));
    assert.equal(await client.call("vault-recover", "resolve_vault_by_account_number", { accountNumber: "x" }), "id-1");
  });

  const rejections: { name: string; reason: unknown; kind: string; detail: unknown }[] = [
    { name: "kind and detail", reason: { kind: "WrongCredential", detail: { remaining: 2 } }, kind: "WrongCredential", detail: { remaining: 2 } },
    { name: "kind only", reason: { kind: "VaultBusyAuth" }, kind: "VaultBusyAuth", detail: undefined },
    { name: "a thrown Error", reason: new Error("reply was not JSON"), kind: "BadReply", detail: "reply was not JSON" },
    { name: "a bare string", reason: "boom", kind: "BadReply", detail: undefined },
    { name: "the updater's bare word", reason: "unsupported", kind: "unsupported", detail: undefined },
    { name: "an object without kind", reason: { message: "x" }, kind: "BadReply", detail: undefined },
  ];
  for (const r of rejections) {
    test(`a rejection with ${r.name} becomes a typed error`, async () => {
      const kelo = new FakeKelo({
        "quick-unlock|quick_unlock_with_pin": () => {
          throw r.reason;
        },
      });
      await assert.rejects(createClient(kelo).call("quick-unlock", "quick_unlock_with_pin", { pin: "1" }), (e) => {
        assert.ok(e instanceof CommandError);
        assert.equal(e.plugin, "quick-unlock");
        assert.equal(e.command, "quick_unlock_with_pin");
        assert.equal(e.kind, r.kind);
        assert.deepEqual(e.detail, r.detail);
        return true;
      });
    });
  }

  test("without a bridge every call fails with NoBridge and listening does nothing", async () => {
    const client = createClient(undefined);
    await assert.rejects(client.call("vault-unlock", "lock"), (e) => e instanceof CommandError && e.kind === "NoBridge");
    client.listen("vault-lock-imminent", () => {})();
  });

  test("listens and stops listening through the bridge", () => {
    const kelo = new FakeKelo();
    const seen: unknown[] = [];
    const stop = createClient(kelo).listen("vault-lock-imminent", (p) => seen.push(p));
    kelo.emit("vault-lock-imminent", null);
    stop();
    kelo.emit("vault-lock-imminent", null);
    assert.deepEqual(seen, [null]);
    assert.equal(kelo.listening("vault-lock-imminent"), 0);
  });
});

describe("error sentences", () => {
  const cases: { plugin: string; command: string; kind: string; detail?: unknown; says: RegExp }[] = [
    { plugin: "vault-unlock", command: "unlock", kind: "InvalidCredentialOrVault", says: /password does not open this vault.*Caps Lock/ },
    { plugin: "vault-recover", command: "recover_with_phrase", kind: "InvalidCredentialOrVault", says: /recovery phrase does not open/ },
    { plugin: "vault-change-password", command: "change_password", kind: "InvalidCredentialOrVault", says: /current password is not right/ },
    { plugin: "quick-unlock", command: "quick_unlock_with_pin", kind: "WrongCredential", detail: { remaining: 4 }, says: /PIN is not right: 4 attempts left/ },
    { plugin: "quick-unlock", command: "quick_unlock_with_pin", kind: "WrongCredential", detail: { remaining: 1 }, says: /: 1 attempt left\./ },
    { plugin: "quick-unlock", command: "quick_unlock_with_pin", kind: "AttemptsExhausted", says: /PIN was removed.*password/ },
    { plugin: "quick-unlock", command: "quick_unlock_with_pin", kind: "RequiresFullPassword", says: /Unlock with your password/ },
    { plugin: "quick-unlock", command: "quick_unlock_with_pin", kind: "Io", detail: "NoSpace", says: /disk is full/ },
    { plugin: "quick-unlock", command: "quick_unlock_disable", kind: "WipeFailed", detail: { io_error_kind: "PermissionDenied" }, says: /not allowed/ },
    { plugin: "vault-unlock", command: "unlock", kind: "IoError", detail: "PermissionDenied", says: /permissions of Kelo's data folder/ },
    { plugin: "vault-unlock", command: "unlock", kind: "KdfMemoryExceedsHostCapability", detail: { available_mib: 100, required_mib: 256 }, says: /needs 256 MiB/ },
    { plugin: "vault-creation", command: "begin", kind: "WeakNewPassword", says: /too short.*longer/ },
    { plugin: "vault-creation", command: "commit", kind: "SessionExpired", says: /Start again/ },
    { plugin: "vault-delete", command: "vault_delete", kind: "PartialDelete", detail: { remaining_count: 3 }, says: /but 3 files in its folder/ },
    { plugin: "vault-delete", command: "vault_delete", kind: "PartialDelete", detail: { remaining_count: 1 }, says: /but 1 file in its folder/ },
    { plugin: "diagnostics", command: "save_report", kind: "InvalidDestination", says: /Choose another folder/ },
    { plugin: "diagnostics", command: "save_report", kind: "Io", detail: { io_error_kind: "Other" }, says: /could not read or write/ },
    { plugin: "vault-unlock", command: "lock", kind: "CommandNotAllowed", detail: "vault-unlock|lock", says: /not allowed to do that/ },
    { plugin: "vault-unlock", command: "lock", kind: "SomethingNew", says: /Something went wrong \(SomethingNew\).*diagnostic report/ },
  ];
  for (const c of cases) {
    test(`${c.plugin}|${c.command} ${c.kind}`, () => {
      assert.match(describeError(new CommandError(c.plugin, c.command, c.kind, c.detail)), c.says);
    });
  }

  test("no sentence leaks the detail of an unknown error", () => {
    const s = describeError(new CommandError("x", "y", "Odd", { secret: "hunter2" }));
    assert.doesNotMatch(s, /hunter2/);
  });

  test("attempts in words", () => {
    assert.deepEqual([0, 1, 2, 5].map(attemptsLeft), ["no attempts left", "1 attempt left", "2 attempts left", "5 attempts left"]);
  });
});
