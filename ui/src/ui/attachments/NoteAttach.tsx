// Files and recordings given to the open note: picked with the file dialog
// or dropped on the note, imported one by one, and embedded where the
// cursor is.
import type { ComponentChildren } from "preact";
import { useMemo, useRef, useState } from "preact/hooks";
import type { ImportedAttachment } from "../../api/attachments";
import { recorderFor } from "../../recording/recorder";
import type { NoteSession } from "../../state/notes-session";
import { useApp } from "../context";
import {
  embedFor,
  ImportFlow,
  insertionAt,
  openFilesDialog,
  pickedFromFile,
  pickedFromPath,
  rememberImported,
  type PickedFile,
} from "../../state/attachments";

/** Embeds the attachments into the note at its cursor; false when no editor shows it any more. */
export function embedInto(session: NoteSession, rows: ImportedAttachment[]): boolean {
  const text = session.currentText();
  if (text === null || rows.length === 0) return false;
  rememberImported(rows);
  const at = session.cursor() ?? text.length;
  const { from, insert } = insertionAt(text, at, rows.map((r) => embedFor(r.id)));
  session.replaceText(text.slice(0, from) + insert + text.slice(from));
  return true;
}

export function useImport(session: NoteSession) {
  const app = useApp();
  const flow = useMemo(() => new ImportFlow(app.client), [app]);
  const [attached, setAttached] = useState<string | null>(null);
  const give = async (files: PickedFile[]) => {
    setAttached(null);
    const rows = await flow.run(files);
    if (rows.length === 0) return;
    embedInto(session, rows);
    setAttached(`Attached ${rows.map((r) => r.filename).join(", ")}.`);
  };
  return { flow, attached, give };
}

/** The note's body as a drop target for files. */
export function DropFiles(props: { onFiles: (files: PickedFile[]) => void; children: ComponentChildren }) {
  const [over, setOver] = useState(false);
  const hasFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes("Files");
  return (
    <div
      class={over ? "note-drop over" : "note-drop"}
      onDragOver={(e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const files = [...(e.dataTransfer?.files ?? [])];
        if (files.length === 0) return;
        e.preventDefault();
        props.onFiles(files.map(pickedFromFile));
      }}
    >
      {props.children}
    </div>
  );
}

export function AttachTools(props: {
  session: NoteSession;
  give: (files: PickedFile[]) => Promise<void>;
  busy: boolean;
  disabled: boolean;
}) {
  const app = useApp();
  const input = useRef<HTMLInputElement>(null);
  const recorder = recorderFor(app.client);
  const recording = recorder.kind.value !== null;
  const record = (kind: "voice" | "meeting") =>
    void recorder.begin(kind, (clip) => {
      embedInto(props.session, [clip]);
    });
  // The shell's dialog when the window has one, the page's file input otherwise.
  const pick = async () => {
    let paths: string[] | undefined;
    try {
      paths = await openFilesDialog(app.client, "Attach files");
    } catch {
      return; // a dialog shows already, or the shell refused: nothing more opens
    }
    if (paths === undefined) input.current?.click();
    else if (paths.length > 0) await props.give(paths.map(pickedFromPath));
  };
  return (
    <>
      <button type="button" onClick={() => void pick()} disabled={props.disabled || props.busy}>
        Attach files…
      </button>
      <input
        ref={input}
        class="visually-hidden"
        type="file"
        multiple
        aria-label="Files to attach"
        tabIndex={-1}
        disabled={props.disabled || props.busy}
        onChange={(e) => {
          const el = e.currentTarget as HTMLInputElement;
          const files = [...(el.files ?? [])].map(pickedFromFile);
          el.value = "";
          void props.give(files);
        }}
      />
      {!recording && (
        <>
          <button type="button" onClick={() => record("voice")} disabled={props.disabled || recorder.task.busy.value}>
            Record voice note
          </button>
          <button type="button" onClick={() => record("meeting")} disabled={props.disabled || recorder.task.busy.value}>
            Record meeting
          </button>
        </>
      )}
    </>
  );
}

/** How the attaching goes: which file, how many of how many, what failed. */
export function ImportStatus(props: { flow: ImportFlow; attached: string | null }) {
  const p = props.flow.progress.value;
  const error = props.flow.task.error.value;
  return (
    <>
      {p && (
        <div class="progress-line">
          <progress aria-label="Attaching files" max={p.total} value={p.done} />
          <span role="status">
            Attaching {p.current} ({p.done + 1} of {p.total})
          </span>
        </div>
      )}
      {props.attached && !p && (
        <p class="hint" role="status">
          {props.attached}
        </p>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}
