// The review of what an agent run proposes: the person ticks changes and applies them, reads what was
// written and what was refused and why, and can undo the last applied run. Every check is the back end's;
// this shows its answers, matched to the items the person sent.
import { computed, signal } from "@preact/signals";
import {
  applyErrorSentence,
  EDIT_REJECTION_WORDS,
  SETTING_REJECTION_WORDS,
  type AgentUndoResult,
  type AppliedRun,
  type ApplyOutcome,
  type Approval,
  type EditRejection,
  type Proposal,
  type ProposedEdit,
  type ProposedNote,
  type ProposedSetting,
  type SettingRejection,
} from "../api/agent";
import type { Client } from "../api/client";
import { CommandError } from "../api/errors";
import type { Prefs } from "../api/settings";
import { pushNoteFacts } from "../indices/push";

/** One item on its own is approved individually; anything more at once is a bulk approval. */
export function approvalFor(count: number): Approval {
  return count === 1 ? "individual" : "bulk";
}

/** Where each setting the agent may propose lives in the vault's settings, and what it is called. */
const SETTINGS: Record<string, { label: string; now: (p: Prefs) => { value: string | null; folder: string | null } }> = {
  "editor.daily-notes-folder": { label: "Daily notes folder", now: (p) => ({ value: p.daily_folder, folder: null }) },
  "editor.weekly-notes-folder": { label: "Weekly notes folder", now: (p) => periodic(p, "weekly.folder") },
  "editor.monthly-notes-folder": { label: "Monthly notes folder", now: (p) => periodic(p, "monthly.folder") },
  "editor.daily-notes-template": { label: "Daily notes template", now: (p) => ({ value: p.daily_template, folder: null }) },
  "editor.weekly-notes-template": { label: "Weekly notes template", now: (p) => periodic(p, "weekly.template") },
  "editor.monthly-notes-template": { label: "Monthly notes template", now: (p) => periodic(p, "monthly.template") },
  "editor.daily-notes-date-format": { label: "Daily notes date format", now: (p) => ({ value: p.daily_date_format, folder: null }) },
  "editor.weekly-notes-date-format": { label: "Weekly notes date format", now: (p) => periodic(p, "weekly.format") },
  "editor.monthly-notes-date-format": { label: "Monthly notes date format", now: (p) => periodic(p, "monthly.format") },
  "files.new-note-location": {
    label: "Where new notes go",
    now: (p) => ({ value: p.new_note_location, folder: p.new_note_location_folder }),
  },
  "editor.date-format": { label: "Date format", now: (p) => ({ value: p.date_format, folder: null }) },
  "editor.time-format": { label: "Time format", now: (p) => ({ value: p.time_format, folder: null }) },
};

function periodic(p: Prefs, key: string): { value: string | null; folder: string | null } {
  return { value: p.periodic_notes[key] ?? null, folder: null };
}

export function settingLabel(intentId: string): string {
  return SETTINGS[intentId]?.label ?? intentId;
}

/** What the setting holds now, as the vault's settings say; null when that is not known. */
export function settingNow(prefs: Prefs | null, intentId: string): { value: string | null; folder: string | null } | null {
  const s = SETTINGS[intentId];
  return prefs && s ? s.now(prefs) : null;
}

/** A setting's value in words: "“iso”", "“specific” (folder “Inbox”)", or "not set". */
export function settingValueWords(value: string | null, folder: string | null): string {
  if (value === null) return "not set";
  return folder ? `“${value}” (folder “${folder}”)` : `“${value}”`;
}

/** A refused edit matched to the edit the person sent. */
export interface MatchedRefusal {
  /** Its position in the edits as sent. */
  sent: number;
  reason: EditRejection;
}

/**
 * Which sent edit each refusal is about. An edit the run never proposed is named by its position as sent;
 * the others by their position among the sent edits the run did propose, which skips the former.
 */
export function matchRefusedEdits(sentCount: number, refused: ApplyOutcome["refused"]): MatchedRefusal[] {
  const notProposed = new Set(refused.filter((r) => r.reason === "notProposed").map((r) => r.index));
  const kept: number[] = [];
  for (let i = 0; i < sentCount; i++) if (!notProposed.has(i)) kept.push(i);
  const out: MatchedRefusal[] = [];
  for (const r of refused) {
    const sent = r.reason === "notProposed" ? r.index : kept[r.index];
    if (sent !== undefined && sent < sentCount) out.push({ sent, reason: r.reason });
  }
  return out;
}

export interface EditItem {
  key: string;
  edit: ProposedEdit;
  done: boolean;
}
export interface NoteItem {
  key: string;
  note: ProposedNote;
  /** Created: the run's list no longer holds it, so the positions after it move down. */
  done: boolean;
}
export interface SettingItem {
  key: string;
  setting: ProposedSetting;
  done: boolean;
}

