// Every task line of the vault, by note: open ones, done ones, or all.
import { useState } from "preact/hooks";
import type { VaultTask } from "../../api/commands";
import { setTaskDone } from "../../state/notes-text";
import { Heading } from "../common";
import { useApp } from "../context";
import { notesFor } from "../../state/app-notes";
import { askTasks } from "../../state/find-indices";
import { NoteLink, Status, useAsk, useNoteIndex } from "./common";

type Show = "open" | "done" | "all";

/** The task's words without the list marker and the check box. */
export function taskText(rawLine: string): string {
  return rawLine.replace(/^\s*(?:[-*+]|\d+[.)])\s+\[[ xX]\]\s?/, "").trim();
}

export function Tasks() {
  const tasks = useAsk(askTasks, []);
  const [show, setShow] = useState<Show>("open");
  const { hidden } = useNoteIndex();
  const notes = notesFor(useApp());
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Checked here, saved into the note as typing is; the list follows once
  // the note's facts reach the indices.
  const toggle = async (t: VaultTask) => {
    const key = `${t.noteId}:${t.lineIndex}`;
    setBusy(key);
    setError(null);
    const failed = await notes.editText(t.noteId, (text) => setTaskDone(text, t, !t.completed));
    setBusy(null);
    if (failed !== null) {
      setError(`“${taskText(t.rawLine)}” was not changed. ${failed}`);
      tasks.reload();
    }
  };
  const rows = (tasks.value ?? []).filter((t) => !hidden.has(t.noteId) && (show === "all" || (show === "done") === t.completed));
  const byNote = new Map<string, VaultTask[]>();
  for (const t of rows) {
    const list = byNote.get(t.noteId);
    if (list) list.push(t);
    else byNote.set(t.noteId, [t]);
  }
  return (
    <div class="page tasks">
      <Heading focus>Tasks</Heading>
      <fieldset class="choice">
        <legend>Show</legend>
        {(["open", "done", "all"] as const).map((s) => (
          <span key={s}>
            <input id={`task-show-${s}`} type="radio" name="task-show" checked={show === s} onChange={() => setShow(s)} />
            <label for={`task-show-${s}`}>{s === "open" ? "Open tasks" : s === "done" ? "Done tasks" : "All tasks"}</label>
          </span>
        ))}
      </fieldset>
      {error && (
        <p role="alert" class="error">
          {error}
        </p>
      )}
      <Status loaded={tasks} empty={show === "done" ? "No task is done yet." : "No open task. Write “- [ ] something” in a note to add one."} count={rows.length} />
      {[...byNote].map(([noteId, list]) => (
        <section key={noteId} aria-label={list[0]?.noteTitle ?? "Untitled note"}>
          <h2>
            <NoteLink noteId={noteId} title={list[0]?.noteTitle} />
          </h2>
          <ul class="task-list">
            {list.map((t) => (
              <li key={t.lineIndex} class={t.completed ? "done" : undefined}>
                <label>
                  <input
                    type="checkbox"
                    checked={t.completed}
                    disabled={busy !== null}
                    onChange={() => void toggle(t)}
                  />{" "}
                  {taskText(t.rawLine)}
                </label>
                {t.due && <span class="hint"> (due {t.due})</span>}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
