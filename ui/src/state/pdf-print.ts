// What the print page decides on its own: whether the note's text already
// opens with its title, which then is not printed a second time above it.

/** Text compared as a reader sees it: runs of white space as one space, trimmed. */
function seen(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

/**
 * Whether the rendered note needs the title printed above it: not when its
 * first element is a heading reading the same.
 */
export function needsTitleHeading(title: string | null, body: Element): boolean {
  if (title === null || seen(title) === "") return false;
  const first = firstContent(body);
  if (first === null || !/^H[1-6]$/.test(first.tagName.toUpperCase())) return true;
  return seen(first.textContent ?? "") !== seen(title);
}

/** The first element of the note's text: inside the renderer's wrapper, past its properties block. */
function firstContent(body: Element): Element | null {
  let el = body.firstElementChild;
  while (el !== null) {
    if (el.classList.contains("md-rendered")) {
      el = el.firstElementChild;
      continue;
    }
    if (el.classList.contains("md-properties") || el.classList.contains("md-frontmatter")) {
      el = el.nextElementSibling;
      continue;
    }
    return el;
  }
  return null;
}

/**
 * Each heading wrapped together with the block after it, so that a page
 * break falls before the heading rather than between it and its text: the
 * print engine keeps a wrapped pair on one page but does not honour an
 * "avoid" break after an element. A heading followed by another heading
 * takes that one's text along too.
 */
export function keepHeadingsWithText(root: Element): void {
  const isHeading = (el: Element | null) => el !== null && /^H[1-6]$/.test(el.tagName.toUpperCase());
  for (const container of [root, ...Array.from(root.querySelectorAll(".md-rendered"))]) {
    let el = container.firstElementChild;
    while (el !== null) {
      if (!isHeading(el)) {
        el = el.nextElementSibling;
        continue;
      }
      const keep = root.ownerDocument.createElement("div");
      keep.className = "pdf-keep";
      container.insertBefore(keep, el);
      // The run of headings, then the first block of text after them.
      let next: Element | null = el;
      while (next !== null && isHeading(next)) {
        const after: Element | null = next.nextElementSibling;
        keep.appendChild(next);
        next = after;
      }
      if (next !== null) {
        const after: Element | null = next.nextElementSibling;
        keep.appendChild(next);
        next = after;
      }
      el = next;
    }
  }
}

/**
 * Each embedded document (a PDF attachment's frame) replaced by its name:
 * the print engine draws a frame as an empty box.
 */
export function embedsByName(root: Element): void {
  for (const frame of Array.from(root.querySelectorAll("iframe"))) {
    const name = root.ownerDocument.createElement("span");
    name.className = "pdf-embed-name";
    name.textContent = `${frame.getAttribute("title") || "Attachment"} (PDF attachment)`;
    frame.replaceWith(name);
  }
}

/**
 * The tallest a part of a table may be to fit a page, in CSS pixels: the
 * shorter of A4's and Letter's page less the print margins (18 mm above,
 * 22 mm below), with room to spare for rounding in the print engine.
 */
export const PAGE_BODY_PX = (((279.4 - 40) * 96) / 25.4) * 0.94;

/**
 * Each table taller than a page cut into parts of whole rows that each fit
 * one, every part starting a page under a copy of the table's header; a
 * shorter table kept whole on one page. The print engine neither repeats a
 * header on the next page nor keeps a row from being cut in two, but keeps
 * a block whole and starts one on a new page when told. `heightOf` measures
 * an element as laid out at the page's width.
 */
export function splitTablesForPages(root: Element, pageHeight: number, heightOf: (el: Element) => number): void {
  const doc = root.ownerDocument;
  const child = (el: Element, tag: string) => Array.from(el.children).filter((c) => c.tagName.toUpperCase() === tag);
  for (const table of Array.from(root.querySelectorAll("table"))) {
    const body = child(table, "TBODY")[0];
    const wrap = (cls: string) => {
      const box = doc.createElement("div");
      box.className = cls;
      return box;
    };
    if (!body || heightOf(table) <= pageHeight) {
      const keep = wrap("pdf-keep");
      table.replaceWith(keep);
      keep.appendChild(table);
      continue;
    }
    // A heading kept with the table goes to the new page with its first part.
    const parent = table.parentElement;
    const keep = parent?.classList.contains("pdf-keep") && parent.lastElementChild === table ? parent : null;
    const head = child(table, "THEAD")[0] ?? null;
    const headHeight = head ? heightOf(head) : 0;
    const parts: Element[][] = [[]];
    let used = headHeight + (keep ? Math.max(0, heightOf(keep) - heightOf(table)) : 0);
    for (const row of child(body, "TR")) {
      const h = heightOf(row);
      const part = parts[parts.length - 1]!;
      if (part.length > 0 && used + h > pageHeight) {
        parts.push([row]);
        used = headHeight + h;
      } else {
        part.push(row);
        used += h;
      }
    }
    const pieces = parts.map((rows, i) => {
      const part = table.cloneNode(false) as Element;
      for (const col of child(table, "COLGROUP")) part.appendChild(col.cloneNode(true));
      if (head) part.appendChild(head.cloneNode(true));
      const b = doc.createElement("tbody");
      for (const r of rows) b.appendChild(r);
      part.appendChild(b);
      const box = wrap(i === 0 && keep ? "pdf-table-first" : "pdf-table-part");
      box.appendChild(part);
      return box;
    });
    if (keep) {
      keep.classList.add("pdf-table-start");
      table.replaceWith(pieces[0]!);
      keep.after(...pieces.slice(1));
    } else table.replaceWith(...pieces);
  }
}
