import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { render } from "preact";
import { byRole, doc, find, type, unnamedControls, waitFor } from "./dom";
import { createClient } from "../src/api/client";
import { CommandError, describeError } from "../src/api/errors";
import type { SyncStatus } from "../src/api/sync";
import { SYNC_COMMANDS, SYNC_FAILURE_CAUSES, SYNC_STATUS_DETAILS } from "../src/api/sync-errors";
import { AppModel } from "../src/state/app";
import { syncFor } from "../src/state/app-sync";
import { NotesModel } from "../src/state/notes";
import { PROGRESS_POLL_MS, statusText, SyncStatusModel, type Timers } from "../src/state/sync";
import { HOLD_RENEW_MS, SyncPageModel, TOR_POLL_MS, torRoutingText } from "../src/state/sync-page";
import { JoinFlow } from "../src/state/sync-join";
import { AppContext } from "../src/ui/context";
import { SyncPage } from "../src/ui/sync/SyncPage";
import { JoinAccount } from "../src/ui/sync/JoinAccount";
import { SyncStatusLine } from "../src/ui/sync/StatusLine";
import { SharingPage } from "../src/ui/sharing/SharingPage";
import { extractFacts } from "../src/indices/extract";
import { setPageExtractor } from "../src/indices/facts";
import { indicesVersion } from "../src/indices/push";
import { noteSummaries } from "../src/state/find-indices";
import { FakeKelo, fails } from "./fake-kelo";
import { memory } from "./helpers";

/** Timers that run only when the test moves the clock. */
class ManualTimers implements Timers {
  now = 0;
  private seq = 0;
  private pending = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number): unknown {
    const id = ++this.seq;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown): void {
    this.pending.delete(h as number);
  }
  get size(): number {
    return this.pending.size;
  }
  /** Moves the clock, running what falls due in order, and lets their promises settle. */
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

const GENERIC = /^Something went wrong/;
const NOTE = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
const OTHER = "01936f3e-7a11-7c2a-9b1e-0a1b2c3d4e5f";
const VAULT = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e60";

describe("the sync status in words", () => {
  test("each state of the back end has its own sentence, with its count or last good time", () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const cases: [SyncStatus, RegExp][] = [
      [{ state: "disabled" }, /off: no server/],
      [{ state: "not_enrolled" }, /not set up/],
      [{ state: "pending" }, /waiting for approval on another device/],
      [{ state: "idle" }, /up to date/],
      [{ state: "syncing" }, /^Syncing/],
      [{ state: "error", detail: "sync_failed", last_success_at: at }, /offline.*Last good sync: (?!never)/],
      [{ state: "error", detail: "auth_failed" }, /no longer accepts.*Last good sync: never/],
      [{ state: "conflicts", count: 1 }, /1 note has a conflict/],
      [{ state: "conflicts", count: 3 }, /3 notes have conflicts/],
      [{ state: "uploads_blocked", detail: "identity_locked", last_upload_at: at }, /not being sent.*identity is locked.*Last upload: (?!never)/],
    ];
    const seen = new Set<string>();
    for (const [s, want] of cases) {
      const text = statusText(s);
      assert.match(text, want, JSON.stringify(s));
      seen.add(text);
    }
    assert.equal(seen.size, cases.length, "no two states read the same");
  });

  test("every status detail has a sentence of its own that says what to do", () => {
    const details = [
      "rate_limited", "auth_failed", "device_revoked", "sync_failed", "tls_failure", "quota_exceeded",
      "payload_too_large", "frozen", "storage_full", "device_key_missing", "identity_locked", "uploads_blocked",
    ];
    const texts = new Set<string>();
    for (const d of details) {
      const t = statusText({ state: "error", detail: d });
      assert.ok(SYNC_STATUS_DETAILS[d], d);
      assert.doesNotMatch(t, /Sync stopped \(/, d);
      texts.add(SYNC_STATUS_DETAILS[d]!);
    }
    assert.equal(texts.size, details.length);
  });
});

