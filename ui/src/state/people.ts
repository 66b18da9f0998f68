// The person on this device, the invitations addressed to it, and the
// sharing of the open vault: what the Person and Sharing pages show, read
// from the back end's answers, and the steps they start.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import type { JoinCode, JoinCodeView } from "../api/sync";
import type { ResolvedIdentity } from "../api/commands";
import type {
  MemberNames,
  MemberUnlockMethod,
  PersonInvite,
  PersonStatus,
  PublishedState,
  Roster,
  RosterMember,
  VaultDoctor,
  VaultInvite,
} from "../api/people";
import { Task } from "./task";

// ---- Words for what the back end answers --------------------------------

/** One line about the person account on this device. */
export function personStateText(s: PersonStatus | null): string {
  if (s === null || (s.state === null && !s.sealed_keypair_present)) return "This device has no person account.";
  const lock = s.identity_unlocked ? "unlocked" : "locked";
  switch (s.state) {
    case "enrolled":
      return `Your person account is registered with the sync server and ${lock}.`;
    case "pending":
      return `Your person account is waiting for approval on another of your devices, and ${lock}.`;
    default:
      return `Your person account is on this device but not registered with a sync server yet, and ${lock}.`;
  }
}

/** A fingerprint as a person compares it aloud: groups of four. */
export function fingerprintText(hex: string): string {
  return (hex.match(/.{1,4}/g) ?? []).join(" ");
}

/** An identity code is long: the screen shows its start and end. */
export function shortCode(code: string): string {
  return code.length <= 40 ? code : `${code.slice(0, 24)}…${code.slice(-12)}`;
}

const CODE = /^KELO-PERSON-1:[0-9a-f]{32}:[0-9a-f]+:[0-9a-f]{64}:[0-9a-f]+$/;

/** Whether a typed identity code has the shape of one, before it is sent. */
export function identityCodeProblem(typed: string): string | null {
  const code = typed.trim();
  if (code === "") return "Paste the identity code the person gave you.";
  if (!code.startsWith("KELO-PERSON-1:")) return "That is not an identity code: it starts with KELO-PERSON-1:.";
  if (!CODE.test(code)) return "That identity code is incomplete or damaged. Ask for it again and paste all of it.";
  return null;
}

/** The person id inside an identity code. */
export function personIdOfCode(code: string): string | null {
  const m = /^KELO-PERSON-1:([0-9a-f]{32}):/.exec(code.trim());
  return m ? m[1]! : null;
}

/** Where an invitation the vault sent stands. */
export function vaultInviteText(i: VaultInvite): string {
  if (i.declined) return "declined";
  if (i.claimed) return "accepted";
  return "waiting for an answer";
}

/** A member's name as the list shows it: the verified name, else words for why there is none. */
export function memberName(m: RosterMember): string {
  const who = m.display_name.trim();
  if (who !== "" && m.name_state === "verified") return m.is_self ? `${who} (you)` : who;
  const base = m.role === "owner" ? "The owner" : `A member (${m.fingerprint_hex.slice(0, 8)})`;
  // Another member's name comes with a sync: until then it is not known
  // whether they set one.
  const absent = m.is_self ? "no name set" : "name not received yet";
  const named = m.name_state === "unverified" ? `${base}, whose name could not be checked` : `${base}, ${absent}`;
  return m.is_self ? `${named} (you)` : named;
}

export function roleText(role: string): string {
  return role === "owner" ? "Owner" : role === "member" ? "Member" : role;
}

export function joinedText(secs: number): string {
  if (!secs) return "";
  return `joined ${new Date(secs * 1000).toLocaleDateString()}`;
}

/** The name a person gave themselves in this vault, if any. */
export function myName(names: MemberNames, personIdHex: string | null): string {
  if (!personIdHex) return "";
  for (const [id, e] of Object.entries(names)) if (id.toLowerCase() === personIdHex.toLowerCase() && !e.tombstone) return e.name;
  return "";
}

/** The name of a person by id in this vault's names, or null. */
export function nameOf(names: MemberNames, personIdHex: string): string | null {
  for (const [id, e] of Object.entries(names))
    if (id.toLowerCase() === personIdHex.toLowerCase() && !e.tombstone && e.name.trim() !== "") return e.name;
  return null;
}

export interface Finding {
  /** What the doctor found, in words. */
  text: string;
  /** What to do about it, when something is to be done. */
  repair: string | null;
  /** A step the page can take for it. */
  action: "unlock-person" | "enrol" | "sync" | null;
}

