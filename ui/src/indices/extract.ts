// The facts of one note that the back end's indices keep: links, tags,
// properties, tasks, headings and block anchors, read with the editor's own
// markdown parser. Pure; runs in the facts worker.
import type { SyntaxNodeRef } from "@lezer/common";
import type {
  BlockAnchor,
  HeadingEntry,
  NoteDisplayFlags,
  NoteFacts,
  PropertyEntry,
  TagEntry,
  TaskRecord,
  WikilinkEdge,
} from "../api/commands";
import { fmScalar, parseProperties, propertyText, scanFrontmatter, titleOf } from "./frontmatter";
import { foldTag, titleKey } from "./keys";
import { keloParser, wikiLinkEnd } from "./syntax";
import { continuesParagraph } from "../editor/paragraphs";

export { foldTag, titleKey };


/** The back end's title rule: frontmatter "title:", else the first "# " line of the body. */
export function resolveTitle(note: string): string | null {
  const fm = scanFrontmatter(note);
  let at = fm.bodyStart;
  while (at < note.length) {
    const nl = note.indexOf("\n", at);
    const line = nl < 0 ? note.slice(at) : note.slice(at, nl);
    if (line.length >= 2 && line.startsWith("# ")) return titleOf(fm.text, line);
    if (nl < 0) break;
    at = nl + 1;
  }
  return titleOf(fm.text, null);
}

/** UTF-16 offsets to UTF-8 byte offsets, walking forward from the last answer. */
export class ByteOffsets {
  private pos = 0;
  private bytes = 0;
  constructor(private readonly text: string) {}

  at(index: number): number {
    if (index < this.pos) {
      this.pos = 0;
      this.bytes = 0;
    }
    const t = this.text;
    let i = this.pos;
    let b = this.bytes;
    while (i < index) {
      const c = t.charCodeAt(i);
      if (c < 0x80) b += 1;
      else if (c < 0x800) b += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < t.length) {
        const d = t.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          b += 4;
          i += 2;
          continue;
        }
        b += 3;
      } else b += 3;
      i++;
    }
    this.pos = i;
    this.bytes = b;
    return b;
  }
}

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
// Names ending so are files, not notes ("Minutes 2024.05" is a note).
const FILE_EXT =
  /\.(png|jpe?g|gif|webp|avif|bmp|svg|ico|heic|pdf|mp3|wav|ogg|oga|m4a|flac|opus|mp4|m4v|webm|mov|mkv|avi|zip|tar|gz|7z|txt|csv|tsv|json|xml|html?|docx?|xlsx?|pptx?|odt|ods|odp|epub|excalidraw|canvas)$/i;
const MAX_TASK_LINE = 4096;
const PREVIEW_CHARS = 160;
const ANCHOR_AT_END = /(?:^|\s)\^([A-Za-z0-9-]+)\s*$/;

function nullIfEmpty(s: string): string | null {
  return s === "" ? null : s;
}

/** A wiki link's inside ("target#anchor^block|alias") as an edge. */
export function wikiEdge(inner: string, embed: boolean, byteStart: number, byteEnd: number): WikilinkEdge {
  let rest = inner;
  let alias: string | null = null;
  const bar = rest.indexOf("|");
  if (bar >= 0) {
    alias = nullIfEmpty(rest.slice(bar + 1).trim());
    rest = rest.slice(0, bar);
    // Inside a table the bar is written "\|".
    if (rest.endsWith("\\")) rest = rest.slice(0, -1);
  }
  let anchor: string | null = null;
  let blockId: string | null = null;
  const hash = rest.indexOf("#");
  if (hash >= 0) {
    const a = rest.slice(hash + 1).trim();
    rest = rest.slice(0, hash);
    if (a.startsWith("^")) blockId = nullIfEmpty(a.slice(1));
    else anchor = nullIfEmpty(a);
  }
  const target = rest.trim();
  let targetKind = "note";
  if (target === "") targetKind = "self";
  else if (target.startsWith("att:")) targetKind = "attachment";
  else if (FILE_EXT.test(target)) targetKind = "file";
  return {
    target,
    targetKind,
    // Links find notes by title: a path's last part names the note.
    titleKey: targetKind === "note" ? titleKey((target.split("/").pop() ?? "").replace(/\.md$/i, "")) : "",
    anchor,
    blockId,
    alias,
    embed,
    byteStart,
    byteEnd,
  };
}

