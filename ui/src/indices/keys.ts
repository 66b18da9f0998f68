// The keys under which the indices match notes and tags. The page and the
// facts worker must compute them alike.

/** The key by which links find a note: the title, composed, trimmed, spaces collapsed, lower case. */
export function titleKey(title: string): string {
  return title.normalize("NFC").trim().replace(/\s+/gu, " ").toLowerCase();
}

/** A tag's key: composed, lower case, levels kept. */
export function foldTag(tag: string): string {
  return tag.normalize("NFC").toLowerCase();
}