/** The outcome of one apply, in the page's terms. */
export interface OutcomeView {
  applied: number;
  written: string[];
  /** "The change to “Plan”: the passage changed since the agent read it". */
  refusals: string[];
  created: { id: string; title: string }[];
  settings: string[];
  /** The notes a copy was kept of, to undo with. */
  restorePoints: string[];
}

/** What an undo did, in the page's terms. */
export interface UndoView {
  restored: string[];
  notRestored: string[];
  settingsBack: number;
  settingsNotBack: string[];
  notesStay: number;
}

/** What a sent edit is, in a few words. */
export function editWords(e: ProposedEdit, title: string): string {
  switch (e.kind) {
    case "move":
      return `Moving “${title}” to “${e.replacement}”`;
    case "append":
      return `The addition to “${title}”`;
    case "replace":
      return `The change to “${title}”`;
  }
}

export function describeOutcome(
  sent: { edits: ProposedEdit[]; notes: { position: number; note: ProposedNote }[]; settings: ProposedSetting[] },
  o: ApplyOutcome,
  title: (id: string) => string,
): OutcomeView {
  const refusals = matchRefusedEdits(sent.edits.length, o.refused).map(
    (m) => `${editWords(sent.edits[m.sent]!, title(sent.edits[m.sent]!.noteId))}: ${EDIT_REJECTION_WORDS[m.reason] ?? m.reason}`,
  );
  const byPosition = new Map(sent.notes.map((n) => [n.position, n.note]));
  for (const r of o.refusedNewNotes) {
    const n = byPosition.get(r.index);
    refusals.push(`The new note “${n?.title ?? "?"}”: ${EDIT_REJECTION_WORDS[r.reason] ?? r.reason}`);
  }
  for (const r of o.refusedSettings) {
    refusals.push(`${settingLabel(sent.settings[r.index]?.intentId ?? r.intentId)}: ${SETTING_REJECTION_WORDS[r.reason] ?? r.reason}`);
  }
  // New notes are made in the order of their positions; those refused are not.
  const refusedAt = new Set(o.refusedNewNotes.map((r) => r.index));
  const made = [...sent.notes].sort((a, b) => a.position - b.position).filter((n) => !refusedAt.has(n.position));
  const created = o.notesCreated.map((id, i) => ({ id, title: made[i]?.note.title || title(id) }));
  const settings = o.settingsChanged.map((s) => {
    const to = sent.settings.find((p) => p.intentId === s.intentId);
    return `${settingLabel(s.intentId)}: ${settingValueWords(s.previous, s.previousFolder)} → ${
      to ? settingValueWords(to.value, to.folder) : "changed"
    }`;
  });
  return {
    applied: o.applied,
    written: o.notesWritten.map(title),
    refusals,
    created,
    settings,
    restorePoints: o.restorePoints.map(([id]) => title(id)),
  };
}

export function describeUndo(run: AppliedRun, r: AgentUndoResult, title: (id: string) => string): UndoView {
  const failed = new Set(r.failed);
  const notes = run.restorePoints.map(([id]) => id);
  return {
    restored: notes.filter((id) => !failed.has(id)).map(title),
    notRestored: notes.filter((id) => failed.has(id)).map(title),
    settingsBack: r.settingsReverted,
    settingsNotBack: run.settings.filter((s) => failed.has(s.intentId)).map((s) => settingLabel(s.intentId)),
    notesStay: r.notesCreatedNotReverted,
  };
}

export class AgentReviewModel {
  readonly runId = signal<string | null>(null);
  readonly edits = signal<EditItem[]>([]);
  readonly notes = signal<NoteItem[]>([]);
  readonly settings = signal<SettingItem[]>([]);
  readonly ticked = signal<ReadonlySet<string>>(new Set());
  readonly busy = signal(false);
  readonly outcome = signal<OutcomeView | null>(null);
  /** The run an undo would take back, as the back end answers it. */
  readonly lastRun = signal<AppliedRun | null>(null);
  readonly undone = signal<UndoView | null>(null);
  readonly error = signal<string | null>(null);
  readonly open = computed(() => [...this.edits.value, ...this.notes.value, ...this.settings.value].filter((i) => !i.done));

  /** `title` names a note by its id; `written` runs once the notes an apply or undo wrote are indexed. */
  constructor(
    private readonly client: Client,
    private readonly title: (id: string) => string = (id) => id,
    private readonly written: () => unknown = () => {},
  ) {}