/** The vault doctor's report as findings a person can act on. */
export function doctorFindings(d: VaultDoctor | null): Finding[] {
  if (d === null) return [{ text: "Unlock the vault to examine it.", repair: null, action: null }];
  const out: Finding[] = [];
  const gen: Record<string, string> = {
    NTV5: "an older own vault",
    NTV6: "an own vault",
    NTV7: "a shared vault",
    NTV8: "a shared vault",
    KLV1: "a vault of a person account",
  };
  const kind = gen[d.generation];
  out.push(
    kind
      ? { text: `This is ${kind}; its key file reads as it should.`, repair: null, action: null }
      : {
          text: d.generation === "absent" ? "This vault has no key file." : "This vault's key file could not be read.",
          repair: "Restore the vault from a backup, or recover it with its recovery phrase.",
          action: null,
        },
  );
  switch (d.authority.state) {
    case "person_key":
      out.push({ text: "Changes from this device are signed with your person account's key.", repair: null, action: null });
      break;
    case "device_key":
      out.push({ text: "Changes from this device are signed with this device's own key.", repair: null, action: null });
      break;
    case "not_applicable":
      out.push({ text: "This vault is not shared, so no member signature is needed.", repair: null, action: null });
      break;
    case "locked":
      out.push({ text: "The vault is locked, so who signs its changes is not known.", repair: "Unlock the vault.", action: null });
      break;
    case "missing":
      out.push({
        text: "Nothing on this device can sign this vault's changes, so they are only received, not sent.",
        repair: missingRepair(d.authority.cause),
        action: d.authority.cause === "no_person_session" ? "unlock-person" : "enrol",
      });
      break;
    default:
      out.push({ text: "Who signs this vault's changes could not be worked out.", repair: "Sync once, then look again.", action: "sync" });
  }
  if (d.key_at_rest === "unreadable")
    out.push({
      text: "This device's signing key is kept but could not be read.",
      repair: "Check that the desktop's keyring (Secret Service) is unlocked, then sync again.",
      action: "sync",
    });
  if (d.binding === "names_other_key" || d.binding === "orphaned")
    out.push({
      text: "The vault names another signing key for this device than the one it holds.",
      repair: "Enrol this device again on the Sync page.",
      action: "enrol",
    });
  if (d.session.person_held === false)
    out.push({
      text: "Your person account is locked on this device.",
      repair: "Unlock it on the Person page.",
      action: "unlock-person",
    });
  return out;
}

function missingRepair(cause: string | undefined): string {
  switch (cause) {
    case "no_person_session":
      return "Unlock your person account on the Person page.";
    case "no_key_at_rest":
    case "key_unreadable":
    case "key_missing_while_bound":
      return "Check that the desktop's keyring (Secret Service) is unlocked, then enrol this device again on the Sync page.";
    default:
      return "Enrol this device again on the Sync page.";
  }
}

export function publishedText(p: PublishedState | null): string {
  if (p === null) return "";
  if (!p.published) return "This vault is not on the sync server yet: it is kept on this device only.";
  const when = p.published_at_ms ? ` since ${new Date(p.published_at_ms).toLocaleString()}` : "";
  return `This vault is on the sync server${when}${p.person_born ? ", in the name of your person account" : ""}.`;
}

// ---- Removing a member: the steps the screen goes through ----------------

export type Removal =
  | { step: "idle" }
  | { step: "confirm"; member: RosterMember }
  | { step: "removing"; member: RosterMember; epochBefore: number | null }
  | { step: "done"; name: string; epoch: number | null }
  | { step: "failed"; name: string; error: string };

export type RemovalEvent =
  | { type: "ask"; member: RosterMember }
  | { type: "cancel" }
  | { type: "start"; epochBefore: number | null }
  | { type: "removed"; roster: Roster | null }
  | { type: "refused"; error: string };

export function removalStep(s: Removal, e: RemovalEvent): Removal {
  switch (e.type) {
    case "ask":
      return s.step === "removing" ? s : { step: "confirm", member: e.member };
    case "cancel":
      return s.step === "removing" ? s : { step: "idle" };
    case "start":
      return s.step === "confirm" ? { step: "removing", member: s.member, epochBefore: e.epochBefore } : s;
    case "removed":
      return s.step === "removing" ? { step: "done", name: memberName(s.member), epoch: e.roster?.group_key_epoch ?? null } : s;
    case "refused":
      return s.step === "removing" ? { step: "failed", name: memberName(s.member), error: e.error } : s;
  }
}

