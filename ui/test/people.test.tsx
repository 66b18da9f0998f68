import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { doc, find, type, unnamedControls, waitFor, win } from "./dom";
import { createClient } from "../src/api/client";
import { CommandError, describeError } from "../src/api/errors";
import type { Roster, RosterMember, VaultDoctor } from "../src/api/people";
import { NAMES_COMMANDS, PEOPLE_COMMANDS } from "../src/api/people-errors";
import { AppModel } from "../src/state/app";
import {
  doctorFindings,
  identityCodeProblem,
  memberName,
  peerText,
  personStateText,
  removalOutcome,
  removalStep,
  type Removal,
  type RemovalEvent,
} from "../src/state/people";
import { UnlockFlow } from "../src/state/unlock";
import { App } from "../src/ui/App";
import { FakeKelo, VAULT_A, summary } from "./fake-kelo";
import { memory } from "./helpers";

const GENERIC = /Something went wrong/;
const NETWORK = /could not reach/i;

// Every kind the person, invitation, member and sharing commands answer.
const DEVICE_KINDS = [
  "BadRequest", "Internal", "NotEnrolled", "Transport", "NotOwner", "Busy", "NotConfigured", "MigrationRequired",
  "GroupRosterInviteUnavailable", "Unauthenticated", "DeviceNotFound", "TlsFailure", "AccountMismatch",
  "FingerprintMismatch", "KdfTooLargeForHost", "AccountFrozen", "DeviceLimitReached", "AwaitingApproval",
  "AlreadyInstalled", "RemovalUnavailable", "PersonSessionRequired", "PersonNotRegistered", "PersonMismatch",
  "AlreadyHeldIdentity", "InviteCodeRequired", "InviteCodeInvalid", "VaultAlreadyHeld", "SasMismatch",
  "NoPendingAdmission",
];
const NAME_KINDS: [string, unknown][] = [
  ["Io", { io_error_kind: "NoSpace" }], ["Io", { io_error_kind: "Other" }], ["StoreUnreadable", undefined],
  ["NameEmpty", undefined], ["NameTooLong", { max: 64 }], ["Codec", undefined], ["SlotNotUnlocked", undefined],
  ["NotASharedVault", undefined], ["NameInvalid", undefined],
];

describe("the sentences of the people commands", () => {
  test("every kind of every command has its own sentence, and only a network failure reads as one", () => {
    for (const command of PEOPLE_COMMANDS)
      for (const kind of DEVICE_KINDS) {
        const t = describeError(new CommandError("sync", command, kind));
        assert.doesNotMatch(t, GENERIC, `${command} ${kind}`);
        // The migration's Transport is a file of this computer, not the network.
        const network = (kind === "Transport" && command !== "sync_start_b2b_migration") || kind === "TlsFailure";
        if (!network) assert.doesNotMatch(t, NETWORK, `${command} ${kind}: ${t}`);
      }
    for (const command of NAMES_COMMANDS)
      for (const [kind, detail] of NAME_KINDS)
        assert.doesNotMatch(describeError(new CommandError("member-names", command, kind, detail)), GENERIC, `${command} ${kind}`);
  });

  test("a kind that means something else for one command is worded for that command", () => {
    const cases: [string, string, RegExp][] = [
      ["sync_person_unlock", "BadRequest", /recovery phrase does not open/],
      ["sync_person_accept_invite", "BadRequest", /identity code/],
      ["sync_person_create_invite", "BadRequest", /identity code is not right/],
      ["sync_person_create_invite", "FingerprintMismatch", /identity code does not match a member.*nothing was sent/],
      ["sync_start_b2b_migration", "NotEnrolled", /person account/],
      ["sync_start_b2b_migration", "Transport", /on this computer/],
      ["sync_person_unlock_member_vault_with_pin", "BadRequest", /PIN does not open/],
      ["sync_remove_member", "NotOwner", /owner/],
    ];
    for (const [command, kind, says] of cases) assert.match(describeError(new CommandError("sync", command, kind)), says, command);
    assert.match(describeError(new CommandError("member-names", "member_names_set_mine", "NameTooLong", { max: 64 })), /64 bytes/);
  });

  test("a locked person account names the button that unlocks it", () => {
    assert.match(describeError(new CommandError("vault-creation", "begin", "PersonLocked")), /Unlock person account/);
  });
});

