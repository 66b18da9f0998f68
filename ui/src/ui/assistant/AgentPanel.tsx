// The Assistant page's "Agent": a task, what the agent may read (with what that holds), the run's progress,
// how it ended in words, its request for more scope, and the changes it proposes, ticked and applied by the
// person, with what was applied and the undo of the last applied run.
import {
  agentProgressSentence,
  endSentence,
  previewSentence,
  requestSentence,
  type ProposedEdit,
} from "../../api/agent";
import type { AgentRunModel, ScopeChoice } from "../../state/agent-run";
import { settingLabel, settingNow, settingValueWords, type AgentReviewModel, type OutcomeView, type UndoView } from "../../state/agent-review";
import { openNote } from "../../state/open-note";
import { activePrefs } from "../../state/prefs";
import { ErrorLine } from "../common";

const CHOICES: [ScopeChoice, string][] = [
  ["note", "This note"],
  ["folder", "A folder"],
  ["vault", "The whole vault"],
  ["templates", "Templates"],
];

function EditItem({ e, title }: { e: ProposedEdit; title: string }) {
  if (e.kind === "move")
    return (
      <>
        Move “{title}” to the folder “{e.replacement}”
      </>
    );
  if (e.kind === "append")
    return (
      <>
        Add to the end of “{title}”:
        <pre class="after">{e.replacement}</pre>
      </>
    );
  return (
    <>
      In “{title}”, change
      <pre class="before" aria-label="Before">
        {e.anchor}
      </pre>
      to
      <pre class="after" aria-label="After">
        {e.replacement}
      </pre>
    </>
  );
}

function Tick({ item, label, review }: { item: { key: string; done: boolean }; label: string; review: AgentReviewModel }) {
  if (item.done) return <div class="agent-tick agent-applied">Applied</div>;
  return (
    <label class="agent-tick">
      <input
        type="checkbox"
        aria-label={`Apply ${label}`}
        checked={review.ticked.value.has(item.key)}
        disabled={review.busy.value}
        onChange={(e) => review.tick(item.key, (e.target as HTMLInputElement).checked)}
      />{" "}
      Apply this
    </label>
  );
}

function Proposals({ review, titles }: { review: AgentReviewModel; titles: Record<string, string> }) {
  const edits = review.edits.value;
  const notes = review.notes.value;
  const settings = review.settings.value;
  const prefs = activePrefs.value?.record.value ?? null;
  const none = edits.length === 0 && notes.length === 0 && settings.length === 0;
  const open = review.open.value.length;
  const ticked = review.open.value.filter((i) => review.ticked.value.has(i.key)).length;
  const busy = review.busy.value;
  return (
    <section role="region" aria-label="Proposed changes" class="agent-proposals">
      <h3>Proposed changes</h3>
      {none ? (
        <p>The agent proposes no changes.</p>
      ) : (
        <>
          <p class="hint" id="agent-approve-hint">
            Nothing has changed yet. Tick “Apply this” beside each change you approve, then choose “Apply selected”; or
            choose “Apply all”.
          </p>
          <ul aria-describedby="agent-approve-hint">
            {edits.map((i) => {
              const title = titles[i.edit.noteId] ?? i.edit.noteId;
              return (
                <li key={i.key} class="agent-edit">
                  <Tick item={i} label={`the change to “${title}”`} review={review} />
                  <EditItem e={i.edit} title={title} />
                </li>
              );
            })}
            {notes.map((i) => (
              <li key={i.key} class="agent-new-note">
                <Tick item={i} label={`the new note “${i.note.title}”`} review={review} />
                New note “{i.note.title}”{i.note.folder ? ` in “${i.note.folder}”` : ""}:<pre class="after">{i.note.body}</pre>
              </li>
            ))}
            {settings.map((i) => {
              const s = i.setting;
              const now = settingNow(prefs, s.intentId);
              return (
                <li key={i.key} class="agent-setting">
                  <Tick item={i} label={`the setting “${settingLabel(s.intentId)}”`} review={review} />
                  {settingLabel(s.intentId)}: {now ? `${settingValueWords(now.value, now.folder)} → ` : "→ "}
                  {settingValueWords(s.value, s.folder)}
                  <p class="hint">A setting is applied on its own: tick it alone.</p>
                </li>
              );
            })}
          </ul>
          {open > 0 && (
            <div class="actions">
              <button type="button" class="primary" disabled={busy || ticked === 0} onClick={() => void review.applySelected()}>
                Apply selected
              </button>
              <button type="button" disabled={busy} onClick={() => void review.applyAll()}>
                Apply all
              </button>
            </div>
          )}
        </>
      )}
    </section>
  );
}

