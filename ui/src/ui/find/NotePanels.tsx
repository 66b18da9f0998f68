// The panel beside an open note, one tab at a time: the notes that link to
// it, the links it holds, its outline, its tags and properties, the files it
// embeds, and its earlier versions.
import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { NoteFacts, WikilinkEdge } from "../../api/commands";
import { titleKey } from "../../indices/keys";
import { pageExtractor } from "../../indices/facts";
import { historyNoteId } from "../../state/find";
import { HistoryModel, versionText } from "../../state/find-history";
import { useApp } from "../context";
import { askBacklinkCandidates, askForward } from "../../state/find-indices";
import { NoteLink, noteLabel, Status, useAsk, useNoteIndex, useSettled } from "./common";
import { attachmentName } from "../../state/attachments";
import { activePrefs } from "../../state/prefs";
import { activeTab, pickedTab, NO_LAYOUT, PANEL_MAX_WIDTH, PANEL_MIN_WIDTH, panelTabs, panelWidth } from "../../state/right-panel";
import { notesFor } from "../../state/app-notes";
import { BUSY_AGAIN_TEXT, BUSY_TEXT, NOT_READY_TEXT, TagSuggestions } from "../../state/tag-suggestions";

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

export interface BacklinkRow {
  source: string;
  /** How often that note links here. */
  times: number;
}

// Titles as a person reads a list: "Page 2" before "Page 10", letter case aside.
const byTitle = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/**
 * One row per note that links here, with how often it does, by title (an
 * answer's order is the back end's map order, which says nothing to a
 * person); the note itself and the notes put away are left out. A note may
 * hold thousands of links to one note.
 */
export function backlinkRows(
  edges: readonly { source: string }[],
  noteId: string,
  hidden: ReadonlySet<string>,
  titles: ReadonlyMap<string, string | null> = new Map(),
): BacklinkRow[] {
  const rows = new Map<string, BacklinkRow>();
  for (const { source } of edges) {
    if (source === noteId || hidden.has(source)) continue;
    const row = rows.get(source);
    if (row) row.times++;
    else rows.set(source, { source, times: 1 });
  }
  const label = (id: string) => noteLabel(titles.get(id));
  return [...rows.values()].sort((a, b) => byTitle.compare(label(a.source), label(b.source)) || (a.source < b.source ? -1 : a.source > b.source ? 1 : 0));
}

/** The line above the backlinks: how many notes link here, and how many links that is. */
export function backlinkTotal(rows: readonly BacklinkRow[]): string {
  const links = rows.reduce((n, r) => n + r.times, 0);
  const notes = rows.length === 1 ? "1 note links here" : `${rows.length.toLocaleString()} notes link here`;
  return links === rows.length ? `${notes}.` : `${notes}, ${links.toLocaleString()} links.`;
}

/** How long a note stays open before its links are asked for. */
export const PANELS_DELAY_MS = 200;

export interface OutlineEntry {
  level: number;
  text: string;
  from: number;
}

export interface PanelNote {
  noteId: string;
  /** The note's text now (what the outline and tags are read from). */
  text: () => string;
  /** Bumped when the text was saved: the panel reads it again. */
  saved: number;
  outline: () => OutlineEntry[];
  reveal: (from: number) => void;
  /** Adds a tag to the note's frontmatter, saved like typing; absent where the note cannot be edited. */
  addTag?: (tag: string) => void;
}

const PANEL_KEY_STEP = 16;

