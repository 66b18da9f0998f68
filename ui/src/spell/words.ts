// The words of a note the spell checker looks at: runs of letters and
// digits (inner apostrophes kept), with at least one letter, outside the
// frontmatter, code, links, tags and task fields.
import type { SyntaxNode, Tree } from "@lezer/common";

export interface WordAt {
  word: string;
  /** Position in the note, in UTF-16 code units, as the editor counts. */
  from: number;
  to: number;
}

const WORD = /[\p{L}\p{N}]+(?:['\u2019][\p{L}\p{N}]+)*/gu;
const LETTER = /\p{L}/u;

/** Syntax nodes whose text is no prose. */
export const SKIPPED_NODES = new Set([
  "Frontmatter",
  "Code",
  "FencedCode",
  "InlineCode",
  "CodeBlock",
  "CodeText",
  "CodeMark",
  "CodeInfo",
  "WikilinkMark",
  "WikilinkTarget",
  "WikilinkHeading",
  "WikilinkBlockId",
  "WikiLink",
  "WikiEmbed",
  "WikiMark",
  "InlineTag",
  "Tag",
  "URL",
  "Autolink",
  "TaskField",
  "TaskFieldKey",
  "TaskFieldValue",
  "TaskFieldMark",
]);

// What the parser may not mark as such: wiki links, tags, web addresses and
// task fields ("due:: 2025-01-01", "[due:: …]").
const TEXT_SKIPS = /\[\[[^\]\n]*\]\]|(?<![\p{L}\p{N}_])#[^\s#[\](){},;]+|\b[a-z][a-z0-9+.-]*:\/\/[^\s<>)\]]+|\[[\p{L}\p{N}_-]+::[^\]\n]*\]|[\p{L}\p{N}_-]+::[ \t]*\S*/gu;

function textSkips(text: string, offset: number): [number, number][] {
  const out: [number, number][] = [];
  TEXT_SKIPS.lastIndex = 0;
  for (let m = TEXT_SKIPS.exec(text); m; m = TEXT_SKIPS.exec(text)) out.push([offset + m.index, offset + m.index + m[0].length]);
  return out;
}

function inSkippedNode(tree: Tree | null, from: number): boolean {
  if (!tree) return false;
  for (let n: SyntaxNode | null = tree.resolveInner(from, 1); n; n = n.parent)
    if (SKIPPED_NODES.has(n.name)) return true;
  return false;
}

/**
 * The checkable words of `text`, which starts at `offset` in the note;
 * `bodyStart` is where the note's frontmatter ends (0 without one).
 */
export function checkableWords(text: string, offset: number, tree: Tree | null, bodyStart: number): WordAt[] {
  const skips = textSkips(text, offset);
  const out: WordAt[] = [];
  WORD.lastIndex = 0;
  for (let m = WORD.exec(text); m; m = WORD.exec(text)) {
    const word = m[0];
    const from = offset + m.index;
    const to = from + word.length;
    if (!LETTER.test(word) || from < bodyStart) continue;
    if (skips.some(([a, b]) => from < b && to > a)) continue;
    if (inSkippedNode(tree, from)) continue;
    out.push({ word, from, to });
  }
  return out;
}
