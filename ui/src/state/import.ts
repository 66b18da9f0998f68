// Importing markdown into the open vault: a folder of notes (walked through
// the importer, which keeps every read inside the folder picked), single
// files, or the notes of a Kelo backup (opened read-only with its own
// password, its attachments carried along). What would be imported is shown first: the notes, the names already
// taken, and the files left out with the reason; then the notes are created
// one by one with their progress, and a summary.
import { batch, signal } from "@preact/signals";
import type { BackupSecret } from "../api/backup";
import type { Client } from "../api/client";
import { CommandError, describeError } from "../api/errors";
import { applyAttachmentRefs, embedFor, embeddedIds } from "./attachments";
import { BACKUP_FILTERS, baseName } from "./backups";
import { PLACEMENT_KEYS, factsOf, markerOf, setFrontmatterKey, splitFrontmatter, withoutKeys, yamlScalar } from "./notes-text";
import { Task } from "./task";

const MARKDOWN = /\.(md|markdown)$/i;
// A walk stops here: a folder this deep or this full is no folder of notes.
export const MAX_DEPTH = 32;
export const MAX_FILES = 10_000;
// The importer keeps the idle lock off for a while after each ask.
const HOLD_EVERY = 20;

const LINK_REASONS = {
  followable: "it is a link; what it leads to in the folder is imported where it lies",
  outside: "it is a link to a place outside the folder",
  loop: "it is a link back into a folder above it",
  broken: "it is a link to nothing",
} as const;

export interface PlannedNote {
  /** Where it comes from, for the lists. */
  path: string;
  /** The name it shows under, in the folder it goes to. */
  name: string;
  folder: string[];
  text: string;
  /** Another note of that name is in that folder already (or in the import). */
  collides: boolean;
  /** The note's own markers the import left out ("trashed", "template"…). */
  leftOut?: string[];
  /** For a file read from disk: the folder it lies in and the folder picked, which its embedded files must lie in. */
  files?: { dir: string; root: string };
}

export interface Refused {
  path: string;
  why: string;
}

export interface ImportPlan {
  /** The folder picked, or null for single files and backups. */
  root: string | null;
  /** The backup opened as a source (its id), until the import ends or is discarded. */
  source: string | null;
  /** The backup's file name, for the summary. */
  backupName: string | null;
  notes: PlannedNote[];
  refused: Refused[];
}

export interface ImportHost {
  /** The vault's notes as "folder path" + title, to find names already taken. */
  existingNames(): Promise<Iterable<{ folder: string[]; title: string }>>;
  created(id: string, text: string): void;
}

function nameKey(folder: string[], title: string): string {
  return `${folder.join("/")}\u0000${title.trim().toLowerCase()}`;
}

function readRefusal(e: unknown): string {
  if (e instanceof CommandError) {
    if (e.kind === "NotUtf8") return "it is not UTF-8 text";
    if (e.kind === "TooLarge") return "it is larger than 64 MB";
    if (e.kind === "PathRejected") return "it leads outside the folder picked";
  }
  return describeError(e);
}

/**
 * The note a file becomes: its text, with the file's name as the title when
 * it has none, in its folder. The folder lives in the note's frontmatter; a
 * file that already names the folder it lies in (as an exported one does)
 * is taken as it is, so a folder exported and imported again comes back
 * byte for byte.
 */
export function importedText(text: string, name: string, folder: string[]): string {
  let out = text;
  if (factsOf(out).title === "") out = setFrontmatterKey(out, "title", yamlScalar(name));
  if (folder.length > 0 && factsOf(out).folder.join("/") !== folder.join("/")) out = setFrontmatterKey(out, "folder", yamlScalar(folder.join("/")));
  return out;
}

/** Markers of its own a file read from disk leaves behind; its folder only where it names another than the one it lies in. */
export function unplaced(read: string, folder: string[]): { text: string; removed: string[] } {
  const kept = factsOf(read).folder.join("/") === folder.join("/") && folder.length > 0;
  return withoutKeys(read, kept ? PLACEMENT_KEYS.filter((k) => k !== "folder") : PLACEMENT_KEYS);
}

/** Marks the notes whose name is taken in their folder, by the vault or by an earlier one of the import. */
export function markCollisions(notes: PlannedNote[], existing: Iterable<{ folder: string[]; title: string }>): void {
  const taken = new Set<string>();
  for (const e of existing) taken.add(nameKey(e.folder, e.title));
  for (const note of notes) {
    const key = nameKey(note.folder, factsOf(note.text).title);
    note.collides = taken.has(key);
    taken.add(key);
  }
}

