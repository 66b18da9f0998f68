// The rendered view of a note: DOM built node by node from the markdown
// parser's tree (text only ever becomes text nodes), then passed through
// DOMPurify. Raw HTML in a note shows as the text it is; links keep only
// web and mail addresses; images show their description, never load.
import type { SyntaxNode } from "@lezer/common";
import createDOMPurify from "dompurify";
import { splitFrontmatter } from "../state/notes-text";
import { parseProperties } from "../indices/frontmatter";
import { cutParser } from "./markdown";
import { continuesParagraph } from "./paragraphs";

export interface RenderOptions {
  /** The note a wiki link's target names, or null. */
  resolveWiki?(target: string): string | null;
  openNote?(id: string): void;
  /** What the vault knows of an embedded attachment, or null. */
  attachment?(id: string): { name: string; contentType: string } | null;
  /** A task box was ticked or unticked: the offset of its marker ("[ ]") in the note's text. */
  toggleTask?(at: number): void;
  /** Each table cell says where its text lies in the markdown (data-source-from, data-source-to). */
  cellOffsets?: boolean;
  /** With this, each code block has a button that hands its text here (to the clipboard). */
  copyCode?(text: string): Promise<void>;
}

/** The only source an embedded attachment loads from: the back end's scheme. */
export function attachmentUrl(id: string): string {
  return `attachment://localhost/${id}`;
}

const ATTACHMENT_URL = /^attachment:\/\/localhost\/[0-9a-f]{64}$/;
const ATTACHMENT_EMBED = /^att:([0-9a-f]{64})(?:\|.*)?$/s;

const SAFE_URL = /^(?:https?:|mailto:|tel:)/i;

// Table rows split their cells at every "|" before inline parsing, which
// would cut "[[Note|shown]]" in two: inside wiki links the bar is parsed as
// this stand-in (one code unit, so positions stay) and shown as "|" again.
const BAR = "\ue000";

function plain(s: string): string {
  return s.includes(BAR) ? s.replaceAll(BAR, "|") : s;
}

function shieldWikiBars(md: string): string {
  return md.replace(/\[\[[^\]\n]*\]\]/g, (m) => m.replaceAll("|", BAR));
}

const BLOCK_TAG: Record<string, string> = {
  Paragraph: "p",
  ATXHeading1: "h1",
  ATXHeading2: "h2",
  ATXHeading3: "h3",
  ATXHeading4: "h4",
  ATXHeading5: "h5",
  ATXHeading6: "h6",
  SetextHeading1: "h1",
  SetextHeading2: "h2",
  Blockquote: "blockquote",
  BulletList: "ul",
  OrderedList: "ol",
  ListItem: "li",
};

const INLINE_TAG: Record<string, string> = {
  Emphasis: "em",
  StrongEmphasis: "strong",
  Strikethrough: "del",
  InlineCode: "code",
  Superscript: "sup",
  Subscript: "sub",
};

// Syntax that shows nothing of its own.
const MARKS = new Set([
  "HeaderMark",
  "EmphasisMark",
  "CodeMark",
  "QuoteMark",
  "ListMark",
  "LinkMark",
  "StrikethroughMark",
  "TaskMarker",
  "TableDelimiter",
  "SuperscriptMark",
  "SubscriptMark",
  "CodeInfo",
]);

class Renderer {
  constructor(
    private readonly doc: Document,
    private readonly text: string,
    private readonly opts: RenderOptions,
    /** Where the body starts in the note's text (task offsets are the note's). */
    private readonly bodyStart = 0,
  ) {}

