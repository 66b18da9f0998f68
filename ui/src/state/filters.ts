// The filter trees of saved views and colour groups, applied to notes. The
// back end stores the trees and never applies them: which notes a tree
// names is the page's to work out, from the indices' answers (tags and
// folders of every note, a search's hits, a property's values).
import type { Client } from "../api/client";
import type { NoteSummary, PropertyEntry } from "../api/commands";
import { foldTag } from "../indices/keys";

export type PropertyOp = "==" | "!=" | ">" | "<" | ">=" | "<=" | "contains";
export const PROPERTY_OPS: readonly PropertyOp[] = ["==", "!=", ">", "<", ">=", "<=", "contains"];

export type FilterNode =
  | { kind: "and"; children: FilterNode[] }
  | { kind: "or"; children: FilterNode[] }
  | { kind: "not"; child: FilterNode }
  | { kind: "hasTag"; tag: string }
  | { kind: "inFolder"; path: string }
  | { kind: "search"; query: string }
  | { kind: "property"; key: string; op: PropertyOp; value: string }
  | { kind: "all" };

/** What a note offers a filter: its id, folder and folded tags. */
export interface FilterSubject {
  id: string;
  folder: string | null;
  tags: readonly string[];
}

/** The answers a tree needs beyond the note itself, gathered before it is applied. */
export interface FilterFacts {
  searches: ReadonlyMap<string, ReadonlySet<string>>;
  properties: ReadonlyMap<string, ReadonlyMap<string, PropertyEntry>>;
}

export function subjectOf(n: NoteSummary): FilterSubject {
  return { id: n.noteId, folder: n.folder, tags: n.tags.map((t) => t.folded) };
}

/** The searches and property keys a set of trees asks about. */
export function filterNeeds(trees: Iterable<FilterNode>): { queries: Set<string>; keys: Set<string> } {
  const queries = new Set<string>();
  const keys = new Set<string>();
  const walk = (n: FilterNode): void => {
    switch (n.kind) {
      case "and":
      case "or":
        n.children.forEach(walk);
        break;
      case "not":
        walk(n.child);
        break;
      case "search":
        if (n.query.trim() !== "") queries.add(n.query);
        break;
      case "property":
        keys.add(n.key);
        break;
      default:
        break;
    }
  };
  for (const t of trees) walk(t);
  return { queries, keys };
}

export async function gatherFacts(client: Client, trees: Iterable<FilterNode>): Promise<FilterFacts> {
  const { queries, keys } = filterNeeds(trees);
  const searches = new Map<string, Set<string>>();
  const properties = new Map<string, Map<string, PropertyEntry>>();
  await Promise.all([
    ...[...queries].map(async (q) => {
      const hits = await client.call("notes", "note_search", { query: q });
      searches.set(q, new Set(hits.map((h) => h.note_id)));
    }),
    ...[...keys].map(async (k) => {
      const rows = await client.call("vault-indices", "vault_indices_property_values", { key: k });
      properties.set(k, new Map(rows));
    }),
  ]);
  return { searches, properties };
}

function trimSlashes(s: string): string {
  return s.replace(/^\/+|\/+$/g, "");
}

/** A folder and everything under it; "" is the whole vault. */
function inFolder(folder: string | null, path: string): boolean {
  const want = trimSlashes(path);
  if (want === "") return true;
  const have = trimSlashes(folder ?? "");
  return have === want || have.startsWith(want + "/");
}

/** A tag and its nested tags, written with or without "#". */
function hasTag(tags: readonly string[], tag: string): boolean {
  const want = foldTag(tag.replace(/^#/, "").trim());
  if (want === "") return false;
  return tags.some((t) => t === want || t.startsWith(want + "/"));
}

function valuesOf(p: PropertyEntry): string[] {
  if (p.elements) return p.elements.map((e) => e.value);
  return p.value === null ? [] : [p.value];
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

// Numbers compare as numbers, everything else (dates in ISO form among them)
// as text, case aside.
function compare(a: string, b: string): number {
  const x = Number(a);
  const y = Number(b);
  if (a.trim() !== "" && b.trim() !== "" && Number.isFinite(x) && Number.isFinite(y)) return x - y;
  return collator.compare(a, b);
}

function propertyMatches(entry: PropertyEntry | undefined, op: PropertyOp, value: string): boolean {
  const values = entry ? valuesOf(entry) : [];
  if (op === "!=") return !values.some((v) => compare(v, value) === 0);
  if (op === "contains") {
    const want = value.toLowerCase();
    return values.some((v) => v.toLowerCase().includes(want));
  }
  return values.some((v) => {
    const c = compare(v, value);
    switch (op) {
      case "==":
        return c === 0;
      case ">":
        return c > 0;
      case "<":
        return c < 0;
      case ">=":
        return c >= 0;
      case "<=":
        return c <= 0;
    }
  });
}

export function matches(node: FilterNode, note: FilterSubject, facts: FilterFacts): boolean {
  switch (node.kind) {
    case "all":
      return true;
    case "and":
      return node.children.every((c) => matches(c, note, facts));
    case "or":
      return node.children.some((c) => matches(c, note, facts));
    case "not":
      return !matches(node.child, note, facts);
    case "hasTag":
      return hasTag(note.tags, node.tag);
    case "inFolder":
      return inFolder(note.folder, node.path);
    case "search":
      // An empty search names no note; its hits are asked for beforehand.
      return facts.searches.get(node.query)?.has(note.id) ?? false;
    case "property":
      return propertyMatches(facts.properties.get(node.key)?.get(note.id), node.op, node.value);
  }
}

/** A short text of a tree for a person: "tag #work and in Projects". */
export function describeFilter(node: FilterNode): string {
  switch (node.kind) {
    case "all":
      return "every note";
    case "hasTag":
      return `tag #${node.tag.replace(/^#/, "")}`;
    case "inFolder":
      return trimSlashes(node.path) === "" ? "every folder" : `in ${trimSlashes(node.path)}`;
    case "search":
      return `matching “${node.query}”`;
    case "property":
      return `${node.key} ${node.op} ${node.value}`;
    case "not":
      return `not (${describeFilter(node.child)})`;
    case "and":
      return node.children.length === 0 ? "every note" : node.children.map(describeFilter).join(" and ");
    case "or":
      return node.children.length === 0 ? "no note" : node.children.map(describeFilter).join(" or ");
  }
}