export function removalOutcome(s: Removal): string | null {
  if (s.step === "done")
    return `${s.name} was removed. The vault was re-keyed${s.epoch !== null ? ` (key generation ${s.epoch})` : ""}: notes written from now on are out of their reach.`;
  if (s.step === "failed") return `${s.name} was not removed. ${s.error}`;
  return null;
}

// ---- The models ----------------------------------------------------------

/** The person account on this device and the invitations addressed to it. */
export class PersonModel {
  readonly status = signal<PersonStatus | null>(null);
  readonly fingerprint = signal<string | null>(null);
  /** The phrase of a person just made: shown once, until confirmed. */
  readonly newPhrase = signal<string | null>(null);
  /** The invitations as last listed; null until a listing answered. */
  readonly invites = signal<PersonInvite[] | null>(null);
  /** The member vault an accepted invitation just made. */
  readonly joined = signal<string | null>(null);
  readonly notice = signal<string | null>(null);
  readonly task = new Task();
  readonly inviteTask = new Task();

  constructor(private readonly client: Client) {}

  async load(): Promise<void> {
    await this.task.run(async () => {
      this.status.value = await this.client.call("sync", "sync_person_status");
    });
    if (this.status.value?.identity_unlocked && this.status.value.enrolled) await this.loadInvites();
  }

  async loadInvites(): Promise<void> {
    const r = await this.inviteTask.run(() => this.client.call("sync", "sync_person_list_invites"));
    // An accepted one stays listed: from it, the vault joins another of this
    // person's devices. A listing that failed says nothing of what is there.
    this.invites.value = r ? r.value : null;
  }

  async create(): Promise<void> {
    const r = await this.task.run(() => this.client.call("sync", "sync_person_setup", {}));
    if (!r) return;
    this.newPhrase.value = r.value.phrase;
    this.fingerprint.value = r.value.fingerprint_hex;
    await this.refresh();
  }

  /** The phrase was written down: it leaves the screen. */
  confirmPhrase(): void {
    this.newPhrase.value = null;
    this.notice.value = "Your person account is made. Register it with the sync server to be invited.";
  }

  async register(phrase: string): Promise<boolean> {
    const r = await this.task.run(() => this.client.call("sync", "sync_person_register", { phrase }));
    if (!r) return false;
    this.fingerprint.value = r.value.fingerprint_hex;
    this.notice.value = r.value.approved
      ? "Your person account is registered with the sync server."
      : "Registered: approve this device on another of your devices.";
    await this.refresh();
    return true;
  }

  async unlock(phrase: string): Promise<boolean> {
    const r = await this.task.run(() => this.client.call("sync", "sync_person_unlock", { phrase }));
    if (!r) return false;
    this.fingerprint.value = r.value.fingerprint_hex;
    this.notice.value = "Your person account is unlocked.";
    await this.refresh();
    return true;
  }

  async lock(forget: boolean): Promise<void> {
    const r = await this.task.run(() => this.client.call("sync", "sync_person_lock", { forget }));
    if (!r) return;
    this.fingerprint.value = null;
    this.invites.value = null;
    this.notice.value = forget ? "Your person account was removed from this device." : "Your person account is locked.";
    await this.refresh();
  }

  async join(personIdHex: string, endpointUrl: string, phrase: string, inviteCode: string): Promise<void> {
    const r = await this.task.run(() =>
      this.client.call("sync", "sync_person_join_device", {
        personIdHex: personIdHex.trim(),
        endpointUrl: endpointUrl.trim(),
        phrase,
        ...(inviteCode.trim() ? { inviteCode: inviteCode.trim() } : {}),
      }),
    );
    if (!r) return;
    this.notice.value = r.value.approved
      ? "This device joined your person account."
      : "This device asked to join: approve it on a device that holds your person account, then press Check approval.";
    await this.refresh();
  }

  async claim(): Promise<void> {
    const r = await this.task.run(() => this.client.call("sync", "sync_person_claim_device"));
    if (!r) return;
    this.notice.value = r.value.approved ? "This device joined your person account." : "Not approved yet.";
    await this.refresh();
  }

  /** What a pasted join code names. */
  decodeJoinCode(scanned: string): Promise<JoinCodeView> {
    return this.client.call("sync", "sync_decode_join_qr", { scanned: scanned.trim() });
  }

  /** A code that lets another device join this person account. */
  joinCode(): Promise<JoinCode> {
    return this.client.call("sync", "sync_person_join_qr");
  }

  async decline(inviteIdHex: string): Promise<void> {
    const r = await this.inviteTask.run(() => this.client.call("sync", "sync_person_decline_invite", { inviteIdHex }));
    if (r) this.notice.value = "The invitation was declined.";
    await this.loadInvites();
  }

