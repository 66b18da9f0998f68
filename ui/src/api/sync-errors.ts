// The sentences of the sync commands' refusals and of the details the sync
// status carries. The kinds of the "sync" plugin reuse names other plugins
// mean otherwise ("NotConfigured", "Parse"), so they are looked up by
// command, never in the table every command shares.
import { ioKind } from "./error-detail";
import type { SyncCommands } from "./sync";

type Describer = string | ((detail: unknown) => string);

const AGAIN = "Try again; if it keeps happening, save a diagnostic report from Diagnostics.";
const SERVER = "Check the server address on the Sync page.";

function ioSentence(detail: unknown): string {
  switch (ioKind(detail)) {
    case "PermissionDenied":
      return "Kelo was not allowed to write its sync settings. Check the permissions of Kelo's settings folder, then try again.";
    case "NoSpace":
      return "The disk is full, so the sync settings could not be saved. Free some space, then try again.";
    case "NotFound":
      return "Kelo's settings folder is missing. Restart Kelo, then try again.";
    default:
      return `Kelo could not read or write its sync settings. ${AGAIN}`;
  }
}

const TOR_START: Record<string, string> = {
  SidecarMissing: "The Tor helper program (kelo-tor) is not installed beside Kelo, so Tor cannot start. Reinstall Kelo, or turn Tor off.",
  StateDirUnwritable: "Tor could not keep its files in Kelo's data folder. Check that folder's permissions, then turn Tor on again.",
  NoPort: "Tor found no free local port to listen on. Close other programs, then turn Tor on again.",
  SpawnFailed: "The Tor helper program could not be started. Turn Tor on again; if it keeps failing, reinstall Kelo.",
  NotBuiltForThisPlatform: "This build of Kelo cannot run Tor on this computer.",
};

/** Every refusal of a sync command, by kind. */
export const SYNC_SENTENCES: Record<string, Describer> = {
  // The account plane, enrolment, joining and the repairs.
  BadRequest: `The sync server did not accept the request. ${AGAIN}`,
  Internal: `Kelo could not read or write this vault's sync files. ${AGAIN}`,
  NotEnrolled: "This vault is not enrolled with the sync server yet. Enrol it on the Sync page first.",
  Transport: "Kelo could not reach the sync server. Check that this computer is online and the server address is right, then try again.",
  NotOwner: "Only the owner of this account can do that.",
  Busy: "Kelo is busy with another password or recovery step. Wait a moment, then try again.",
  NotConfigured: "No sync server is set. Type the server's address on the Sync page first.",
  MigrationRequired: "This account must be moved to a shared account before this can be done.",
  GroupRosterInviteUnavailable: "This shared account cannot take invitations right now. Try again later.",
  Unauthenticated: "The sync server did not accept this device's credentials. Check the account number and the password or recovery phrase.",
  DeviceNotFound: "That device is not on this account any more. Refresh the list.",
  TlsFailure: `The sync server's secure connection could not be checked, so nothing was sent. ${SERVER}`,
  AccountMismatch: "The account number does not belong to this vault. Type the account number this vault was made with.",
  FingerprintMismatch: "The server answered for a different vault than the one expected. Check the server address and the account number.",
  KdfTooLargeForHost: "This device does not have enough memory to open this account's key. Use a device with more memory.",
  AccountFrozen: "This sync account is frozen: the server takes no changes. Contact the server's operator.",
  DeviceLimitReached: "This account has as many devices as it may hold. Remove a device you no longer use, then try again.",
  AwaitingApproval: "This device is waiting for approval. Approve it on a device that is already in the account.",
  AlreadyInstalled: "This vault is already on this device. Open it from the vault list.",
  RemovalUnavailable: "This device cannot be removed this way. Remove it from another device of the account.",
  PersonSessionRequired: "Sign in to your person account first.",
  PersonNotRegistered: "Your person account is not registered with this server yet.",
  PersonMismatch: "This vault belongs to another person account.",
  AlreadyHeldIdentity: "This device already holds another person identity.",
  InviteCodeRequired: "This server asks for an invite code. Type the code its operator gave you with the address.",
  InviteCodeInvalid: "The server did not accept that invite code. Check it with the server's operator.",
  VaultAlreadyHeld: "This vault is already held by an account on this device.",
  SasMismatch: "The codes on the two devices did not match, so nothing was approved. Start again.",
  NoPendingAdmission: "No device is waiting to be let in any more. Refresh the list.",
  // The server address ("sync-config.json") and the join codes.
  InvalidUrl: "That is not a server address Kelo can use. Type a whole address such as https://sync.example.org.",
  InsecureScheme:
    "A server on another computer must be reached with https://, so nothing on the way can read or change what is sent. Plain http:// works only for a server on this computer.",
  Io: ioSentence,
  Parse: "A sync settings file on this device is damaged. Set the server again on the Sync page; if Tor was on, turn it on again.",
  Unreachable:
    "Kelo could not reach a sync server at that address, or cannot use it there: a server on another computer needs an address that starts with https://. Check the address and that this computer is online, then try again.",
  EndpointRead: "Kelo could not read the server address. Set it again on the Sync page.",
  Render: "The code could not be drawn. Try again.",
  NotAMemberVault: "This vault is not held as a member of a shared account.",
  VaultAccountUnknown: "This vault's sync files name no account yet. Sync once, then try again.",
  NoIdentity: "This device holds no person identity.",
  InvalidAccountNumber: "That account number is not right. Type it as shown when the vault was created: letters and digits, dashes allowed.",
  InvalidAccountHash: "That code names no shared account Kelo can read. Ask for a fresh code.",
  NotAQrJoinPayload: "That is not a Kelo join code. Copy the whole code text from the other device.",
  UnsupportedVersion: "That code comes from a newer version of Kelo. Update Kelo on this device, then try again.",
  Malformed: "That join code is incomplete or damaged. Copy the whole code text again from the other device.",
  InvalidCertPin: "That join code is damaged. Ask for a fresh code.",
  // Tor.
  SidecarStartFailed: (d) => {
    const why = ioKind(d);
    return (why !== undefined ? TOR_START[why] : undefined) ?? "Tor could not be started. Turn it on again, or turn it off.";
  },
};

