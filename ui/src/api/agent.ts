// The agent commands the page calls, the records they answer, and the words for them.
import type { ChannelArg } from "./inference";

type Cmd<A, R> = { args: A; result: R };

export type ProbeFailure = "noAction" | "wrongAction" | "anchorDoesNotPlace" | "wrongResult";
export type AttemptVerdict = { kind: "passed" } | { kind: "failed"; detail: ProbeFailure };

export interface ProbeThreshold {
  attempts: number;
  required: number;
  /** The pass mark has not been measured against real models yet. */
  provisional: boolean;
}

export interface ProbeVerdict {
  passed: boolean;
  passes: number;
  threshold: ProbeThreshold;
  attempts: AttemptVerdict[];
}

/** Sent before each attempt. */
export interface ProbeAttempt {
  attempt: number;
  of: number;
}

/** What a run may read, in the person's terms. */
export type ScopeGrant =
  | { kind: "notes"; value: string[] }
  | { kind: "folder"; value: string }
  | { kind: "vault" }
  | { kind: "templates"; value: string[] }
  | { kind: "allTemplates" };

export interface GrantPreview {
  noteCount: number;
  excludedCount: number;
  unknownCount: number;
  newTotal: number;
}

export interface AgentRunView {
  runId: string;
  scopeTotal: number;
  userGrants: number;
  /** The agent's requests the person allowed. */
  modelGrants: number;
  cancelled: boolean;
}

export interface AgentProgress {
  iterations: number;
  notesRead: number;
  /** Characters sent to a provider off this computer; null when the model runs here. */
  charsOffDevice: number | null;
}

export interface ProposedEdit {
  noteId: string;
  kind: "replace" | "append" | "move";
  anchor: string;
  replacement: string;
}

export interface ProposedNote {
  title: string;
  body: string;
  folder: string | null;
}

export interface ProposedSetting {
  intentId: string;
  value: string | null;
  folder: string | null;
}

export interface Proposal {
  edits: ProposedEdit[];
  newNotes: ProposedNote[];
  settings: ProposedSetting[];
  summary: string;
}

export type ScopeRequest =
  | { kind: "folder"; folder: string }
  | { kind: "template"; id: string; title: string | null }
  | { kind: "allTemplates" };

export type LoopEnd =
  | { kind: "finished" }
  | { kind: "awaitingScope"; request: ScopeRequest; reason: string }
  | { kind: "cancelled" }
  | { kind: "exhaustedIterations" }
  | { kind: "stalled"; barrenIterations?: number };

export interface AgentStepResult {
  view: AgentRunView;
  proposal: Proposal;
  end: LoopEnd;
  iterations: number;
  notesRead: number;
  charsOffDevice: number | null;
  excludedCount: number;
  memoryUpdated: number;
}

export interface HistoryTurn {
  role: "user" | "assistant";
  text: string;
}

export interface AgentDocument {
  name: string;
  text: string;
}

/** How the person approved: one item on its own, or many at once. */
export type Approval = "individual" | "bulk";

/** Why an approved edit or new note was not applied. */
export type EditRejection =
  | "anchorNotFound"
  | "anchorAmbiguous"
  | "anchorEmpty"
  | "outOfScope"
  | "readFailed"
  | "unsafeFrontmatter"
  | "excludedNow"
  | "excludedFolder"
  | "createFailed"
  | "notProposed"
  | "removalNeedsOwnAct"
  | "noteMoved"
  | "appendEmpty"
  | "moveToSameFolder"
  | "moveIntoExcludedFolder"
  | "unknownFolder"
  | "appendWouldWriteFrontmatter";

/** Why an approved setting change was not applied. */
export type SettingRejection =
  | "needsOwnAct"
  | "notWritable"
  | "invalidValue"
  | "folderRemoved"
  | "notClearable"
  | "writeFailed"
  | "notProposed"
  | "runStopped";

export interface RefusedEdit {
  /** Empty for "notProposed". */
  noteId: string;
  /**
   * For "notProposed", the position in the edits as sent; for any other
   * reason, the position among the sent edits the run had proposed.
   */
  index: number;
  reason: EditRejection;
}

export interface RefusedNewNote {
  /** The new note's position in the run's list, as sent. */
  index: number;
  reason: EditRejection;
}

export interface RefusedSetting {
  intentId: string;
  /** The position in the settings as sent. */
  index: number;
  reason: SettingRejection;
}

export interface AppliedSetting {
  intentId: string;
  previous: string | null;
  previousFolder: string | null;
}

export interface ApplyOutcome {
  applied: number;
  refused: RefusedEdit[];
  notesWritten: string[];
  settingsChanged: AppliedSetting[];
  refusedSettings: RefusedSetting[];
  notesCreated: string[];
  refusedNewNotes: RefusedNewNote[];
  /** [note id, restore point id] per note written. */
  restorePoints: [string, string][];
}