/** A markdown link or image destination as an edge: notes by file name, the rest as addresses. */
export function markdownEdge(url: string, label: string, embed: boolean, byteStart: number, byteEnd: number): WikilinkEdge {
  const alias = nullIfEmpty(label.trim());
  if (SCHEME.test(url) || url.startsWith("//")) {
    return { target: url, targetKind: "url", titleKey: "", anchor: null, blockId: null, alias, embed, byteStart, byteEnd };
  }
  let path = url;
  let anchor: string | null = null;
  const hash = path.indexOf("#");
  if (hash >= 0) {
    anchor = nullIfEmpty(path.slice(hash + 1));
    path = path.slice(0, hash);
  }
  let decoded = path;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    // Kept as written.
  }
  const base = decoded.split("/").pop() ?? "";
  const isNote = base === "" || !FILE_EXT.test(base);
  return {
    target: url,
    targetKind: isNote ? "markdown" : "file",
    titleKey: isNote && base !== "" ? titleKey(base.replace(/\.md$/i, "")) : "",
    anchor,
    blockId: null,
    alias,
    embed,
    byteStart,
    byteEnd,
  };
}

function frontmatterTags(props: PropertyEntry[]): TagEntry[] {
  const out: TagEntry[] = [];
  for (const p of props) {
    if (p.key !== "tags" && p.key !== "tag") continue;
    const values = p.elements ? p.elements.map((e) => e.value) : p.value ? p.value.split(/[,\s]+/u) : [];
    for (const v of values) {
      const t = v.trim().replace(/^#/, "").replace(/\/+$/, "");
      if (t !== "") out.push({ folded: foldTag(t), display: t });
    }
  }
  return out;
}

function flagsOf(props: PropertyEntry[]): NoteDisplayFlags {
  const text = (k: string) => propertyText(props, k);
  const yes = (k: string) => text(k) === "true";
  const updatedText = text("updated");
  const ms = updatedText === null ? NaN : Date.parse(updatedText);
  const conflictOf = text("conflict-of") ?? text("conflictOf");
  return {
    trashed: text("trashed"),
    deleted: text("deleted"),
    archived: text("archived"),
    folderIndex: yes("folder-index"),
    conflict: yes("conflict") || conflictOf !== null,
    conflictOf,
    hasSource: text("source") !== null,
    kind: text("kind"),
    done: text("done"),
    updated: Number.isFinite(ms) && ms >= 0 ? Math.trunc(ms) : null,
  };
}

/** Line starts of `text`, for line numbers by binary search. */
function lineStarts(text: string): number[] {
  const starts = [0];
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) starts.push(i + 1);
  return starts;
}

function lineOf(starts: number[], pos: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if ((starts[mid] ?? 0) <= pos) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function taskFields(line: string): Pick<TaskRecord, "due" | "repeat" | "done" | "priority" | "remind"> {
  const field = (re: RegExp) => re.exec(line)?.[1]?.trim() ?? null;
  return {
    due: field(/(?:📅|\bdue:)\s*(\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2})?)/u),
    repeat: field(/(?:🔁|\brepeat:)\s*([^📅✅⏰⏫🔼🔽\n]+?)\s*(?=$|📅|✅|⏰|⏫|🔼|🔽|\b\w+:)/u),
    done: field(/(?:✅|\bdone:)\s*(\d{4}-\d{2}-\d{2})/u),
    priority: /⏫/u.test(line) ? "high" : /🔼/u.test(line) ? "medium" : /🔽/u.test(line) ? "low" : field(/\bpriority:\s*(\w+)/u),
    remind: field(/(?:⏰|\bremind:)\s*(\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2})?)/u),
  };
}