describe("the words for what the back end answers", () => {
  test("an identity code is checked before it is sent", () => {
    const good = `KELO-PERSON-1:${"a".repeat(32)}:${"b".repeat(10)}:${"c".repeat(64)}:${"d".repeat(10)}`;
    const cases: [string, RegExp | null][] = [
      [good, null],
      [`  ${good}\n`, null],
      ["", /Paste/],
      ["KELO-ACCOUNT:abc", /starts with KELO-PERSON-1/],
      [good.slice(0, 60), /incomplete/],
      [good.toUpperCase().replace("KELO-PERSON-1", "KELO-PERSON-1"), /incomplete/],
    ];
    for (const [typed, says] of cases) {
      const p = identityCodeProblem(typed);
      if (says === null) assert.equal(p, null, typed);
      else assert.match(p ?? "", says, typed);
    }
  });

  test("the person account's state in words", () => {
    const base = { enrolled: false, identity_unlocked: false, person_id_hex: "ab", identity_code: null, sealed_keypair_present: true };
    assert.match(personStateText(null), /no person account/);
    assert.match(personStateText({ ...base, state: null, sealed_keypair_present: false }), /no person account/);
    assert.match(personStateText({ ...base, state: "reserved" }), /not registered.*locked/);
    assert.match(personStateText({ ...base, state: "enrolled", enrolled: true, identity_unlocked: true }), /registered.*unlocked/);
    assert.match(personStateText({ ...base, state: "pending" }), /approval/);
  });

  test("a member's name: verified, unverified, none, and you", () => {
    const m = (over: Partial<RosterMember>): RosterMember => ({
      fingerprint_hex: "0123456789abcdef",
      is_self: false,
      display_name: "",
      name_state: "absent",
      role: "member",
      joined_at: 0,
      previous_fingerprint_hex: null,
      continuity: null,
      ...over,
    });
    assert.equal(memberName(m({ display_name: "Mira", name_state: "verified" })), "Mira");
    assert.equal(memberName(m({ display_name: "Mira", name_state: "verified", is_self: true })), "Mira (you)");
    assert.match(memberName(m({ display_name: "Mira", name_state: "unverified" })), /could not be checked/);
    // Another's name arrives with a sync; one's own is set here or not at all.
    assert.equal(memberName(m({})), "A member (01234567), name not received yet");
    assert.equal(memberName(m({ is_self: true })), "A member (01234567), no name set (you)");
    assert.match(memberName(m({ role: "owner" })), /^The owner/);
    assert.equal(peerText([{ actorId: "a", label: "laptop" }, { actorId: "b", label: null }], { b: "Mira" }), "laptop, Mira");
  });

  test("the vault doctor's findings, each with what to do", () => {
    const d = (over: Partial<VaultDoctor>): VaultDoctor => ({
      generation: "NTV6",
      authority: { state: "person_key" },
      binding: "absent",
      key_at_rest: "present",
      session: { person_held: true, device_id_adopted: true },
      ...over,
    });
    const cases: [VaultDoctor | null, RegExp, string | null][] = [
      [null, /Unlock the vault/, null],
      [d({}), /signed with your person account/, null],
      [d({ authority: { state: "missing", cause: "no_person_session" }, session: { person_held: false, device_id_adopted: true } }), /only received/, "unlock-person"],
      [d({ authority: { state: "missing", cause: "no_key_at_rest" } }), /only received/, "enrol"],
      [d({ key_at_rest: "unreadable" }), /could not be read/, "sync"],
      [d({ binding: "names_other_key" }), /another signing key/, "enrol"],
      [d({ generation: "unreadable" }), /could not be read/, null],
    ];
    for (const [report, says, action] of cases) {
      const found = doctorFindings(report);
      const hit = found.find((f) => says.test(f.text));
      assert.ok(hit, `${JSON.stringify(report)}: ${JSON.stringify(found)}`);
      assert.equal(hit.action, action, says.source);
      if (action !== null) assert.ok(hit.repair, "a finding to act on says how");
    }
  });
});