/** The last applied run, which an undo takes back. */
export interface AppliedRun {
  runId: string;
  restorePoints: [string, string][];
  notesCreated: number;
  settings: AppliedSetting[];
}

export interface AgentUndoResult {
  reverted: number;
  /** The note ids not restored, then the setting ids not written back. */
  failed: string[];
  notesCreatedNotReverted: number;
  settingsReverted: number;
}

export interface AgentCommands {
  agent: {
    agent_capability: Cmd<{ onAttempt: ChannelArg }, ProbeVerdict>;
    agent_start: Cmd<
      {
        task: string;
        grant: ScopeGrant;
        language?: string | null;
        history: HistoryTurn[];
        settings: string[];
        attachments: AgentDocument[];
        onOpen: ChannelArg;
        onProgress: ChannelArg;
      },
      AgentStepResult
    >;
    agent_approve_scope: Cmd<{ runId: string; grant: ScopeGrant; onProgress: ChannelArg }, AgentStepResult>;
    agent_preview_grant: Cmd<{ runId?: string | null; grant: ScopeGrant }, GrantPreview>;
    agent_cancel: Cmd<{ runId: string }, boolean>;
    agent_apply: Cmd<
      {
        runId: string;
        approved: ProposedEdit[];
        approvedNewNotes: number[];
        approvedSettings: ProposedSetting[];
        approval: Approval;
      },
      ApplyOutcome
    >;
    agent_undo: Cmd<{ runId: string }, AgentUndoResult>;
    agent_last_run: Cmd<Record<string, never>, AppliedRun | null>;
  };
}

export interface AgentEvents {
  /** An agent's apply or undo wrote notes (or may have). */
  "kelo://agent-notes-changed": null;
}

/** Why an edit or a new note was not applied, in words. */
export const EDIT_REJECTION_WORDS: Record<EditRejection, string> = {
  anchorNotFound: "the passage changed since the agent read it",
  anchorAmbiguous: "the passage now occurs more than once",
  anchorEmpty: "the agent named no passage to change",
  outOfScope: "the note is not among those the agent may read",
  readFailed: "the note could not be read",
  unsafeFrontmatter: "a title or folder would hold a line break",
  excludedNow: "the note is now in a folder the assistant does not read",
  excludedFolder: "its folder is one the assistant does not read",
  createFailed: "the note could not be created",
  notProposed: "the agent did not propose it",
  removalNeedsOwnAct: "it would hide the note; apply it on its own",
  noteMoved: "it would move the note to another folder",
  appendEmpty: "there is nothing to add",
  moveToSameFolder: "the note is already in that folder",
  moveIntoExcludedFolder: "that folder is one the assistant does not read",
  unknownFolder: "there is no such folder",
  appendWouldWriteFrontmatter: "the addition would change the note's properties",
};

/** Why a setting change was not applied, in words. */
export const SETTING_REJECTION_WORDS: Record<SettingRejection, string> = {
  needsOwnAct: "a setting needs its own approval: tick it alone and apply",
  notWritable: "the agent may not change this setting",
  invalidValue: "the value is not one this setting takes",
  folderRemoved: "you removed that folder",
  notClearable: "this setting always has a value",
  writeFailed: "the setting could not be saved",
  notProposed: "the agent did not propose it",
  runStopped: "the run has ended",
};

/** What stopped an apply or an undo as a whole. */
export function applyErrorSentence(kind: string, detail?: unknown): string {
  switch (kind) {
    case "StepAlreadyRunning":
      return "The agent is still working on this run, or its changes are being applied. Try again in a moment.";
    case "IndividualApprovalNotSingle":
      return "Tick one change to apply it on its own.";
    case "RestorePointFailed":
      return "Nothing was changed: Kelo could not keep a copy of the notes to undo with.";
    case "WriteFailed":
      return "Nothing was changed: Kelo could not write to this vault. Try again.";
    case "NoSuchRun":
      return "This run has ended: its changes can no longer be applied or undone.";
    case "Cancelled":
      return "This run was cancelled: its changes can no longer be applied.";
    case "SlotNotUnlocked":
    case "AiDisabled":
      return runErrorSentence(kind, detail);
    default:
      return "Kelo could not do this. Try again.";
  }
}

/** "12 notes, 3 in folders the assistant does not read, 1 unknown". */
export function previewSentence(p: GrantPreview): string {
  const parts = [p.noteCount === 1 ? "1 note" : `${p.noteCount} notes`];
  if (p.excludedCount > 0) parts.push(`${p.excludedCount} in folders the assistant does not read`);
  if (p.unknownCount > 0) parts.push(`${p.unknownCount} unknown`);
  return parts.join(", ");
}

