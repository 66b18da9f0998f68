// The versions of one note: choose one to see it beside the current text,
// restore it after confirming, or remove the old ones.
import { useEffect, useMemo } from "preact/hooks";
import { diffLines, HistoryModel, versionText } from "../../state/find-history";
import { historyNoteId } from "../../state/find";
import { useApp } from "../context";
import { ErrorLine, Heading } from "../common";
import { noteLabel, useNoteTitles } from "./common";
import { notesFor } from "../../state/app-notes";
import { activePrefs } from "../../state/prefs";

export function History() {
  const id = historyNoteId.value;
  if (id === null)
    return (
      <div class="page">
        <Heading focus>History</Heading>
        <p class="hint">Open a note and choose History to see its earlier versions.</p>
      </div>
    );
  return <NoteHistory key={id} noteId={id} />;
}

function NoteHistory({ noteId }: { noteId: string }) {
  const app = useApp();
  const model = useMemo(() => new HistoryModel(app.client, noteId, (id) => notesFor(app).restored(id)), [app, noteId]);
  const title = useNoteTitles().get(noteId);
  useEffect(() => void model.load(), [model]);
  const versions = model.versions.value;
  const preview = model.preview.value;
  const diff = useMemo(() => (preview ? diffLines(preview.version, preview.current) : null), [preview]);
  return (
    <div class="page history">
      <Heading focus>History of {noteLabel(title)}</Heading>
      {model.message.value && <p role="status">{model.message.value}</p>}
      <ErrorLine text={model.task.error.value} />
      {versions !== null && versions.length === 0 && <p class="hint">No earlier version of this note is kept.</p>}
      <ul class="versions" aria-label="Versions">
        {(versions ?? []).map((v) => {
          return (
            <li key={v.snapshot_uuid}>
              <button
                type="button"
                aria-pressed={model.chosen.value === v.snapshot_uuid}
                onClick={() => void model.choose(v.snapshot_uuid)}
              >
                {versionText(v, activePrefs.value?.record.value?.device_names ?? {})}
              </button>
            </li>
          );
        })}
      </ul>
      <div class="actions">
        <button type="button" disabled={model.task.busy.value} onClick={() => void model.prune()}>
          Remove old versions
        </button>
      </div>
      {preview && diff && (
        <section role="region" aria-label="Differences to the current text">
          <h2>Differences to the current text</h2>
          <p class="hint">Lines marked − are only in this version; lines marked + are only in the current text.</p>
          <pre class="diff">
            {diff.map((l, i) => (
              <div key={i} class={`diff-${l.kind}`}>
                {l.kind === "added" ? "+ " : l.kind === "removed" ? "− " : "  "}
                {l.text}
              </div>
            ))}
          </pre>
          {model.confirming.value ? (
            <div role="alertdialog" aria-label="Restore this version?" class="confirm">
              <p>Restore this version? The current text is kept as a version too, so you can go back.</p>
              <div class="actions">
                <button type="button" class="primary" disabled={model.task.busy.value} onClick={() => void model.restore()}>
                  Restore
                </button>
                <button type="button" data-escape onClick={() => (model.confirming.value = false)}>
                  Cancel
                </button>
              </div>
            </div>
          ) : (
            <div class="actions">
              <button type="button" class="primary" onClick={() => (model.confirming.value = true)}>
                Restore this version
              </button>
            </div>
          )}
        </section>
      )}
    </div>
  );
}
