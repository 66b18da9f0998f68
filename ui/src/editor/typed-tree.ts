// A typed character is drawn before the note is parsed again: the key's
// transaction takes the old syntax tree with the character taken into the
// node it was typed into, and the changed part is parsed by the editor's
// background parse once the typing pauses, off the keystroke (the parse was
// a third of a keystroke's time in a long note). A character that changes
// the markup (a "*" closing emphasis) shows its highlighting a moment later.
import { NodeProp, Tree, TreeBuffer } from "@lezer/common";
import type { Text } from "@codemirror/state";

/**
 * The tree of a text with `length` characters inserted at `at`: a node that
 * holds `at` inside it takes them in, one that starts at `at` or after it
 * moves; the top node grows. Null where that cannot be built: a tree mounted
 * on the way (another language's tree), or a buffer whose positions would
 * outgrow 16 bits.
 */
export function treeWithInsertion(tree: Tree, at: number, length: number): Tree | null {
  if (at < 0 || at > tree.length || length <= 0) return null;
  return mapped(tree, at, length);
}

function mapped(tree: Tree, at: number, n: number): Tree | null {
  if (tree.prop(NodeProp.mounted)) return null;
  const children = tree.children.slice();
  const positions = tree.positions.slice();
  for (let i = 0; i < children.length; i++) {
    const start = positions[i]!;
    const child = children[i]!;
    if (start >= at) positions[i] = start + n;
    else if (start + child.length > at) {
      const inner = child instanceof TreeBuffer ? bufferWithInsertion(child, at - start, n) : mapped(child, at - start, n);
      if (!inner) return null;
      children[i] = inner;
    }
  }
  return new Tree(tree.type, children, positions, tree.length + n, tree.propValues);
}

// A buffer holds (type, start, end, end index) for each node, its positions
// relative to the buffer's start.
function bufferWithInsertion(b: TreeBuffer, at: number, n: number): TreeBuffer | null {
  if (b.length + n > 0xffff) return null;
  const buf = b.buffer.slice();
  for (let i = 0; i < buf.length; i += 4) {
    const start = buf[i + 1]!;
    const end = buf[i + 2]!;
    if (start >= at) {
      buf[i + 1] = start + n;
      buf[i + 2] = end + n;
    } else if (end > at) buf[i + 2] = end + n;
  }
  return new TreeBuffer(buf, b.length + n, b.set);
}

/** A typed insertion whose parse waits: the tree before it, where, how long. */
export interface TypedInsertion {
  tree: Tree;
  at: number;
  length: number;
}

// By the text the insertion made: the editor's parser asks for it when it
// parses that text, once.
const typed = new WeakMap<Text, TypedInsertion>();

/** Says that `doc` is the text the insertion made, typed into the text `insertion.tree` was parsed from. */
export function noteTypedInsertion(doc: Text, insertion: TypedInsertion): void {
  typed.set(doc, insertion);
}

/** The typed insertion that made `doc`, if one did and it was not asked for yet. */
export function takeTypedInsertion(doc: Text): TypedInsertion | null {
  const found = typed.get(doc);
  if (!found) return null;
  typed.delete(doc);
  return found;
}
