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