describe("removing a member, step by step", () => {
  const mira: RosterMember = {
    fingerprint_hex: "ff00",
    is_self: false,
    display_name: "Mira",
    name_state: "verified",
    role: "member",
    joined_at: 0,
    previous_fingerprint_hex: null,
    continuity: null,
  };
  const after2: Roster = { members: [], authority: "owner", group_key_epoch: 2 };
  const table: [Removal["step"], RemovalEvent, Removal["step"]][] = [
    ["idle", { type: "ask", member: mira }, "confirm"],
    ["confirm", { type: "cancel" }, "idle"],
    ["confirm", { type: "start", epochBefore: 1 }, "removing"],
    ["idle", { type: "start", epochBefore: 1 }, "idle"],
    // While the vault is re-keyed, nothing else starts or cancels it.
    ["removing", { type: "cancel" }, "removing"],
    ["removing", { type: "ask", member: mira }, "removing"],
    ["removing", { type: "removed", roster: after2 }, "done"],
    ["removing", { type: "refused", error: "No." }, "failed"],
    ["done", { type: "ask", member: mira }, "confirm"],
  ];
  const at = (step: Removal["step"]): Removal => {
    switch (step) {
      case "idle":
        return { step };
      case "confirm":
        return { step, member: mira };
      case "removing":
        return { step, member: mira, epochBefore: 1 };
      case "done":
        return { step, name: "Mira", epoch: 2 };
      case "failed":
        return { step, name: "Mira", error: "No." };
    }
  };
  test("each step and event", () => {
    for (const [from, event, to] of table) assert.equal(removalStep(at(from), event).step, to, `${from} + ${event.type}`);
  });
  test("the outcome says the vault was re-keyed, or why not", () => {
    const done = removalStep(at("removing"), { type: "removed", roster: after2 });
    assert.match(removalOutcome(done) ?? "", /Mira was removed\. The vault was re-keyed \(key generation 2\)/);
    assert.match(removalOutcome(removalStep(at("removing"), { type: "refused", error: "Only the owner." })) ?? "", /not removed\. Only the owner/);
    assert.equal(removalOutcome(at("confirm")), null);
  });
});

describe("a member vault opens with its own PIN or password", () => {
  test("the password goes to the member unlock, not the own-vault unlock", async () => {
    const kelo = new FakeKelo()
      .on("sync|sync_member_unlock_status", "password")
      .on("sync|sync_person_unlock_member_vault_with_password", (a: Record<string, unknown>) => {
        if (a["password"] !== "member pw") throw { kind: "BadRequest" };
        return null;
      })
      .on("vault-unlock|vault_list", [summary(VAULT_A, "Shared")])
      .on("vault-unlock|vault_active_id", VAULT_A)
      .on("vault-unlock|vault_storage_health", { state: "healthy" });
    const app = new AppModel(createClient(kelo), memory());
    const flow = new UnlockFlow(app, VAULT_A);
    await flow.init();
    assert.equal(flow.member.value, "password");
    await flow.withPassword("wrong");
    assert.match(flow.task.error.value ?? "", /password does not open this vault/);
    await flow.withPassword("member pw");
    assert.equal(flow.task.error.value, null);
    assert.equal(kelo.called("vault-unlock|unlock").length, 0);
    assert.deepEqual(kelo.called("sync|sync_person_unlock_member_vault_with_password").at(-1)?.args, {
      vaultIdHex: VAULT_A,
      password: "member pw",
    });
  });

  test("too many wrong PINs: the PIN is gone and the password is asked for", async () => {
    let method: string | null = "pin";
    let misses = 0;
    const kelo = new FakeKelo()
      .on("sync|sync_member_unlock_status", () => method)
      .on("sync|sync_person_unlock_member_vault_with_pin", () => {
        if (++misses >= 5) method = null;
        throw { kind: "BadRequest" };
      });
    const app = new AppModel(createClient(kelo), memory());
    const flow = new UnlockFlow(app, VAULT_A);
    await flow.init();
    assert.equal(flow.mode.value, "pin");
    for (let i = 0; i < 4; i++) await flow.withPin("000000");
    assert.equal(flow.memberMisses.value, 4);
    assert.equal(flow.mode.value, "pin");
    await flow.withPin("000000");
    assert.equal(flow.mode.value, "password");
    assert.match(flow.task.error.value ?? "", /PIN was removed/);
  });
});