describe("why a sync failed, in words", () => {
  test("each cause the back end names beside sync_failed reads as its own, and only being offline says offline", () => {
    const cases: [string, RegExp][] = [
      ["offline", /could not reach the sync server: this computer may be offline/],
      ["server_refused", /server refused the request or answered with something Kelo cannot use/],
      ["server_older", /holds an older state of this vault than this device/],
      ["conflict_unsettled", /kept changing the vault.*did not settle/],
      ["signer_unverified", /signed by a device Kelo could not verify/],
      ["vault_rekeyed", /password was changed on another device/],
      ["local", /could not read or write this vault's sync files on this computer/],
      ["membership_ended", /no longer takes you as a member.*stay readable here.*nothing new arrives.*new invitation/],
      ["vault_locked", /vault was locked before this sync was done.*syncs again once the vault is unlocked/],
    ];
    const texts = new Set<string>();
    for (const [cause, want] of cases) {
      const t = statusText({ state: "error", detail: "sync_failed", cause });
      assert.match(t, want, cause);
      if (cause !== "offline") assert.doesNotMatch(t, /offline|could not reach/, cause);
      texts.add(t);
    }
    assert.equal(texts.size, cases.length);
    assert.deepEqual(Object.keys(SYNC_FAILURE_CAUSES).sort(), cases.map(([c]) => c).sort());
    // A member the server refuses is not sent to enrol again: it has no
    // enrolment of its own, and its old notes stay.
    const removed = statusText({ state: "error", detail: "auth_failed", cause: "membership_ended" });
    assert.match(removed, /removed you/);
    assert.doesNotMatch(removed, /Enrol/);
    assert.match(statusText({ state: "error", detail: "auth_failed" }), /Enrol the vault again/);
    // A cause this page does not know yet still reads as the detail.
    for (const unknown of ["something_new", "constructor", "__proto__"])
      assert.equal(
        statusText({ state: "error", detail: "sync_failed", cause: unknown }),
        statusText({ state: "error", detail: "sync_failed" }),
        unknown,
      );
  });

  test("the last good sync is the recorded minute, or the hour the stored stamp allows", () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const exact = statusText({ state: "error", detail: "sync_failed", cause: "offline", last_success_at: at, last_success_exact: true });
    const stamp = statusText({ state: "error", detail: "sync_failed", cause: "offline", last_success_at: at, last_success_exact: false });
    const minute = new Date(at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    const hourLater = new Date(at + 3_600_000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    assert.ok(exact.endsWith(`Last good sync: ${minute}.`), exact);
    assert.ok(stamp.endsWith(`Last good sync: between ${minute} and ${hourLater}.`), stamp);
  });
});

describe("sync refusals in words", () => {
  const kinds: [string, unknown?][] = [
    // The device and account plane.
    ...[
      "BadRequest", "Internal", "NotEnrolled", "Transport", "NotOwner", "Busy", "NotConfigured", "MigrationRequired",
      "GroupRosterInviteUnavailable", "Unauthenticated", "DeviceNotFound", "TlsFailure", "AccountMismatch",
      "FingerprintMismatch", "KdfTooLargeForHost", "AccountFrozen", "DeviceLimitReached", "AwaitingApproval",
      "AlreadyInstalled", "RemovalUnavailable", "PersonSessionRequired", "PersonNotRegistered", "PersonMismatch",
      "AlreadyHeldIdentity", "InviteCodeRequired", "InviteCodeInvalid", "VaultAlreadyHeld", "SasMismatch",
      "NoPendingAdmission",
    ].map((k): [string] => [k]),
    // The server address.
    ["InvalidUrl"], ["InsecureScheme"], ["Io", "PermissionDenied"], ["Io", "NoSpace"], ["Io", "Other"], ["Parse"],
    ["Unreachable"], ["TlsFailure"],
    // Tor and the beta terms.
    ["Io", { io_error_kind: "NotFound" }],
    ...["SidecarMissing", "StateDirUnwritable", "NoPort", "SpawnFailed", "NotBuiltForThisPlatform"].map(
      (d): [string, unknown] => ["SidecarStartFailed", d],
    ),
    // The join codes.
    ...["NotAQrJoinPayload", "UnsupportedVersion", "Malformed", "InvalidAccountNumber", "InvalidAccountHash", "InvalidCertPin",
      "EndpointRead", "Render", "NotAMemberVault", "VaultAccountUnknown", "NoIdentity"].map((k): [string] => [k]),
  ];

  test("no kind of any sync command falls through to the generic sentence", () => {
    for (const command of SYNC_COMMANDS)
      for (const [kind, detail] of kinds) {
        const t = describeError(new CommandError("sync", command, kind, detail));
        assert.doesNotMatch(t, GENERIC, `${command} ${kind}`);
      }
  });

  test("a sync kind means the sync thing, not what another plugin means by the name", () => {
    const sync = describeError(new CommandError("sync", "sync_device_join_qr", "NotConfigured"));
    const pin = describeError(new CommandError("quick-unlock", "quick_unlock_with_pin", "NotConfigured"));
    assert.match(sync, /server/);
    assert.doesNotMatch(pin, /server/);
    // Each reason Tor could not start is told apart.
    const starts = new Set(
      ["SidecarMissing", "StateDirUnwritable", "NoPort", "SpawnFailed", "NotBuiltForThisPlatform"].map((d) =>
        describeError(new CommandError("sync", "sync_set_tor_routing", "SidecarStartFailed", d)),
      ),
    );
    assert.equal(starts.size, 5);
    // The shell's own kinds keep their sentences.
    assert.match(describeError(new CommandError("sync", "sync_now", "CommandNotAllowed")), /not allowed/);
  });
});

function statusBackend() {
  let status: SyncStatus = { state: "idle" };
  let progress = { done: 0, total: 0, generation: 0, active: false };
  const kelo = new FakeKelo()
    .on("sync|sync_status", () => status)
    .on("sync|sync_materialisation_progress", () => progress);
  return {
    kelo,
    set(s: SyncStatus) {
      status = s;
    },
    progress(p: Partial<typeof progress>) {
      progress = { ...progress, ...p };
    },
  };
}

describe("the status line's model", () => {
  test("a running cycle's progress: start, advance, finish, at most one ask a second", async () => {
    const b = statusBackend();
    const timers = new ManualTimers();
    const m = new SyncStatusModel(createClient(b.kelo), { lockedBySync: () => {} }, timers);
    const stop = m.start();
    b.set({ state: "syncing" });
    b.progress({ done: 0, total: 3000, generation: 7, active: true });
    b.kelo.emit("sync://status-changed", null);
    await settle();
    await timers.advance(0);
    assert.deepEqual(m.progress.value, { done: 0, total: 3000, generation: 7, active: true });
    b.progress({ done: 1200 });
    await timers.advance(PROGRESS_POLL_MS - 1);
    assert.equal(m.progress.value?.done, 0, "not asked again within the second");
    await timers.advance(1);
    assert.equal(m.progress.value?.done, 1200);
    // A new run is told apart by its generation, even at the same count.
    b.progress({ done: 1200, generation: 8 });
    await timers.advance(PROGRESS_POLL_MS);
    assert.equal(m.progress.value?.generation, 8);
    // Finished: the progress goes and the asking stops.
    b.progress({ active: false, done: 3000 });
    b.set({ state: "idle" });
    b.kelo.emit("sync://status-changed", null);
    await timers.advance(PROGRESS_POLL_MS);
    assert.equal(m.progress.value, null);
    assert.equal(m.status.value?.state, "idle");
    const asked = b.kelo.called("sync|sync_materialisation_progress").length;
    await timers.advance(10 * PROGRESS_POLL_MS);
    assert.equal(b.kelo.called("sync|sync_materialisation_progress").length, asked);
    // 11 s of a 3,000-item run took one ask (and at most one redraw) a second.
    assert.ok(asked <= 5, `asked ${asked} times`);
    stop();
  });

  test("Sync now shows the cycle's answer; a refused status read is a sentence", async () => {
    const b = statusBackend();
    b.kelo.on("sync|sync_now", { state: "error", detail: "rate_limited" });
    const m = new SyncStatusModel(createClient(b.kelo), { lockedBySync: () => {} }, new ManualTimers());
    await m.runNow();
    assert.match(statusText(m.status.value!), /slow down/);
    b.kelo.on("sync|sync_status", fails("InsecureScheme"));
    await m.refresh();
    assert.equal(m.status.value, null);
    assert.match(m.statusError.value ?? "", /https:\/\//);
  });

  test("each sync event gets its notice or refresh", async () => {
    const b = statusBackend();
    const locked: string[] = [];
    const m = new SyncStatusModel(createClient(b.kelo), { lockedBySync: (why) => void locked.push(why) }, new ManualTimers());
    const stop = m.start();
    const reads = () => b.kelo.called("sync|sync_status").length;
    const cases: { event: string; notice: RegExp | null; refresh: boolean }[] = [
      { event: "sync://status-changed", notice: null, refresh: true },
      { event: "sync://integrity-alert", notice: /does not check out/, refresh: false },
      { event: "sync://vault-rekeyed", notice: /Unlock it with the new password/, refresh: false },
      { event: "sync://credential-ambiguous", notice: /two devices at once/, refresh: false },
      { event: "sync://reconcile-started", notice: /comparing every note/, refresh: false },
      { event: "sync://reconcile-finished", notice: /compared every note/, refresh: true },
      { event: "sync://enrollment-changed", notice: null, refresh: true },
    ];
    for (const c of cases) {
      m.notice.value = null;
      const before = reads();
      b.kelo.emit(c.event, null);
      await settle();
      if (c.notice) assert.match(m.notice.value ?? "", c.notice, c.event);
      else assert.equal(m.notice.value, null, c.event);
      assert.equal(reads() > before, c.refresh, c.event);
    }
    assert.equal(locked.length, 1, "the rekey makes the page ask whether the vault is still open");
    assert.match(locked[0] ?? "", /Unlock it with the new password/);
    assert.equal(m.enrolmentSeq.value, 1);
    stop();
    assert.equal(b.kelo.listening("sync://status-changed"), 0);
  });
});

describe("a vault locked by sync", () => {
  test("the unlock screen that follows says why", async () => {
    let unlocked = true;
    const kelo = new FakeKelo()
      .on("vault-unlock|vault_list", [{ id: VAULT, status: { kind: "Exists" }, label: null, icon: null, last_unlock: null, published: false }])
      .on("vault-unlock|vault_active_id", VAULT)
      .on("vault-unlock|vault_is_unlocked", () => unlocked)
      .on("vault-unlock|vault_storage_health", { state: "healthy" });
    const app = new AppModel(createClient(kelo), memory());
    await app.boot();
    syncFor(app);
    unlocked = false;
    kelo.emit("sync://vault-rekeyed", null);
    await waitFor(() => app.route.value.name === "unlock" && app.notice.value, "the unlock screen with its notice");
    assert.match(app.notice.value ?? "", /changed on another device/);
  });
});

describe("the notes follow sync", () => {
  function notesBackend(texts: Map<string, string>) {
    return new FakeKelo()
      .on("notes|note_list", () => [...texts.keys()])
      .on("notes|note_titles_batch", (a: Record<string, unknown>) =>
        (a["ids"] as string[]).map((id) => ({
          Ok: { note_uuid: id, frontmatter_bytes: null, first_h1_line: texts.get(id)?.split("\n")[0] ?? null, title: null },
        })),
      )
      .on("notes|note_read", (a: Record<string, unknown>) => texts.get(String(a["noteId"])) ?? "")
      .on("live|live_session_open", fails("DrawingNotApplicable"))
      .on("live|live_session_close", null);
  }

  test("sync://changed reloads the list and re-reads the open plain note it names", async () => {
    const texts = new Map([[NOTE, "# One\n"]]);
    const kelo = notesBackend(texts);
    const notes = new NotesModel(createClient(kelo));
    const stop = notes.start();
    notes.vault = "v";
    await notes.list.load();
    await notes.open(NOTE);
    let shown = notes.current.value!.text;
    notes.current.value!.session.attach({
      text: () => shown,
      apply: (splices) => {
        for (const sp of splices) shown = shown.slice(0, sp.from) + sp.insert + shown.slice(sp.to);
      },
      selection: () => ({ anchor: 0, head: 0 }),
    });
    // 300 notes came in, the open one among them.
    const ids = Array.from({ length: 300 }, (_, i) => `01936f3e-7a10-7c2a-9b1e-${String(i).padStart(12, "0")}`);
    for (const id of ids) texts.set(id, `# N${id.slice(-3)}\n`);
    texts.set(NOTE, "# One, edited elsewhere\n");
    const reads = kelo.called("notes|note_read").length;
    kelo.emit("sync://changed", [...ids, NOTE]);
    await waitFor(() => notes.list.entries.value.size === 301 && !notes.list.loading.value, "the list with the new notes");
    await waitFor(() => kelo.called("notes|note_read").length > reads && shown === "# One, edited elsewhere\n", "the open note read again");
    // A count instead of ids (notes were set aside): the list still reloads.
    texts.set(OTHER, "# Other\n");
    kelo.emit("sync://changed", 1);
    await waitFor(() => notes.list.entries.value.has(OTHER), "the list after a count");
    stop();
    await notes.closeCurrent();
  });

  test("sync://awareness-dropped clears the presences until new ones come", async () => {
    const kelo = new FakeKelo()
      .on("live|live_session_open", null)
      .on("live|live_session_read", "# L\n")
      .on("live|live_session_take_remote_splices", [])
      .on("live|live_session_close", null);
    const notes = new NotesModel(createClient(kelo));
    const stop = notes.start();
    await notes.open(NOTE);
    const s = notes.current.value!.session;
    const presence = { noteId: NOTE, actorId: "a1", label: "B", cursor: 1, selection: null, frameType: "presence" as const };
    kelo.emit("sync://awareness", presence);
    assert.equal(s.peers.value.size, 1);
    kelo.emit("sync://awareness-dropped", null);
    assert.equal(s.peers.value.size, 0);
    kelo.emit("sync://awareness", { ...presence, actorId: "a2" });
    assert.deepEqual([...s.peers.value.keys()], ["a2"]);
    stop();
    await notes.closeCurrent();
  });
});

const DEVICE = { device_id_hex: "ab12cd34ef56ab12cd34ef56ab12cd34", approved: false, retired: false, is_current: false };
const ME = { device_id_hex: "0011223344556677889900aabbccddee", approved: true, retired: false, is_current: true };
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><path d="M0 0h1v1H0z"/></svg>';

function pageBackend() {
  let tor = { enabled: false, state: { kind: "stopped" }, exempt: false };
  let routing = { enabled: false };
  let devices = [ME, DEVICE];
  const kelo = new FakeKelo()
    .on("sync|sync_status", { state: "idle" })
    .on("sync|sync_get_endpoint", { endpoint_url: null, cert_pin_hex: null, pin_source: null, invite_code: null })
    .on("sync|sync_set_endpoint", (a: Record<string, unknown>) => {
      if (String(a["endpointUrl"]).startsWith("http://example")) throw { kind: "InsecureScheme" };
      return { fingerprint: null, pin_source: null };
    })
    .on("sync|sync_get_tor_state", () => tor)
    .on("sync|sync_get_tor_routing", () => routing)
    .on("sync|sync_set_tor_routing", (a: Record<string, unknown>) => {
      tor = a["enabled"] ? { enabled: true, state: { kind: "starting" }, exempt: true } : { enabled: false, state: { kind: "stopped" }, exempt: false };
      routing = { enabled: tor.enabled };
      return routing;
    })
    .on("sync|sync_beta_terms_accepted", false)
    .on("sync|sync_accept_beta_terms", null)
    .on("sync|sync_account_status", null)
    .on("sync|sync_head_fingerprint", null)
    .on("sync|sync_list_devices", () => devices)
    .on("sync|sync_verify_hold_begin", null)
    .on("sync|sync_verify_hold_end", null)
    .on("sync|sync_approve_device", () => {
      devices = [ME, { ...DEVICE, approved: true }];
      return null;
    })
    .on("sync|sync_remove_device", () => {
      devices = [ME, { ...DEVICE, approved: true, retired: true }];
      return null;
    })
    .on("sync|sync_device_join_qr", { svg: SVG, payload: "KLQR1|a|http://127.0.0.1:1|N|-|1", ttl_secs: 180 })
    .on("sync|sync_pending_conflicts", [])
    .on("sync|sync_list_quarantine", [])
    .on("sync|sync_unsynced_edits", { note_ids: [], tracking: true, credential_pending: false })
    .on("sync|sync_enroll", { approved: true, device_id_hex: ME.device_id_hex })
    .on("sync|sync_reset_local", null);
  return {
    kelo,
    torReady() {
      tor = { ...tor, state: { kind: "ready" } };
    },
    /** The stored choice alone changes (a file the next start reads). */
    storeRouting(enabled: boolean) {
      routing = { enabled };
    },
  };
}

describe("the Sync page's model", () => {
  test("the approval dialog holds verification: begin at once and every 10 s, end on close, none after", async () => {
    const b = pageBackend();
    const timers = new ManualTimers();
    const m = new SyncPageModel(createClient(b.kelo), { statusChanged: () => {} }, timers);
    const begins = () => b.kelo.called("sync|sync_verify_hold_begin").length;
    const ends = () => b.kelo.called("sync|sync_verify_hold_end").length;
    m.approve.open(DEVICE);
    await settle();
    assert.equal(begins(), 1);
    await timers.advance(HOLD_RENEW_MS - 1);
    assert.equal(begins(), 1);
    await timers.advance(1);
    assert.equal(begins(), 2);
    await timers.advance(2 * HOLD_RENEW_MS);
    assert.equal(begins(), 4);
    m.approve.close();
    await settle();
    assert.equal(ends(), 1);
    await timers.advance(5 * HOLD_RENEW_MS);
    assert.equal(begins(), 4, "no hold after the dialog closed");
    m.approve.close();
    assert.equal(ends(), 1, "one end per dialog");
    // An approval ends the hold too, and the list follows.
    m.approve.open(DEVICE);
    await m.approve.approve();
    assert.equal(ends(), 2);
    assert.equal(m.approve.device.value, null);
    await waitFor(() => m.devices.value?.[1]?.approved, "the approved device");
    await timers.advance(3 * HOLD_RENEW_MS);
    assert.equal(begins(), 5);
    m.close();
  });

  test("the Tor switch shows what the back end reports, asked each second while Tor starts", async () => {
    const b = pageBackend();
    const timers = new ManualTimers();
    const m = new SyncPageModel(createClient(b.kelo), { statusChanged: () => {} }, timers);
    await m.loadTor();
    assert.equal(m.tor.value?.enabled, false);
    await m.setTor(true);
    assert.equal(m.tor.value?.state.kind, "starting");
    const asks = b.kelo.called("sync|sync_get_tor_state").length;
    await timers.advance(TOR_POLL_MS);
    assert.equal(b.kelo.called("sync|sync_get_tor_state").length, asks + 1);
    b.torReady();
    await timers.advance(TOR_POLL_MS);
    assert.equal(m.tor.value?.state.kind, "ready");
    await timers.advance(5 * TOR_POLL_MS);
    assert.equal(b.kelo.called("sync|sync_get_tor_state").length, asks + 2, "no asking once ready");
    // A refused switch leaves the switch where the back end says it is.
    b.kelo.on("sync|sync_set_tor_routing", fails("SidecarStartFailed", "SidecarMissing"));
    await m.setTor(false);
    assert.equal(m.tor.value?.enabled, true);
    assert.equal(m.torRouting.value?.enabled, true);
    assert.match(m.torTask.error.value ?? "", /kelo-tor/);
    // The switch follows the stored choice, and the line says what differs.
    b.storeRouting(false);
    await m.loadTor();
    assert.deepEqual([m.tor.value?.enabled, m.torRouting.value?.enabled], [true, false]);
    assert.equal(torRoutingText(m.torRouting.value!), "Tor is set off and stops at the next start.");
    m.close();
  });
});

describe("the repairs", () => {
  test("a conflict shows both versions, read by the note's own id, and resolving it reloads the list", async () => {
    const hex = "01936f3e7a107c2a9b1e0a1b2c3d4e5f";
    let pending = [hex];
    let statusChanged = 0;
    const kelo = pageBackend()
      .kelo.on("sync|sync_pending_conflicts", () => pending)
      .on("sync|sync_take_conflict", "# Theirs\n")
      .on("notes|note_read", (a: Record<string, unknown>) => {
        if (a["noteId"] !== NOTE) throw { kind: "InvalidNoteId" };
        return "# Mine\n";
      })
      .on("sync|sync_resolve_conflict", () => {
        pending = [];
        return null;
      });
    const m = new SyncPageModel(createClient(kelo), { statusChanged: () => void statusChanged++ }, new ManualTimers());
    await m.loadConflicts();
    await m.takeConflict(hex);
    assert.deepEqual(m.openConflict.value, { id: hex, mine: "# Mine\n", theirs: "# Theirs\n" });
    await m.resolveConflict(hex);
    assert.equal(kelo.called("sync|sync_resolve_conflict")[0]?.args["originalIdHex"], hex);
    assert.equal(m.openConflict.value, null);
    assert.deepEqual(m.conflicts.value, []);
    assert.equal(statusChanged, 1);
  });

  test("a quarantined note is read, restored or deleted by its file name, the list following", async () => {
    const entry = { file_name: "n1.kelo", note_id_hex: "aa", size: 10, modified_epoch_ms: null };
    let list = [entry];
    const kelo = pageBackend()
      .kelo.on("sync|sync_list_quarantine", () => list)
      .on("sync|sync_read_quarantine", "# Kept\n")
      .on("sync|sync_restore_quarantine", () => {
        list = [];
        return NOTE;
      })
      .on("sync|sync_delete_quarantine", fails("Internal"));
    const m = new SyncPageModel(createClient(kelo), { statusChanged: () => {} }, new ManualTimers());
    await m.loadQuarantine();
    await m.readQuarantine(entry);
    assert.equal(m.openQuarantine.value?.text, "# Kept\n");
    await m.deleteQuarantine(entry);
    assert.match(m.quarantineTask.error.value ?? "", /sync files/);
    assert.equal(await m.restoreQuarantine(entry), NOTE);
    assert.deepEqual(m.quarantine.value, []);
    for (const c of ["read", "restore", "delete"]) assert.equal(kelo.called(`sync|sync_${c}_quarantine`)[0]?.args["fileName"], "n1.kelo");
  });
});

let root: HTMLElement | null = null;
function mount(node: preact.ComponentChild): void {
  if (root) render(null, root);
  doc.body.textContent = "";
  root = doc.createElement("div");
  doc.body.appendChild(root);
  render(node, root);
}
after(() => {
  if (root) render(null, root);
});

describe("the Sync page on screen", () => {
  test("a refused address in words, the terms, enrolment, and a join code as an image from a Blob URL", async () => {
    const b = pageBackend();
    const app = new AppModel(createClient(b.kelo), memory());
    mount(
      <AppContext.Provider value={app}>
        <SyncPage />
      </AppContext.Provider>,
    );
    const accept = await find("button", "Accept the beta terms");
    type(await find("textbox", "Server address"), "http://example.org");
    (await find("button", "Set server")).click();
    await waitFor(() => doc.body.textContent?.includes("must be reached with https://"), "the insecure-scheme sentence");
    assert.equal(byButton("Enrol"), null, "no enrolment before the terms");
    b.kelo.on("sync|sync_beta_terms_accepted", true);
    accept.click();
    await find("button", "Enrol");
    assert.equal(byButton("Accept the beta terms"), null);
    const [accepted] = b.kelo.called("sync|sync_accept_beta_terms");
    assert.equal(accepted?.args["version"], b.kelo.called("sync|sync_beta_terms_accepted")[0]?.args["version"]);

    // The join code: an image from a Blob URL, the text as text, never markup.
    type(await find("textbox", "Account number for the code"), "ABCD-EFGH");
    (await find("button", "Show a join code")).click();
    const img = await waitFor(() => doc.querySelector<HTMLImageElement>("img[alt='Join code']"), "the code image");
    assert.match(img.getAttribute("src") ?? "", /^blob:/);
    assert.equal(doc.querySelector("svg"), null, "the drawing is not put into the page");
    assert.equal(doc.querySelector("[aria-label='Join code text']")?.textContent, "KLQR1|a|http://127.0.0.1:1|N|-|1");
    assert.match(doc.querySelector("[role=timer]")?.textContent ?? "", /180 more seconds/);
    assert.deepEqual(unnamedControls(), []);
  });

  test("enrolment hands the credential to the call and keeps it nowhere; remove asks for the typed name", async () => {
    const b = pageBackend().kelo.on("sync|sync_beta_terms_accepted", true);
    const app = new AppModel(createClient(b), memory());
    mount(
      <AppContext.Provider value={app}>
        <SyncPage />
      </AppContext.Provider>,
    );
    type(await find("textbox", "Account number"), "ABCD-1234");
    type(await find("textbox", "Vault password"), "secret words here");
    (await find("button", "Enrol")).click();
    await waitFor(() => doc.body.textContent?.includes("sync is on"), "the enrolled notice");
    assert.deepEqual(b.called("sync|sync_enroll")[0]?.args, {
      accountNumber: "ABCD-1234",
      credential: "secret words here",
      credentialKind: "password",
    });
    // Enrolled (as the status now says), the form and the password go.
    await waitFor(() => byRole("textbox", "Vault password") === null, "the enrolment form gone");

    (await find("button", "Remove ab12cd34…")).click();
    const confirm = await find("button", "Remove device");
    assert.equal((confirm as HTMLButtonElement).disabled, true);
    type(await find("textbox", "Type ab12cd34 to confirm"), "ab12cd34");
    await waitFor(() => !(byButton("Remove device")?.disabled ?? true), "the confirmation enabled");
    byButton("Remove device")!.click();
    await waitFor(() => b.called("sync|sync_remove_device").length === 1, "the removal");
    assert.equal(b.called("sync|sync_remove_device")[0]?.args["deviceIdHex"], DEVICE.device_id_hex);
  });

  test("a member's shared vault offers no terms and no enrolment: it syncs through the person account", async () => {
    const b = pageBackend().kelo.on("sync|sync_list_roster", { members: [], authority: "member", group_key_epoch: 2 });
    const app = new AppModel(createClient(b), memory());
    mount(
      <AppContext.Provider value={app}>
        <SyncPage />
      </AppContext.Provider>,
    );
    await waitFor(() => doc.body.textContent?.includes("syncs through your person account"), "the member's vault said");
    assert.equal(byButton("Accept the beta terms"), null);
    assert.equal(byButton("Enrol"), null);
    assert.equal(byRole("textbox", "Account number"), null);
    // An own vault, shared or not, keeps them.
    for (const roster of [{ members: [], authority: "owner", group_key_epoch: 2 }, null]) {
      const own = pageBackend().kelo.on("sync|sync_list_roster", () => {
        if (roster === null) throw { kind: "MigrationRequired" };
        return roster;
      });
      mount(
        <AppContext.Provider value={new AppModel(createClient(own), memory())}>
          <SyncPage />
        </AppContext.Provider>,
      );
      await find("button", "Accept the beta terms");
      assert.doesNotMatch(doc.body.textContent ?? "", /syncs through your person account/);
    }
  });

  test("the sync views build no markup from strings", () => {
    const dir = path.join(process.cwd(), "src", "ui", "sync");
    for (const f of readdirSync(dir)) assert.doesNotMatch(readFileSync(path.join(dir, f), "utf8"), /innerHTML|dangerouslySetInnerHTML/, f);
  });
});

function byButton(name: string): HTMLButtonElement | null {
  return (Array.from(doc.querySelectorAll("button")).find((b) => (b.textContent ?? "").trim() === name) as HTMLButtonElement) ?? null;
}

describe("a member's Sharing page follows the last cycle", () => {
  test("a retry under way does not unsay that the membership ended, nor that the vault is read-only", async () => {
    const b = statusBackend();
    const member = (fp: string, role: string, is_self: boolean) => ({
      fingerprint_hex: fp, is_self, display_name: role === "owner" ? "Olga" : "Cato", name_state: "verified", role,
      joined_at: 0, previous_fingerprint_hex: null, continuity: null,
    });
    b.kelo
      .on("sync|sync_person_status", {
        enrolled: true, state: "unlocked", identity_unlocked: true, person_id_hex: "ab", identity_code: null, sealed_keypair_present: true,
      })
      .on("sync|sync_list_roster", { members: [member("01", "owner", false), member("02", "member", true)], authority: "member", group_key_epoch: 2 })
      .on("member-names|member_names_list", {})
      .on("device-binding|device_bindings_list", { rows: [], unverified_device_ids: [] });
    const app = new AppModel(createClient(b.kelo), memory());
    mount(
      <AppContext.Provider value={app}>
        <SharingPage />
      </AppContext.Provider>,
    );
    await waitFor(() => doc.body.textContent?.includes("Your membership"), "the member's section");
    const statusLine = (label: string) => doc.querySelector<HTMLElement>(`[role=status][aria-label='${label}']`);
    const cases: [SyncStatus, string, RegExp][] = [
      [{ state: "error", detail: "auth_failed", cause: "membership_ended" }, "Membership ended", /ask the owner for a new invitation/],
      [{ state: "uploads_blocked", detail: "rate_limited" }, "Read-only", /read-only on this device for now/],
    ];
    for (const [found, label, says] of cases) {
      b.set(found);
      b.kelo.emit("sync://status-changed", null);
      const line = await waitFor(() => statusLine(label), label);
      assert.match(line.textContent ?? "", says, label);
      // The back end tries again by itself: while it runs, the line stays.
      b.set({ state: "syncing" });
      b.kelo.emit("sync://status-changed", null);
      await settle();
      assert.equal(syncFor(app).status.value?.state, "syncing");
      assert.ok(line.isConnected, label);
      assert.equal(line.getAttribute("aria-label"), label);
      assert.match(line.textContent ?? "", says, label);
      b.set(found);
      b.kelo.emit("sync://status-changed", null);
      await settle();
    }
    // A cycle that went through ends it: the member line is back.
    b.set({ state: "idle" });
    b.kelo.emit("sync://status-changed", null);
    await waitFor(() => !statusLine("Membership ended") && !statusLine("Read-only"), "the lines gone");
    assert.match(doc.body.textContent ?? "", /You are a member of this shared vault, kept by Olga/);
    syncFor(app).stop();
  });
});

describe("the status line on screen", () => {
  test("it shows the status in words and runs Sync now; a detached window's line only reads", async () => {
    const b = statusBackend();
    b.kelo.on("sync|sync_now", { state: "conflicts", count: 2 });
    const app = new AppModel(createClient(b.kelo), memory());
    mount(
      <AppContext.Provider value={app}>
        <SyncStatusLine />
      </AppContext.Provider>,
    );
    await waitFor(() => doc.querySelector("[aria-label='Sync status']")?.textContent?.includes("up to date"), "the status");
    (await find("button", "Sync now")).click();
    await waitFor(() => doc.querySelector("[aria-label='Sync status']")?.textContent?.includes("2 notes have conflicts"), "the answer");
    assert.equal(b.kelo.called("sync|sync_now").length, 1);

    const detached = new AppModel(createClient(statusBackend().kelo), memory());
    mount(
      <AppContext.Provider value={detached}>
        <SyncStatusLine readOnly />
      </AppContext.Provider>,
    );
    await waitFor(() => doc.querySelector("[aria-label='Sync status']")?.textContent?.includes("up to date"), "the detached status");
    assert.equal(byButton("Sync now"), null);
  });
});

describe("joining an account", () => {
  function joinBackend(view: unknown) {
    return new FakeKelo()
      .on("sync|sync_decode_join_qr", view)
      .on("vault-unlock|vault_list", [])
      .on("vault-unlock|vault_is_unlocked", true)
      .on("vault-unlock|vault_storage_health", { state: "healthy" });
  }

  test("a code fills the fields; a stale code or a person or member code is explained, not used", async () => {
    const cases: { view: unknown; filled: boolean; says: RegExp | null }[] = [
      { view: { kind: "account", endpoint_url: "http://127.0.0.1:9", account_number: "ABCD", fresh: true }, filled: true, says: null },
      { view: { kind: "account", endpoint_url: "http://127.0.0.1:9", account_number: "ABCD", fresh: false }, filled: false, says: /too old/ },
      { view: { kind: "person", endpoint_url: "http://127.0.0.1:9", person_id_hex: "aa", fresh: true }, filled: false, says: /person account/ },
      { view: { kind: "member_vault", endpoint_url: "http://127.0.0.1:9", account_hash_hex: "aa", fresh: true }, filled: false, says: /member of a shared vault/ },
    ];
    for (const c of cases) {
      const flow = new JoinFlow(new AppModel(createClient(joinBackend(c.view)), memory()));
      await flow.useCode("  KLQR…  ");
      assert.equal(flow.serverUrl.value === "http://127.0.0.1:9", c.filled, JSON.stringify(c.view));
      assert.equal(flow.accountNumber.value === "ABCD", c.filled);
      if (c.says) assert.match(flow.codeTask.error.value ?? "", c.says);
      else assert.equal(flow.codeTask.error.value, null);
    }
    const broken = new JoinFlow(new AppModel(createClient(new FakeKelo().on("sync|sync_decode_join_qr", fails("NotAQrJoinPayload"))), memory()));
    await broken.useCode("hello");
    assert.match(broken.codeTask.error.value ?? "", /not a Kelo join code/);
  });

  test("each answer of the join leads on: waiting, the open vault, or the new password", async () => {
    const V = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4eaa";
    const cases: { pending: boolean; reset: boolean; route: string }[] = [
      { pending: true, reset: false, route: "join" },
      { pending: false, reset: false, route: "app" },
      { pending: false, reset: true, route: "recover" },
    ];
    for (const c of cases) {
      const kelo = joinBackend(null).on("sync|sync_join_account", {
        vault_id: V,
        pending: c.pending,
        fingerprint: null,
        device_id_hex: DEVICE.device_id_hex,
        needs_password_reset: c.reset,
      });
      const app = new AppModel(createClient(kelo), memory());
      app.go({ name: "join" });
      const flow = new JoinFlow(app);
      flow.serverUrl.value = " http://127.0.0.1:9 ";
      flow.accountNumber.value = "ABCD";
      await flow.join("pw", c.reset ? "recovery" : "password");
      assert.equal(app.route.value.name, c.route, JSON.stringify(c));
      assert.deepEqual(kelo.called("sync|sync_join_account")[0]?.args, {
        serverUrl: "http://127.0.0.1:9",
        accountNumber: "ABCD",
        password: "pw",
        credentialKind: c.reset ? "recovery" : "password",
      });
      if (c.reset) assert.deepEqual(app.route.value, { name: "recover", vaultId: V, step: "password" });
      if (c.pending) {
        assert.equal(flow.step.value, "pending");
        await flow.openJoined();
        assert.deepEqual(app.route.value, { name: "app", page: "notes" });
        assert.equal(app.activeId.value, V);
      }
    }
  });

  test("the join screen's fields are named and a refusal shows in words", async () => {
    const kelo = new FakeKelo().on("sync|sync_join_account", fails("Transport"));
    const app = new AppModel(createClient(kelo), memory());
    mount(
      <AppContext.Provider value={app}>
        <JoinAccount />
      </AppContext.Provider>,
    );
    type(await find("textbox", "Server address"), "http://127.0.0.1:9");
    type(await find("textbox", "Account number"), "ABCD");
    type(await find("textbox", "Vault password"), "pw");
    (await find("button", "Join")).click();
    await waitFor(() => doc.body.textContent?.includes("could not reach the sync server"), "the transport sentence");
    assert.equal(((await find("textbox", "Vault password")) as HTMLInputElement).value, "");
    assert.deepEqual(unnamedControls(), []);
  });
});
