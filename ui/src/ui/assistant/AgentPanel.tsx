// The Assistant page's "Agent": a task, what the agent may read (with what that holds), the run's progress,
// how it ended in words, its request for more scope, and the changes it proposes, shown and not applied.
import {
  agentProgressSentence,
  endSentence,
  previewSentence,
  requestSentence,
  type AgentStepResult,
  type ProposedEdit,
} from "../../api/agent";
import type { AgentRunModel, ScopeChoice } from "../../state/agent-run";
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
      <li class="agent-edit">
        Move “{title}” to the folder “{e.replacement}”
      </li>
    );
  if (e.kind === "append")
    return (
      <li class="agent-edit">
        Add to the end of “{title}”:
        <pre class="after">{e.replacement}</pre>
      </li>
    );
  return (
    <li class="agent-edit">
      In “{title}”, change
      <pre class="before" aria-label="Before">
        {e.anchor}
      </pre>
      to
      <pre class="after" aria-label="After">
        {e.replacement}
      </pre>
    </li>
  );
}

function Proposals({ r, titles }: { r: AgentStepResult; titles: Record<string, string> }) {
  const p = r.proposal;
  const none = p.edits.length === 0 && p.newNotes.length === 0 && p.settings.length === 0;
  return (
    <section role="region" aria-label="Proposed changes" class="agent-proposals">
      <h3>Proposed changes</h3>
      {none ? (
        <p>The agent proposes no changes.</p>
      ) : (
        <ul>
          {p.edits.map((e, i) => (
            <EditItem key={`e${i}`} e={e} title={titles[e.noteId] ?? e.noteId} />
          ))}
          {p.newNotes.map((n, i) => (
            <li key={`n${i}`} class="agent-new-note">
              New note “{n.title}”{n.folder ? ` in “${n.folder}”` : ""}:<pre class="after">{n.body}</pre>
            </li>
          ))}
          {p.settings.map((s, i) => (
            <li key={`s${i}`} class="agent-setting">
              {s.value === null ? `Clear the setting ${s.intentId}` : `Set ${s.intentId} to “${s.value}”`}
              {s.folder ? ` (folder “${s.folder}”)` : ""}
            </li>
          ))}
        </ul>
      )}
    </section>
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
      {!busy && r && <Proposals r={r} titles={m.titles.value} />}
      <ErrorLine text={m.error.value} />
    </section>
  );
}
