// A command's failure as the UI handles it: the back end's {kind, detail}
// kept as data, and the one place that turns it into a sentence a person
// understands, with what to do next.
import type { Plugin } from "./commands";
import { errorShape, ioKind } from "./error-detail";
import {
  ENGINE_SENTENCES,
  MODEL_STORE_SENTENCES,
  PROVIDER_LIST_SENTENCES,
  TRANSCRIBE_SENTENCES,
  endpointRejectionSentence,
  modelDownloadSentence,
} from "./inference";
import { SYNC_COMMANDS, syncByCommand } from "./sync-errors";
import { peopleByCommand } from "./people-errors";
import { updateByCommand } from "./update";
import { deviceBindingByCommand } from "./device-binding";

/** Kinds made by the UI's side of the bridge, not by a command. */
export type LocalKind = "NoBridge" | "BadReply";

export class CommandError extends Error {
  readonly plugin: string;
  readonly command: string;
  readonly kind: string;
  readonly detail: unknown;

  constructor(plugin: string, command: string, kind: string, detail?: unknown) {
    super(`${plugin}|${command}: ${kind}`);
    this.name = "CommandError";
    this.plugin = plugin;
    this.command = command;
    this.kind = kind;
    this.detail = detail;
  }

  is(plugin: Plugin, command?: string): boolean {
    return this.plugin === plugin && (command === undefined || this.command === command);
  }
}

/** Turns whatever a rejected invoke gave into a CommandError. */
export function toCommandError(plugin: string, command: string, reason: unknown): CommandError {
  if (reason instanceof CommandError) return reason;
  const shape = errorShape(reason);
  if (shape) return new CommandError(plugin, command, shape.kind, shape.detail);
  return new CommandError(plugin, command, "BadReply", reason instanceof Error ? reason.message : undefined);
}

function num(detail: unknown, key: string): number | undefined {
  if (typeof detail !== "object" || detail === null) return undefined;
  const v = (detail as Record<string, unknown>)[key];
  return typeof v === "number" ? v : undefined;
}


function modelIoSentence(detail: unknown): string {
  return ioKind(detail) === "NotFound"
    ? "That file is not there any more. Choose it again."
    : `The model file or Kelo's record of it could not be read or written. ${ioSentence(detail)}`;
}

// A store error as a download carries it: the bare name, or {"Io":{"kind":…}}.
function modelStoreSentence(detail: unknown): string {
  const shape = errorShape(detail);
  if (shape?.kind === "Io") return modelIoSentence(shape.detail);
  const d = shape ? MODEL_STORE_SENTENCES[shape.kind] : undefined;
  if (typeof d === "function") return d(shape?.detail);
  return d ?? `Something went wrong (${shape?.kind ?? "store"}). ${TRY_AGAIN}`;
}

function ioSentence(detail: unknown): string {
  switch (ioKind(detail)) {
    case "PermissionDenied":
      return "Kelo was not allowed to read or write a file it needs. Check the permissions of Kelo's data folder, then try again.";
    case "NoSpace":
      return "The disk is full. Free some space, then try again.";
    case "NotFound":
      return "A file Kelo needs is missing. If the vault was moved or deleted outside Kelo, restore it, then try again.";
    default:
      return "Kelo could not read or write a file it needs. Try again; if it keeps happening, save a diagnostic report from Diagnostics.";
  }
}

export function attemptsLeft(n: number): string {
  if (n <= 0) return "no attempts left";
  if (n === 1) return "1 attempt left";
  return `${n} attempts left`;
}

const TRY_AGAIN = "Try again; if it keeps happening, save a diagnostic report from Diagnostics.";
const BUSY = "Kelo is busy with another unlock, recovery or password change. Wait a moment, then try again.";
const WEAK = "This password is too short for a vault password. Choose a longer one: a few unrelated words work well.";

type Describer = string | ((detail: unknown) => string);