/** The panel, with its tabs and its resize handle; nothing when hidden. */
export function RightPanel(props: PanelNote): JSX.Element | null {
  const m = activePrefs.value;
  const p = m?.record.value;
  const tabs = panelTabs(p);
  const layout = p?.editor_layout ?? NO_LAYOUT;
  // The tab and width follow a click at once; the settings catch up.
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());
  if (layout.right_collapsed || tabs.length === 0) return null;
  const shown = tabs.find((t) => t.id === pickedTab.value)?.id ?? activeTab(p, tabs);
  const width = dragWidth ?? panelWidth(layout.right_width);

  const choose = (id: string, focus = false) => {
    pickedTab.value = id;
    if (focus) tabRefs.current.get(id)?.focus();
    if (m && p?.right_panel_active_tab !== id) void m.write("right-panel-tab", "prefs", "set_right_panel_active_tab", { value: id });
  };
  const keepWidth = (w: number) => {
    setDragWidth(null);
    if (m && w !== panelWidth(layout.right_width)) void m.write("editor-layout", "prefs", "set_editor_layout", { layout: { ...layout, right_width: w } });
  };
  const onTabKey = (e: KeyboardEvent, i: number) => {
    const step = e.key === "ArrowDown" || e.key === "ArrowRight" ? 1 : e.key === "ArrowUp" || e.key === "ArrowLeft" ? -1 : 0;
    const to = e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : step === 0 ? null : (i + step + tabs.length) % tabs.length;
    const t = to === null ? undefined : tabs[to];
    if (!t) return;
    e.preventDefault();
    choose(t.id, true);
  };

  return (
    <aside class="right-panel" aria-label="Beside the note" style={{ width: `${width}px` }}>
      <div
        class="right-panel-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Width of the panel"
        aria-valuemin={PANEL_MIN_WIDTH}
        aria-valuemax={PANEL_MAX_WIDTH}
        aria-valuenow={width}
        tabIndex={0}
        onKeyDown={(e) => {
          const d = e.key === "ArrowLeft" ? PANEL_KEY_STEP : e.key === "ArrowRight" ? -PANEL_KEY_STEP : 0;
          if (d === 0) return;
          e.preventDefault();
          keepWidth(panelWidth(width + d));
        }}
        onPointerDown={(e) => {
          const el = e.currentTarget as HTMLElement;
          const x0 = e.clientX;
          let w = width;
          el.setPointerCapture(e.pointerId);
          const move = (ev: PointerEvent) => {
            w = panelWidth(width + (x0 - ev.clientX));
            setDragWidth(w);
          };
          const up = () => {
            el.removeEventListener("pointermove", move);
            el.removeEventListener("pointerup", up);
            keepWidth(w);
          };
          el.addEventListener("pointermove", move);
          el.addEventListener("pointerup", up);
        }}
      />
      <div class="right-panel-tabs" role="tablist" aria-label="Panel tabs">
        {tabs.map((t, i) => (
          <button
            key={t.id}
            ref={(el) => {
              if (el) tabRefs.current.set(t.id, el);
              else tabRefs.current.delete(t.id);
            }}
            type="button"
            role="tab"
            id={`panel-tab-${t.id}`}
            aria-selected={shown === t.id ? "true" : "false"}
            aria-controls="right-panel-body"
            tabIndex={shown === t.id ? 0 : -1}
            onClick={() => choose(t.id)}
            onKeyDown={(e) => onTabKey(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div class="right-panel-body" id="right-panel-body" role="tabpanel" aria-labelledby={`panel-tab-${shown ?? ""}`}>
        {shown === "backlinks" && <Backlinks noteId={props.noteId} />}
        {shown === "outgoing" && <Outgoing noteId={props.noteId} />}
        {shown === "outline" && <Outline {...props} />}
        {shown === "tags" && <TagsAndProperties {...props} />}
        {shown === "attachments" && <Attachments {...props} />}
        {shown === "history" && <Versions noteId={props.noteId} />}
      </div>
    </aside>
  );
}

function Backlinks({ noteId }: { noteId: string }) {
  // The note's text goes on screen first; its links follow, for a note
  // that stays open.
  const settled = useSettled(noteId, PANELS_DELAY_MS);
  const { titles, hidden } = useNoteIndex(settled);
  const own = titles.get(noteId);
  const key = own ? titleKey(own) : null;
  const back = useAsk(askBacklinkCandidates(key), [key], settled);
  const rows = useMemo(() => backlinkRows(back.value ?? [], noteId, hidden, titles), [back.value, noteId, hidden, titles]);
  return (
    <section aria-label="Linked from">
      {settled && <Status loaded={back} empty="No note links here." count={rows.length} />}
      {settled && rows.length > 0 && (
        <p class="hint" role="status">
          {backlinkTotal(rows)}
        </p>
      )}
      <ul aria-label="Backlinks">
        {rows.map(({ source, times }) => (
          <li key={source}>
            <NoteLink noteId={source} title={titles.get(source)} />
            {times > 1 && <span class="hint"> ({times.toLocaleString()} times)</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Outgoing({ noteId }: { noteId: string }) {
  const settled = useSettled(noteId, PANELS_DELAY_MS);
  const { titles, hidden } = useNoteIndex(settled);
  const out = useAsk(askForward(noteId), [noteId], settled);
  const byKey = useMemo(() => {
    const m = new Map<string, string>();
    for (const [id, t] of titles) if (t && !hidden.has(id)) m.set(titleKey(t), id);
    return m;
  }, [titles, hidden]);
  const links = useMemo(() => outgoingRows(out.value ?? [], byKey), [out.value, byKey]);
  return (
    <section aria-label="Links to">
      {settled && <Status loaded={out} empty="This note links nowhere." count={links.length} />}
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
  );
}

function Outline(props: PanelNote) {
  const [rows, setRows] = useState<OutlineEntry[] | null>(null);
  useEffect(() => setRows(props.outline()), [props.noteId, props.saved]);
  if (rows === null) return null;
  if (rows.length === 0) return <p class="hint">This note has no headings.</p>;
  return (
    <ul class="outline" aria-label="Outline">
      {rows.map((h, i) => (
        <li key={`${i}:${h.from}`} style={{ paddingInlineStart: `${(h.level - 1) * 0.75}rem` }}>
          <button type="button" class="link" onClick={() => props.reveal(h.from)}>
            {h.text || "(empty heading)"}
          </button>
        </li>
      ))}
    </ul>
  );
}

/** The facts of the note's text, read again after each save. */
function useFacts(props: PanelNote): NoteFacts | null {
  const [facts, setFacts] = useState<NoteFacts | null>(null);
  useEffect(() => {
    let live = true;
    pageExtractor()(props.text()).then(
      (f) => live && setFacts(f),
      () => live && setFacts(null),
    );
    return () => {
      live = false;
    };
  }, [props.noteId, props.saved]);
  return facts;
}

function propertyText(e: NoteFacts["properties"][number]): string {
  if (e.elements) return e.elements.map((x) => x.value).join(", ");
  return e.value ?? "";
}

function TagsAndProperties(props: PanelNote) {
  const app = useApp();
  const facts = useFacts(props);
  if (facts === null) return null;
  return (
    <>
      <section aria-label="Tags">
        <h3>Tags</h3>
        {facts.tags.length === 0 ? (
          <p class="hint">No tags.</p>
        ) : (
          <ul class="panel-tags" aria-label="Tags of this note">
            {facts.tags.map((t) => (
              <li key={t.folded}>
                <button type="button" class="link" onClick={() => app.go({ name: "app", page: "tags" })}>
                  #{t.display}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <SuggestedTags {...props} has={new Set(facts.tags.map((t) => t.folded.toLowerCase()))} />
      <section aria-label="Properties">
        <h3>Properties</h3>
        {facts.properties.length === 0 ? (
          <p class="hint">No properties.</p>
        ) : (
          <dl class="panel-properties">
            {facts.properties.map((e) => (
              <div key={e.key}>
                <dt>{e.key}</dt>
                <dd>{propertyText(e)}</dd>
              </div>
            ))}
          </dl>
        )}
      </section>
    </>
  );
}

/** The tag model's suggestions for the note: asked for by themselves when tagging is on, or by the button. */
function SuggestedTags(props: PanelNote & { has: ReadonlySet<string> }) {
  const app = useApp();
  const record = activePrefs.value?.record.value;
  const auto = record?.auto_tag_enabled === true && record?.ai_enabled === true;
  const model = useMemo(() => new TagSuggestions(app.client, props.noteId, props.text), [app, props.noteId]);
  const autoRef = useRef(auto);
  autoRef.current = auto;
  useEffect(() => {
    if (autoRef.current) void model.ask();
    return () => model.close();
  }, [model]);
  // Each save is a change: the note is asked about again once it rests.
  const firstSave = useRef(props.saved);
  useEffect(() => {
    if (props.saved !== firstSave.current && autoRef.current) model.changed();
  }, [model, props.saved]);
  const st = model.state.value;
  const tags = st.kind === "shown" ? st.tags.filter((t) => !props.has.has(t)) : [];
  return (
    <section aria-label="Suggested tags">
      <h3>Suggested tags</h3>
      {st.kind === "asking" && <p role="status" class="hint">Asking the tag model…</p>}
      {st.kind === "busy" && <p role="status" class="hint">{st.retrying ? BUSY_TEXT : BUSY_AGAIN_TEXT}</p>}
      {st.kind === "notReady" && <p role="status" class="hint">{NOT_READY_TEXT}</p>}
      {st.kind === "failed" && <p role="alert" class="error">{st.message}</p>}
      {st.kind === "shown" && tags.length === 0 && <p role="status" class="hint">No tags to suggest.</p>}
      {tags.length > 0 && (
        <ul class="panel-tags tag-suggestions" aria-label="Suggested tags for this note">
          {tags.map((t) => (
            <li key={t}>
              <button type="button" class="chip" disabled={!props.addTag} title={`Add the tag #${t}`} onClick={() => props.addTag?.(t)}>
                #{t}
              </button>
            </li>
          ))}
        </ul>
      )}
      <button type="button" onClick={() => void model.ask()} disabled={st.kind === "asking"}>
        Suggest tags
      </button>
    </section>
  );
}

function Attachments(props: PanelNote) {
  const facts = useFacts(props);
  if (facts === null) return null;
  const ids = [...new Set(facts.wikilinks.filter((e) => e.targetKind === "attachment").map((e) => e.target.slice(4)))];
  if (ids.length === 0) return <p class="hint">This note embeds no files.</p>;
  return (
    <ul aria-label="Attachments of this note">
      {ids.map((id) => (
        <li key={id}>{attachmentName(id) ?? `an attachment (${id.slice(0, 8)})`}</li>
      ))}
    </ul>
  );
}

function Versions({ noteId }: { noteId: string }) {
  const app = useApp();
  const model = useMemo(() => new HistoryModel(app.client, noteId, (id) => notesFor(app).restored(id)), [app, noteId]);
  const settled = useSettled(noteId, PANELS_DELAY_MS);
  useEffect(() => {
    if (settled) void model.load();
  }, [model, settled]);
  const versions = model.versions.value;
  const names = activePrefs.value?.record.value?.device_names ?? {};
  const open = () => {
    historyNoteId.value = noteId;
    app.go({ name: "app", page: "history" });
  };
  return (
    <section aria-label="Versions of this note">
      {model.task.error.value && <p role="alert" class="error">{model.task.error.value}</p>}
      {versions !== null && versions.length === 0 && <p class="hint">No earlier version of this note is kept.</p>}
      <ul class="panel-versions">
        {(versions ?? []).slice(0, 20).map((v) => (
          <li key={v.snapshot_uuid}>{versionText(v, names)}</li>
        ))}
      </ul>
      <button type="button" onClick={open}>
        Open the history
      </button>
    </section>
  );
}
