// The diagnostics page: log switch, crash record, report.
import { useEffect, useMemo, useState } from "preact/hooks";
import { bytesText, DiagnosticsFlow, REPORT_FILE_NAME } from "../state/diagnostics";
import { useApp } from "./context";
import { ErrorLine, Field, Heading, Notice, RevealButton } from "./common";

export function Diagnostics({ headingFocus }: { headingFocus?: boolean }) {
  const app = useApp();
  const flow = useMemo(() => new DiagnosticsFlow(app), [app]);
  useEffect(() => {
    void flow.load();
  }, [flow]);
  const busy = flow.task.busy.value;
  const log = flow.logEnabled.value;
  const crash = flow.crash.value;
  const manifest = flow.manifest.value;
  const [target, setTarget] = useState("");
  return (
    <div class="page">
      <Heading focus={headingFocus ?? false}>Diagnostics</Heading>
      <p>
        When something goes wrong, a diagnostic report helps find out why. It holds Kelo's log and crash record, never
        your notes or passwords.
      </p>
      <ErrorLine text={flow.task.error.value} />
      <Notice text={flow.message.value} />
      <RevealButton path={flow.message.value ? flow.written.value : null} />

      <section aria-labelledby="diag-log">
        <h2 id="diag-log">Diagnostic log</h2>
        <div class="field check">
          <input
            id="diag-log-switch"
            type="checkbox"
            role="switch"
            checked={log === true}
            disabled={busy || log === null}
            onChange={(e) => void flow.setLog((e.currentTarget as HTMLInputElement).checked)}
          />
          <label for="diag-log-switch">Write a diagnostic log</label>
        </div>
        <p class="hint">Switching it off erases the log files.</p>
        <div class="actions">
          <button type="button" onClick={() => void flow.revealLogs()} disabled={busy}>
            Show log folder
          </button>
        </div>
      </section>

      <section aria-labelledby="diag-crash">
        <h2 id="diag-crash">Crash record</h2>
        {crash ? (
          <>
            <p>Kelo stopped unexpectedly on {new Date(crash.at_epoch_seconds * 1000).toLocaleString()}.</p>
            <div class="actions">
              <button type="button" onClick={() => void flow.clearCrash()} disabled={busy}>
                Clear crash record
              </button>
            </div>
          </>
        ) : (
          <p>No crash recorded.</p>
        )}
      </section>

      <section aria-labelledby="diag-report">
        <h2 id="diag-report">Report</h2>
        {manifest && (
          <p>
            The report will hold {manifest.log_files === 1 ? "1 log file" : `${manifest.log_files} log files`} (
            {bytesText(manifest.total_bytes)})
            {manifest.crash_at_epoch_seconds !== null ? " and the crash record" : ""}.
          </p>
        )}
        {flow.digest.value && <p class="hint">Build {flow.digest.value}</p>}
        {flow.askPath.value ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void flow.saveReport(target);
            }}
          >
            <Field
              label="Save the report to"
              value={target}
              onInput={setTarget}
              autoFocus
              disabled={busy}
              hint={`The full path of the file, for example /home/you/Documents/${REPORT_FILE_NAME}`}
            />
            <div class="actions">
              <button type="submit" class="primary" disabled={busy || target.trim() === ""}>
                Save report
              </button>
            </div>
          </form>
        ) : (
          <div class="actions">
            <button type="button" class="primary" onClick={() => void flow.saveReport()} disabled={busy}>
              Save report…
            </button>
          </div>
        )}
      </section>
    </div>
  );
}

/** Diagnostics while no vault is open. */
export function DiagnosticsScreen() {
  const app = useApp();
  return (
    <main class="screen wide" aria-label="Diagnostics">
      <Diagnostics headingFocus />
      <div class="actions">
        <button type="button" data-escape onClick={() => app.home()}>
          Back
        </button>
      </div>
    </main>
  );
}