const EXISTS = "A file with that name is already there. Choose another name.";
const NOT_THERE = "That place cannot take the file: its folder is missing, or it is inside Kelo's own data. Choose a folder such as your Documents.";
const noteExport: Record<string, Describer> = {
  TargetAlreadyExists: EXISTS,
  InvalidDestination: NOT_THERE,
  InvalidNoteFilename: "The file name cannot hold a folder. Choose a plain file name.",
  NoteNotFound: "This note is not saved in the vault yet. Type something in it, then export again.",
  InvalidImage: "The image of the note could not be made. Try again.",
};
const attachmentSentences: Record<string, Describer> = {
  Locked: "Unlock the vault first.",
  Oversize: "This file is larger than 64 MB, the most an attachment can hold.",
  UnsupportedType: "Kelo cannot keep this kind of file as an attachment.",
  InvalidId: "That attachment does not exist in this vault.",
  AttachmentNotFound: "That attachment is no longer in this vault. Refresh the list.",
  NotFound: "That attachment is no longer in this vault. Refresh the list.",
  Corrupt: "This attachment's file is damaged and cannot be opened.",
  EmptyFilename: "An attachment needs a name. Type one.",
  InvalidFolder: "A folder name cannot be “.” or “..” or hold a backslash. Choose another folder.",
  TargetAlreadyExists: EXISTS,
  InvalidDestination: NOT_THERE,
  CatalogUndecodable: "The vault's list of attachments is damaged, so nothing was changed. Restore the vault from a backup.",
  EncodeFailed: "The vault's list of attachments could not be written. Try again.",
  NoteScanFailed: "A note or one of its versions could not be read, so Kelo cannot tell which attachments are unused.",
  CorpusIncomplete: "Not every note of this vault is on this device yet, so Kelo cannot tell which attachments are unused. Sync, then try again.",
  ConversationsNotProvable: "Assistant conversations may still show attachments, so Kelo cannot tell which are unused.",
  ConversationScanFailed: "Assistant conversations may still show attachments, so Kelo cannot tell which are unused.",
  // Recording.
  locked: "Unlock the vault first.",
  alreadyRecording: "A recording is already running. Stop it first.",
  notRecording: "Nothing is being recorded any more.",
  emptyRecording: "Nothing was recorded: the microphone gave no sound.",
  silentRecording: "The recording was silent, so it was not kept. Check the microphone and record again.",
  noInputDevice: "Kelo found no microphone. Connect one and record again.",
  captureFailed: "The microphone could not be started. Check that no other program holds it, then record again.",
  unsupportedSampleRate: "The microphone records at a rate Kelo cannot use. Choose another microphone in the system settings.",
  import: (d) => {
    const inner = typeof d === "object" && d !== null ? (d as { kind?: unknown }).kind : undefined;
    const why = typeof inner === "string" && inner !== "import" ? attachmentSentences[inner] : undefined;
    return `The recording could not be kept as an attachment. ${typeof why === "string" ? why : ""}`.trim();
  },
  internal: "The recording stopped because of an internal error. Try again.",
};
const pdfSentences: Record<string, Describer> = {
  TargetAlreadyExists: EXISTS,
  InvalidDestination: NOT_THERE,
  ExportInProgress: "Another PDF is being made right now. Wait until it is written, then export again.",
  WindowCreateFailed: `The PDF could not be laid out: its print window did not open. ${TRY_AGAIN}`,
  RenderTimeout: "The note took too long to lay out for printing, so no PDF was written. Try again.",
  PayloadMissing: "The vault locked while the PDF was being made, so nothing was written.",
  CaptureFailed: `Printing the note to a PDF failed, so nothing was written. ${TRY_AGAIN}`,
  Io: (d) => `The PDF could not be written. ${ioSentence(d)}`,
  JoinFailure: `The PDF could not be finished. ${TRY_AGAIN}`,
};
const calendarFileSentences: Record<string, Describer> = {
  InvalidDestination:
    "That place cannot take a calendar file: its name must end in .ics, its folder must exist, and it cannot be inside Kelo's own data.",
  TargetAlreadyExists: EXISTS,
  TooLarge: "A calendar file can hold at most 1 MB, and this one is larger.",
  NotUtf8: "That file is not a calendar Kelo can read: it is not UTF-8 text.",
  Io: (d) =>
    ioKind(d) === "NotFound" ? "That file is not there any more. Choose it again." : `The calendar file could not be read or written. ${ioSentence(d)}`,
  JoinFailure: `The calendar file could not be handled. ${TRY_AGAIN}`,
};
const secretSentences: Record<string, Describer> = {
  InvalidDestination:
    "A secret cannot be saved there: its folder must exist and be outside Kelo's own data. Choose a folder such as your Documents.",
  Io: (d) => `The file could not be written, so nothing was saved. ${ioSentence(d)}`,
};
const ATTACHMENT_SENTENCES: Record<string, Record<string, Describer>> = Object.fromEntries([
  ["pdf-export|pdf_export_render", pdfSentences],
  ["text-file|export_text_file", calendarFileSentences],
  ["text-file|import_text_file", calendarFileSentences],
  ["secret-export|save_secret_text", secretSentences],
  ...["note_export_as_markdown", "note_export_html", "note_image_export", "note_export_attachments", "note_export_html_attachments"].map(
    (c) => [`notes|${c}`, noteExport],
  ),
  ...["catalog_list", "attachment_unused_list", "attachment_set_folders", "attachment_delete", "attachment_rename",
    "attachment_export", "attachment_import", "attachment_clean_unused", "voice_record_start", "voice_record_stop",
    "voice_record_cancel", "meeting_session_start", "meeting_session_stop", "meeting_session_cancel"].map(
    (c) => [`attachments|${c}`, attachmentSentences],
  ),
]);

