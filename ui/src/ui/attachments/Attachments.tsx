// The vault's attachments: the list, one attachment's details (the notes
// that show it, the text read from it, rename, folder, a copy saved
// elsewhere, delete), and the clean-up of those no note shows.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { CatalogEntry } from "../../api/attachments";
import { attachmentUrl } from "../../editor/render";
import { indicesVersion } from "../../indices/push";
import { openNote } from "../../state/open-note";
import { useApp } from "../context";
import { noteSummaries } from "../../state/find-indices";
import { ErrorLine, Field, Heading } from "../common";
import { backlogText, isImage, Library, ocrBacklog, saveDialog, sizeText } from "../../state/attachments";
import { isWav, Transcript } from "../../state/transcribe";
import { TranscriptPanel } from "./TranscriptPanel";
import "../../styles/attachments.css";

function typeText(t: string): string {
  if (t === "application/pdf") return "PDF";
  if (t.startsWith("image/")) return `Image (${t.slice(6).toUpperCase()})`;
  if (t.startsWith("audio/")) return "Sound";
  if (t.startsWith("video/")) return "Video";
  return t || "File";
}

export function Attachments() {
  const app = useApp();
  const lib = useMemo(() => new Library(app.client), [app]);
  const [titles, setTitles] = useState<ReadonlyMap<string, string>>(new Map());
  const [confirmClean, setConfirmClean] = useState(false);
  useEffect(() => {
    void lib.refresh();
    noteSummaries(app.client, app.activeId.value, indicesVersion.peek()).then(
      (rows) => setTitles(new Map(rows.map((r) => [r.noteId, r.title ?? "Untitled"]))),
      () => {},
    );
  }, [lib]);
  const entries = lib.entries.value;
  const unused = lib.unused.value;
  const selected = lib.entry(lib.selected.value);
  const backlog = ocrBacklog.value;
  return (
    <div class="page attachments">
      <Heading focus>Attachments</Heading>
      {backlog && <p class="hint">{backlogText(backlog)}</p>}
      {lib.loaded.value && entries.length === 0 && (
        <p>This vault has no attachments yet. Attach files to a note, or record a voice note there.</p>
      )}
      {entries.length > 0 && (
        <table class="attachment-list" aria-label="Attachments of this vault">
          <thead>
            <tr>
              <th>Name</th>
              <th>Type</th>
              <th>Size</th>
              <th>Folder</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.id} class={e.id === lib.selected.value ? "selected" : undefined}>
                <td>
                  <button
                    type="button"
                    class="link"
                    aria-pressed={e.id === lib.selected.value ? "true" : "false"}
                    onClick={() => void lib.select(e.id === lib.selected.value ? null : e.id)}
                  >
                    {e.filename}
                  </button>
                  {unused?.has(e.id) && <span class="hint"> (unused)</span>}
                </td>
                <td>{typeText(e.content_type)}</td>
                <td>{sizeText(e.size)}</td>
                <td>{e.folder === "" ? "—" : e.folder}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {selected && <Details key={selected.id} lib={lib} entry={selected} titles={titles} />}
      {lib.message.value && <p role="status">{lib.message.value}</p>}
      <ErrorLine text={lib.task.error.value} />
      <section class="unused" aria-labelledby="unused-title">
        <h2 id="unused-title">Unused attachments</h2>
        <p class="hint">Attachments that no note, earlier version of a note or assistant conversation shows.</p>
        <div class="actions">
          <button type="button" onClick={() => void lib.listUnused()} disabled={lib.task.busy.value}>
            Find unused attachments
          </button>
        </div>
        {unused && unused.size === 0 && <p role="status">Every attachment is used by a note.</p>}
        {unused && unused.size > 0 && (
          <>
            <ul aria-label="Unused attachments">
              {entries
                .filter((e) => unused.has(e.id))
                .map((e) => (
                  <li key={e.id}>
                    {e.filename} ({sizeText(e.size)})
                  </li>
                ))}
            </ul>
            <div class="actions">
              <button type="button" class="danger" onClick={() => setConfirmClean(true)} disabled={lib.task.busy.value}>
                Remove unused attachments…
              </button>
            </div>
          </>
        )}
        {confirmClean && unused && (
          <div class="note-banner" role="alertdialog" aria-label="Remove unused attachments?">
            <p>
              Remove {unused.size === 1 ? "this unused attachment" : `these ${unused.size} unused attachments`} for good?
              They cannot be brought back.
            </p>
            <div class="actions">
              <button
                type="button"
                class="danger"
                onClick={() => {
                  setConfirmClean(false);
                  void lib.cleanUnused();
                }}
              >
                Remove
              </button>
              <button type="button" data-escape onClick={() => setConfirmClean(false)}>
                Cancel
              </button>
            </div>
          </div>
        )}
      </section>
    </div>
  );
}

function Details({ lib, entry, titles }: { lib: Library; entry: CatalogEntry; titles: ReadonlyMap<string, string> }) {
  const app = useApp();
  const [name, setName] = useState(entry.filename);
  const [folder, setFolder] = useState(entry.folder.replace(/\/$/, ""));
  const [askPath, setAskPath] = useState(false);
  const [path, setPath] = useState("");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const transcript = useMemo(
    () => (isWav(entry.content_type, entry.filename) ? new Transcript(app.client, entry.id) : null),
    [app, entry.id],
  );
  const refs = lib.referencing.value;
  const extracted = lib.extracted.value;
  const busy = lib.task.busy.value;
  const saveCopy = async () => {
    if (askPath) {
      if (path.trim() !== "") await lib.exportTo(entry.id, path.trim());
      return;
    }
    const r = await lib.task.run(() => saveDialog(app.client)("Save a copy of the attachment", entry.filename));
    if (!r) return;
    if (r.value === undefined) setAskPath(true);
    else if (r.value !== null) await lib.exportTo(entry.id, r.value);
  };
  return (
    <section class="attachment-details" role="region" aria-label="Attachment details">
      <h2>{entry.filename}</h2>
      {isImage(entry.content_type) && <img class="attachment-preview" src={attachmentUrl(entry.id)} alt={entry.filename} />}
      <h3>Referenced by</h3>
      {refs === null ? (
        <p class="hint">Looking for the notes…</p>
      ) : refs.length === 0 ? (
        <p>No open note shows this attachment.</p>
      ) : (
        <ul aria-label="Referenced by">
          {refs.map((id) => (
            <li key={id}>
              <button type="button" class="link" onClick={() => openNote(id)}>
                {titles.get(id) ?? "Untitled"}
              </button>
            </li>
          ))}
        </ul>
      )}
      {/* A recording's text is its transcript, below. */}
      {!transcript && (
        <>
          <h3>Text in this attachment</h3>
          {extracted === undefined ? (
            <p class="hint">Reading…</p>
          ) : extracted === null ? (
            <p>No text has been read from this attachment (yet).</p>
          ) : (
            <>
              <pre class="extracted-text" aria-label="Text in this attachment" tabIndex={0}>
                {extracted.text}
              </pre>
              {extracted.truncated && <p class="hint">Only the beginning of the text is kept.</p>}
            </>
          )}
        </>
      )}
      {transcript && <TranscriptPanel transcript={transcript} />}
      <div class="inline-form">
        <Field label="File name" value={name} onInput={setName} disabled={busy} />
        <button
          type="button"
          onClick={() => void lib.rename(entry.id, name)}
          disabled={busy || name === entry.filename}
        >
          Rename
        </button>
      </div>
      <div class="inline-form">
        <Field label="Folder" value={folder} onInput={setFolder} disabled={busy} hint="Folders separated by “/”; empty for none." />
        <button type="button" onClick={() => void lib.setFolder(entry.id, folder)} disabled={busy}>
          Move to folder
        </button>
      </div>
      {askPath && (
        <Field label="File to write" value={path} onInput={setPath} hint="The full path of a file that does not exist yet." />
      )}
      <div class="actions">
        <button type="button" onClick={() => void saveCopy()} disabled={busy || (askPath && path.trim() === "")}>
          Save a copy…
        </button>
        <button type="button" class="danger" onClick={() => setConfirmDelete(true)} disabled={busy}>
          Delete…
        </button>
      </div>
      {confirmDelete && (
        <div class="note-banner" role="alertdialog" aria-label="Delete this attachment?">
          <p>
            Delete “{entry.filename}” for good?{" "}
            {refs && refs.length > 0 ? "Notes that show it will show that it is missing." : ""}
          </p>
          <div class="actions">
            <button
              type="button"
              class="danger"
              onClick={() => {
                setConfirmDelete(false);
                void lib.remove(entry.id);
              }}
            >
              Delete attachment
            </button>
            <button type="button" data-escape onClick={() => setConfirmDelete(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