/** Where a note of a backup lives stays its own; every other marker of its own is left out. */
const BACKUP_KEYS = PLACEMENT_KEYS.filter((k) => k !== "folder");

/** The embeds of files ("![alt](img/photo.png)") a note read from disk holds, with where each stands in the text. */
export interface FileEmbed {
  from: number;
  to: number;
  /** The path as written, decoded. */
  target: string;
}

const FILE_EMBED = /!\[[^\]\n]*\]\(\s*(<[^>\n]*>|[^)\s]+)(?:\s+(?:"[^"\n]*"|'[^'\n]*'))?\s*\)/g;

export function fileEmbeds(text: string): FileEmbed[] {
  const out: FileEmbed[] = [];
  for (const m of text.matchAll(FILE_EMBED)) {
    let raw = m[1]!;
    if (raw.startsWith("<")) raw = raw.slice(1, -1);
    // An address (https:, data:, att:…) or a place in the note is no file here.
    if (raw === "" || raw.startsWith("#") || /^[a-z][a-z0-9+.-]*:/i.test(raw)) continue;
    let target = raw;
    try {
      target = decodeURI(raw);
    } catch {
      // Written undecoded: taken as it stands.
    }
    out.push({ from: m.index!, to: m.index! + m[0].length, target });
  }
  return out;
}

/** The absolute path an embed names from the note's folder, or null when it climbs out of `root`. */
export function embedPath(dir: string, root: string, target: string): string | null {
  const parts: string[] = [];
  for (const p of (target.startsWith("/") ? target : `${dir}/${target}`).split("/")) {
    if (p === "" || p === ".") continue;
    if (p === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(p);
    }
  }
  const path = `/${parts.join("/")}`;
  const top = root.replace(/\/+$/, "");
  return path.startsWith(`${top}/`) ? path : null;
}

/** The markers left out of the notes imported, by marker: "trashed (1 note), template (2 notes)". */
function leftOutText(notes: PlannedNote[]): string {
  const counts = new Map<string, number>();
  for (const n of notes) for (const k of n.leftOut ?? []) counts.set(k, (counts.get(k) ?? 0) + 1);
  return [...counts].map(([k, c]) => `${k} (${c === 1 ? "1 note" : `${c} notes`})`).join(", ");
}

/** The text with each attachment embed of the source's id turned to the vault's. */
export function withAttachmentIds(text: string, ids: ReadonlyMap<string, string>): string {
  return text.replace(/(!\[\[\s*att:)([0-9a-f]{64})/g, (all, head: string, id: string) => {
    const to = ids.get(id);
    return to === undefined ? all : head + to;
  });
}

export class ImportFlow {
  readonly plan = signal<ImportPlan | null>(null);
  /** A backup picked, waiting for its password. */
  readonly backup = signal<string | null>(null);
  readonly scanning = signal(false);
  readonly progress = signal<{ done: number; total: number } | null>(null);
  readonly summary = signal<string | null>(null);
  readonly task = new Task();
  private cancelled = false;

  constructor(
    private readonly client: Client,
    private readonly host: ImportHost,
  ) {}

  async chooseFolder(): Promise<void> {
    const r = await this.task.run(() =>
      this.client.call("dialog", "open", { options: { title: "Choose a folder of notes to import", directory: true } }),
    );
    const picked = r?.value;
    if (typeof picked === "string") await this.scanFolder(picked);
  }

  async chooseFiles(): Promise<void> {
    const r = await this.task.run(() =>
      this.client.call("dialog", "open", {
        options: { title: "Choose markdown files to import", multiple: true, filters: [{ name: "Markdown", extensions: ["md", "markdown"] }] },
      }),
    );
    const picked = r?.value;
    if (picked === undefined || picked === null) return;
    await this.scanFiles(typeof picked === "string" ? [picked] : picked);
  }

  /** Walks the folder and reads every markdown file in it. */
  async scanFolder(root: string): Promise<void> {
    const top = baseName(root);
    await this.scanning$(async () => {
      const notes: PlannedNote[] = [];
      const refused: Refused[] = [];
      let files = 0;
      const walk = async (dir: string, folder: string[], depth: number): Promise<void> => {
        const entries = await this.client.call("importer", "import_read_dir", { root, path: dir });
        entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
        for (const e of entries) {
          const path = `${dir}/${e.name}`;
          if (e.name.startsWith(".")) continue;  // a program's own files (.git, .obsidian), no notes
          // What a link inside the folder leads to is imported where it lies.
          if (e.link) {
            refused.push({ path, why: LINK_REASONS[e.link.status] });
            continue;
          }
          if (e.is_dir) {
            if (depth >= MAX_DEPTH) refused.push({ path, why: `it lies more than ${MAX_DEPTH} folders deep` });
            else await walk(path, [...folder, e.name], depth + 1);
            continue;
          }
          if (!MARKDOWN.test(e.name)) {
            refused.push({ path, why: "it is not a markdown file" });
            continue;
          }
          if (++files > MAX_FILES) {
            refused.push({ path, why: `the import takes at most ${MAX_FILES} files at a time` });
            continue;
          }
          await this.readOne(root, path, folder, notes, refused);
        }
      };
      await walk(root, [top], 0);
      return { root, notes, refused, source: null, backupName: null };
    });
  }

  async scanFiles(paths: string[]): Promise<void> {
    await this.scanning$(async () => {
      const notes: PlannedNote[] = [];
      const refused: Refused[] = [];
      for (const path of paths) {
        const dir = path.slice(0, Math.max(1, path.lastIndexOf("/")));
        if (!MARKDOWN.test(path)) refused.push({ path, why: "it is not a markdown file" });
        else await this.readOne(dir, path, [], notes, refused);
      }
      return { root: null, notes, refused, source: null, backupName: null };
    });
  }

  async chooseBackup(): Promise<void> {
    const r = await this.task.run(() =>
      this.client.call("dialog", "open", { options: { title: "Choose a backup to import from", filters: BACKUP_FILTERS } }),
    );
    const picked = r?.value;
    if (typeof picked === "string") {
      this.discard();
      this.backup.value = picked;
    }
  }

  /**
   * Opens the picked backup with its password (or recovery phrase) and
   * reads its notes; it stays open for the attachments until the import.
   */
  async scanBackup(secret: BackupSecret): Promise<void> {
    const backupPath = this.backup.value;
    if (backupPath === null) return;
    await this.scanning$(async () => {
      const source = await this.client.call("importer", "import_source_open_backup", { backupPath, ...secret });
      try {
        const ids = await this.client.call("importer", "import_source_list_notes", { sourceVaultId: source });
        const notes: PlannedNote[] = [];
        const refused: Refused[] = [];
        for (const noteId of ids) {
          try {
            const read = await this.client.call("importer", "import_source_read_note", { sourceVaultId: source, noteId });
            const marker = markerOf(splitFrontmatter(read).frontmatter);
            if (marker === "deleted" || marker === "trashed") {
              refused.push({ path: `${baseName(backupPath)}: note ${noteId}`, why: `it was ${marker === "deleted" ? "deleted" : "in the trash"} in that vault` });
              continue;
            }
            const { text, removed } = withoutKeys(read, BACKUP_KEYS);
            const facts = factsOf(text);
            notes.push({
              path: noteId,
              name: facts.title === "" ? "Untitled" : facts.title,
              folder: facts.folder,
              text,
              collides: false,
              leftOut: removed,
            });
          } catch (e) {
            refused.push({ path: `${baseName(backupPath)}: note ${noteId}`, why: describeError(e) });
          }
        }
        this.backup.value = null;
        return { root: null, notes, refused, source, backupName: baseName(backupPath) };
      } catch (e) {
        await this.closeSource(source);
        throw e;
      }
    });
  }

  private async closeSource(source: string | null): Promise<void> {
    if (source !== null) await this.client.call("importer", "import_source_close_backup", { sourceVaultId: source }).catch(() => {});
  }

  private async readOne(root: string, path: string, folder: string[], notes: PlannedNote[], refused: Refused[]): Promise<void> {
    const name = baseName(path).replace(MARKDOWN, "");
    try {
      const read = await this.client.call("importer", "import_read_file", { root, path });
      // Where the note goes and what state it is in are the import's to say.
      const { text, removed } = unplaced(read, folder);
      const dir = path.slice(0, Math.max(1, path.lastIndexOf("/")));
      notes.push({ path, name, folder, text: importedText(text, name, folder), collides: false, leftOut: removed, files: { dir, root } });
    } catch (e) {
      refused.push({ path, why: readRefusal(e) });
    }
  }

  private async scanning$(scan: () => Promise<ImportPlan>): Promise<void> {
    await this.closeSource(this.plan.value?.source ?? null);
    batch(() => {
      this.plan.value = null;
      this.summary.value = null;
      this.scanning.value = true;
    });
    const r = await this.task.run(async () => {
      const plan = await scan();
      markCollisions(plan.notes, await this.host.existingNames());
      return plan;
    });
    batch(() => {
      this.scanning.value = false;
      if (r) this.plan.value = r.value;
    });
  }

  /** Creates the planned notes; `skipTaken` leaves out those whose name is taken. */
  async run(skipTaken: boolean): Promise<void> {
    const plan = this.plan.value;
    if (!plan) return;
    const todo = plan.notes.filter((n) => !(skipTaken && n.collides));
    this.cancelled = false;
    const carried = new Map<string, string>();
    const attached = new Map<string, string | null>();
    let done = 0;
    this.progress.value = { done, total: todo.length };
    await this.task.run(async () => {
      try {
        for (const note of todo) {
          if (this.cancelled) break;
          if (done % HOLD_EVERY === 0) await this.client.call("importer", "import_set_hold", { active: true }).catch(() => {});
          const text =
            plan.source !== null
              ? await this.carryAttachments(plan.source, note.text, carried)
              : note.files
                ? await this.attachFiles(note.files, note.text, attached)
                : note.text;
          const id = await this.client.call("notes", "note_create", { plaintext: text });
          if (text !== note.text || embeddedIds(text).length > 0) await applyAttachmentRefs(this.client, id, text);
          this.host.created(id, text);
          done += 1;
          this.progress.value = { done, total: todo.length };
        }
      } finally {
        await this.client.call("importer", "import_set_hold", { active: false }).catch(() => {});
        await this.closeSource(plan.source);
      }
    });
    const left = plan.notes.length - todo.length;
    const failed = this.task.error.value !== null;
    const markers = leftOutText(todo.slice(0, done));
    const missing = [...attached.values()].filter((id) => id === null).length;
    const files = attached.size - missing;
    batch(() => {
      this.progress.value = null;
      this.plan.value = null;
      this.summary.value =
        `Imported ${done === 1 ? "1 note" : `${done} notes`}` +
        (plan.root !== null ? ` into the folder ${baseName(plan.root)}.` : plan.backupName !== null ? ` from ${plan.backupName}.` : ".") +
        (left > 0 ? ` ${left === 1 ? "1 note whose name was taken was" : `${left} notes whose names were taken were`} left out.` : "") +
        (plan.refused.length > 0 ? ` ${plan.refused.length === 1 ? "1 file was" : `${plan.refused.length} files were`} not imported.` : "") +
        (files > 0 ? ` ${files === 1 ? "1 embedded file was" : `${files} embedded files were`} attached.` : "") +
        (missing > 0
          ? ` ${missing === 1 ? "1 embedded file" : `${missing} embedded files`} could not be attached (outside the folder, a link, missing or too large); ${missing === 1 ? "its embed stays" : "their embeds stay"} as written.`
          : "") +
        (markers !== "" ? ` The notes' own markers were left out: ${markers}.` : "") +
        (this.cancelled && done < todo.length ? ` The import was stopped before the other ${todo.length - done}.` : "") +
        (failed ? " The import stopped at an error:" : "");
    });
  }

  /**
   * The files a note read from disk embeds, attached once each and the
   * embeds turned to the attachments'; a file the importer refuses (outside
   * the folder picked, reached through a link, missing) keeps its embed.
   */
  private async attachFiles(files: { dir: string; root: string }, text: string, attached: Map<string, string | null>): Promise<string> {
    let out = "";
    let at = 0;
    for (const embed of fileEmbeds(text)) {
      const path = embedPath(files.dir, files.root, embed.target);
      const key = path ?? `\u0000${files.dir}\u0000${embed.target}`;
      if (!attached.has(key)) {
        let id: string | null = null;
        if (path !== null) {
          try {
            id = (await this.client.call("importer", "import_attach_file", { root: files.root, path })).id;
          } catch {
            id = null;
          }
        }
        attached.set(key, id);
      }
      const id = attached.get(key);
      if (id === null || id === undefined) continue;
      out += text.slice(at, embed.from) + embedFor(id);
      at = embed.to;
    }
    return out + text.slice(at);
  }

  /** The source's attachments the note embeds, resealed into the vault once each. */
  private async carryAttachments(source: string, text: string, carried: Map<string, string>): Promise<string> {
    for (const id of embeddedIds(text)) {
      if (carried.has(id)) continue;
      const a = await this.client.call("importer", "import_source_reseal_attachment", { sourceVaultId: source, attachmentId: id });
      carried.set(id, a.target_id);
    }
    return withAttachmentIds(text, carried);
  }

  cancel(): void {
    this.cancelled = true;
  }

  discard(): void {
    const source = this.plan.value?.source ?? null;
    batch(() => {
      this.plan.value = null;
      this.backup.value = null;
      this.task.clear();
    });
    void this.closeSource(source);
  }
}