  el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string): HTMLElementTagNameMap[K] {
    const e = this.doc.createElement(tag);
    if (cls) e.className = cls;
    return e;
  }

  /** Text with its wiki links ([[Target|shown]]) made into links to notes. */
  appendText(parent: Node, raw: string): void {
    if (raw === "") return;
    const s = plain(raw);
    const re = /(!?)\[\[([^\]\n]+?)\]\]/g;
    let at = 0;
    for (let m = re.exec(s); m; m = re.exec(s)) {
      if (m.index > at) parent.appendChild(this.doc.createTextNode(s.slice(at, m.index)));
      const inner = m[2] ?? "";
      const att = m[1] === "!" ? ATTACHMENT_EMBED.exec(inner) : null;
      if (att) {
        this.embed(parent, att[1] ?? "");
        at = m.index + m[0].length;
        continue;
      }
      if (m[1] === "!") parent.appendChild(this.doc.createTextNode("!"));
      const bar = inner.indexOf("|");
      const target = (bar < 0 ? inner : inner.slice(0, bar)).split("#")[0]?.trim() ?? "";
      const shown = bar < 0 ? inner : inner.slice(bar + 1);
      const id = this.opts.resolveWiki?.(target) ?? null;
      if (id !== null) {
        const b = this.el("button", "md-wikilink");
        b.type = "button";
        b.textContent = shown;
        b.dataset["noteId"] = id;
        parent.appendChild(b);
      } else {
        const span = this.el("span", "md-wikilink missing");
        span.textContent = shown;
        span.title = `No note named “${target}”`;
        parent.appendChild(span);
      }
      at = m.index + m[0].length;
    }
    if (at < s.length) parent.appendChild(this.doc.createTextNode(s.slice(at)));
  }

  /**
   * An attachment the note embeds, loaded from the back end's scheme: an
   * image, a PDF in a frame, a sound with its controls; anything else by name.
   */
  embed(parent: Node, id: string): void {
    const known = this.opts.attachment?.(id) ?? null;
    const name = known?.name ?? "Attachment";
    const type = known?.contentType ?? "";
    const fig = this.el("span", "md-attachment");
    fig.dataset["attachmentId"] = id;
    if (type.startsWith("image/")) {
      const img = this.el("img");
      img.src = attachmentUrl(id);
      img.alt = name;
      img.title = name;
      fig.appendChild(img);
    } else if (type === "application/pdf") {
      const frame = this.el("iframe");
      frame.src = attachmentUrl(id);
      frame.title = name;
      fig.appendChild(frame);
    } else if (type.startsWith("audio/")) {
      const audio = this.el("audio");
      audio.src = attachmentUrl(id);
      audio.controls = true;
      audio.setAttribute("aria-label", name);
      fig.appendChild(audio);
    } else {
      fig.textContent = known ? `[${name}]` : "[an attachment this vault does not hold]";
    }
    parent.appendChild(fig);
  }

  /**
   * The node's children, with the text between them. A bracket pair that
   * links nowhere (a reference without a definition, the inner brackets of
   * a wiki link) stays text, joined with the text around it.
   */
  inline(node: SyntaxNode, parent: Node, from = node.from, to = node.to): void {
    let pos = from;
    let pending = "";
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.to <= from || c.from >= to) continue;
      if (c.from > pos) pending += this.text.slice(pos, c.from);
      if (c.name === "Link" && !c.getChild("URL")) {
        pending += this.text.slice(Math.max(c.from, pos), c.to);
      } else {
        this.appendText(parent, pending);
        pending = "";
        this.inlineNode(c, parent);
      }
      pos = Math.max(pos, c.to);
    }
    if (pos < to) pending += this.text.slice(pos, to);
    this.appendText(parent, pending);
  }

  inlineNode(node: SyntaxNode, parent: Node): void {
    const name = node.name;
    if (MARKS.has(name)) return;
    const tag = INLINE_TAG[name];
    if (tag) {
      const e = this.el(tag as "em");
      if (name === "InlineCode") this.codeText(node, e);
      else this.inline(node, e);
      parent.appendChild(e);
      return;
    }
    switch (name) {
      case "Link":
        return this.link(node, parent);
      case "Image": {
        // "![[…]]" parses as an image without an address: it is an embed.
        const raw = this.text.slice(node.from, node.to);
        if (/^!\[\[[^\]\n]+\]\]$/.test(raw)) {
          this.appendText(parent, raw);
          return;
        }
        const span = this.el("span", "md-image");
        span.textContent = `[${this.label(node) || "image"}]`;
        parent.appendChild(span);
        return;
      }
      case "Autolink":
      case "URL": {
        const url = plain(this.text.slice(node.from, node.to)).replace(/^<|>$/g, "");
        this.anchor(parent, url, url);
        return;
      }
      case "HardBreak":
        parent.appendChild(this.el("br"));
        return;
      case "Escape":
        parent.appendChild(this.doc.createTextNode(plain(this.text.slice(node.from + 1, node.to))));
        return;
      case "Entity":
        parent.appendChild(this.doc.createTextNode(decodeEntity(this.text.slice(node.from, node.to))));
        return;
      default:
        // HTML tags, comments and anything unknown: the note's own characters.
        this.inline(node, parent);
    }
  }

  codeText(node: SyntaxNode, parent: Node): void {
    let from = node.from;
    let to = node.to;
    const first = node.firstChild;
    const last = node.lastChild;
    if (first?.name === "CodeMark") from = first.to;
    if (last?.name === "CodeMark" && last !== first) to = last.from;
    parent.appendChild(this.doc.createTextNode(plain(this.text.slice(from, to))));
  }

  label(node: SyntaxNode): string {
    const marks = node.getChildren("LinkMark");
    const open = marks[0];
    const close = marks[1];
    if (!open || !close) return "";
    return plain(this.text.slice(open.to, close.from));
  }

  link(node: SyntaxNode, parent: Node): void {
    const marks = node.getChildren("LinkMark");
    const open = marks[0];
    const close = marks[1];
    const urlNode = node.getChild("URL");
    const url = urlNode ? plain(this.text.slice(urlNode.from, urlNode.to)) : "";
    const holder = this.doc.createDocumentFragment();
    if (open && close) this.inline(node, holder, open.to, close.from);
    else this.inline(node, holder);
    this.anchor(parent, url, holder);
  }

  anchor(parent: Node, url: string, content: string | Node): void {
    if (SAFE_URL.test(url)) {
      const a = this.el("a");
      a.href = url;
      a.rel = "noopener noreferrer";
      a.title = url;
      if (typeof content === "string") a.textContent = content;
      else a.appendChild(content);
      parent.appendChild(a);
    } else if (typeof content === "string") {
      this.appendText(parent, content);
    } else {
      parent.appendChild(content);
    }
  }

  block(node: SyntaxNode, parent: Node): void {
    const name = node.name;
    // A part of a long paragraph the parser cut goes on the paragraph before it.
    const prev = name === "Paragraph" ? node.prevSibling : null;
    const last = parent.lastChild;
    if (prev?.name === "Paragraph" && last?.nodeName === "P" && continuesParagraph(this.text, prev.to, node.from)) {
      last.appendChild(this.doc.createTextNode("\n"));
      this.inline(node, last);
      return;
    }
    const tag = BLOCK_TAG[name];
    if (tag) {
      const e = this.el(tag as "p");
      if (name === "ListItem") {
        const task = node.getChild("Task");
        for (let c = node.firstChild; c; c = c.nextSibling) {
          if (c.name === "ListMark") continue;
          if (c.name === "Task") this.task(c, e);
          else this.block(c, e);
        }
        if (task) e.className = "md-task-item";
      } else if (name === "Blockquote" || name === "BulletList" || name === "OrderedList") {
        for (let c = node.firstChild; c; c = c.nextSibling) if (!MARKS.has(c.name)) this.block(c, e);
        if (name === "OrderedList") {
          const first = node.firstChild?.getChild("ListMark");
          const n = first ? Number.parseInt(this.text.slice(first.from, first.to), 10) : 1;
          if (Number.isFinite(n) && n !== 1) (e as unknown as HTMLOListElement).start = n;
        }
      } else {
        this.inline(node, e);
        if (name.startsWith("ATX")) trimEnd(e);
      }
      parent.appendChild(e);
      return;
    }
    switch (name) {
      case "FencedCode":
      case "CodeBlock": {
        const pre = this.el("pre");
        const code = this.el("code");
        const parts: string[] = [];
        for (let c = node.firstChild; c; c = c.nextSibling) if (c.name === "CodeText") parts.push(this.text.slice(c.from, c.to));
        code.textContent = plain(name === "CodeBlock" && parts.length === 0 ? this.text.slice(node.from, node.to) : parts.join(""));
        pre.appendChild(code);
        if (!this.opts.copyCode) {
          parent.appendChild(pre);
          return;
        }
        const block = this.el("div", "md-codeblock");
        const copy = this.el("button", "md-copy-code");
        copy.type = "button";
        copy.textContent = "Copy";
        copy.setAttribute("aria-label", "Copy the code");
        block.append(copy, pre);
        parent.appendChild(block);
        return;
      }
      case "HorizontalRule":
        parent.appendChild(this.el("hr"));
        return;
      case "Table":
        return this.table(node, parent);
      case "Task": {
        const p = this.el("p");
        this.task(node, p);
        parent.appendChild(p);
        return;
      }
      case "LinkReference":
        return;
      default: {
        // HTML blocks, comments and the rest: shown as their text.
        const p = this.el("p", name === "HTMLBlock" || name === "CommentBlock" ? "md-raw" : undefined);
        p.textContent = plain(this.text.slice(node.from, node.to));
        parent.appendChild(p);
      }
    }
  }

  task(node: SyntaxNode, parent: Node): void {
    const marker = node.getChild("TaskMarker");
    const box = this.el("input");
    const done = marker ? /x/i.test(this.text.slice(marker.from, marker.to)) : false;
    box.setAttribute("type", "checkbox");
    if (marker && this.opts.toggleTask) box.dataset["taskAt"] = String(this.bodyStart + marker.from);
    else box.setAttribute("disabled", "");
    if (done) box.setAttribute("checked", "");
    box.setAttribute("aria-label", done ? "Done" : "Not done");
    parent.appendChild(box);
    const span = this.el("span");
    this.inline(node, span, marker ? marker.to : node.from, node.to);
    parent.appendChild(span);
  }

  table(node: SyntaxNode, parent: Node): void {
    const table = this.el("table");
    const aligns: string[] = [];
    const delim = node.getChild("TableDelimiter");
    if (delim) {
      for (const cell of this.text.slice(delim.from, delim.to).split("|").map((s) => s.trim()).filter((s) => s !== ""))
        aligns.push(cell.startsWith(":") && cell.endsWith(":") ? "center" : cell.endsWith(":") ? "right" : cell.startsWith(":") ? "left" : "");
    }
    let body: HTMLTableSectionElement | null = null;
    for (let r = node.firstChild; r; r = r.nextSibling) {
      if (r.name !== "TableHeader" && r.name !== "TableRow") continue;
      const header = r.name === "TableHeader";
      const tr = this.el("tr");
      let i = 0;
      for (let c = r.firstChild; c; c = c.nextSibling) {
        if (c.name !== "TableCell") continue;
        const cell = this.el(header ? "th" : "td");
        const align = aligns[i++];
        if (align) cell.className = `md-align-${align}`;
        if (this.opts.cellOffsets) {
          cell.dataset["sourceFrom"] = String(this.bodyStart + c.from);
          cell.dataset["sourceTo"] = String(this.bodyStart + c.to);
        }
        this.inline(c, cell);
        tr.appendChild(cell);
      }
      if (header) {
        const head = this.el("thead");
        head.appendChild(tr);
        table.appendChild(head);
      } else {
        if (!body) {
          body = this.el("tbody");
          table.appendChild(body);
        }
        body.appendChild(tr);
      }
    }
    parent.appendChild(table);
  }
}

