// Importing markdown into the open vault: pick a folder or files, see what
// would come in, then import with progress and a summary.
import { useMemo, useState } from "preact/hooks";
import { notesFor } from "../state/app-notes";
import { ImportFlow, type PlannedNote } from "../state/import";
import { pushNoteFacts } from "../indices/push";
import { useApp } from "./context";
import { ErrorLine, Heading, Notice, Progress } from "./common";
import { BackupSecretForm } from "./backups";

// The preview lists this many of each kind; the counts say the rest.
const SHOWN = 50;

function noteLabel(n: PlannedNote): string {
  return n.folder.length > 0 ? `${n.folder.join("/")}/${n.name}` : n.name;
}

export function ImportPage() {
  const app = useApp();
  const flow = useMemo(() => {
    const notes = notesFor(app);
    return new ImportFlow(app.client, {
      existingNames: async () => {
        if (notes.list.entries.value.size === 0) await notes.list.load();
        return [...notes.list.entries.value.values()].filter((e) => e.marker === null);
      },
      created: (id, text) => {
        notes.list.upsert(id, text);
        void pushNoteFacts(app.client, id, text).catch(() => {});
      },
    });
  }, [app]);
  const [skipTaken, setSkipTaken] = useState(false);
  const plan = flow.plan.value;
  const busy = flow.task.busy.value;
  const progress = flow.progress.value;
  const taken = plan?.notes.filter((n) => n.collides) ?? [];
  return (
    <div class="page import">
      <Heading focus>Import</Heading>
      <p>
        Brings markdown files into this vault as notes: a whole folder of notes, with its folders, or single files, or
        the notes and their attachments from a Kelo backup. The files themselves stay as they are.
      </p>
      {progress === null && (
        <div class="actions">
          <button type="button" class="primary" disabled={busy} onClick={() => void flow.chooseFolder()}>
            Import a folder…
          </button>
          <button type="button" disabled={busy} onClick={() => void flow.chooseFiles()}>
            Import files…
          </button>
          <button type="button" disabled={busy} onClick={() => void flow.chooseBackup()}>
            Import from a backup…
          </button>
        </div>
      )}
      {flow.backup.value !== null && <OpenBackup flow={flow} />}
      {flow.scanning.value && <Progress label="Reading the files…" />}
      {plan && progress === null && (
        <section aria-labelledby="import-preview">
          <h2 id="import-preview">What will be imported</h2>
          <p role="status" aria-label="Import preview">
            {`${plan.notes.length === 1 ? "1 note" : `${plan.notes.length} notes`} will be imported` +
              (plan.root !== null ? ` into the folder ${plan.notes[0]?.folder[0] ?? ""}` : "") +
              (plan.backupName !== null ? ` from ${plan.backupName}` : "") +
              `. ${taken.length === 1 ? "1 has a name" : `${taken.length} have names`} already taken in its folder; ` +
              `${plan.refused.length === 1 ? "1 file is" : `${plan.refused.length} files are`} left out.`}
          </p>
          {plan.notes.length > 0 && (
            <ul class="set-list" aria-label="Notes to import">
              {plan.notes.slice(0, SHOWN).map((n) => (
                <li key={n.path}>{n.collides ? `${noteLabel(n)} (the name is taken: imported as a second note of that name)` : noteLabel(n)}</li>
              ))}
            </ul>
          )}
          {plan.refused.length > 0 && <h3>Left out</h3>}
          {plan.refused.length > 0 && (
            <ul class="set-list" aria-label="Files left out">
              {plan.refused.slice(0, SHOWN).map((r) => (
                <li key={r.path}>{`${r.path}: ${r.why}`}</li>
              ))}
            </ul>
          )}
          {taken.length > 0 && (
            <div class="field check">
              <input
                id="import-skip-taken"
                type="checkbox"
                checked={skipTaken}
                onChange={(e) => setSkipTaken((e.currentTarget as HTMLInputElement).checked)}
              />
              <label for="import-skip-taken">Leave out the notes whose name is taken</label>
            </div>
          )}
          <div class="actions">
            <button type="button" class="primary" disabled={busy || plan.notes.length === 0} onClick={() => void flow.run(skipTaken)}>
              Import the notes
            </button>
            <button type="button" data-escape disabled={busy} onClick={() => flow.discard()}>
              Cancel
            </button>
          </div>
        </section>
      )}
      {progress && (
        <>
          <div class="progress-line">
            <progress aria-label="Import progress" max={progress.total || 1} value={progress.done} />
            <span role="status">{`Importing: ${progress.done} of ${progress.total}`}</span>
          </div>
          <div class="actions">
            <button type="button" onClick={() => flow.cancel()}>
              Stop the import
            </button>
          </div>
        </>
      )}
      <Notice text={flow.summary.value} />
      <ErrorLine text={flow.task.error.value} />
    </div>
  );
}

function OpenBackup({ flow }: { flow: ImportFlow }) {
  const busy = flow.task.busy.value;
  return (
    <>
      <p>{`Backup: ${flow.backup.value ?? ""}`}</p>
      <BackupSecretForm
        busy={busy}
        primary
        submitLabel="Open the backup"
        hint="The password the vault had when the backup was made."
        onSubmit={(secret) => flow.scanBackup(secret)}
      >
        <button type="button" data-escape disabled={busy} onClick={() => flow.discard()}>
          Cancel
        </button>
      </BackupSecretForm>
    </>
  );
}
