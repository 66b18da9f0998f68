// What the editor's suggestions ask of the vault: the notes' titles the back
// end resolved, the tags of its indices, and a note's headings and block ids
// through the shared facts extractor.
import type { Client } from "../api/client";
import type { LinkLookups } from "../editor/complete";
import { pageExtractor } from "../indices/facts";
import { titleKey } from "../indices/keys";
import { askTagTree } from "./find-indices";
import type { NotesModel } from "./notes";

export function linkLookups(client: Client, notes: NotesModel, self: { id: string; text(): string | null }): LinkLookups {
  const live = () => [...notes.list.entries.value.values()].filter((e) => e.marker === null && e.title !== "");
  return {
    titles: () => live().map((e) => ({ title: e.title, folder: e.folder })),
    tags: async () => (await askTagTree(client)).map((t) => t.display),
    anchors: async (title) => {
      const key = titleKey(title);
      const e = live().find((x) => titleKey(x.title) === key);
      if (!e) return { headings: [], blocks: [] };
      const text = e.id === self.id ? self.text() ?? "" : await client.call("notes", "note_read", { noteId: e.id });
      const f = await pageExtractor()(text);
      return { headings: f.headings.map((h) => h.text), blocks: f.blockAnchors.map((b) => b.blockId) };
    },
  };
}
