// Building a filter tree as a person thinks of one: notes that match all (or
// any) of a few conditions, each on a tag, a folder, a search or a property,
// each of which can be turned around. A tree made elsewhere in a shape this
// form cannot show is kept as it is unless the person replaces it.
import { PROPERTY_OPS, describeFilter, type FilterNode, type PropertyOp } from "../../state/filters";

export type ConditionKind = "hasTag" | "inFolder" | "search" | "property";

export interface Condition {
  kind: ConditionKind;
  negate: boolean;
  text: string;
  key: string;
  op: PropertyOp;
}

export interface FilterForm {
  mode: "and" | "or";
  conditions: Condition[];
}

export const EMPTY_CONDITION: Condition = { kind: "hasTag", negate: false, text: "", key: "", op: "==" };

function conditionNode(c: Condition): FilterNode {
  let node: FilterNode;
  switch (c.kind) {
    case "hasTag":
      node = { kind: "hasTag", tag: c.text.trim().replace(/^#/, "") };
      break;
    case "inFolder":
      node = { kind: "inFolder", path: c.text.trim() };
      break;
    case "search":
      node = { kind: "search", query: c.text };
      break;
    case "property":
      node = { kind: "property", key: c.key.trim(), op: c.op, value: c.text };
      break;
  }
  return c.negate ? { kind: "not", child: node } : node;
}

export function formToFilter(form: FilterForm): FilterNode {
  if (form.conditions.length === 0) return { kind: "all" };
  if (form.conditions.length === 1) return conditionNode(form.conditions[0]!);
  return { kind: form.mode, children: form.conditions.map(conditionNode) };
}

function nodeCondition(node: FilterNode): Condition | null {
  let negate = false;
  if (node.kind === "not") {
    negate = true;
    node = node.child;
  }
  switch (node.kind) {
    case "hasTag":
      return { ...EMPTY_CONDITION, kind: "hasTag", negate, text: node.tag };
    case "inFolder":
      return { ...EMPTY_CONDITION, kind: "inFolder", negate, text: node.path };
    case "search":
      return { ...EMPTY_CONDITION, kind: "search", negate, text: node.query };
    case "property":
      return { ...EMPTY_CONDITION, kind: "property", negate, key: node.key, op: node.op, text: node.value };
    default:
      return null;
  }
}

/** The form of a tree, or null when the form cannot show it. */
export function filterToForm(node: FilterNode): FilterForm | null {
  if (node.kind === "all") return { mode: "and", conditions: [] };
  if (node.kind === "and" || node.kind === "or") {
    const conditions = node.children.map(nodeCondition);
    if (conditions.some((c) => c === null)) return null;
    return { mode: node.kind, conditions: conditions as Condition[] };
  }
  const one = nodeCondition(node);
  return one ? { mode: "and", conditions: [one] } : null;
}

const KIND_LABELS: Record<ConditionKind, string> = {
  hasTag: "Tag",
  inFolder: "Folder",
  search: "Text search",
  property: "Property",
};

export function FilterFields(props: { idPrefix: string; form: FilterForm; onChange: (f: FilterForm) => void }) {
  const { form, onChange, idPrefix } = props;
  const set = (i: number, patch: Partial<Condition>) =>
    onChange({ ...form, conditions: form.conditions.map((c, j) => (j === i ? { ...c, ...patch } : c)) });
  return (
    <fieldset class="filter-fields">
      <legend>Which notes</legend>
      {form.conditions.length === 0 && <p class="hint">Every note, until you add a condition.</p>}
      {form.conditions.length > 1 && (
        <div class="field">
          <label for={`${idPrefix}-mode`}>Notes that match</label>
          <select
            id={`${idPrefix}-mode`}
            value={form.mode}
            onChange={(e) => onChange({ ...form, mode: (e.currentTarget as HTMLSelectElement).value as "and" | "or" })}
          >
            <option value="and">all of the conditions</option>
            <option value="or">any of the conditions</option>
          </select>
        </div>
      )}
      <ol class="filter-conditions">
        {form.conditions.map((c, i) => {
          const n = i + 1;
          return (
            <li key={i} class="filter-condition">
              <select
                aria-label={`Condition ${n}: kind`}
                value={c.kind}
                onChange={(e) => set(i, { kind: (e.currentTarget as HTMLSelectElement).value as ConditionKind })}
              >
                {(Object.keys(KIND_LABELS) as ConditionKind[]).map((k) => (
                  <option key={k} value={k}>
                    {KIND_LABELS[k]}
                  </option>
                ))}
              </select>
              <label class="inline">
                <input type="checkbox" checked={c.negate} onChange={(e) => set(i, { negate: (e.currentTarget as HTMLInputElement).checked })} />
                not
              </label>
              {c.kind === "property" && (
                <>
                  <input aria-label={`Condition ${n}: property`} value={c.key} onInput={(e) => set(i, { key: (e.currentTarget as HTMLInputElement).value })} />
                  <select aria-label={`Condition ${n}: comparison`} value={c.op} onChange={(e) => set(i, { op: (e.currentTarget as HTMLSelectElement).value as PropertyOp })}>
                    {PROPERTY_OPS.map((o) => (
                      <option key={o} value={o}>
                        {o}
                      </option>
                    ))}
                  </select>
                </>
              )}
              <input
                aria-label={`Condition ${n}: ${c.kind === "property" ? "value" : KIND_LABELS[c.kind].toLowerCase()}`}
                value={c.text}
                onInput={(e) => set(i, { text: (e.currentTarget as HTMLInputElement).value })}
              />
              <button type="button" onClick={() => onChange({ ...form, conditions: form.conditions.filter((_, j) => j !== i) })}>
                Remove condition {n}
              </button>
            </li>
          );
        })}
      </ol>
      <button type="button" onClick={() => onChange({ ...form, conditions: [...form.conditions, { ...EMPTY_CONDITION }] })}>
        Add a condition
      </button>
    </fieldset>
  );
}

/** The fields for a tree; a tree the form cannot show is described, and can be replaced. */
export function FilterEditor(props: {
  idPrefix: string;
  filter: FilterNode;
  form: FilterForm | null;
  onForm: (f: FilterForm | null) => void;
}) {
  if (props.form === null)
    return (
      <div class="filter-fields">
        <p>Which notes: {describeFilter(props.filter)}</p>
        <button type="button" onClick={() => props.onForm({ mode: "and", conditions: [] })}>
          Replace these conditions
        </button>
      </div>
    );
  return <FilterFields idPrefix={props.idPrefix} form={props.form} onChange={props.onForm} />;
}