const NAMED: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: "\u00a0",
  copy: "©",
  reg: "®",
  trade: "™",
  mdash: "—",
  ndash: "–",
  hellip: "…",
  laquo: "«",
  raquo: "»",
  euro: "€",
};

/** An entity's character; one it does not know stays as written. */
export function decodeEntity(e: string): string {
  const m = /^&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([A-Za-z][A-Za-z0-9]*));$/.exec(e);
  if (!m) return e;
  if (m[3] !== undefined) return NAMED[m[3]] ?? e;
  const code = m[1] !== undefined ? Number.parseInt(m[1], 10) : Number.parseInt(m[2] ?? "", 16);
  if (!Number.isFinite(code) || code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return "\ufffd";
  return String.fromCodePoint(code);
}

function trimEnd(e: HTMLElement): void {
  const last = e.lastChild;
  if (last && last.nodeType === 3) last.textContent = (last.textContent ?? "").replace(/[\s#]+$/, "");
  const first = e.firstChild;
  if (first && first.nodeType === 3) first.textContent = (first.textContent ?? "").replace(/^\s+/, "");
}

let purifier: ReturnType<typeof createDOMPurify> | null = null;

const SANITISE = {
  FORBID_TAGS: ["style", "form", "object", "embed", "svg", "math", "video", "source", "track"],
  FORBID_ATTR: ["style", "srcset"],
  ADD_TAGS: ["iframe"],
};

function purify(): ReturnType<typeof createDOMPurify> {
  if (!purifier) {
    purifier = createDOMPurify(window as unknown as Window & typeof globalThis);
    // Nothing in the view loads from elsewhere or runs.
    purifier.addHook("uponSanitizeAttribute", (_node, data) => {
      if (data.attrName === "href" && !SAFE_URL.test(data.attrValue)) data.keepAttr = false;
      // Embedded attachments load from the scheme only, never as data: or blob: copies.
      if (data.attrName === "src") {
        if (ATTACHMENT_URL.test(data.attrValue)) data.forceKeepAttr = true;
        else data.keepAttr = false;
      }
    });
  }
  return purifier;
}

/** The note's markdown as sanitised DOM inside `container` (whose children are replaced). */
export function renderMarkdown(container: HTMLElement, markdown: string, opts: RenderOptions = {}): void {
  const doc = container.ownerDocument;
  const root = doc.createElement("div");
  root.className = "md-rendered";
  const s = splitFrontmatter(markdown);
  if (s.frontmatter !== null) root.appendChild(propertiesBlock(doc, s.frontmatter));
  const body = shieldWikiBars(markdown.slice(s.bodyStart));
  // Read whole, a paragraph of thousands of links took the parser seconds.
  const tree = cutParser.parse(body);
  const r = new Renderer(doc, body, opts, s.bodyStart);
  for (let c = tree.topNode.firstChild; c; c = c.nextSibling) r.block(c, root);
  purify().sanitize(root, {
    IN_PLACE: true,
    FORBID_TAGS: SANITISE.FORBID_TAGS,
    FORBID_ATTR: SANITISE.FORBID_ATTR,
    ADD_TAGS: SANITISE.ADD_TAGS,
  });
  container.replaceChildren(root);
}

/**
 * HTML rendered elsewhere (the note view's own output, handed back) as
 * DOM inside `container`, through the note view's sanitiser and settings.
 */
export function insertRenderedHtml(container: HTMLElement, html: string): void {
  const fragment = purify().sanitize(html, {
    RETURN_DOM_FRAGMENT: true,
    FORBID_TAGS: SANITISE.FORBID_TAGS,
    FORBID_ATTR: SANITISE.FORBID_ATTR,
    ADD_TAGS: SANITISE.ADD_TAGS,
  });
  if (fragment) container.replaceChildren(container.ownerDocument.importNode(fragment, true));
  else container.replaceChildren();
}

/** A note's frontmatter as a block of properties: each key beside its value or values. */
export function propertiesBlock(doc: Document, frontmatter: string): HTMLElement {
  const props = parseProperties(frontmatter);
  if (props.length === 0) {
    const pre = doc.createElement("pre");
    pre.className = "md-frontmatter";
    pre.textContent = frontmatter.replace(/\n$/, "");
    return pre;
  }
  const dl = doc.createElement("dl");
  dl.className = "md-properties";
  dl.setAttribute("aria-label", "Properties");
  for (const p of props) {
    const dt = doc.createElement("dt");
    dt.textContent = p.key;
    const dd = doc.createElement("dd");
    dd.textContent = p.elements ? p.elements.map((e) => e.value).join(", ") : (p.value ?? "");
    dl.append(dt, dd);
  }
  return dl;
}

/** Clicks on wiki links in a rendered view open their note; a code block's button copies its code. */
export function wireRendered(container: HTMLElement, opts: RenderOptions): () => void {
  const onClick = (e: Event) => {
    const t = e.target as HTMLElement | null;
    const copy = t?.closest?.("button.md-copy-code") as HTMLElement | null;
    if (copy) {
      e.preventDefault();
      const done = opts.copyCode?.(copy.parentElement?.querySelector("pre > code")?.textContent ?? "");
      done?.then(
        () => (copy.textContent = "Copied"),
        () => (copy.textContent = "Not copied"),
      );
      return;
    }
    const link = t?.closest?.("button.md-wikilink") as HTMLElement | null;
    if (link?.dataset["noteId"]) {
      e.preventDefault();
      opts.openNote?.(link.dataset["noteId"]);
      return;
    }
    // A web link would take the whole window away from Kelo.
    if (t?.closest?.("a")) e.preventDefault();
  };
  const onChange = (e: Event) => {
    const at = (e.target as HTMLElement | null)?.dataset?.["taskAt"];
    if (at !== undefined) opts.toggleTask?.(Number(at));
  };
  container.addEventListener("click", onClick);
  container.addEventListener("change", onChange);
  return () => {
    container.removeEventListener("click", onClick);
    container.removeEventListener("change", onChange);
  };
}
