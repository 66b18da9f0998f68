// Saved views: their order, whether this device may write through one, and
// the notes a view names (its filter applied by the page: the back end only
// keeps the definitions).
import type { Client } from "../api/client";
import type { NoteSummary, PropertyEntry } from "../api/commands";
import type { SavedView } from "../api/settings";
import { gatherFacts, matches, subjectOf, type FilterFacts, type FilterNode } from "./filters";

/** The views in the order the person gave, those the order leaves out after them by name. */
export function orderedViews(views: readonly SavedView[], order: readonly string[]): SavedView[] {
  const out: SavedView[] = [];
  const taken = new Set<SavedView>();
  for (const id of order) {
    const v = views.find((x) => x.id === id && !taken.has(x));
    if (v) {
      out.push(v);
      taken.add(v);
    }
  }
  const rest = views.filter((v) => !taken.has(v)).sort((a, b) => a.name.localeCompare(b.name));
  return [...out, ...rest];
}

/** A view with a version writes notes on this device only once that version is approved here. */
export function needsApproval(view: SavedView, approvals: Readonly<Record<string, number>>): boolean {
  return view.version !== undefined && view.version !== null && approvals[view.id] !== view.version;
}

export function propertyText(p: PropertyEntry | undefined): string {
  if (!p) return "";
  if (p.elements) return p.elements.map((e) => e.value).join(", ");
  return p.value ?? "";
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

/** The notes a view names, sorted as it says (by title when it says nothing). */
export function viewNotes(view: SavedView, notes: readonly NoteSummary[], facts: FilterFacts): NoteSummary[] {
  const hit = notes.filter(
    (n) => n.trashed === null && n.deleted === null && n.archived === null && matches(view.filters, subjectOf(n), facts),
  );
  const key = view.sort?.key ?? "title";
  const dir = view.sort?.direction === "desc" ? -1 : 1;
  const byTitle = (a: NoteSummary, b: NoteSummary) => collator.compare(a.title ?? "", b.title ?? "");
  const cmp =
    key === "title"
      ? byTitle
      : key === "updated"
        ? (a: NoteSummary, b: NoteSummary) => (a.updated ?? 0) - (b.updated ?? 0)
        : (a: NoteSummary, b: NoteSummary) =>
            collator.compare(propertyText(facts.properties.get(key)?.get(a.noteId)), propertyText(facts.properties.get(key)?.get(b.noteId)));
  return hit.sort((a, b) => dir * cmp(a, b) || byTitle(a, b));
}

function extraKeys(view: SavedView): string[] {
  const keys = [...(view.columns ?? [])];
  if (view.group_by) keys.push(view.group_by);
  if (view.sort && view.sort.key !== "title" && view.sort.key !== "updated") keys.push(view.sort.key);
  return keys;
}

/** The notes a view names, with the properties its columns, lanes and sort show. */
export async function loadViewNotes(client: Client, view: SavedView): Promise<{ notes: NoteSummary[]; facts: FilterFacts }> {
  const extra = extraKeys(view).map((k): FilterNode => ({ kind: "property", key: k, op: "==", value: "" }));
  const [rows, facts] = await Promise.all([client.call("vault-indices", "vault_indices_notes"), gatherFacts(client, [view.filters, ...extra])]);
  return { notes: viewNotes(view, rows, facts), facts };
}