/** "Turn 2 · 1 note read", with the characters sent when a provider off this computer answers. */
export function agentProgressSentence(p: AgentProgress): string {
  const parts = [`Turn ${p.iterations}`, p.notesRead === 1 ? "1 note read" : `${p.notesRead} notes read`];
  if (p.charsOffDevice !== null) parts.push(`${p.charsOffDevice} characters sent to the provider`);
  return parts.join(" · ");
}

/** What the agent asks to read more of, in words. */
export function requestSentence(r: ScopeRequest): string {
  switch (r.kind) {
    case "folder":
      return `the folder “${r.folder}”`;
    case "template":
      return `the template “${r.title ?? r.id}”`;
    case "allTemplates":
      return "all templates";
  }
}

/** The grant that answers a request. */
export function grantForRequest(r: ScopeRequest): ScopeGrant {
  switch (r.kind) {
    case "folder":
      return { kind: "folder", value: r.folder };
    case "template":
      return { kind: "templates", value: [r.id] };
    case "allTemplates":
      return { kind: "allTemplates" };
  }
}

/** How a run ended, in words (the awaiting end has its own question). */
export function endSentence(end: LoopEnd, summary: string): string {
  switch (end.kind) {
    case "finished":
      return summary.trim() === "" ? "Finished." : `Finished: ${summary}`;
    case "awaitingScope":
      return `The agent asks to read ${requestSentence(end.request)}: ${end.reason}`;
    case "cancelled":
      return "Cancelled.";
    case "exhaustedIterations":
      return "Stopped: the agent took too many turns.";
    case "stalled":
      return "Stalled: the agent stopped making progress.";
  }
}

/** What stopped a run before or while it asked the model. */
export function runErrorSentence(kind: string, detail?: unknown): string {
  switch (kind) {
    case "Cancelled":
      return "Cancelled.";
    case "SlotNotUnlocked":
      return "Unlock the vault first: the agent works on an open vault.";
    case "AiDisabled":
      return "The assistant is switched off for this vault. Switch it on in Settings → AI first.";
    case "RootGrant":
      return "Choose a folder, a note or the whole vault: the top of the vault is not a folder.";
    case "EmptyGrant":
      return "There are no notes the agent may read there. Choose another scope.";
    case "NoSuchRun":
      return "This run has ended. Start a new one.";
    case "StepAlreadyRunning":
      return "The agent is still working on this run.";
    case "GateRefused": {
      const cause = typeof detail === "object" && detail !== null ? (detail as Record<string, unknown>).cause : undefined;
      if (cause === "consent_missing") return "Allow Kelo to send your request to the provider in Settings → AI first.";
      if (cause === "no_credential") return "No usable key is stored for the provider. Enter its key in Settings → AI.";
      return "No model is ready yet. Choose a model in Settings → AI.";
    }
    default:
      return agentErrorSentence(kind, detail);
  }
}

/** How one attempt failed, in words. */
export const PROBE_FAILURE_WORDS: Record<ProbeFailure, string> = {
  noAction: "no action",
  wrongAction: "not one edit",
  anchorDoesNotPlace: "the passage was not found exactly once",
  wrongResult: "the edit did something else",
};

/** What stopped the check before or while it asked the model. */
export function agentErrorSentence(kind: string, detail?: unknown): string {
  switch (kind) {
    case "SlotNotUnlocked":
      return "Unlock the vault first: the check runs on an open vault.";
    case "AiDisabled":
      return "The assistant is switched off for this vault. Switch it on above first.";
    case "ReadFailed":
      return "Kelo could not read this vault's settings. Try again.";
    case "EditFormatUnsupported":
      return "No model is set up to check. Choose a model, or set a local model server below.";
    case "ProviderRejected":
      return "The provider rejected the request. Try another model.";
    case "GateRefused": {
      const cause = typeof detail === "object" && detail !== null ? (detail as Record<string, unknown>).cause : undefined;
      if (cause === "consent_missing") return "Allow Kelo to send your request to the provider above first.";
      if (cause === "no_credential") return "No usable key is stored for the provider. Enter its key above.";
      if (cause === "feature_off") return "The assistant is switched off for this vault. Switch it on above first.";
      return "No model is ready yet. Choose a model, or set a local model server below.";
    }
    default:
      return "The model could not be asked. Check that it is running, then try again.";
  }
}

/** The verdict as one sentence. */
export function verdictSentence(v: ProbeVerdict): string {
  const asked = v.attempts.length;
  const head = v.passed
    ? `This model can edit notes: passed, ${v.passes} of ${asked}.`
    : (() => {
        const failed = v.attempts.map((a, i) => (a.kind === "failed" ? `try ${i + 1}: ${PROBE_FAILURE_WORDS[a.detail]}` : null)).filter((s) => s !== null);
        return `This model cannot edit notes: failed, ${v.passes} of ${asked} passed${failed.length ? ` (${failed.join("; ")})` : ""}.`;
      })();
  return v.threshold.provisional ? `${head} The pass mark has not been measured yet.` : head;
}
