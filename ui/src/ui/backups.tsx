// Backups of the open vault (one now, the schedule, the backups found), and
// the screen that restores a backup file into a new vault.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { BackupInterval, ScheduleRecord } from "../api/backup";
import { backupsFor } from "../state/app-backups";
import { backupProgressText, inFolder, lastRunText, type BackupsModel } from "../state/backups";
import { RestoreFlow, restoredText } from "../state/restore";
import type { BackupProgress, BackupSecret } from "../api/backup";
import { useApp } from "./context";
import { ErrorLine, Field, Heading, Notice, RevealButton, Screen } from "./common";

export function ProgressLine({ label, progress, busyText }: { label: string; progress: BackupProgress | null; busyText: string }) {
  return (
    <div class="progress-line">
      <progress aria-label={label} max={progress?.total || 1} value={progress ? progress.done : undefined} />
      <span role="status">{progress ? backupProgressText(progress) : busyText}</span>
    </div>
  );
}

export function Backups() {
  const app = useApp();
  const m = backupsFor(app);
  useEffect(() => {
    void m.loadSchedule();
  }, [m]);
  const running = m.running.value;
  return (
    <div class="page backups">
      <Heading focus>Backups</Heading>
      <p>
        A backup is one file holding this vault as it is now, still encrypted: its password or recovery phrase opens it
        again. Keep backups on another disk.
      </p>
      <section aria-labelledby="backup-now">
        <h2 id="backup-now">Back up now</h2>
        <div class="actions">
          <button type="button" class="primary" disabled={running !== null || m.task.busy.value} onClick={() => void m.backUpNow()}>
            Back up now…
          </button>
          {running !== null && (
            <button type="button" onClick={() => void m.cancel()}>
              Cancel backup
            </button>
          )}
        </div>
        {running !== null && (
          <ProgressLine
            label="Backup progress"
            progress={m.progress.value}
            busyText={running === "scheduled" ? "Writing the scheduled backup…" : "Writing the backup…"}
          />
        )}
        {m.result.value && <p role="status">{m.result.value}</p>}
        <RevealButton path={m.result.value ? m.written.value : null} />
        <ErrorLine text={m.task.error.value} />
      </section>
      <Schedule m={m} />
      <Found m={m} />
    </div>
  );
}

const INTERVALS: { value: BackupInterval; label: string }[] = [
  { value: "daily", label: "Every day" },
  { value: "weekly", label: "Every week" },
  { value: "every-unlock", label: "Each time the vault is unlocked" },
];

function Schedule({ m }: { m: BackupsModel }) {
  const record = m.schedule.value;
  const [edit, setEdit] = useState<ScheduleRecord | null>(null);
  const [keep, setKeep] = useState("");
  useEffect(() => {
    setEdit(record);
    setKeep(record ? String(record.retentionN) : "");
  }, [record]);
  if (!edit) return <ErrorLine text={m.scheduleTask.error.value} />;
  const busy = m.scheduleTask.busy.value;
  const save = (next: ScheduleRecord, typedKeep = keep) => {
    const count = Number.parseInt(typedKeep, 10);
    void m.saveSchedule({
      enabled: next.enabled,
      interval: next.interval,
      targetFolder: next.targetFolder,
      retentionN: Number.isFinite(count) && count >= 0 ? count : next.retentionN,
    });
  };
  const chooseFolder = async () => {
    const picked = await m.chooseFolder();
    if (picked !== null) save({ ...edit, targetFolder: picked });
  };
  return (
    <section aria-labelledby="backup-schedule">
      <h2 id="backup-schedule">Schedule</h2>
      <div class="field check">
        <input
          id="backup-enabled"
          type="checkbox"
          checked={edit.enabled}
          disabled={busy}
          onChange={(e) => save({ ...edit, enabled: (e.currentTarget as HTMLInputElement).checked })}
        />
        <label for="backup-enabled">Back this vault up on a schedule</label>
      </div>
      <div class="field">
        <label for="backup-interval">How often</label>
        <select
          id="backup-interval"
          value={edit.interval}
          disabled={busy}
          onChange={(e) => save({ ...edit, interval: (e.currentTarget as HTMLSelectElement).value as BackupInterval })}
        >
          {INTERVALS.map((i) => (
            <option key={i.value} value={i.value}>
              {i.label}
            </option>
          ))}
        </select>
      </div>
      <p>{edit.targetFolder === null ? "No folder is chosen for the scheduled backups yet." : `Backups go to ${edit.targetFolder}.`}</p>
      <div class="actions">
        <button type="button" disabled={busy} onClick={() => void chooseFolder()}>
          Choose folder…
        </button>
      </div>
      <form
        class="field"
        onSubmit={(e) => {
          e.preventDefault();
          save(edit);
        }}
      >
        <label for="backup-keep">Backups to keep</label>
        <input
          id="backup-keep"
          type="text"
          inputMode="numeric"
          value={keep}
          disabled={busy}
          onInput={(e) => setKeep((e.currentTarget as HTMLInputElement).value)}
          onBlur={() => {
            if (keep !== String(edit.retentionN)) save(edit);
          }}
        />
        <p class="hint">The oldest scheduled backups beyond this number are deleted from the folder.</p>
      </form>
      {edit.enabled && edit.targetFolder === null && <p class="hint">Choose a folder: no backup runs until one is chosen.</p>}
      <p role="status" aria-label="Last scheduled backup">
        {lastRunText(edit)}
      </p>
      <ErrorLine text={m.scheduleTask.error.value ?? m.scheduledError.value} />
    </section>
  );
}