let root: HTMLElement | null = null;
after(() => {
  if (root) render(null, root);
});

/** The window with no vault open, ready for the person screens. */
function noVault(): FakeKelo {
  return new FakeKelo()
    .on("vault-unlock|vault_list", [])
    .on("vault-unlock|vault_active_id", null)
    .on("vault-unlock|vault_is_unlocked", false)
    .on("vault-unlock|vault_storage_health", { state: "not_unlocked" })
    .on("vault-unlock|report_user_activity", null);
}

function mountApp(kelo: FakeKelo): AppModel {
  doc.body.textContent = "";
  root = doc.createElement("div");
  doc.body.appendChild(root);
  const app = new AppModel(createClient(kelo), memory());
  app.start();
  render(<App app={app} />, root);
  return app;
}

describe("a locked person account when a vault is made", () => {
  test("the create screen offers the unlock, and the person screen unlocks it", async () => {
    let unlocked = false;
    const kelo = noVault()
      .on("vault-creation|begin", () => {
        if (!unlocked) throw { kind: "PersonLocked" };
        return { phrase: null, account_number: "K7QF-2M9X", session_token: "t" };
      })
      .on("sync|sync_person_status", () => ({
        enrolled: true,
        state: "enrolled",
        identity_unlocked: unlocked,
        person_id_hex: "ab".repeat(16),
        identity_code: `KELO-PERSON-1:${"ab".repeat(16)}:00:${"0".repeat(64)}:00`,
        sealed_keypair_present: true,
      }))
      .on("sync|sync_person_unlock", (a: Record<string, unknown>) => {
        if (a["phrase"] !== "the words") throw { kind: "BadRequest" };
        unlocked = true;
        return { fingerprint_hex: "12".repeat(32), person_id_hex: "ab".repeat(16), identity_code: "x" };
      })
      .on("sync|sync_person_list_invites", []);
    const app = mountApp(kelo);
    void app.boot();
    (await find("button", "Create a vault")).click();
    type(await find("textbox", "Password"), "right password");
    type(await find("textbox", "Repeat password"), "right password");
    (await find("button", "Create vault")).click();
    (await find("button", "Unlock person account")).click();
    await waitFor(() => doc.querySelector("h1")?.textContent === "Person account", "the person screen");
    assert.deepEqual(unnamedControls(), []);
    type(await find("textbox", "Person recovery phrase"), "wrong words");
    (await find("button", "Unlock person account")).click();
    await waitFor(() => /does not open your person account/.test(doc.body.textContent ?? ""), "the wrong phrase said");
    type(await find("textbox", "Person recovery phrase"), "the words");
    (await find("button", "Unlock person account")).click();
    await find("button", "Copy identity code");
    assert.match(doc.body.textContent ?? "", /registered with the sync server and unlocked/);
    assert.match(doc.body.textContent ?? "", /Fingerprint: 1212 1212/);
  });
});

