// What the page asks of the desktop around it: links that lead out of the
// application (the web, a mail address, a phone number) open in the
// desktop's own handler, and the window never navigates away (a "kelo:" or
// note link stays inside); text goes to the clipboard; the file manager shows
// a file the program wrote.
import type { Client } from "../api/client";

/** Writes `text` to the desktop's clipboard; the page never reads it back. */
export async function copyText(client: Client, text: string): Promise<void> {
  await client.call("clipboard", "write_text", { text });
}

export async function revealItem(client: Client, path: string): Promise<void> {
  await client.call("opener", "reveal_item_in_dir", { path });
}

const OUTSIDE = /^(?:https?|mailto|tel):/i;

/** The URL to hand to the opener for a clicked link, or null when it stays inside. */
export function outsideUrl(href: string): string | null {
  return OUTSIDE.test(href) ? href : null;
}

/** Opens a web link outside (the desktop's handler for it); a refused one opens nothing. */
export function openOutside(client: Client, href: string): void {
  const url = outsideUrl(href);
  if (url === null) return;
  void client.call("opener", "open_url", { url }).catch(() => {
    // A refused or unhandled link simply does not open.
  });
}

export function openOutsideLinks(client: Client, root: Document = document): void {
  root.addEventListener("click", (e) => {
    // A view that keeps its links from navigating (the rendered note) has
    // called preventDefault already: the link opens outside all the same.
    if (e.button !== 0) return;
    const from = e.target as Element | null;
    const target = typeof from?.closest === "function" ? (from.closest("a[href]") as HTMLAnchorElement | null) : null;
    if (!target) return;
    const url = outsideUrl(target.href);
    if (url === null) return;
    e.preventDefault();
    void client.call("opener", "open_url", { url }).catch(() => {
      // A refused or unhandled link simply does not open.
    });
  });
}
