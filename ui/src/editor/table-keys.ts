// Tab and Shift+Tab in a table move between its cells, as in a spreadsheet:
// an indented row would stop being one (four spaces make it code). Tab in
// the last cell adds a row.
import { syntaxTree } from "@codemirror/language";
import type { EditorState, TransactionSpec } from "@codemirror/state";
import type { SyntaxNode } from "@lezer/common";
import type { KeyBinding } from "@codemirror/view";

interface Cell {
  /** Where the cell lies between its bars. */
  from: number;
  to: number;
}

/** The table around `pos`, as the parsed tree has it. */
function tableAt(state: EditorState, pos: number): SyntaxNode | null {
  for (const side of [-1, 1] as const)
    for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(pos, side); n; n = n.parent) if (n.name === "Table") return n;
  return null;
}

/** A row's cells: the spans between its bars, with a leading or trailing bar optional. */
function cellsOf(row: SyntaxNode): Cell[] {
  const bars: SyntaxNode[] = [];
  for (let c = row.firstChild; c; c = c.nextSibling) if (c.name === "TableDelimiter") bars.push(c);
  const cells: Cell[] = [];
  let start = row.from;
  for (const b of bars) {
    cells.push({ from: start, to: b.from });
    start = b.to;
  }
  cells.push({ from: start, to: row.to });
  if (bars.length > 0 && bars[bars.length - 1]!.to === row.to) cells.pop();
  if (bars.length > 0 && bars[0]!.from === row.from) cells.shift();
  return cells;
}

/** The cell's text without the spaces around it; inside an empty cell, the caret between its spaces. */
function selectionIn(state: EditorState, cell: Cell): { anchor: number; head: number } {
  const text = state.sliceDoc(cell.from, cell.to);
  const lead = text.length - text.trimStart().length;
  const body = text.trim();
  if (body === "") {
    const at = cell.from + Math.min(1, text.length);
    return { anchor: at, head: at };
  }
  return { anchor: cell.from + lead, head: cell.from + lead + body.length };
}

/**
 * The change that moves the caret to the next cell (`dir` 1) or the one
 * before (-1), or null when the caret is in no table (the key then does what
 * it does elsewhere). From the last cell forwards a row is added; before the
 * first, the caret stays.
 */
export function moveTableCell(state: EditorState, dir: 1 | -1): TransactionSpec | null {
  if (state.selection.ranges.length !== 1) return null;
  const pos = state.selection.main.head;
  const table = tableAt(state, pos);
  if (!table) return null;
  const rows: Cell[][] = [];
  // Where the caret stands, in cells counted across the rows (a half step
  // where it stands between two of them, or in the delimiter row).
  let at: number | null = null;
  let seen = 0;
  for (let r = table.firstChild; r; r = r.nextSibling) {
    const line = state.doc.lineAt(r.from);
    if (r.name !== "TableHeader" && r.name !== "TableRow") {
      if (at === null && pos >= line.from && pos <= line.to) at = seen - 0.5;
      continue;
    }
    const cells = cellsOf(r);
    if (at === null && pos >= line.from && pos <= line.to) {
      const i = cells.findIndex((c) => pos >= c.from && pos <= c.to);
      if (i >= 0) at = seen + i;
      else at = pos < (cells[0]?.from ?? line.to) ? seen - 0.5 : seen + cells.length - 0.5;
    }
    rows.push(cells);
    seen += cells.length;
  }
  if (at === null) return null;
  const flat = rows.flat();
  const to = dir === 1 ? Math.floor(at) + 1 : Math.ceil(at) - 1;
  if (to < 0) return { selection: state.selection };
  const cell = flat[to];
  if (cell) return { selection: selectionIn(state, cell), scrollIntoView: true, userEvent: "select" };
  // Past the last cell: a new row as wide as the header.
  const end = state.doc.lineAt(table.to).to;
  const width = Math.max(1, rows[0]?.length ?? 1);
  return {
    changes: { from: end, insert: `\n|${"  |".repeat(width)}` },
    selection: { anchor: end + 3 },
    scrollIntoView: true,
    userEvent: "input",
  };
}

export const tableKeymap: KeyBinding[] = [
  { key: "Tab", run: (view) => run(view, 1) },
  { key: "Shift-Tab", run: (view) => run(view, -1) },
];

function run(view: { state: EditorState; dispatch(spec: TransactionSpec): void }, dir: 1 | -1): boolean {
  const spec = moveTableCell(view.state, dir);
  if (!spec) return false;
  view.dispatch(spec);
  return true;
}
