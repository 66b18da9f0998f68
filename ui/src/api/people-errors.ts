// The sentences of the person, invitation, member and sharing commands.
// Their kinds are shared with the account plane's, but several mean
// something else here (a "Transport" of the migration is a file of this
// computer, a "BadRequest" of an unlock is a wrong phrase): those are
// worded per command, so no refusal reads as a network failure.
import { ioKind } from "./error-detail";
import type { MemberNamesCommands, PeopleSyncCommands } from "./people";
import { SYNC_SENTENCES } from "./sync-errors";

type Describer = string | ((detail: unknown) => string);

const AGAIN = "Try again; if it keeps happening, save a diagnostic report from Diagnostics.";
const PERSON_PAGE = "Unlock it on the Person page with its recovery phrase first.";

/** What every one of these commands may answer, in its general sense. */
export const PEOPLE_SENTENCES: Record<string, Describer> = {
  ...SYNC_SENTENCES,
  BadRequest: `The request was not accepted: something in it is not right. Check what you typed; if it looks right, ${AGAIN.toLowerCase()}`,
  Internal: `Kelo could not read or write its person or vault files on this computer. ${AGAIN}`,
  NotEnrolled: `Your person account is locked or not on this device. ${PERSON_PAGE}`,
  NotOwner: "Only the owner of this shared vault can do that.",
  PersonSessionRequired: `Your person account is locked. ${PERSON_PAGE}`,
  PersonNotRegistered: "Your person account is not registered with the sync server yet. Register it on the Person page first.",
  PersonMismatch: "This belongs to another person account than the one on this device.",
  AlreadyHeldIdentity: "This device already holds a person account. Forget it on the Person page first to use another one.",
  MigrationRequired: "This vault is not shared yet. Make it a shared vault on the Sharing page first.",
  GroupRosterInviteUnavailable: "This shared vault cannot take invitations right now: its member list is not open on this device. Sync once, then try again.",
  Unauthenticated: "The sync server did not accept your person account's credentials. Lock and unlock your person account, then try again.",
  VaultAlreadyHeld: "This vault is already on this device. Open it from the vault list.",
  DeviceNotFound: "That member or device is not there any more. Refresh the list.",
};

// A kind that means something else for one command.
const PER_COMMAND: Partial<Record<keyof PeopleSyncCommands, Record<string, Describer>>> = {
  sync_person_unlock: {
    BadRequest: "That recovery phrase does not open your person account. Check each word and its order against what you wrote down.",
  },
  sync_person_register: {
    BadRequest: "That recovery phrase does not belong to the person account on this device. Check each word and its order.",
  },
  sync_person_setup: {
    BadRequest: "That recovery phrase is not one Kelo can use: it must be the 24 words Kelo showed, in order.",
    AlreadyHeldIdentity: "This device already holds a person account. Forget it first to make a new one.",
  },
  sync_person_join_device: {
    BadRequest: "The person's id, the server address or the recovery phrase is not right. Check them against the other device.",
  },
  sync_person_create_invite: {
    BadRequest: "That identity code is not right. Ask the person for their code again and paste all of it.",
    FingerprintMismatch:
      "That identity code does not match a member who has joined this vault: the same person id with other keys, or the same keys under another person id. One of the two codes is damaged or belongs to someone else, so nothing was sent. Ask the person for their code again; if the member listed is the wrong one, remove that member first.",
    NotOwner: "Only the owner of this shared vault can invite.",
  },
  sync_person_accept_invite: {
    BadRequest:
      "The invitation could not be checked: the owner's identity code does not match the one who invited you, or the invitation is damaged. Ask the owner for their identity code again.",
    FingerprintMismatch: "The invitation was not signed by the owner whose identity code you typed. Ask the owner for their code again.",
    WeakNewPassword: "This password is too short. Choose a longer one: a few unrelated words work well.",
  },
  sync_member_join_vault: {
    BadRequest:
      "The shared vault could not be opened here: its owner's identity code kept with your person account is missing or does not match, or the vault on the server is damaged. Ask the owner to invite you again.",
    WeakNewPassword: "This password is too short. Choose a longer one: a few unrelated words work well.",
  },
  sync_person_decline_invite: {
    BadRequest: "That invitation is not waiting any more. Refresh the list.",
  },
  sync_person_unlock_member_vault_with_pin: {
    BadRequest: "That PIN does not open this vault. After 5 wrong PINs in a row the PIN is removed from this device.",
  },
  sync_person_unlock_member_vault_with_password: {
    BadRequest: "That password does not open this vault. Check that Caps Lock is off and try again.",
  },
  sync_person_set_member_pin: {
    BadRequest: "A PIN is made of at least 6 digits. Choose another one.",
    NotEnrolled: "Unlock this member vault first, then set its PIN.",
  },
  sync_person_set_member_password: {
    BadRequest: "This password cannot be used. Choose a longer one: a few unrelated words work well.",
    NotEnrolled: "Unlock this member vault first, then set its password.",
  },
  sync_person_clear_member_unlock: {
    NotEnrolled: "Unlock this member vault first.",
  },
  sync_start_b2b_migration: {
    NotEnrolled: `The shared vault is made in the name of your person account, which is locked or missing on this device. ${PERSON_PAGE}`,
    NotOwner: "Only a vault opened with its own password can be made shared. Lock it and unlock it with its password, then try again.",
    Transport: `Kelo could not read this vault's key file on this computer, so nothing was changed. ${AGAIN}`,
    BadRequest:
      "The vault could not be made shared, so it was left as it was. Lock it, unlock it with its password and try again.",
  },
  sync_remove_member: {
    BadRequest: "That member is not in this vault's member list any more. Refresh the list.",
    NotOwner: "Only the owner of this shared vault can remove a member.",
  },
  sync_list_roster: {
    MigrationRequired: "This vault is not shared: it has no members.",
  },
  sync_mark_tombstone: {
    BadRequest: "That is not a note of this vault. Choose the note again.",
  },
};

