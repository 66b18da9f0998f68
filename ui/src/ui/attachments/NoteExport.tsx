// The export of the open note: markdown, HTML, PDF or an image, the first
// two optionally with the attachment files the note shows.
import { useMemo, useState } from "preact/hooks";
import type { NoteSession } from "../../state/notes-session";
import { useApp } from "../context";
import { ErrorLine, Field, Progress, RevealButton } from "../common";
import { attachmentInfo, refreshAttachmentNames } from "../../state/attachments";
import { htmlDocument, NoteExportFlow, printMarkup, type NoteExportFormat, type NoteExportSource } from "../../state/note-export";

type EditorChunk = typeof import("../../editor/index");

async function rendered(load: () => Promise<EditorChunk>, text: string): Promise<HTMLElement> {
  const m = await load();
  const box = document.createElement("div");
  m.renderMarkdown(box, text, { attachment: attachmentInfo });
  return box;
}

// The rendered note's text, drawn line by line onto a white page.
async function drawImage(title: string, box: HTMLElement): Promise<Uint8Array> {
  const width = 800;
  const lines: string[] = [title, ""];
  const ctx0 = document.createElement("canvas").getContext("2d");
  const font = "16px sans-serif";
  if (ctx0) ctx0.font = font;
  const measure = (s: string) => (ctx0 ? ctx0.measureText(s).width : s.length * 8);
  for (const block of (box.innerText || box.textContent || "").split("\n")) {
    let line = "";
    for (const word of block.split(/\s+/)) {
      const next = line === "" ? word : `${line} ${word}`;
      if (measure(next) > width - 64 && line !== "") {
        lines.push(line);
        line = word;
      } else line = next;
    }
    lines.push(line);
  }
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = Math.min(32000, 48 + lines.length * 24);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no canvas");
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#000";
  ctx.font = font;
  lines.forEach((l, i) => ctx.fillText(l, 32, 40 + i * 24));
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("no image");
  return new Uint8Array(await blob.arrayBuffer());
}

export function NoteExport(props: {
  session: NoteSession;
  title: string;
  load: () => Promise<EditorChunk>;
  onClose: () => void;
}) {
  const app = useApp();
  const flow = useMemo(() => new NoteExportFlow(app.client), [app]);
  const [path, setPath] = useState("");
  const s = props.session;
  const text = () => s.currentText() ?? s.baseText();
  const source: NoteExportSource = {
    noteId: s.id,
    title: props.title,
    html: async () => {
      await refreshAttachmentNames(app.client);
      return htmlDocument(props.title, await rendered(props.load, text()));
    },
    image: async () => drawImage(props.title, await rendered(props.load, text())),
    print: async () => {
      await refreshAttachmentNames(app.client);
      return printMarkup(await rendered(props.load, text()));
    },
  };
  const format = flow.format.value;
  const busy = flow.task.busy.value;
  const choice = (f: NoteExportFormat, label: string) => (
    <label>
      <input type="radio" name="note-export-format" checked={format === f} onChange={() => (flow.format.value = f)} />{" "}
      {label}
    </label>
  );
  return (
    <section class="note-banner note-export" role="dialog" aria-label="Export this note">
      <fieldset>
        <legend>Export as</legend>
        {choice("markdown", "Markdown")}
        {choice("html", "HTML")}
        {choice("pdf", "PDF")}
        {choice("image", "Image (PNG)")}
      </fieldset>
      {format !== "image" && format !== "pdf" && (
        <label>
          <input
            type="checkbox"
            checked={flow.withAttachments.value}
            onChange={(e) => (flow.withAttachments.value = (e.currentTarget as HTMLInputElement).checked)}
          />{" "}
          With its attachment files
        </label>
      )}
      {flow.askPath.value && (
        <Field
          label="File to write"
          value={path}
          onInput={setPath}
          hint="The full path of a file that does not exist yet; attachment files go into the same folder."
        />
      )}
      <div class="actions">
        <button
          type="button"
          class="primary"
          disabled={busy || (flow.askPath.value && path.trim() === "")}
          onClick={async () => {
            // Saving first: the markdown export reads the stored note.
            await s.flush();
            await flow.run(source, flow.askPath.value ? path : undefined);
          }}
        >
          Export this note
        </button>
        <button type="button" data-escape onClick={props.onClose}>
          Close
        </button>
      </div>
      {busy && format === "pdf" && (
        <Progress label="Making the PDF…" detail="A long note takes a while to lay out and print." />
      )}
      {flow.result.value && <p role="status">{flow.result.value}</p>}
      <RevealButton path={flow.result.value ? flow.written.value : null} />
      <ErrorLine text={flow.task.error.value} />
    </section>
  );
}