function headingText(node: SyntaxNodeRef, text: string): string {
  const raw = text.slice(node.from, node.to);
  if (node.name.startsWith("ATXHeading")) return raw.replace(/^#{1,6}[ \t]*/, "").replace(/[ \t]+#+[ \t]*$/, "").replace(/^#+$/, "").trim();
  // Setext: every line but the underline.
  return raw.split("\n").slice(0, -1).join(" ").replace(/\s+/gu, " ").trim();
}

/** Wiki links of one table line; GFM cuts its cells at "|", so they are found here, outside code spans. */
function tableLinks(text: string, from: number, to: number, offsets: ByteOffsets, out: WikilinkEdge[]): void {
  let i = from;
  while (i < to) {
    const c = text.charCodeAt(i);
    if (c === 96) {
      // A code span: skip to the closing run of as many backticks.
      let n = 0;
      while (text.charCodeAt(i + n) === 96) n++;
      const close = text.indexOf("`".repeat(n), i + n);
      i = close < 0 || close >= to ? i + n : close + n;
      continue;
    }
    if (c === 91) {
      const embed = i > from && text.charCodeAt(i - 1) === 33;
      const end = wikiLinkEnd(text, i, to);
      if (end > 0) {
        const start = embed ? i - 1 : i;
        out.push(wikiEdge(text.slice(i + 2, end - 2), embed, offsets.at(start), offsets.at(end)));
        i = end;
        continue;
      }
    }
    i++;
  }
}

/** Everything the indices keep of a note, from its markdown. */
export function extractFacts(note: string): NoteFacts {
  const fm = scanFrontmatter(note);
  const properties = fm.text === null ? [] : parseProperties(fm.text);
  const title = resolveTitle(note);
  const folder = fm.text === null ? null : fmScalar(fm.text, "folder:");
  const offsets = new ByteOffsets(note);
  const starts = lineStarts(note);
  const base = fm.bodyStart;
  const body = note.slice(base);

  const wikilinks: WikilinkEdge[] = [];
  const tags: TagEntry[] = frontmatterTags(properties);
  const tasks: TaskRecord[] = [];
  const headings: HeadingEntry[] = [];
  const blockAnchors: BlockAnchor[] = [];
  let tableDepth = 0;

  const tree = keloParser.parse(body);
  tree.iterate({
    enter(node) {
      const from = base + node.from;
      const to = base + node.to;
      switch (node.name) {
        case "FencedCode":
        case "CodeBlock":
        case "InlineCode":
        case "HTMLBlock":
        case "CommentBlock":
        case "Autolink":
          return false;
        case "Table": {
          tableDepth++;
          tableLinks(note, from, to, offsets, wikilinks);
          return true;
        }
        case "WikiLink":
        case "WikiEmbed": {
          if (tableDepth > 0) return false;
          const embed = node.name === "WikiEmbed";
          const open = embed ? from + 1 : from;
          wikilinks.push(wikiEdge(note.slice(open + 2, to - 2), embed, offsets.at(from), offsets.at(to)));
          return false;
        }
        case "Link":
        case "Image": {
          const n = node.node;
          const url = n.getChild("URL");
          if (url) {
            const marks = n.getChildren("LinkMark");
            const labelEnd = marks.length > 1 ? (marks[1]?.from ?? node.from) : node.from;
            const labelStart = node.name === "Image" ? node.from + 2 : node.from + 1;
            wikilinks.push(
              markdownEdge(
                body.slice(url.from, url.to),
                body.slice(labelStart, labelEnd),
                node.name === "Image",
                offsets.at(from),
                offsets.at(to),
              ),
            );
          }
          return true;
        }
        case "Tag": {
          const t = note.slice(from + 1, to);
          tags.push({ folded: foldTag(t), display: t });
          return false;
        }
        case "Task": {
          const line = lineOf(starts, from);
          const ls = starts[line] ?? 0;
          const le = note.indexOf("\n", ls);
          let rawLine = note.slice(ls, le < 0 ? note.length : le);
          if (rawLine.endsWith("\r")) rawLine = rawLine.slice(0, -1);
          const oversized = rawLine.length > MAX_TASK_LINE;
          if (oversized) rawLine = rawLine.slice(0, MAX_TASK_LINE);
          const marker = node.node.getChild("TaskMarker");
          const mark = marker ? body.slice(marker.from, marker.to) : "[ ]";
          tasks.push({ lineIndex: line, rawLine, completed: /\[[xX]\]/.test(mark), oversized, ...taskFields(rawLine) });
          return true;
        }
        case "Paragraph": {
          // A part of a long paragraph the parser cut does not end the paragraph.
          const after = node.node.nextSibling;
          if (after?.name === "Paragraph" && continuesParagraph(note, to, base + after.from)) return true;
          const text = note.slice(from, to);
          const m = ANCHOR_AT_END.exec(text);
          if (m && m[1]) {
            const preview = text.slice(0, m.index).replace(/\s+/gu, " ").trim().slice(0, PREVIEW_CHARS);
            blockAnchors.push({ blockId: m[1], preview });
          }
          return true;
        }
        default:
          if (/^(ATX|Setext)Heading\d$/.test(node.name)) {
            headings.push({ text: headingText(node, body), level: Number(node.name.slice(-1)) });
          }
          return true;
      }
    },
    leave(node) {
      if (node.name === "Table") tableDepth--;
    },
  });

  const flags = flagsOf(properties);
  const live = flags.trashed === null && flags.deleted === null;
  const template = propertyText(properties, "template") === "true" || flags.kind === "template";
  return {
    title,
    folder,
    titleKey: title === null ? null : titleKey(title),
    wikilinks,
    tags: dedupeTags(tags),
    properties,
    blockAnchors,
    tasks,
    headings,
    live,
    flags,
    grantable: live && !template,
    template,
  };
}

function dedupeTags(tags: TagEntry[]): TagEntry[] {
  const seen = new Set<string>();
  return tags.filter((t) => {
    const k = `${t.folded}\u0000${t.display}`;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}
