// Export the whole vault to a new folder of markdown files.
import { useMemo, useState } from "preact/hooks";
import { ExportFlow, progressText } from "../../state/find-export";
import { useApp } from "../context";
import { ErrorLine, Field, Heading, RevealButton } from "../common";

export function Export() {
  const app = useApp();
  const flow = useMemo(() => new ExportFlow(app.client), [app]);
  const [path, setPath] = useState("");
  const busy = flow.task.busy.value;
  const progress = flow.progress.value;
  return (
    <div class="page export">
      <Heading focus>Export</Heading>
      <p>
        Writes every note of this vault as a markdown file, in its folders, with its attachments, into a new folder. The
        files are not encrypted: keep them somewhere safe.
      </p>
      {flow.askPath.value && (
        <Field
          label="Folder to create"
          value={path}
          onInput={setPath}
          hint="The full path of a folder that does not exist yet, for example /home/you/Documents/Kelo export."
        />
      )}
      <div class="actions">
        <button
          type="button"
          class="primary"
          disabled={busy || (flow.askPath.value && path.trim() === "")}
          onClick={() => void flow.run(flow.askPath.value ? path : undefined)}
        >
          Export vault
        </button>
        {busy && (
          <button type="button" onClick={() => void flow.cancel()}>
            Cancel export
          </button>
        )}
      </div>
      {busy && (
        <div class="progress-line">
          <progress
            aria-label="Export progress"
            max={progress?.total || 1}
            value={progress ? progress.done : undefined}
          />
          <span role="status">{progress ? progressText(progress) : "Exporting…"}</span>
        </div>
      )}
      {flow.result.value && <p role="status">{flow.result.value}</p>}
      <RevealButton path={flow.result.value ? flow.written.value : null} />
      <ErrorLine text={flow.task.error.value} />
    </div>
  );
}
