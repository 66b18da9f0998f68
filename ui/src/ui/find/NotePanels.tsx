// Beside an open note: the notes that link to it, the links it holds, and
// the way to its earlier versions.
import type { JSX } from "preact";
import { useMemo } from "preact/hooks";
import type { WikilinkEdge } from "../../api/commands";
import { titleKey } from "../../indices/keys";
import { historyNoteId } from "../../state/find";
import { useApp } from "../context";
import { askBacklinkCandidates, askForward } from "../../state/find-indices";
import { NoteLink, Status, useAsk, useNoteIndex, useSettled } from "./common";
import { attachmentName } from "../../state/attachments";

function edgeText(e: WikilinkEdge): string {
  if (e.targetKind === "attachment") return `${attachmentName(e.target.slice(4)) ?? "an attachment"} (attachment)`;
  const where = e.anchor ? `#${e.anchor}` : e.blockId ? `#^${e.blockId}` : "";
  return e.alias ?? (e.target === "" ? `this note${where}` : `${e.target}${where}`);
}

export interface OutgoingRow {
  key: string;
  edge: WikilinkEdge;
  /** The note it reaches, where one has its title. */
  target: string | undefined;
  /** How often the note holds this link. */
  times: number;
}

/**
 * One row per place the note links to, however often it links there, in
 * the order of first mention (a long note may hold thousands of one link).
 */
export function outgoingRows(links: readonly WikilinkEdge[], byKey: ReadonlyMap<string, string>): OutgoingRow[] {
  const rows = new Map<string, OutgoingRow>();
  for (const edge of links) {
    const target = edge.titleKey !== "" ? byKey.get(edge.titleKey) : undefined;
    const key = target !== undefined ? `n:${target}:${edge.embed ? 1 : 0}` : `t:${edge.targetKind}:${edgeText(edge)}`;
    const row = rows.get(key);
    if (row) row.times++;
    else rows.set(key, { key, edge, target, times: 1 });
  }
  return [...rows.values()];
}

/** How long a note stays open before its links are asked for. */
export const PANELS_DELAY_MS = 200;

export function NotePanels(props: { noteId: string }): JSX.Element | null {
  const app = useApp();
  // The note's text goes on screen first; its links follow, for a note
  // that stays open.
  const settled = useSettled(props.noteId, PANELS_DELAY_MS);
  const { titles, hidden } = useNoteIndex(settled);
  const own = titles.get(props.noteId);
  const key = own ? titleKey(own) : null;
  const back = useAsk(askBacklinkCandidates(key), [key], settled);
  const out = useAsk(askForward(props.noteId), [props.noteId], settled);
  const byKey = useMemo(() => {
    const m = new Map<string, string>();
    for (const [id, t] of titles) if (t && !hidden.has(id)) m.set(titleKey(t), id);
    return m;
  }, [titles, hidden]);

  // One row per linking note, however often it links.
  const sources = [...new Set((back.value ?? []).map((c) => c.source).filter((s) => s !== props.noteId && !hidden.has(s)))];
  const links = useMemo(() => outgoingRows(out.value ?? [], byKey), [out.value, byKey]);
  return (
    <aside class="note-panels" aria-label="Links of this note">
      <section aria-labelledby="backlinks-heading">
        <h2 id="backlinks-heading">Linked from</h2>
        <Status loaded={back} empty="No note links here." count={sources.length} />
        <ul aria-label="Backlinks">
          {sources.map((s) => (
            <li key={s}>
              <NoteLink noteId={s} title={titles.get(s)} />
            </li>
          ))}
        </ul>
      </section>
      <section aria-labelledby="outlinks-heading">
        <h2 id="outlinks-heading">Links to</h2>
        <Status loaded={out} empty="This note links nowhere." count={links.length} />
        <ul aria-label="Outgoing links">
          {links.map(({ key, edge: e, target, times }) => (
            <li key={key}>
              {target ? (
                <NoteLink noteId={target} title={titles.get(target)}>
                  {e.embed ? " (shown inside)" : ""}
                </NoteLink>
              ) : (
                <span class={e.targetKind === "url" ? "link-external" : "link-missing"}>
                  {edgeText(e)}
                  {e.targetKind === "note" || e.targetKind === "markdown" ? " (no such note yet)" : ""}
                </span>
              )}
              {times > 1 && <span class="hint"> ({times.toLocaleString()} times)</span>}
            </li>
          ))}
        </ul>
      </section>
      <button
        type="button"
        onClick={() => {
          historyNoteId.value = props.noteId;
          app.go({ name: "app", page: "history" });
        }}
      >
        History
      </button>
    </aside>
  );
}
