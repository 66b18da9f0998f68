// Settings → AI → Models: the model file each on-device role uses, chosen from disk or, for tags,
// downloaded; every failure said in words.
import { useEffect, useMemo } from "preact/hooks";
import type { ModelRole } from "../../../api/inference";
import { isDownloadedBundle, ModelsModel } from "../../../state/models";
import { ErrorLine } from "../../common";
import { useApp } from "../../context";

const ROLES: { role: ModelRole; label: string; title: string; none: string }[] = [
  { role: "generation", label: "Text model", title: "Choose a text model", none: "No text model is chosen." },
  { role: "transcription", label: "Speech model", title: "Choose a speech model", none: "No speech model is chosen, and none came with Kelo." },
  { role: "tag", label: "Tag model", title: "Choose a tag model", none: "No tag model is chosen." },
];

export function ModelsSection() {
  const app = useApp();
  const m = useMemo(() => new ModelsModel(app.client), [app]);
  useEffect(() => {
    void m.load();
  }, [m]);
  const progress = m.progress.value;
  return (
    <fieldset class="models">
      <legend>Models</legend>
      {ROLES.map(({ role, label, title, none }) => {
        const path = m.paths[role].value;
        const task = m.tasks[role];
        const id = `model-${role}`;
        return (
          <div key={role} class="model-role" role="group" aria-labelledby={`${id}-label`}>
            <span id={`${id}-label`}>{label}</span>
            <p role="status" aria-label={label}>
              {path ?? none}
            </p>
            <div class="actions">
              <button type="button" disabled={task.busy.value} onClick={() => void m.choose(role, title)}>
                Choose {label.toLowerCase()}…
              </button>
              {path !== null && (
                <button type="button" disabled={task.busy.value} onClick={() => void m.remove(role)}>
                  Remove {label.toLowerCase()}
                </button>
              )}
            </div>
            {path !== null && (
              <p class="hint">
                {isDownloadedBundle(path)
                  ? "Removing deletes this downloaded model from this computer."
                  : "Removing only forgets this choice; the file stays where it is."}
              </p>
            )}
            <ErrorLine text={task.error.value} />
          </div>
        );
      })}
      <div class="model-download">
        <div class="actions">
          <button type="button" disabled={m.download.busy.value} onClick={() => void m.downloadTag()}>
            Download the tag model
          </button>
          {m.download.busy.value && (
            <button type="button" onClick={() => void m.cancel()}>
              Cancel the download
            </button>
          )}
        </div>
        {m.download.busy.value && (
          <progress aria-label="Tag model download" max={progress?.total || 1} value={progress ? progress.downloaded : undefined} />
        )}
        {m.downloaded.value !== null && <p role="status">The tag model is installed.</p>}
        <ErrorLine text={m.download.error.value} />
      </div>
    </fieldset>
  );
}
