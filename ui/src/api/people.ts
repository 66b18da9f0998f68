// The commands of a person account and of shared vaults as the page uses
// them: the person on this device, invitations, member vaults, the members
// of a shared vault, their names, and the vault doctor.
import type { JoinCode } from "./sync";
import type { ResolvedIdentity } from "./commands";

type NoArgs = Record<string, never>;

interface Cmd<A, R> {
  args: A;
  result: R;
}

export type PersonState = "reserved" | "pending" | "enrolled";

export interface PersonStatus {
  /** The server gave this device a token for the person. */
  enrolled: boolean;
  /** Null when this device has no person at all. */
  state: PersonState | null;
  identity_unlocked: boolean;
  person_id_hex: string | null;
  identity_code: string | null;
  sealed_keypair_present: boolean;
}

export interface PersonSetup {
  /** The recovery phrase, shown once: only on a setup that made it. */
  phrase: string | null;
  fingerprint_hex: string;
  person_id_hex: string;
  identity_code: string;
  approved: boolean;
}

export interface PersonUnlocked {
  fingerprint_hex: string;
  person_id_hex: string;
  identity_code: string;
}

export interface PersonJoined {
  person_id_hex: string;
  approved: boolean;
}

export interface PersonVaultRow {
  account_hash_hex: string;
  role: string;
  vault_id: string | null;
}

/** An invitation addressed to this person. */
export interface PersonInvite {
  invite_id_hex: string;
  vault_account_hash_hex: string;
  claimed: boolean;
  /** The vault on this device that holds it, when there is one (absent from older answers). */
  vault_id?: string | null;
  /** The identity code of its owner that accepting it checked, when the vault is on this device. */
  owner_identity_code?: string | null;
}

/** An invitation the open vault sent. */
export interface VaultInvite {
  invite_id_hex: string;
  recipient_person_id_hex: string;
  claimed: boolean;
  declined: boolean;
}

export interface SentInvite {
  owner_fingerprint_hex: string;
  member_fingerprint_hex: string;
}

export interface AcceptedInvite {
  vault_id: string;
  vault_account_hash_hex: string;
  owner_fingerprint_hex: string;
  group_key_epoch: number;
}

export type NameState = "verified" | "unverified" | "absent";

export interface RosterMember {
  fingerprint_hex: string;
  is_self: boolean;
  display_name: string;
  name_state: NameState | string;
  role: "owner" | "member" | string;
  /** Unix seconds; 0 when the roster does not say. */
  joined_at: number;
  previous_fingerprint_hex: string | null;
  continuity: string | null;
}

export interface Roster {
  members: RosterMember[];
  /** Whose word this device takes for the roster: "owner", "member", … */
  authority: string;
  group_key_epoch: number | null;
}

export interface MigrationDone {
  group_key_epoch: number;
  singletons_migrated: number;
}

export interface MemberNameEntry {
  name: string;
  tombstone: boolean;
}

export type MemberNames = Record<string, MemberNameEntry>;

export interface VaultDoctor {
  generation: string;
  authority: { state: string; cause?: string };
  binding: string;
  key_at_rest: string;
  session: { person_held: boolean | null; device_id_adopted: boolean | null };
}

export interface PublishedState {
  published: boolean;
  namespace_hex: string | null;
  published_at_ms: number | null;
  person_born: boolean;
}

export type MemberUnlockMethod = "pin" | "password" | "biometric";

export interface PeopleSyncCommands {
  sync_person_status: Cmd<NoArgs, PersonStatus>;
  sync_person_account_number: Cmd<NoArgs, string | null>;
  sync_person_list_vaults: Cmd<NoArgs, PersonVaultRow[]>;
  sync_person_unlock: Cmd<{ phrase: string }, PersonUnlocked>;
  sync_person_lock: Cmd<{ forget: boolean }, null>;
  sync_person_setup: Cmd<{ phrase?: string }, PersonSetup>;
  sync_person_register: Cmd<{ phrase: string }, PersonSetup>;
  sync_person_join_device: Cmd<
    { personIdHex: string; endpointUrl: string; phrase: string; inviteCode?: string },
    PersonJoined
  >;
  sync_person_claim_device: Cmd<NoArgs, PersonJoined>;
  sync_person_join_qr: Cmd<NoArgs, JoinCode>;
  sync_person_create_invite: Cmd<{ recipientCode: string; vaultLabel: string; createdAtSecs: number }, SentInvite>;
  sync_person_list_invites: Cmd<NoArgs, PersonInvite[]>;
  sync_list_vault_invites: Cmd<NoArgs, VaultInvite[]>;
  sync_person_decline_invite: Cmd<{ inviteIdHex: string }, null>;
  sync_person_accept_invite: Cmd<
    { inviteIdHex: string; ownerCode: string; phrase: string; password: string },
    AcceptedInvite
  >;
  sync_member_join_vault: Cmd<
    { inviteIdHex: string; vaultAccountHashHex: string; phrase: string; password: string },
    AcceptedInvite
  >;
  sync_person_set_member_pin: Cmd<{ pin: string }, null>;
  sync_person_set_member_password: Cmd<{ password: string }, null>;
  sync_person_clear_member_unlock: Cmd<NoArgs, null>;
  sync_member_unlock_status: Cmd<{ vaultIdHex: string }, MemberUnlockMethod | null>;
  sync_member_vault_status: Cmd<{ vaultIdHex: string }, boolean>;
  sync_person_unlock_member_vault_with_pin: Cmd<{ vaultIdHex: string; pin: string }, null>;
  sync_person_unlock_member_vault_with_password: Cmd<{ vaultIdHex: string; password: string }, null>;
  sync_list_roster: Cmd<NoArgs, Roster>;
  sync_remove_member: Cmd<{ memberFingerprintHex: string }, null>;
  sync_start_b2b_migration: Cmd<{ ownerDisplayName: string }, MigrationDone>;
  sync_vault_doctor: Cmd<NoArgs, VaultDoctor | null>;
  sync_published_state: Cmd<NoArgs, PublishedState>;
  sync_mark_tombstone: Cmd<{ noteIdHex: string }, null>;
  resolve_identity: Cmd<{ actorHex: string }, ResolvedIdentity>;
}

export interface MemberNamesCommands {
  member_names_list: Cmd<NoArgs, MemberNames>;
  member_names_set_mine: Cmd<{ name: string }, MemberNames>;
  member_names_clear_mine: Cmd<NoArgs, MemberNames>;
}