  /** Accepts an invitation; answers the new member vault's id. */
  async accept(inviteIdHex: string, ownerCode: string, phrase: string, password: string): Promise<string | null> {
    const r = await this.inviteTask.run(() =>
      this.client.call("sync", "sync_person_accept_invite", { inviteIdHex, ownerCode: ownerCode.trim(), phrase, password }),
    );
    if (!r) return null;
    this.notice.value = "You joined the shared vault. It is in your vault list; open it with the password you just set.";
    this.joined.value = r.value.vault_id;
    await this.loadInvites();
    return r.value.vault_id;
  }

  /**
   * Opens on this device a shared vault this person already joined
   * elsewhere (or held here before); answers the new member vault's id.
   */
  async joinVault(invite: PersonInvite, phrase: string, password: string): Promise<string | null> {
    const r = await this.inviteTask.run(() =>
      this.client.call("sync", "sync_member_join_vault", {
        inviteIdHex: invite.invite_id_hex,
        vaultAccountHashHex: invite.vault_account_hash_hex,
        phrase,
        password,
      }),
    );
    if (!r) return null;
    this.notice.value = "The shared vault is on this device now. It is in your vault list; open it with the password you just set.";
    this.joined.value = r.value.vault_id;
    await this.loadInvites();
    return r.value.vault_id;
  }

  private async refresh(): Promise<void> {
    try {
      this.status.value = await this.client.call("sync", "sync_person_status");
    } catch {
      // The last answer stays.
    }
    if (this.status.value?.identity_unlocked && this.status.value.enrolled) await this.loadInvites();
  }
}

/** The sharing of the open vault: its members, invitations and names. */
export class SharingModel {
  readonly roster = signal<Roster | null>(null);
  /** Why there is no roster: the vault is an own one not shared yet. */
  readonly notShared = signal(false);
  readonly names = signal<MemberNames>({});
  readonly sent = signal<VaultInvite[]>([]);
  readonly person = signal<PersonStatus | null>(null);
  readonly removal = signal<Removal>({ step: "idle" });
  readonly notice = signal<string | null>(null);
  readonly task = new Task();
  readonly migrateTask = new Task();
  readonly inviteTask = new Task();
  readonly nameTask = new Task();
  /** How this device opens the vault, when it is a member's. */
  readonly memberMethod = signal<MemberUnlockMethod | null>(null);
  readonly credentialTask = new Task();

  constructor(
    private readonly client: Client,
    private readonly vaultId: string | null = null,
  ) {}

  async load(): Promise<void> {
    if (this.vaultId !== null) {
      this.memberMethod.value = await this.client
        .call("sync", "sync_member_unlock_status", { vaultIdHex: this.vaultId })
        .catch(() => null);
    }
    try {
      this.person.value = await this.client.call("sync", "sync_person_status");
    } catch {
      this.person.value = null;
    }
    await this.task.run(async () => {
      try {
        const roster = await this.client.call("sync", "sync_list_roster");
        // An own vault has no group key yet: nothing is shared.
        this.notShared.value = roster.group_key_epoch === null;
        this.roster.value = this.notShared.value ? null : roster;
      } catch (e) {
        const kind = (e as { kind?: string }).kind;
        if (kind === "MigrationRequired" || kind === "NotAMemberVault" || kind === "NotEnrolled") {
          this.roster.value = null;
          this.notShared.value = true;
          return;
        }
        throw e;
      }
    });
    if (this.roster.value === null) return;
    try {
      this.names.value = await this.client.call("member-names", "member_names_list");
    } catch {
      this.names.value = {};
    }
    if (this.roster.value.authority === "owner") {
      try {
        this.sent.value = await this.client.call("sync", "sync_list_vault_invites");
      } catch {
        this.sent.value = [];
      }
    }
  }

  isOwner(): boolean {
    return this.roster.value?.authority === "owner";
  }

  /** A cycle that pulled changes may have brought members' names: the list is read again. */
  watch(): () => void {
    return this.client.listen("sync://changed", () => void this.load());
  }

  /**
   * Makes the vault shared; a vault name given (other than the one it has)
   * is set first, so that members see the vault by it from their first sync.
   */
  async migrate(ownerName: string, vaultName = "", currentName = ""): Promise<void> {
    const label = vaultName.trim();
    const r = await this.migrateTask.run(async () => {
      if (label !== "" && label !== currentName.trim()) await this.client.call("prefs", "vault_set_label", { label });
      return this.client.call("sync", "sync_start_b2b_migration", { ownerDisplayName: ownerName.trim() });
    });
    if (!r) return;
    if (ownerName.trim()) await this.nameTask.run(() => this.client.call("member-names", "member_names_set_mine", { name: ownerName.trim() }));
    this.notice.value = "This vault is now shared. Invite people by their identity code.";
    await this.load();
  }