/** The refusal table for every command of the "sync" plugin. */
export function syncByCommand(commands: readonly (keyof SyncCommands)[]): Record<string, Record<string, Describer>> {
  return Object.fromEntries(commands.map((c) => [`sync|${c}`, SYNC_SENTENCES]));
}

// Every command the page calls: a command added to the types fails to
// compile here until it is listed.
const ALL: Record<keyof SyncCommands, true> = {
  sync_status: true,
  sync_now: true,
  sync_materialisation_progress: true,
  sync_verify_hold_begin: true,
  sync_verify_hold_end: true,
  sync_get_endpoint: true,
  sync_set_endpoint: true,
  sync_get_tor_routing: true,
  sync_set_tor_routing: true,
  sync_get_tor_state: true,
  sync_beta_terms_accepted: true,
  sync_accept_beta_terms: true,
  sync_enroll: true,
  sync_account_status: true,
  sync_head_fingerprint: true,
  sync_list_devices: true,
  sync_approve_device: true,
  sync_remove_device: true,
  sync_device_join_qr: true,
  sync_decode_join_qr: true,
  sync_join_account: true,
  sync_pending_conflicts: true,
  sync_take_conflict: true,
  sync_resolve_conflict: true,
  sync_list_quarantine: true,
  sync_read_quarantine: true,
  sync_restore_quarantine: true,
  sync_delete_quarantine: true,
  sync_unsynced_edits: true,
  sync_reset_local: true,
};
export const SYNC_COMMANDS = Object.keys(ALL) as (keyof SyncCommands)[];

/**
 * Why a cycle failed when its detail ("sync_failed") does not say: each
 * cause its own words, so a refusing server does not read as an offline
 * computer.
 */
export const SYNC_FAILURE_CAUSES: Record<string, string> = {
  offline: "Kelo could not reach the sync server: this computer may be offline or the server stopped. Kelo tries again by itself.",
  server_refused:
    "The sync server refused the request or answered with something Kelo cannot use. Kelo tries again by itself; if it keeps happening, tell the server's operator.",
  server_older:
    "The sync server holds an older state of this vault than this device has already seen, so Kelo did not take it. Tell the server's operator; nothing on this device was changed.",
  conflict_unsettled:
    "Another device kept changing the vault while this one sent its changes, so they did not settle this time. Kelo tries again by itself.",
  signer_unverified:
    "The vault's newest version on the server is signed by a device Kelo could not verify, so it was not used. Compare the head fingerprint on the Sync page across your devices.",
  vault_rekeyed: "The vault's password was changed on another device. Unlock it with the new password to sync again.",
  local: "Kelo could not read or write this vault's sync files on this computer. Kelo tries again by itself; if it keeps happening, save a diagnostic report from Diagnostics.",
  vault_locked:
    "The vault was locked before this sync was done, so it stopped. What it had already received is kept; it syncs again once the vault is unlocked.",
  membership_ended:
    "The sync server no longer takes you as a member of this shared vault: its owner has most likely removed you. The notes already on this device stay readable here, but nothing new arrives and your changes are not sent. To take part again, ask the owner for a new invitation.",
};

/** What a status detail means, and what to do about it. */
export const SYNC_STATUS_DETAILS: Record<string, string> = {
  rate_limited: "The sync server asked Kelo to slow down. Kelo tries again by itself in a little while.",
  auth_failed: "The sync server no longer accepts this device. Enrol the vault again on the Sync page.",
  device_revoked: "This device was removed from the sync account, so it no longer syncs. Join the account again to sync here.",
  sync_failed: "Kelo could not reach the sync server: this computer may be offline or the server stopped. Kelo tries again by itself.",
  tls_failure: "The sync server's secure connection could not be checked, so nothing was sent. Check the server address.",
  quota_exceeded: "The sync account is full. Delete notes or attachments you no longer need, or ask for more space.",
  payload_too_large: "A note or attachment is larger than the sync server takes. Make it smaller to sync it.",
  frozen: "The sync account is frozen: the server takes no changes. Contact the server's operator.",
  storage_full: "The disk of this computer is full, so nothing more could be pulled. Free some space.",
  device_key_missing: "This device's signing key is missing, so its changes are not sent. Enrol the vault again on the Sync page.",
  identity_locked: "Your person identity is locked, so changes are not sent. Unlock it to send them.",
  uploads_blocked: "The vault's newest version could not be checked as written by a member, so changes are only received. Compare the head fingerprint across your devices.",
};
