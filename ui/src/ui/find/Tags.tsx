// The tag tree with counts, and the notes under the chosen tag (its nested
// tags included).
import { useState } from "preact/hooks";
import type { TagTreeNode } from "../../api/commands";
import { Heading } from "../common";
import { askByTag, askTagTree } from "../../state/find-indices";
import { NoteLink, Status, useAsk, useNoteIndex } from "./common";

interface Branch {
  node: TagTreeNode;
  children: Branch[];
}

/** The back end's rows come sorted by key, not parent before child: rebuild the tree. */
export function tagForest(rows: TagTreeNode[]): Branch[] {
  const byKey = new Map<string, Branch>();
  for (const node of rows) byKey.set(node.key, { node, children: [] });
  const roots: Branch[] = [];
  for (const b of byKey.values()) {
    const cut = b.node.key.lastIndexOf("/");
    const parent = cut > 0 ? byKey.get(b.node.key.slice(0, cut)) : undefined;
    (parent ? parent.children : roots).push(b);
  }
  return roots;
}

function Tree(props: { branches: Branch[]; chosen: string | null; choose: (k: string) => void }) {
  return (
    <ul>
      {props.branches.map((b) => (
        <li key={b.node.key}>
          <button type="button" aria-pressed={props.chosen === b.node.key} onClick={() => props.choose(b.node.key)}>
            #{b.node.display} <span class="count">{b.node.subtreeCount}</span>
          </button>
          {b.children.length > 0 && <Tree branches={b.children} chosen={props.chosen} choose={props.choose} />}
        </li>
      ))}
    </ul>
  );
}

export function Tags() {
  const tree = useAsk(askTagTree, []);
  const [chosen, setChosen] = useState<string | null>(null);
  const notes = useAsk(askByTag(chosen), [chosen]);
  const { titles, hidden } = useNoteIndex();
  const tagged = (notes.value ?? []).filter((id) => !hidden.has(id));
  const rows = tree.value ?? [];
  return (
    <div class="page tags">
      <Heading focus>Tags</Heading>
      <div class="two-panes">
        <nav aria-label="Tag tree" class="tag-tree">
          <Status loaded={tree} empty="No note has a tag yet. Write #tag in a note to add one." count={rows.length} />
          <Tree branches={tagForest(rows)} chosen={chosen} choose={setChosen} />
        </nav>
        {chosen !== null && (
          <section role="region" aria-label={`Notes tagged #${chosen}`}>
            <h2>Notes tagged #{rows.find((r) => r.key === chosen)?.display ?? chosen}</h2>
            <Status loaded={notes} empty="No note has this tag any more." count={tagged.length} />
            <ul>
              {tagged.map((id) => (
                <li key={id}>
                  <NoteLink noteId={id} title={titles.get(id)} />
                </li>
              ))}
            </ul>
          </section>
        )}
      </div>
    </div>
  );
}