describe("invitations addressed to this person", () => {
  const PERSON = "ab".repeat(16);
  const person = {
    enrolled: true,
    state: "enrolled",
    identity_unlocked: true,
    person_id_hex: PERSON,
    identity_code: `KELO-PERSON-1:${PERSON}:00:${"0".repeat(64)}:00`,
    sealed_keypair_present: true,
  };

  /** The Person screen with its two invitations listed. */
  async function twoListed(kelo: FakeKelo): Promise<{ app: AppModel; first: Element; second: Element }> {
    const app = mountApp(kelo);
    await app.boot();
    app.go({ name: "person" });
    const list = await waitFor(() => doc.querySelector("ul[aria-label=Invitations]"), "the invitations");
    await waitFor(() => list.querySelectorAll("li").length === 2, "both invitations");
    const [first, second] = Array.from(list.querySelectorAll("li"));
    return { app, first: first!, second: second! };
  }

  test("an accepted one stays listed and joins the vault on this device; one waiting is accepted or declined", async () => {
    const waiting = { invite_id_hex: "01".repeat(16), vault_account_hash_hex: "c0ffee00".repeat(4), claimed: false };
    const accepted = { invite_id_hex: "02".repeat(16), vault_account_hash_hex: "d00dfeed".repeat(4), claimed: true };
    const kelo = noVault()
      .on("sync|sync_person_status", person)
      .on("sync|sync_person_list_invites", [waiting, accepted])
      .on("sync|sync_member_join_vault", (a: Record<string, unknown>) => {
        if (a["phrase"] !== "the words") throw { kind: "BadRequest" };
        return { vault_id: VAULT_A, vault_account_hash_hex: accepted.vault_account_hash_hex, owner_fingerprint_hex: "0", group_key_epoch: 2 };
      });
    const { first, second } = await twoListed(kelo);
    assert.match(first.textContent ?? "", /waiting for your answer.*Accept….*Decline/);
    assert.match(second.textContent ?? "", /accepted\. Join it here/);
    assert.doesNotMatch(second.textContent ?? "", /Decline|Accept…/);
    (await find("button", "Join on this device…")).click();
    const form = await waitFor(() => doc.querySelector("form[aria-label='Join the shared vault on this device']"), "the join form");
    const field = (label: string) => {
      const l = Array.from(form.querySelectorAll("label")).find((x) => x.textContent?.trim() === label)!;
      return doc.getElementById(l.getAttribute("for")!) as HTMLElement;
    };
    assert.equal(form.querySelector("textarea"), null, "no owner's code is asked for: the profile keeps it");
    type(field("Person recovery phrase"), "wrong words");
    type(field("Password for this vault on this device"), "a long member password");
    type(field("Repeat the password"), "a long member password");
    (await find("button", "Join on this device")).click();
    await waitFor(() => /could not be opened here/.test(doc.body.textContent ?? ""), "the refusal in words");
    type(field("Person recovery phrase"), "the words");
    type(field("Password for this vault on this device"), "a long member password");
    type(field("Repeat the password"), "a long member password");
    (await find("button", "Join on this device")).click();
    await find("button", "Open the shared vault");
    const sent = kelo.called("sync|sync_member_join_vault").at(-1)!.args as Record<string, unknown>;
    assert.deepEqual(
      { invite: sent["inviteIdHex"], vault: sent["vaultAccountHashHex"], password: sent["password"] },
      { invite: accepted.invite_id_hex, vault: accepted.vault_account_hash_hex, password: "a long member password" },
    );
    assert.deepEqual(unnamedControls(), []);
  });

  test("a listing that failed says why and nothing of what is there", async () => {
    const kelo = noVault()
      .on("sync|sync_person_status", person)
      .on("sync|sync_person_list_invites", () => {
        throw { kind: "Transport" };
      });
    const app = mountApp(kelo);
    await app.boot();
    app.go({ name: "person" });
    await waitFor(() => /could not reach the sync server/.test(doc.body.textContent ?? ""), "the failure said");
    assert.doesNotMatch(doc.body.textContent ?? "", /No invitation is addressed to you/);
    kelo.on("sync|sync_person_list_invites", []);
    (await find("button", "Refresh invitations")).click();
    await waitFor(() => /No invitation is addressed to you/.test(doc.body.textContent ?? ""), "the empty listing said");
    assert.doesNotMatch(doc.body.textContent ?? "", /could not reach/);
  });

  test("one waiting names no sender; one whose vault is here says so, by the vault's name, and only opens it", async () => {
    const waiting = { invite_id_hex: "01".repeat(16), vault_account_hash_hex: "c0ffee00".repeat(4), claimed: false, vault_id: null };
    const owner = `KELO-PERSON-1:${"cd".repeat(16)}:${"0".repeat(40)}:${"1".repeat(64)}:${"2".repeat(40)}`;
    const here = {
      invite_id_hex: "02".repeat(16),
      vault_account_hash_hex: "d00dfeed".repeat(4),
      claimed: true,
      vault_id: VAULT_A,
      owner_identity_code: owner,
    };
    const kelo = noVault()
      .on("vault-unlock|vault_list", [summary(VAULT_A, "Team notes")])
      .on("sync|sync_person_status", person)
      .on("sync|sync_person_list_invites", [waiting, here]);
    const { app, first, second } = await twoListed(kelo);
    assert.match(first.textContent ?? "", /^Shared vault c0ffee00: .*waiting for your answer.*identity code/);
    assert.doesNotMatch(first.textContent ?? "", /from its owner/);
    assert.match(second.textContent ?? "", /^Team notes: you joined this shared vault, and it is on this device\./);
    assert.ok(second.textContent?.includes(`identity code is ${owner.slice(0, 24)}…${owner.slice(-12)}.`), second.textContent ?? "");
    assert.doesNotMatch(second.textContent ?? "", /Join on this device|Accept|Decline/);
    (await find("button", "Open the shared vault")).click();
    await waitFor(() => app.route.value.name === "unlock", "the unlock screen");
    assert.deepEqual(app.route.value, { name: "unlock", vaultId: VAULT_A });
  });
});

