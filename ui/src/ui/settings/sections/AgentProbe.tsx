// "Can this model edit notes?": the edit-format check of the model the assistant uses now.
import { useMemo } from "preact/hooks";
import { AgentProbeModel } from "../../../state/agent-probe";
import { ErrorLine } from "../../common";
import { useApp } from "../../context";

export function AgentProbe() {
  const app = useApp();
  const m = useMemo(() => new AgentProbeModel(app.client), [app]);
  return (
    <fieldset class="agent-probe">
      <legend>Can this model edit notes?</legend>
      <p>Kelo asks the model a few times for one small, exact edit of a sample note and checks each answer.</p>
      <div class="actions">
        <button type="button" id="agent-probe-check" disabled={m.busy.value} onClick={() => void m.check()}>
          Check this model
        </button>
      </div>
      {m.progress.value && <p role="status" id="agent-probe-progress">{m.progress.value}</p>}
      {m.sentence.value && (
        <p role="status" id="agent-probe-verdict" data-passed={String(m.verdict.value?.passed ?? false)}>
          {m.sentence.value}
        </p>
      )}
      <ErrorLine text={m.error.value} />
    </fieldset>
  );
}
