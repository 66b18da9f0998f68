// Saved views: named filters over the vault's notes, shown as a list, a
// table of properties, cards or a board of lanes; created, edited, deleted
// and put in order here, the order and the definitions shared with the
// vault's other devices.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { NoteSummary } from "../../api/commands";
import { describeError } from "../../api/errors";
import type { SavedView, ViewType } from "../../api/settings";
import { indicesVersion } from "../../indices/push";
import { describeFilter, type FilterFacts } from "../../state/filters";
import { loadViewNotes, needsApproval, orderedViews, propertyText } from "../../state/views";
import { activePrefs } from "../../state/prefs";
import { useApp } from "../context";
import { Heading } from "../common";
import { NoteLink, noteLabel } from "./common";
import { FilterEditor, filterToForm, formToFilter, type FilterForm } from "./FilterEditor";

const VIEW_TYPES: { type: ViewType; label: string }[] = [
  { type: "list", label: "List" },
  { type: "table", label: "Table" },
  { type: "cards", label: "Cards" },
  { type: "board", label: "Board" },
];

function useViewNotes(view: SavedView | null): { notes: NoteSummary[] | null; facts: FilterFacts | null; error: string | null } {
  const app = useApp();
  const version = indicesVersion.value;
  const [state, setState] = useState<{ notes: NoteSummary[] | null; facts: FilterFacts | null; error: string | null }>({
    notes: null,
    facts: null,
    error: null,
  });
  const key = view ? JSON.stringify(view) : "";
  useEffect(() => {
    if (!view) return;
    let live = true;
    setState({ notes: null, facts: null, error: null });
    loadViewNotes(app.client, view).then(
      ({ notes, facts }) => live && setState({ notes, facts, error: null }),
      (e: unknown) => live && setState({ notes: null, facts: null, error: describeError(e) }),
    );
    return () => {
      live = false;
    };
  }, [key, version]);
  return state;
}

