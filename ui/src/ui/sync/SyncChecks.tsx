// The Sync page's checks: whether the vault is on the server, the vault
// doctor's findings with what to do about each, and a deletion marked for
// the other devices when a removed note did not go from them.
import { useEffect, useMemo, useState } from "preact/hooks";
import { notesFor } from "../../state/app-notes";
import { syncFor } from "../../state/app-sync";
import { doctorFindings, publishedText, SyncChecksModel } from "../../state/people";
import { ErrorLine, Notice } from "../common";
import { useApp } from "../context";

export function SyncChecks() {
  const app = useApp();
  const m = useMemo(() => new SyncChecksModel(app.client), [app]);
  useEffect(() => void m.load(), [m]);
  const list = notesFor(app).list;
  const removed = [...list.entries.value.values()].filter((e) => e.marker !== null);
  const [chosen, setChosen] = useState("");
  const findings = doctorFindings(m.doctor.value);
  return (
    <section aria-labelledby="sync-checks">
      <h2 id="sync-checks">Checks</h2>
      <p role="status" aria-label="Published state">
        {publishedText(m.published.value)}
      </p>
      <h3>Vault doctor</h3>
      <ul class="doctor" aria-label="Vault doctor">
        {findings.map((f, i) => (
          <li key={i}>
            <span>{f.text}</span>
            {f.repair && <span class="hint">{f.repair}</span>}
            {f.action === "unlock-person" && (
              <button type="button" onClick={() => app.go({ name: "app", page: "person" })}>
                Go to Person account
              </button>
            )}
            {f.action === "sync" && (
              <button type="button" onClick={() => void syncFor(app).runNow().then(() => m.load())}>
                Sync now
              </button>
            )}
          </li>
        ))}
      </ul>
      <ErrorLine text={m.task.error.value} />
      <div class="actions">
        <button type="button" disabled={m.task.busy.value} onClick={() => void m.load()}>
          Examine again
        </button>
      </div>
      <h3>A deleted note still on other devices</h3>
      <p>When a note you deleted or trashed still shows on your other devices, mark its deletion again: the next sync sends it.</p>
      <div class="field">
        <label for="sync-mark-note">Deleted note</label>
        <select id="sync-mark-note" value={chosen} onChange={(e) => setChosen((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">Choose a note</option>
          {removed.map((e) => (
            <option key={e.id} value={e.id}>
              {e.title || e.id}
            </option>
          ))}
        </select>
      </div>
      <Notice text={m.notice.value} />
      <ErrorLine text={m.markTask.error.value} />
      <div class="actions">
        <button
          type="button"
          disabled={!chosen || m.markTask.busy.value}
          onClick={() => void m.markDeleted(chosen.replace(/-/g, ""))}
        >
          Mark the deletion for sync
        </button>
      </div>
    </section>
  );
}
