// About: whether a newer Kelo is offered and its install, and the device-wide
// choice to check whenever this page shows. A build without a release host
// says so here rather than offering a check that cannot work.
import { useEffect, useId, useMemo } from "preact/hooks";
import type { AppModel } from "../../../state/app";
import { progressSentence, UpdateModel } from "../../../state/update";
import { ErrorLine, Progress } from "../../common";
import { Section } from "./parts";

export function AboutSection({ app }: { app: AppModel }) {
  const m = useMemo(() => new UpdateModel(app.client), [app]);
  useEffect(() => void m.load(), [m]);
  const uid = useId();
  const status = m.status.value;
  const checking = m.check.busy.value;
  const installing = m.install.busy.value;
  const progress = m.progress.value;
  const unsupported = m.check.errorKind.value === "unsupported" || m.install.errorKind.value === "unsupported";
  // The controls wait for the first answers: shown at once, they would go
  // again as soon as the check found that this build cannot update.
  const offer = m.loaded.value && !unsupported;
  return (
    <Section id="about" title="About">
      <p role="status" aria-label="Updates">
        {unsupported
          ? (m.check.error.value ?? m.install.error.value)
          : checking
          ? "Checking for updates…"
          : status?.kind === "up_to_date"
            ? "Kelo is up to date."
            : status?.kind === "available"
              ? `Kelo ${status.version} is available.`
              : ""}
      </p>
      {status?.kind === "available" && status.notes && <p class="hint">{status.notes}</p>}
      <ErrorLine text={unsupported ? null : (m.check.error.value ?? m.install.error.value)} />
      {installing && <Progress label={progress ? progressSentence(progress) : "Preparing the update…"} />}
      {offer && (
        <div class="actions">
          <button type="button" disabled={checking || installing} onClick={() => void m.runCheck()}>
            Check for updates
          </button>
          {status?.kind === "available" && (
            <button type="button" class="primary" disabled={checking || installing} onClick={() => void m.runInstall()}>
              {`Install ${status.version} and restart`}
            </button>
          )}
        </div>
      )}
      {offer && m.autoCheck.value !== null && (
        <div class="setting check">
          <input
            id={uid}
            type="checkbox"
            checked={m.autoCheck.value}
            disabled={m.autoTask.busy.value}
            onChange={(e) => {
              const on = (e.currentTarget as HTMLInputElement).checked;
              (e.currentTarget as HTMLInputElement).checked = m.autoCheck.value ?? false;
              void m.setAutoCheck(on);
            }}
          />
          <label for={uid}>Check for updates when this page opens</label>
        </div>
      )}
      <ErrorLine text={m.autoTask.error.value} />
    </Section>
  );
}
