// One note written to a file: its markdown, its rendered HTML, a PDF or an
// image of it; the markdown and HTML optionally with their attachment files
// beside.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import { Task } from "./task";
import { saveDialog, type SaveChooser } from "./attachments";

export type NoteExportFormat = "markdown" | "html" | "pdf" | "image";

const EXTENSION: Record<NoteExportFormat, string> = { markdown: "md", html: "html", pdf: "pdf", image: "png" };

/** A file name made of the note's title, without what a file system refuses. */
export function exportFileName(title: string, format: NoteExportFormat): string {
  const base = title.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").replace(/^[\s.]+|[\s.]+$/g, "");
  return `${base || "Untitled"}.${EXTENSION[format]}`;
}

/** The folder and the file name of a path (the folder is "" for a bare name). */
export function splitPath(path: string): { dir: string; name: string } {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return { dir: "", name: path };
  return { dir: cut === 0 ? "/" : path.slice(0, cut), name: path.slice(cut + 1) };
}

/**
 * The HTML file of a rendered note. Its attachments are written as
 * "attachment://" and the id, the form the export with attachment files
 * rewrites to their file names.
 */
export function htmlDocument(title: string, rendered: Element): string {
  const body = rendered.cloneNode(true) as Element;
  for (const el of body.querySelectorAll("[src]")) {
    const src = el.getAttribute("src") ?? "";
    const m = /^attachment:\/\/localhost\/([0-9a-f]{64})$/.exec(src);
    if (m) el.setAttribute("src", `attachment://${m[1]}`);
  }
  const esc = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return `<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n<title>${esc(title)}</title>\n</head>\n<body>\n${serialize(rendered, body)}\n</body>\n</html>\n`;
}

/**
 * What the print window lays out: the rendered note's own markup, its
 * attachments left at the addresses that window may load.
 */
export function printMarkup(rendered: Element): string {
  const esc = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return Array.from(rendered.childNodes, (n) => (n.nodeType === 1 ? serialize(rendered, n as Element) : esc(n.textContent ?? ""))).join("");
}

function serialize(from: Element, el: Element): string {
  const Serializer = (from.ownerDocument.defaultView as (Window & typeof globalThis) | null)?.XMLSerializer ?? XMLSerializer;
  return new Serializer().serializeToString(el);
}

export interface NoteExportSource {
  noteId: string;
  title: string;
  /** The note's rendered HTML document (see htmlDocument). */
  html(): Promise<string>;
  /** The note drawn as a PNG image. */
  image(): Promise<Uint8Array>;
  /** The rendered note for the print window (see printMarkup). */
  print?(): Promise<string>;
}

export class NoteExportFlow {
  readonly format = signal<NoteExportFormat>("markdown");
  readonly withAttachments = signal(false);
  /** No save dialog in this window: the person types the file's path. */
  readonly askPath = signal(false);
  readonly result = signal<string | null>(null);
  /** The file the last export wrote, for the file manager to show. */
  readonly written = signal<string | null>(null);
  readonly task = new Task();
  private readonly choose: SaveChooser;

  constructor(
    private readonly client: Client,
    choose?: SaveChooser,
  ) {
    this.choose = choose ?? saveDialog(client);
  }

  async run(source: NoteExportSource, typedPath?: string): Promise<void> {
    this.result.value = null;
    this.written.value = null;
    const format = this.format.value;
    let written: string | null = null;
    const withFiles = this.withAttachments.value && format !== "image" && format !== "pdf";
    const r = await this.task.run(async () => {
      let target: string | null | undefined = typedPath?.trim();
      if (target === undefined) {
        target = await this.choose(
          withFiles ? "Export the note and its attachments" : format === "pdf" ? "Export the note as PDF" : "Export the note",
          exportFileName(source.title, format),
        );
        if (target === undefined) {
          this.askPath.value = true;
          return null;
        }
      }
      if (target === null || target === "") return null;
      written = target;
      const c = this.client;
      if (withFiles) {
        const { dir, name } = splitPath(target);
        const args = { noteId: source.noteId, targetDir: dir, noteFilename: name, overwrite: false };
        const n =
          format === "html"
            ? await c.call("notes", "note_export_html_attachments", { ...args, html: await source.html() })
            : await c.call("notes", "note_export_attachments", args);
        return `Exported to ${target} with ${n} attachment ${n === 1 ? "file" : "files"}.`;
      }
      if (format === "markdown")
        await c.call("notes", "note_export_as_markdown", { noteId: source.noteId, targetPath: target, overwrite: false });
      else if (format === "pdf") {
        if (!source.print) throw new Error("no print markup");
        // The back end prints a hidden window and answers once the file is whole.
        await c.call("pdf-export", "pdf_export_render", {
          html: await source.print(),
          title: source.title,
          targetPath: target,
          // The save dialog asked before a file was replaced; a typed path did not.
          overwrite: typedPath === undefined,
        });
      } else if (format === "html")
        await c.call("notes", "note_export_html", { html: await source.html(), targetPath: target, overwrite: false });
      else
        await c.call("notes", "note_image_export", {
          imageBytes: [...(await source.image())],
          targetPath: target,
          overwrite: false,
        });
      return `Exported to ${target}.`;
    });
    if (r && r.value !== null) {
      this.result.value = r.value;
      this.written.value = written;
    }
  }
}