describe("registering from the Person screen", () => {
  test("the screen goes back to its heading, where what happened is said", async () => {
    const PERSON = "ab".repeat(16);
    let enrolled = false;
    const kelo = noVault()
      .on("sync|sync_person_status", () => ({
        enrolled,
        state: enrolled ? "enrolled" : "local",
        identity_unlocked: true,
        person_id_hex: PERSON,
        identity_code: `KELO-PERSON-1:${PERSON}:00:${"0".repeat(64)}:00`,
        sealed_keypair_present: true,
      }))
      .on("sync|sync_person_register", () => {
        enrolled = true;
        return { fingerprint_hex: "12".repeat(32), approved: true };
      })
      .on("sync|sync_person_list_invites", []);
    const app = mountApp(kelo);
    await app.boot();
    app.go({ name: "person" });
    type(await find("textbox", "Person recovery phrase"), "the words");
    // The form sits low on the page: what scrolls into view after it is recorded.
    const scrolled: string[] = [];
    const proto = win.HTMLElement.prototype as unknown as { scrollIntoView: (o?: unknown) => void };
    const was = proto.scrollIntoView;
    proto.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.localName + ":" + (this.textContent ?? ""));
    };
    try {
      (await find("button", "Register")).click();
      await waitFor(() => /registered with the sync server\./.test(doc.body.textContent ?? ""), "the registration said");
      await waitFor(() => scrolled.includes("h1:Person account"), "the heading brought into view");
    } finally {
      proto.scrollIntoView = was;
    }
  });
});