function ViewBody({ view }: { view: SavedView }) {
  const { notes, facts, error } = useViewNotes(view);
  if (error)
    return (
      <p class="error" role="alert">
        {error}
      </p>
    );
  if (notes === null || facts === null) return <p class="hint">Loading…</p>;
  const count = (
    <p class="hint" role="status">
      {notes.length === 0 ? "No note matches this view." : `${notes.length} ${notes.length === 1 ? "note" : "notes"}`}
    </p>
  );
  const prop = (k: string, id: string) => propertyText(facts.properties.get(k)?.get(id));
  switch (view.view_type) {
    case "table": {
      const columns = view.columns ?? [];
      return (
        <>
          {count}
          <table aria-label={`Notes of ${view.name}`}>
            <thead>
              <tr>
                <th scope="col">Note</th>
                {columns.map((c) => (
                  <th scope="col" key={c}>
                    {c}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {notes.map((n) => (
                <tr key={n.noteId}>
                  <td>
                    <NoteLink noteId={n.noteId} title={n.title} />
                  </td>
                  {columns.map((c) => (
                    <td key={c}>{prop(c, n.noteId)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </>
      );
    }
    case "board": {
      const by = view.group_by ?? "";
      const lanes = new Map<string, NoteSummary[]>();
      for (const l of view.lanes ?? []) lanes.set(l, []);
      for (const n of notes) {
        const v = by === "" ? "" : prop(by, n.noteId);
        let lane = lanes.get(v);
        if (!lane) lanes.set(v, (lane = []));
        lane.push(n);
      }
      return (
        <>
          {count}
          <div class="board" aria-label={`Lanes of ${view.name}`}>
            {[...lanes].map(([lane, list]) => (
              <section key={lane} class="lane" aria-label={lane === "" ? "No value" : lane}>
                <h3>
                  {lane === "" ? "No value" : lane} <span class="count">{list.length}</span>
                </h3>
                <ul>
                  {list.map((n) => (
                    <li key={n.noteId}>
                      <NoteLink noteId={n.noteId} title={n.title} />
                    </li>
                  ))}
                </ul>
              </section>
            ))}
          </div>
        </>
      );
    }
    case "cards":
      return (
        <>
          {count}
          <ul class="cards" aria-label={`Notes of ${view.name}`}>
            {notes.map((n) => (
              <li key={n.noteId} class="card">
                <NoteLink noteId={n.noteId} title={n.title} />
                {n.folder && <span class="hint">{n.folder}</span>}
                {n.tags.length > 0 && <span class="hint">{n.tags.map((t) => `#${t.display}`).join(" ")}</span>}
              </li>
            ))}
          </ul>
        </>
      );
    case "list":
    default:
      return (
        <>
          {count}
          <ul aria-label={`Notes of ${view.name}`}>
            {notes.map((n) => (
              <li key={n.noteId}>
                <NoteLink noteId={n.noteId} title={n.title} />
              </li>
            ))}
          </ul>
        </>
      );
  }
}

interface Draft {
  view: SavedView;
  form: FilterForm | null;
  isNew: boolean;
  columns: string;
}

function listText(s: string): string[] {
  return s
    .split(",")
    .map((x) => x.trim())
    .filter((x) => x !== "");
}

function ViewForm(props: { draft: Draft; onDraft: (d: Draft) => void; onSave: () => void; onCancel: () => void }) {
  const { draft, onDraft } = props;
  const v = draft.view;
  const set = (patch: Partial<SavedView>) => onDraft({ ...draft, view: { ...v, ...patch } });
  return (
    <form
      class="view-form"
      aria-label={draft.isNew ? "New view" : `Edit ${v.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave();
      }}
    >
      <div class="field">
        <label for="view-name">Name</label>
        <input id="view-name" required value={v.name} onInput={(e) => set({ name: (e.currentTarget as HTMLInputElement).value })} />
      </div>
      <div class="field">
        <label for="view-type">Show as</label>
        <select id="view-type" value={v.view_type} onChange={(e) => set({ view_type: (e.currentTarget as HTMLSelectElement).value as ViewType })}>
          {VIEW_TYPES.map((t) => (
            <option key={t.type} value={t.type}>
              {t.label}
            </option>
          ))}
        </select>
      </div>
      <FilterEditor idPrefix="view" filter={v.filters} form={draft.form} onForm={(form) => onDraft({ ...draft, form })} />
      <div class="field">
        <label for="view-sort">Sort by</label>
        <input
          id="view-sort"
          list="view-sort-keys"
          value={v.sort?.key ?? "title"}
          onInput={(e) => {
            const key = (e.currentTarget as HTMLInputElement).value.trim();
            set({ sort: key === "" ? null : { key, direction: v.sort?.direction ?? "asc" } });
          }}
        />
        <datalist id="view-sort-keys">
          <option value="title" />
          <option value="updated" />
        </datalist>
        <select
          aria-label="Sort direction"
          value={v.sort?.direction ?? "asc"}
          onChange={(e) => set({ sort: { key: v.sort?.key ?? "title", direction: (e.currentTarget as HTMLSelectElement).value as "asc" | "desc" } })}
        >
          <option value="asc">ascending</option>
          <option value="desc">descending</option>
        </select>
      </div>
      {v.view_type === "table" && (
        <div class="field">
          <label for="view-columns">Columns (properties, separated by commas)</label>
          <input id="view-columns" value={draft.columns} onInput={(e) => onDraft({ ...draft, columns: (e.currentTarget as HTMLInputElement).value })} />
        </div>
      )}
      {v.view_type === "board" && (
        <div class="field">
          <label for="view-group">Lanes by property</label>
          <input id="view-group" value={v.group_by ?? ""} onInput={(e) => set({ group_by: (e.currentTarget as HTMLInputElement).value || null })} />
        </div>
      )}
      <div class="actions">
        <button type="submit">Save view</button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function Views() {
  const prefs = activePrefs.value;
  const record = prefs?.record.value ?? null;
  const views = orderedViews(record?.saved_views ?? [], record?.view_order ?? []);
  const approvals = record?.view_approvals ?? {};
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const chosen = useMemo(() => views.find((v) => v.id === chosenId) ?? views[0] ?? null, [views, chosenId]);
  const error = prefs?.errorOf("saved-views") ?? null;

  const save = async () => {
    if (!prefs || !draft) return;
    const view: SavedView = {
      ...draft.view,
      filters: draft.form ? formToFilter(draft.form) : draft.view.filters,
      columns: listText(draft.columns),
    };
    if ((await prefs.write("saved-views", "prefs", "upsert_saved_view", { view })) === undefined) return;
    // A new view goes at the end of the order the person sees.
    if (draft.isNew) await prefs.write("saved-views", "prefs", "set_view_order", { order: [...views.map((x) => x.id), view.id] });
    setChosenId(view.id);
    setDraft(null);
  };
  const move = (i: number, by: number) => {
    if (!prefs) return;
    const ids = views.map((v) => v.id);
    const [id] = ids.splice(i, 1);
    ids.splice(i + by, 0, id!);
    void prefs.write("saved-views", "prefs", "set_view_order", { order: ids });
  };

  return (
    <div class="page views">
      <Heading focus>Views</Heading>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="two-panes">
        <nav aria-label="Saved views" class="view-list">
          {views.length === 0 && <p class="hint">No saved view yet.</p>}
          <ul>
            {views.map((v, i) => (
              <li key={v.id}>
                <button type="button" aria-pressed={chosen?.id === v.id} onClick={() => setChosenId(v.id)}>
                  {v.name || "Unnamed view"}
                </button>
                <button type="button" class="small" disabled={i === 0} onClick={() => move(i, -1)} aria-label={`Move ${v.name} up`}>
                  ↑
                </button>
                <button type="button" class="small" disabled={i === views.length - 1} onClick={() => move(i, 1)} aria-label={`Move ${v.name} down`}>
                  ↓
                </button>
              </li>
            ))}
          </ul>
          <button
            type="button"
            onClick={() =>
              setDraft({
                view: { id: crypto.randomUUID(), name: "", view_type: "list", filters: { kind: "all" } },
                form: { mode: "and", conditions: [] },
                isNew: true,
                columns: "",
              })
            }
          >
            New view
          </button>
        </nav>
        <section class="view-body" aria-label={draft ? "View definition" : chosen ? chosen.name : "View"}>
          {draft ? (
            <ViewForm draft={draft} onDraft={setDraft} onSave={() => void save()} onCancel={() => setDraft(null)} />
          ) : chosen ? (
            <>
              <h2>{chosen.name || "Unnamed view"}</h2>
              <p class="hint">Shows {describeFilter(chosen.filters)}.</p>
              {needsApproval(chosen, approvals) && (
                <p class="warning" role="note">
                  This view's definition (version {chosen.version}) is not approved on this device: it cannot change notes here.{" "}
                  <button
                    type="button"
                    onClick={() =>
                      void prefs?.write("saved-views", "prefs", "set_view_approval", { viewId: chosen.id, version: chosen.version ?? null })
                    }
                  >
                    Approve version {chosen.version}
                  </button>
                </p>
              )}
              <div class="actions">
                <button
                  type="button"
                  onClick={() => setDraft({ view: chosen, form: filterToForm(chosen.filters), isNew: false, columns: (chosen.columns ?? []).join(", ") })}
                >
                  Edit view
                </button>
                <button
                  type="button"
                  onClick={() => {
                    void prefs?.write("saved-views", "prefs", "delete_saved_view", { id: chosen.id });
                    setChosenId(null);
                  }}
                >
                  Delete view
                </button>
              </div>
              <ViewBody view={chosen} />
            </>
          ) : (
            <p class="hint">Make a view to keep a filter over your notes: a tag, a folder, a search or a property.</p>
          )}
        </section>
      </div>
    </div>
  );
}
