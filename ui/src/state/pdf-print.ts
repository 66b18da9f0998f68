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