const NAME_SENTENCES: Record<string, Describer> = {
  Io: (d) =>
    ioKind(d) === "NoSpace"
      ? "The disk is full, so the name could not be saved. Free some space, then try again."
      : `Kelo could not read or write the members' names file. ${AGAIN}`,
  StoreUnreadable: "The members' names file of this vault is damaged. Sync once to get it again.",
  NameEmpty: "Type a name first.",
  NameTooLong: (d) => {
    const max = typeof d === "object" && d !== null ? (d as { max?: unknown }).max : undefined;
    return `That name is too long: at most ${typeof max === "number" ? max : 64} bytes.`;
  },
  Codec: `The name could not be signed with your person account. ${AGAIN}`,
  SlotNotUnlocked: "Unlock the vault and your person account first.",
  NotASharedVault: "This vault is not shared, so its members have no names.",
  NameInvalid: "A name cannot hold control characters, line breaks or direction marks. Type it again.",
};

// Every command the page calls: one added to the types fails to compile
// here until it is listed.
const PEOPLE_ALL: Record<keyof PeopleSyncCommands, true> = {
  sync_person_status: true,
  sync_person_account_number: true,
  sync_person_list_vaults: true,
  sync_person_unlock: true,
  sync_person_lock: true,
  sync_person_setup: true,
  sync_person_register: true,
  sync_person_join_device: true,
  sync_person_claim_device: true,
  sync_person_join_qr: true,
  sync_person_create_invite: true,
  sync_person_list_invites: true,
  sync_list_vault_invites: true,
  sync_person_decline_invite: true,
  sync_person_accept_invite: true,
  sync_member_join_vault: true,
  sync_person_set_member_pin: true,
  sync_person_set_member_password: true,
  sync_person_clear_member_unlock: true,
  sync_member_unlock_status: true,
  sync_member_vault_status: true,
  sync_person_unlock_member_vault_with_pin: true,
  sync_person_unlock_member_vault_with_password: true,
  sync_list_roster: true,
  sync_remove_member: true,
  sync_start_b2b_migration: true,
  sync_vault_doctor: true,
  sync_published_state: true,
  sync_mark_tombstone: true,
  resolve_identity: true,
};
const NAMES_ALL: Record<keyof MemberNamesCommands, true> = {
  member_names_list: true,
  member_names_set_mine: true,
  member_names_clear_mine: true,
};
export const PEOPLE_COMMANDS = Object.keys(PEOPLE_ALL) as (keyof PeopleSyncCommands)[];
export const NAMES_COMMANDS = Object.keys(NAMES_ALL) as (keyof MemberNamesCommands)[];

/** The refusal tables of these commands, keyed as the error table keys them. */
export function peopleByCommand(): Record<string, Record<string, Describer>> {
  const out: Record<string, Record<string, Describer>> = {};
  for (const c of PEOPLE_COMMANDS) out[`sync|${c}`] = { ...PEOPLE_SENTENCES, ...(PER_COMMAND[c] ?? {}) };
  for (const c of NAMES_COMMANDS) out[`member-names|${c}`] = NAME_SENTENCES;
  return out;
}
