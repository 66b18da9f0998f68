// The colour groups: a colour for the notes a filter names, drawn in the
// graph; the first group switched on that takes a note gives its colour.
// The whole list is written at once, as the setting takes it.
import { useState } from "preact/hooks";
import type { ColorGroup } from "../../api/settings";
import { describeFilter } from "../../state/filters";
import { ITEM_COLORS, itemColor } from "../../state/item-looks";
import { activePrefs } from "../../state/prefs";
import { FilterEditor, filterToForm, formToFilter, type FilterForm } from "./FilterEditor";

/** A group's colour: one of the item colours by name, or a colour as CSS writes it. */
export function groupColor(stored: string): string {
  return itemColor(stored) ?? stored;
}

function newId(): string {
  return crypto.randomUUID();
}

export function ColorGroups({ groups }: { groups: ColorGroup[] }) {
  const prefs = activePrefs.value;
  const [editing, setEditing] = useState<{ group: ColorGroup; form: FilterForm | null; isNew: boolean } | null>(null);
  const save = (next: ColorGroup[]) => prefs?.write("color-groups", "prefs", "set_color_groups", { groups: next });
  const error = prefs?.errorOf("color-groups") ?? null;
  const move = (i: number, by: number) => {
    const next = [...groups];
    const [g] = next.splice(i, 1);
    next.splice(i + by, 0, g!);
    void save(next);
  };
  const commit = async () => {
    if (!editing) return;
    const group = { ...editing.group, filter: editing.form ? formToFilter(editing.form) : editing.group.filter };
    const next = editing.isNew ? [...groups, group] : groups.map((g) => (g.id === group.id ? group : g));
    if ((await save(next)) !== undefined) setEditing(null);
  };
  return (
    <section class="color-groups" aria-labelledby="color-groups-heading">
      <h2 id="color-groups-heading">Colour groups</h2>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {groups.length === 0 && <p class="hint">No colour group yet: add one to colour the notes a filter names.</p>}
      <ul aria-label="Colour groups">
        {groups.map((g, i) => (
          <li key={g.id} class="color-group">
            <label class="inline">
              <input
                type="checkbox"
                checked={g.enabled}
                onChange={(e) =>
                  void save(groups.map((x) => (x.id === g.id ? { ...x, enabled: (e.currentTarget as HTMLInputElement).checked } : x)))
                }
              />
              {g.name}
            </label>
            <span class="swatch" aria-hidden="true" style={{ background: groupColor(g.color) }} />
            <span class="hint">{describeFilter(g.filter)}</span>
            <button type="button" onClick={() => setEditing({ group: g, form: filterToForm(g.filter), isNew: false })}>
              Edit {g.name}
            </button>
            <button type="button" disabled={i === 0} onClick={() => move(i, -1)}>
              Move {g.name} up
            </button>
            <button type="button" disabled={i === groups.length - 1} onClick={() => move(i, 1)}>
              Move {g.name} down
            </button>
            <button type="button" onClick={() => void save(groups.filter((x) => x.id !== g.id))}>
              Delete {g.name}
            </button>
          </li>
        ))}
      </ul>
      {editing ? (
        <form
          class="color-group-form"
          aria-label={editing.isNew ? "New colour group" : `Edit ${editing.group.name}`}
          onSubmit={(e) => {
            e.preventDefault();
            void commit();
          }}
        >
          <div class="field">
            <label for="color-group-name">Name</label>
            <input
              id="color-group-name"
              required
              value={editing.group.name}
              onInput={(e) => setEditing({ ...editing, group: { ...editing.group, name: (e.currentTarget as HTMLInputElement).value } })}
            />
          </div>
          <div class="field">
            <label for="color-group-color">Colour</label>
            <select
              id="color-group-color"
              value={editing.group.color}
              onChange={(e) => setEditing({ ...editing, group: { ...editing.group, color: (e.currentTarget as HTMLSelectElement).value } })}
            >
              {ITEM_COLORS.map((c) => (
                <option key={c.name} value={c.name}>
                  {c.label}
                </option>
              ))}
              {!ITEM_COLORS.some((c) => c.name === editing.group.color) && <option value={editing.group.color}>{editing.group.color}</option>}
            </select>
          </div>
          <FilterEditor
            idPrefix="color-group"
            filter={editing.group.filter}
            form={editing.form}
            onForm={(form) => setEditing({ ...editing, form })}
          />
          <div class="actions">
            <button type="submit">Save colour group</button>
            <button type="button" onClick={() => setEditing(null)}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <button
          type="button"
          onClick={() =>
            setEditing({
              group: { id: newId(), name: "", color: ITEM_COLORS[0]!.name, enabled: true, filter: { kind: "all" } },
              form: { mode: "and", conditions: [] },
              isNew: true,
            })
          }
        >
          Add a colour group
        </button>
      )}
    </section>
  );
}