function Found({ m }: { m: BackupsModel }) {
  const app = useApp();
  const folder = m.schedule.value?.targetFolder ?? null;
  const found = m.found.value;
  if (folder === null) return null;
  return (
    <section aria-labelledby="backup-found">
      <h2 id="backup-found">Backups in the folder</h2>
      <ErrorLine text={m.foundError.value} />
      {found !== null && found.length === 0 && <p>No backup is in {folder} yet.</p>}
      {found !== null && found.length > 0 && (
        <ul class="set-list" aria-label="Backups found">
          {found.map((name) => (
            <li key={name}>
              <span>{name}</span>
              <button
                type="button"
                aria-label={`Restore ${name}`}
                onClick={() => app.go({ name: "restore", path: inFolder(folder, name) })}
              >
                Restore…
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/**
 * The backed-up vault's own password, or its recovery phrase; the back end
 * checks it. `children` go beside the submit button.
 */
export function BackupSecretForm(p: {
  busy: boolean;
  submitLabel: string;
  hint: string;
  primary?: boolean;
  onSubmit: (secret: BackupSecret) => Promise<void>;
  children?: ComponentChildren;
}) {
  const [phrase, setPhrase] = useState(false);
  const [secret, setSecret] = useState("");
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void p.onSubmit(phrase ? { recoveryPhrase: secret } : { password: secret }).then(() => setSecret(""));
      }}
    >
      {phrase ? (
        <Field label="Recovery phrase of the backed-up vault" value={secret} onInput={setSecret} multiline disabled={p.busy} />
      ) : (
        <Field label="Password of the backed-up vault" type="password" value={secret} onInput={setSecret} disabled={p.busy} hint={p.hint} />
      )}
      <div class="actions">
        <button type="submit" class={p.primary ? "primary" : undefined} disabled={p.busy || secret.trim() === ""}>
          {p.submitLabel}
        </button>
        <button
          type="button"
          class="link"
          onClick={() => {
            setSecret("");
            setPhrase(!phrase);
          }}
        >
          {phrase ? "Use the password instead" : "Use the recovery phrase instead"}
        </button>
        {p.children}
      </div>
    </form>
  );
}

/** The backup's password checked and its notes counted before anything is written. */
function Inspect({ flow }: { flow: RestoreFlow }) {
  return (
    <>
      <BackupSecretForm
        busy={flow.task.busy.value}
        submitLabel="Check the backup"
        hint="Optional: checks the password and counts the notes before the restore."
        onSubmit={(secret) => flow.inspect(secret)}
      />
      <Notice text={flow.holds.value} />
    </>
  );
}

/** Restores a backup file as a new vault; reachable whether a vault is open or not. */
export function RestoreScreen({ path }: { path: string | null }) {
  const app = useApp();
  const flow = useMemo(() => new RestoreFlow(app, path), [app]);
  const busy = flow.task.busy.value;
  const picked = flow.path.value;
  const question = flow.question.value;
  const outcome = flow.outcome.value;
  return (
    <Screen label="Restore a backup">
      <Heading focus>Restore a backup</Heading>
      <p>
        The backup becomes a new vault on this device, beside the ones here; no vault is written over. It opens with the
        password or recovery phrase it had when the backup was made.
      </p>
      <p>{picked === null ? "No backup is chosen yet." : `Backup: ${picked}`}</p>
      {outcome === null && (
        <div class="actions">
          <button type="button" class={picked === null ? "primary" : undefined} disabled={busy} onClick={() => void flow.choose()}>
            Choose a backup…
          </button>
          {picked !== null && question === null && (
            <button type="button" class="primary" disabled={busy} onClick={() => void flow.restore()}>
              Restore
            </button>
          )}
        </div>
      )}
      {busy && picked !== null && <ProgressLine label="Restore progress" progress={flow.progress.value} busyText="Checking the backup…" />}
      {busy && picked !== null && (
        <div class="actions">
          <button type="button" onClick={() => void flow.cancel()}>
            Cancel restore
          </button>
        </div>
      )}
      {picked !== null && outcome === null && app.unlocked.value && <Inspect flow={flow} />}
      {/* A question below says what the failure was. */}
      <ErrorLine text={question === null ? flow.task.error.value : null} />
      {question?.kind === "collision" && (
        <div class="actions">
          <p>
            The vault in this backup is on this device already ({question.existing}). Restoring it again makes a second vault
            beside it; the one here stays as it is.
          </p>
          <button type="button" class="primary" disabled={busy} onClick={() => void flow.restore({ keepBoth: true })}>
            Restore as a second vault
          </button>
        </div>
      )}
      {question?.kind === "damaged" && (
        <div class="actions">
          <p>Some files in this backup are damaged, so nothing was written. The rest can be restored without them.</p>
          <button type="button" disabled={busy} onClick={() => void flow.restore({ salvage: true })}>
            Restore what is intact
          </button>
        </div>
      )}
      {outcome && (
        <>
          <Notice text={`${restoredText(outcome)} It is in the vault list as ${flow.restoredName()}, locked.`} />
          <div class="actions">
            <button type="button" class="primary" onClick={() => flow.unlockRestored()}>
              Unlock the restored vault
            </button>
          </div>
        </>
      )}
      <div class="actions">
        <button type="button" data-escape onClick={() => app.home()}>
          Back to the vaults
        </button>
      </div>
    </Screen>
  );
}