  async invite(code: string, label: string, now: number): Promise<boolean> {
    const problem = identityCodeProblem(code);
    if (problem) {
      this.inviteTask.say(problem);
      return false;
    }
    const r = await this.inviteTask.run(() =>
      this.client.call("sync", "sync_person_create_invite", {
        recipientCode: code.trim(),
        vaultLabel: label.trim() || "Shared vault",
        createdAtSecs: Math.floor(now / 1000),
      }),
    );
    if (!r) return false;
    this.notice.value = "The invitation was sent. It waits until the person accepts it on their device.";
    await this.load();
    return true;
  }

  async setName(name: string): Promise<void> {
    const r = await this.nameTask.run(() => this.client.call("member-names", "member_names_set_mine", { name }));
    if (!r) return;
    this.names.value = r.value;
    this.notice.value = "Your name in this vault is saved.";
    await this.load();
  }

  async clearName(): Promise<void> {
    const r = await this.nameTask.run(() => this.client.call("member-names", "member_names_clear_mine"));
    if (!r) return;
    this.names.value = r.value;
    this.notice.value = "Your name in this vault is cleared.";
    await this.load();
  }

  /** Sets how this device opens the member vault: a PIN or a password. */
  async setCredential(kind: "pin" | "password", secret: string): Promise<boolean> {
    const r = await this.credentialTask.run(() =>
      kind === "pin"
        ? this.client.call("sync", "sync_person_set_member_pin", { pin: secret })
        : this.client.call("sync", "sync_person_set_member_password", { password: secret }),
    );
    if (!r) return false;
    this.notice.value = kind === "pin" ? "This vault now opens with the new PIN on this device." : "This vault now opens with the new password on this device.";
    await this.load();
    return true;
  }

  async clearCredential(): Promise<void> {
    const r = await this.credentialTask.run(() => this.client.call("sync", "sync_person_clear_member_unlock"));
    if (!r) return;
    this.notice.value = "The PIN or password of this vault on this device is cleared: it opens with your person recovery phrase only.";
    await this.load();
  }

  askRemoval(member: RosterMember): void {
    this.removal.value = removalStep(this.removal.value, { type: "ask", member });
  }

  cancelRemoval(): void {
    this.removal.value = removalStep(this.removal.value, { type: "cancel" });
  }

  async remove(describe: (e: unknown) => string): Promise<void> {
    const s = this.removal.value;
    if (s.step !== "confirm") return;
    this.removal.value = removalStep(s, { type: "start", epochBefore: this.roster.value?.group_key_epoch ?? null });
    try {
      await this.client.call("sync", "sync_remove_member", { memberFingerprintHex: s.member.fingerprint_hex });
    } catch (e) {
      this.removal.value = removalStep(this.removal.value, { type: "refused", error: describe(e) });
      return;
    }
    await this.load();
    this.removal.value = removalStep(this.removal.value, { type: "removed", roster: this.roster.value });
  }
}

/** The Sync page's additions: the doctor, the published state, a deletion marked. */
export class SyncChecksModel {
  readonly doctor = signal<VaultDoctor | null>(null);
  readonly published = signal<PublishedState | null>(null);
  readonly notice = signal<string | null>(null);
  readonly task = new Task();
  readonly markTask = new Task();

  constructor(private readonly client: Client) {}

  async load(): Promise<void> {
    await this.task.run(async () => {
      this.published.value = await this.client.call("sync", "sync_published_state");
      this.doctor.value = await this.client.call("sync", "sync_vault_doctor");
    });
  }

  async markDeleted(noteIdHex: string): Promise<void> {
    const r = await this.markTask.run(() => this.client.call("sync", "sync_mark_tombstone", { noteIdHex }));
    if (r) this.notice.value = "The deletion is queued: the next sync removes the note from the other devices.";
  }
}

/** The others in a live note: a member's name where known, else its device's label. */
export function peerText(peers: readonly { actorId: string; label: string | null }[], names: Readonly<Record<string, string>>): string {
  return peers.map((p) => (Object.hasOwn(names, p.actorId) ? names[p.actorId]! : (p.label ?? "another device"))).join(", ");
}

/** Who wrote through a device actor, as the vault's names say. */
export function resolveActor(client: Client, actorHex: string): Promise<ResolvedIdentity> {
  return client.call("sync", "resolve_identity", { actorHex });
}
