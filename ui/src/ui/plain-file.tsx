// The view of a markdown file outside any vault: its text in the editor,
// Save (against the version it was read as), Save a copy, Close, and on a
// conflict the way to reload what is on disk now.
import { useEffect, useRef, useState } from "preact/hooks";
import type { PlainFiles, PlainStatus } from "../state/plain-file";
import { ErrorLine, Notice } from "./common";
import { loadEditor } from "./notes/NoteView";

type Editor = InstanceType<Awaited<ReturnType<typeof loadEditor>>["NoteEditor"]>;

const STATUS: Record<PlainStatus, string> = {
  saved: "Saved",
  unsaved: "Unsaved changes",
  saving: "Saving…",
  conflict: "Not saved: changed by another program",
  failed: "Not saved",
};

export function PlainFileView({ files }: { files: PlainFiles }) {
  const file = files.current();
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Editor | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const handle = file?.handle ?? null;
  const version = file?.version ?? 0;

  useEffect(() => {
    let gone = false;
    void loadEditor()
      .then((chunk) => {
        if (gone || !host.current) return;
        editor.current = new chunk.NoteEditor(host.current, {
          nonce: window.kelo?.styleNonce ?? "",
          onChange: () => files.changed(),
          label: "File text",
          mode: "source",
        });
        const f = files.current();
        if (f) editor.current.show(`plain:${f.handle}`, f.text);
        editor.current.focus(0);
      })
      .catch(() => setLoadError("The editor could not be loaded."));
    return () => {
      gone = true;
      editor.current?.destroy();
      editor.current = null;
    };
  }, []);

  useEffect(() => {
    const f = files.current();
    if (f && editor.current) editor.current.show(`plain:${f.handle}`, f.text);
  }, [handle, version]);

  if (!file) return null;
  const text = () => editor.current?.view.state.doc.toString() ?? file.text;
  const save = () => void files.save(text());
  const conflict = files.status.value === "conflict";
  return (
    <main
      class="screen wide plain-file"
      aria-label={`File ${file.name}`}
      onKeyDown={(e) => {
        if (e.ctrlKey && !e.altKey && (e.key === "s" || e.key === "S")) {
          e.preventDefault();
          save();
        }
      }}
    >
      <header class="plain-file-bar">
        <h1>{file.name}</h1>
        <span class="plain-file-status" role="status">
          {STATUS[files.status.value]}
        </span>
        <div class="actions">
          <button type="button" class="primary" onClick={save} disabled={conflict || files.status.value === "saving"}>
            Save
          </button>
          <button type="button" onClick={() => void files.saveCopy(text())}>
            Save a copy…
          </button>
          <button type="button" onClick={() => void files.close()}>
            Close
          </button>
        </div>
      </header>
      {files.error.value && <ErrorLine text={files.error.value} />}
      {conflict && (
        <div class="actions">
          <button type="button" onClick={() => void files.reload()}>
            Reload from disk
          </button>
        </div>
      )}
      {files.notice.value && <Notice text={files.notice.value} />}
      {loadError && <ErrorLine text={loadError} />}
      <div class="plain-file-editor" ref={host} />
    </main>
  );
}