  /** The back end writes the notes but not their links, tags and titles in the indices: those go from here. */
  private async reindex(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    for (const id of new Set(ids)) {
      try {
        await pushNoteFacts(this.client, id, await this.client.call("notes", "note_read", { noteId: id }));
      } catch {
        // A note gone meanwhile has nothing to index.
      }
    }
    await this.written();
  }

  /** A run's proposals, none of them ticked. */
  show(runId: string | null, p: Proposal | null): void {
    this.runId.value = runId;
    this.edits.value = (p?.edits ?? []).map((edit, i) => ({ key: `e${i}`, edit, done: false }));
    this.notes.value = (p?.newNotes ?? []).map((note, i) => ({ key: `n${i}`, note, done: false }));
    this.settings.value = (p?.settings ?? []).map((setting, i) => ({ key: `s${i}`, setting, done: false }));
    this.ticked.value = new Set();
    this.outcome.value = null;
  }

  tick(key: string, on: boolean): void {
    const next = new Set(this.ticked.value);
    if (on) next.add(key);
    else next.delete(key);
    this.ticked.value = next;
  }

  async loadLastRun(): Promise<void> {
    this.lastRun.value = await this.client.call("agent", "agent_last_run", {}).catch(() => null);
  }

  applySelected(): Promise<void> {
    const keys = this.ticked.value;
    const items = this.open.value.filter((i) => keys.has(i.key));
    return this.apply(items.map((i) => i.key), approvalFor(items.length));
  }

  applyAll(): Promise<void> {
    return this.apply(
      this.open.value.map((i) => i.key),
      "bulk",
    );
  }

  private async apply(keys: string[], approval: Approval): Promise<void> {
    const runId = this.runId.value;
    if (this.busy.value || !runId || keys.length === 0) return;
    const want = new Set(keys);
    const edits = this.edits.value.filter((i) => !i.done && want.has(i.key));
    // The run's list of new notes loses those created: a note's position is its place among those left.
    const left = this.notes.value.filter((i) => !i.done);
    const notes = left.flatMap((i, position) => (want.has(i.key) ? [{ item: i, position }] : []));
    const settings = this.settings.value.filter((i) => !i.done && want.has(i.key));
    this.busy.value = true;
    this.error.value = null;
    this.undone.value = null;
    try {
      const o = await this.client.call("agent", "agent_apply", {
        runId,
        approved: edits.map((i) => i.edit),
        approvedNewNotes: notes.map((n) => n.position),
        approvedSettings: settings.map((i) => i.setting),
        approval,
      });
      this.outcome.value = describeOutcome(
        { edits: edits.map((i) => i.edit), notes: notes.map((n) => ({ position: n.position, note: n.item.note })), settings: settings.map((i) => i.setting) },
        o,
        this.title,
      );
      const refusedEdits = new Set(matchRefusedEdits(edits.length, o.refused).map((m) => m.sent));
      const refusedNotes = new Set(o.refusedNewNotes.map((r) => r.index));
      const refusedSettings = new Set(o.refusedSettings.map((r) => r.index));
      const doneKeys = new Set([
        ...edits.filter((_, i) => !refusedEdits.has(i)).map((i) => i.key),
        ...notes.filter((n) => !refusedNotes.has(n.position)).map((n) => n.item.key),
        ...settings.filter((_, i) => !refusedSettings.has(i)).map((i) => i.key),
      ]);
      const mark = <T extends { key: string; done: boolean }>(list: T[]) => list.map((i) => (doneKeys.has(i.key) ? { ...i, done: true } : i));
      this.edits.value = mark(this.edits.value);
      this.notes.value = mark(this.notes.value);
      this.settings.value = mark(this.settings.value);
      this.ticked.value = new Set([...this.ticked.value].filter((k) => !doneKeys.has(k)));
      void this.reindex([...o.notesWritten, ...o.notesCreated]);
    } catch (e) {
      this.error.value = applyErrorSentence(e instanceof CommandError ? e.kind : "", e instanceof CommandError ? e.detail : undefined);
    } finally {
      this.busy.value = false;
    }
    await this.loadLastRun();
  }

  async undo(): Promise<void> {
    const run = this.lastRun.value;
    if (this.busy.value || !run) return;
    this.busy.value = true;
    this.error.value = null;
    try {
      const r = await this.client.call("agent", "agent_undo", { runId: run.runId });
      this.undone.value = describeUndo(run, r, this.title);
      this.outcome.value = null;
      const failed = new Set(r.failed);
      void this.reindex(run.restorePoints.map(([id]) => id).filter((id) => !failed.has(id)));
    } catch (e) {
      this.error.value = applyErrorSentence(e instanceof CommandError ? e.kind : "", e instanceof CommandError ? e.detail : undefined);
    } finally {
      this.busy.value = false;
    }
    await this.loadLastRun();
  }
}