// Sentences for a kind that means something particular for one command.
const byCommand: Record<string, Record<string, Describer>> = {
  "clipper-pairing|pairing_accept": {
    NoPendingPairing: "This request is no longer waiting: the extension gave up or asked again.",
    PersistFailed: "The pairing could not be stored in the vault. Unlock the vault and ask again from the extension.",
    CsprngUnavailable: "The system gave no random numbers for the pairing. Try again.",
  },
  "clipper-pairing|clipper_install_set_enabled": {
    AppDataUnavailable: "Kelo found no data folder to keep the browsers' registration in. Check that your home folder is set.",
    WriteFailed: "The browsers' registration could not be written. Check the permissions of your browser settings folders, then try again.",
  },
  "clipper-pairing|pairing_revoke": {
    PersistFailed: "The extension is refused from now on, but the vault could not be updated. Try again.",
  },
  "vault-unlock|unlock": {
    InvalidCredentialOrVault:
      "That password does not open this vault. Check that Caps Lock is off and try again, or recover the vault with its recovery phrase.",
  },
  "vault-recover|recover_with_phrase": {
    InvalidCredentialOrVault:
      "That recovery phrase does not open this vault. Check each word and its order against what you wrote down, and that the account number names this vault.",
  },
  "vault-change-password|change_password": {
    InvalidCredentialOrVault: "The current password is not right. Type the password you unlock this vault with.",
  },
  "quick-unlock|quick_unlock_with_pin": {
    NotConfigured: "No PIN is set for this vault any more. Unlock with your password.",
    MissingCommand: "This version of Kelo cannot unlock with a PIN. Unlock with your password.",
  },
  "export|vault_export_markdown": {
    InvalidDestination:
      "That place cannot take the export: its folder is missing or is not a folder. Choose a name inside an existing folder.",
    VaultNotFound: "This vault's files are missing, so it cannot be exported.",
    Cancelled: "The export was cancelled; nothing was left behind.",
  },
  "quick-unlock|quick_unlock_disable": {
    NotConfigured: "No PIN is set for this vault.",
  },
  "backup|vault_export_backup": {
    VaultNotFound: "This vault's files are missing, so it cannot be backed up.",
    InvalidDestination:
      "A backup cannot be saved there: the folder is missing, or it is inside a vault or Kelo's own data. Choose a folder such as your Documents or another disk.",
    MemberTooLarge: "A file of this vault is too large for a backup, so nothing was written.",
    VerifyFailed: "The backup did not read back the same as the vault, so it was removed. Check the disk, then try again.",
    AuthOperationInProgress: "Kelo is busy with another backup, an export or an unlock. Wait until it has finished, then try again.",
    Cancelled: "The backup was cancelled; nothing was left behind.",
  },
  "backup|vault_restore_backup": {
    NotABackupFile: "This file is not a Kelo backup. Choose a file ending in .kelo-backup.",
    FutureVersionBackup: "This backup was made by a newer version of Kelo. Update Kelo to restore it.",
    DamagedBackup: "This backup is damaged: some of its files do not match what it says they hold. Nothing was written.",
    MissingVaultMeta: "This backup holds no vault key file, so the vault in it could never be opened. Nothing was written.",
    InvalidVaultMeta: "The vault key file in this backup is damaged, so the vault in it could not be opened. Nothing was written.",
    VaultAlreadyExists: "The vault in this backup is on this device already.",
    AuthOperationInProgress: "Kelo is busy with a backup, an export or an unlock. Wait until it has finished, then try again.",
    Cancelled: "The restore was cancelled; nothing was left behind.",
  },
  ...Object.fromEntries(
    ["backup_schedule_read", "backup_schedule_write", "backup_schedule_record_result"].map((c) => [
      `backup|${c}`,
      {
        invalidVaultId: "Open the vault again, then change its schedule.",
        invalidInterval: "Choose how often: every day, every week, or each time the vault is unlocked.",
        missingBackupPath: "The backup was written outside the schedule's folder, so it was not counted.",
        io: "The backup schedule could not be read or stored in Kelo's data folder. Check its permissions and free space, then try again.",
      },
    ]),
  ),
  ...Object.fromEntries(
    ["import_read_dir", "import_read_file", "import_attach_file"].map((c) => [
      `importer|${c}`,
      {
        PathRejected: "That place is outside the folder picked, or no longer there. Choose the folder again.",
        NotUtf8: "The file is not UTF-8 text.",
        TooLarge: "The file is larger than 64 MB.",
      },
    ]),
  ),
  "importer|import_source_open_backup": {
    not_a_backup_file: "This file is not a Kelo backup. Choose a file ending in .kelo-backup.",
    damaged_backup: "This backup is damaged, so nothing can be imported from it.",
    invalid_vault_meta: "The vault key file in this backup is damaged, so its notes cannot be opened.",
    invalid_credential_or_vault:
      "That does not open this backup. Type the password the vault had when the backup was made, or its recovery phrase.",
    unlock_in_progress: "Kelo is busy with an unlock. Wait a moment, then try again.",
    no_active_vault_to_import_into: "Unlock the vault the notes should go into first.",
    vault_open_as_import_source: "Another import from a backup is still open. Finish or cancel it first.",
    kdf_memory_exceeds_host_capability: "This device does not have enough memory to open the vault in this backup.",
    vault_open_failed: "The vault in this backup could not be opened. Try again.",
    io: ioSentence,
  },
  ...ATTACHMENT_SENTENCES,
  ...syncByCommand(SYNC_COMMANDS),
  ...peopleByCommand(),
  ...updateByCommand,
  ...deviceBindingByCommand,
  ...Object.fromEntries(["infer", "infer_ambient", "infer_batch"].map((c) => [`local-inference|${c}`, ENGINE_SENTENCES])),
  "local-inference|list_provider_models": PROVIDER_LIST_SENTENCES,
  "local-inference|transcribe": TRANSCRIBE_SENTENCES,
  "local-inference|read_transcript": TRANSCRIBE_SENTENCES,
  ...Object.fromEntries(
    ["get_model_path", "set_model_path", "remove_model"].map((c) => [
      `local-inference|${c}`,
      { ...MODEL_STORE_SENTENCES, Io: modelIoSentence },
    ]),
  ),
  "vault-repair|vault_repair": {
    VaultBusyAuth: "Kelo is busy opening or changing a vault. Wait until it has finished, then try again.",
    VaultPresent:
      "This vault's key file is there, or a vault is open, so nothing was removed. Lock the open vault, or delete the vault from the list instead.",
    NothingToRepair: "Nothing is left in this vault's folder: there is nothing to remove.",
    PartialDelete: (d) => {
      const n = typeof d === "number" ? d : undefined;
      const what = n === undefined ? "Some files" : n === 1 ? "1 file" : `${n} files`;
      return `${what} in the vault's folder could not be removed. Try again, or remove them by hand from Kelo's data folder.`;
    },
    Io: (d) => `Kelo could not tell whether the vault's key file is there, so nothing was removed. ${ioSentence(d)}`,
  },
  "local-inference|download_model": Object.fromEntries(
    ["unknown_artifact", "download", "store"].map((k) => [k, (d: unknown) => modelDownloadSentence(d, k, modelStoreSentence)]),
  ),
  ...Object.fromEntries(
    ["get_ai_endpoint", "set_ai_endpoint"].map((c) => [
      `local-inference|${c}`,
      {
        Rejected: endpointRejectionSentence,
        Parse: "The saved model server setting cannot be read. Enter the address again and save it.",
        Io: ioSentence,
      },
    ]),
  ),
};