function Outcome({ o }: { o: OutcomeView }) {
  return (
    <section role="region" aria-label="What was applied" class="agent-outcome">
      <h3>What was applied</h3>
      <p>
        {o.applied === 1 ? "1 change applied" : `${o.applied} changes applied`}
        {o.written.length > 0 ? ` to ${o.written.map((t) => `“${t}”`).join(", ")}` : ""}.
      </p>
      {o.created.length > 0 && (
        <p>
          New {o.created.length === 1 ? "note" : "notes"}:{" "}
          {o.created.map((n, i) => (
            <span key={n.id}>
              {i > 0 ? ", " : ""}
              <button type="button" class="link" onClick={() => openNote(n.id)}>
                {n.title || "Untitled"}
              </button>
            </span>
          ))}
        </p>
      )}
      {o.settings.length > 0 && (
        <ul aria-label="Settings changed">
          {o.settings.map((s, i) => (
            <li key={i}>{s}</li>
          ))}
        </ul>
      )}
      {o.refusals.length > 0 && (
        <>
          <p>Not applied:</p>
          <ul aria-label="Not applied">
            {o.refusals.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        </>
      )}
      {o.restorePoints.length > 0 && (
        <p>A copy of {o.restorePoints.map((t) => `“${t}”`).join(", ")} was kept, to undo with.</p>
      )}
    </section>
  );
}

function Undone({ u }: { u: UndoView }) {
  return (
    <section role="region" aria-label="What was undone" class="agent-undone">
      <h3>What was undone</h3>
      <p>
        {u.restored.length === 0 ? "No note was restored" : `Restored ${u.restored.map((t) => `“${t}”`).join(", ")}`}
        {u.settingsBack > 0 ? (u.settingsBack === 1 ? "; 1 setting set back" : `; ${u.settingsBack} settings set back`) : ""}.
      </p>
      {u.notRestored.map((t) => (
        <p key={t}>
          “{t}” was not restored: you edited it since the agent changed it, or its restore point was pruned. It
          stays as it is; its earlier versions are in its history.
        </p>
      ))}
      {u.settingsNotBack.map((t) => (
        <p key={t}>“{t}” was not set back: Kelo could not write its earlier value.</p>
      ))}
      {u.notesStay > 0 && (
        <p>{u.notesStay === 1 ? "The new note the agent made stays." : `The ${u.notesStay} new notes the agent made stay.`}</p>
      )}
    </section>
  );
}

function Review({ m }: { m: AgentRunModel }) {
  const review = m.review;
  const r = m.result.value;
  const o = review.outcome.value;
  const u = review.undone.value;
  return (
    <>
      {!m.busy.value && r && <Proposals review={review} titles={m.titles.value} />}
      {o && <Outcome o={o} />}
      {review.lastRun.value && (
        <div class="actions">
          <button type="button" disabled={review.busy.value} onClick={() => void review.undo()}>
            Undo the agent's last changes
          </button>
        </div>
      )}
      {u && <Undone u={u} />}
      <ErrorLine text={review.error.value} />
    </>
  );
}

export function AgentPanel({ m }: { m: AgentRunModel }) {
  const busy = m.busy.value;
  const r = m.result.value;
  const view = m.view.value;
  const preview = m.preview.value;
  const progress = m.progress.value;
  const asking = r !== null && r.end.kind === "awaitingScope" && !busy && !m.deferred.value ? r.end : null;
  return (
    <section aria-labelledby="assistant-agent" class="agent-panel">
      <h2 id="assistant-agent">Agent</h2>
      <p>The agent reads the notes you give it and proposes changes. Nothing changes until you approve it.</p>
      <label for="agent-task">Task</label>
      <textarea
        id="agent-task"
        value={m.task.value}
        onInput={(e) => (m.task.value = (e.target as HTMLTextAreaElement).value)}
        disabled={busy}
      />
      <fieldset disabled={busy} class="agent-scope">
        <legend>What the agent may read</legend>
        <div class="agent-choices">
          {CHOICES.map(([c, label]) => (
            <label key={c}>
              <input type="radio" name="agent-scope" checked={m.choice.value === c} onChange={() => m.choose(c)} /> {label}
            </label>
          ))}
        </div>
        {m.choice.value === "folder" && (
          <div class="agent-folder">
            <label for="agent-folder">Folder</label>{" "}
            <select id="agent-folder" value={m.folder.value} onChange={(e) => m.chooseFolder((e.target as HTMLSelectElement).value)}>
              {m.folders.value.map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </select>
          </div>
        )}
        {m.choice.value === "note" && m.openNote() === null && <p>Open a note first.</p>}
        {preview && (
          <p role="status" id="agent-preview">
            {previewSentence(preview)}
          </p>
        )}
      </fieldset>
      <div class="actions">
        <button type="button" class="primary" disabled={busy} onClick={() => void m.start()}>
          Start
        </button>
        {busy && (
          <button type="button" onClick={() => void m.cancel()}>
            Cancel
          </button>
        )}
      </div>
      {view && (
        <p id="agent-view">
          {view.scopeTotal === 1 ? "1 note in scope" : `${view.scopeTotal} notes in scope`}
          {view.modelGrants > 0 ? " · you allowed the agent's request" : ""}
        </p>
      )}
      {busy && (
        <p role="status" id="agent-progress">
          {progress ? agentProgressSentence(progress) : "Starting…"}
        </p>
      )}
      {!busy && m.cancelled.value && (
        <p role="status" id="agent-end">
          Cancelled.
        </p>
      )}
      {!busy && r && (
        <p role="status" id="agent-end">
          {endSentence(r.end, r.proposal.summary)}
        </p>
      )}
      {asking && (
        <div role="alertdialog" aria-label="The agent asks for more">
          Let the agent read {requestSentence(asking.request)}?{" "}
          <button type="button" class="primary" onClick={() => void m.allow()}>
            Allow
          </button>
          <button type="button" onClick={() => m.notNow()}>
            Not now
          </button>
        </div>
      )}
      <Review m={m} />
      <ErrorLine text={m.error.value} reveal />
    </section>
  );
}