// Sentences for a kind whatever the command.
const byKind: Record<string, Describer> = {
  // The bridge and the shell.
  NoBridge: "This page is not running inside Kelo, so it cannot reach your vaults. Open it from the Kelo application.",
  BadReply: `Kelo's back end gave an answer the window did not understand. ${TRY_AGAIN}`,
  CommandNotAllowed: "This window is not allowed to do that. Use Kelo's main window.",
  MissingCommand: "This version of Kelo cannot do that yet.",
  InvalidArgs: `The window sent a request the back end could not read. ${TRY_AGAIN}`,
  StateNotManaged: `Part of Kelo did not start. Restart Kelo; if it keeps happening, save a diagnostic report from Diagnostics.`,
  CommandFailed: `Kelo ran into an internal error. ${TRY_AGAIN}`,
  CommandDropped: `Kelo stopped before finishing. ${TRY_AGAIN}`,
  JoinFailure: `Kelo stopped before finishing. ${TRY_AGAIN}`,

  // Unlocking.
  VaultNotFound: "This vault is no longer on this device. Go back to the vault list and choose another one.",
  InvalidCredentialOrVault: "That does not open this vault. Check what you typed and try again.",
  InvalidVaultMeta:
    "This vault's key file is damaged or from a version of Kelo this one cannot read. If you have a backup of the vault, restore it.",
  IoError: ioSentence,
  Io: ioSentence,
  KdfMemoryExceedsHostCapability: (d) => {
    const need = num(d, "required_mib");
    return `This device does not have enough memory to open this vault${need === undefined ? "" : ` (it needs ${need} MiB)`}. Close other programs and try again.`;
  },
  VaultUpgradedUnsupported: "This vault was upgraded by a newer version of Kelo. Update Kelo to open it.",
  UnlockInProgress: "This vault is already being unlocked. Wait a moment.",
  VaultOpenAsImportSource: "This vault is open for importing into another vault. Finish or cancel the import first.",
  VaultAlreadyUnlocked: "This vault is already unlocked.",
  VaultRecoveryInProgress: "This vault is being recovered. Finish the recovery, or wait until it times out after 10 minutes.",
  NoActiveVaultToImportInto: "Unlock a vault first.",

  // Creating.
  WeakNewPassword: WEAK,
  SessionNotFound: "The new vault's keys were discarded before it was saved. Start again.",
  SessionExpired: "Too much time passed before the new vault was saved, so its keys were discarded. Start again.",
  TooManyConcurrentSessions: "Too many vaults are being created at once. Close the other creation windows and start again.",
  VaultArtifactsPresent: "A vault already exists in the place the new one would go. Choose the existing vault from the list.",
  VaultBusyAuth: BUSY,
  PersonLocked:
    "Your person account is locked, and a new vault is made in its name. Unlock it with its recovery phrase (Unlock person account, below, or Person account on the vault list), then create the vault.",
  Protocol: `Kelo could not make the new vault's keys. ${TRY_AGAIN}`,

  // Recovering.
  RecoveryInProgress: BUSY,
  RecoveryAlreadyInProgress: "A recovery of this vault is already under way. Finish it, or wait until it times out after 10 minutes.",
  VaultRecoveryRequiresActiveSession:
    "The recovery timed out or was ended. Enter the recovery phrase again to continue.",
  RecoveryAbortedByLock: "The vault was locked before the new password was saved. Enter the recovery phrase again.",

  // Changing the password.
  SamePasswordRejected: "The new password is the same as the current one. Choose a different password.",
  VaultMetaChangedExternally:
    "The vault's key file changed on disk while the password was being changed (perhaps by a sync), so the vault was locked. Unlock it and try again.",
  VaultLockedDuringChange: "The vault was locked while the password was being changed; nothing was changed. Unlock it and try again.",
  ChangePasswordInProgress: BUSY,
  VaultNotUnlocked: "Unlock the vault first.",
  ServerAckPending: "The sync server has not yet confirmed the previous change. Wait a moment, then try again.",

  // Deleting.
  PartialDelete: (d) => {
    const n = num(d, "remaining_count");
    const what = n === undefined ? "Some files" : n === 1 ? "1 file" : `${n} files`;
    return `The vault was deleted, but ${what} in its folder could not be removed. Remove them by hand from Kelo's data folder.`;
  },

  // Quick unlock.
  NotUnlocked: "Unlock the vault with its password first.",
  NotConfigured: "No PIN is set for this vault. Unlock with your password.",
  RequiresFullPassword:
    "The PIN works only after the vault has been unlocked with its password since Kelo started. Unlock with your password.",
  WrongCredential: (d) => {
    const n = num(d, "remaining");
    return `That PIN is not right${n === undefined ? "" : `: ${attemptsLeft(n)}`}. After that the PIN is removed and only your password unlocks the vault.`;
  },
  AttemptsExhausted: "Too many wrong PINs, so the PIN was removed. Unlock with your password; you can set a new PIN afterwards.",
  PinTooShort: "This PIN is too short. Choose a longer one.",
  PinNotDigits: "A PIN is made of digits only.",
  HardwareUnavailable: "This device has no fingerprint or face reader Kelo can use.",
  BiometricAuthFailed: "The fingerprint or face was not recognised. Try again or use your password.",
  Cancelled: "Cancelled.",
  WipeFailed: (d) => `The old PIN could not be removed completely. ${ioSentence(d)}`,
  Backend: `The PIN could not be checked. ${TRY_AGAIN}`,

  // Notes, history, indices and export.
  SlotNotUnlocked: "Unlock the vault first.",
  InvalidNoteId: "That note does not exist in this vault.",
  SnapshotNotFound: "That version is no longer kept. Refresh the history and choose another one.",
  InvalidSnapshotId: "That version does not belong to this note. Refresh the history and choose another one.",
  CannotDecrypt: "A version of this note could not be opened: its file is damaged or belongs to another note.",
  NotesDirNotADirectory: "The vault's notes folder is not a folder any more. Restore the vault from a backup.",
  LiveSessionOpen: "This note is being edited together with others right now. Try again when the shared editing has ended.",
  PersistIo: `Kelo could not save the links and tags of this vault. ${TRY_AGAIN}`,
  CalendarWindowUnreadable: "The calendar could not read that period.",
  CalendarWindowTooWide: "The calendar shows at most a year at a time.",
  CalendarZoneUnreadable: "The calendar does not know this time zone.",
  AuthOperationInProgress: "Kelo is busy with an export or an unlock. Wait until it has finished, then try again.",
  DestinationNotAllowed:
    "An export cannot go inside a vault or Kelo's own data folder. Choose another place, such as your Documents.",
  DestinationAlreadyExists: "Something with that name already exists there. Choose a new name for the export folder.",
  InvalidPlaintextEncoding: "A note of this vault is damaged, so the export stopped. Nothing was left behind.",
  AttachmentMissing: "An attachment a note shows is missing, so the export stopped. Nothing was left behind.",
  AttachmentCorrupt: "An attachment of this vault is damaged, so the export stopped. Nothing was left behind.",

  // Diagnostics.
  InvalidDestination:
    "A report cannot be saved inside Kelo's own data, log or settings folders. Choose another folder, such as your Documents.",
};

/** The sentence that tells a person what went wrong and what to do next. */
export function describeError(error: unknown): string {
  const e = error instanceof CommandError ? error : toCommandError("", "", error);
  const d = byCommand[`${e.plugin}|${e.command}`]?.[e.kind] ?? byKind[e.kind];
  if (typeof d === "function") return d(e.detail);
  if (typeof d === "string") return d;
  return `Something went wrong (${e.kind}). ${TRY_AGAIN}`;
}
