// The formatting and insert actions as edits of the note's markdown: each
// takes the editor's state and answers the change to make (or null), so
// what is saved stays plain markdown a person could have typed.
import { EditorSelection, type EditorState, type TransactionSpec } from "@codemirror/state";

type Edit = (s: EditorState) => TransactionSpec | null;

/** Wraps each selection in `mark` (or takes it off when already wrapped); an empty one gets the pair with the caret inside. */
function wrap(mark: string): Edit {
  return (s) =>
    s.changeByRange((r) => {
      const before = s.sliceDoc(r.from - mark.length, r.from);
      const after = s.sliceDoc(r.to, r.to + mark.length);
      if (before === mark && after === mark)
        return {
          changes: [
            { from: r.from - mark.length, to: r.from },
            { from: r.to, to: r.to + mark.length },
          ],
          range: EditorSelection.range(r.from - mark.length, r.to - mark.length),
        };
      return {
        changes: [
          { from: r.from, insert: mark },
          { from: r.to, insert: mark },
        ],
        range: EditorSelection.range(r.from + mark.length, r.to + mark.length),
      };
    });
}

/** The line starts of every selected line, once each. */
function selectedLines(s: EditorState): number[] {
  const starts: number[] = [];
  for (const r of s.selection.ranges)
    for (let at = s.doc.lineAt(r.from).number; at <= s.doc.lineAt(r.to).number; at++) {
      const from = s.doc.line(at).from;
      if (!starts.includes(from)) starts.push(from);
    }
  return starts;
}

const LINE_PREFIX = /^(#{1,6} |> |[-*+] \[[ xX]\] |[-*+] |\d+[.)] )/;

/** Gives each selected line the prefix (one already there of the same kind is taken off). */
function linePrefix(prefix: (n: number) => string): Edit {
  return (s) => {
    const lines = selectedLines(s);
    const changes = lines.map((from, i) => {
      const text = s.doc.lineAt(from).text;
      const had = LINE_PREFIX.exec(text)?.[0] ?? "";
      const want = prefix(i + 1);
      const same = had !== "" && had.replace(/\d+/, "1") === want.replace(/\d+/, "1");
      return { from, to: from + had.length, insert: same ? "" : want };
    });
    // A caret where the prefix goes ends up after it, so typing follows the prefix.
    const set = s.changes(changes);
    return { changes: set, selection: s.selection.map(set, 1) };
  };
}

/** Inserts a block on lines of its own; the caret goes to `caret` within it. */
function block(text: string, caret: number): Edit {
  return (s) => {
    const r = s.selection.main;
    const line = s.doc.lineAt(r.head);
    // A blank line apart from the text before: "---" right under a line would make it a heading.
    const lead = line.text.trim() === "" ? "" : "\n\n";
    const at = line.text.trim() === "" ? line.from : line.to;
    const insert = lead + text;
    return { changes: { from: at, to: line.text.trim() === "" ? line.to : at, insert }, selection: { anchor: at + lead.length + caret } };
  };
}

/** A link around the selection: "[text](|)"; without one, "[|](url)". */
const link: Edit = (s) =>
  s.changeByRange((r) => {
    const text = s.sliceDoc(r.from, r.to);
    const insert = `[${text}]()`;
    const caret = r.empty ? r.from + 1 : r.from + insert.length - 1;
    return { changes: { from: r.from, to: r.to, insert }, range: EditorSelection.cursor(caret) };
  });

/** "[[" with the caret inside, so the completion of note titles opens. */
const wikilink: Edit = (s) =>
  s.changeByRange((r) => ({
    changes: { from: r.from, to: r.to, insert: `[[${s.sliceDoc(r.from, r.to)}` },
    range: EditorSelection.cursor(r.to + 2),
  }));

const TASK_BOX = /^(\s*(?:[-*+]|\d+[.)]) \[)([ xX])\]/;

/** The change that ticks or unticks the task box of the line at `pos`, or null. */
export function toggleTaskAt(s: EditorState, pos: number): TransactionSpec | null {
  const line = s.doc.lineAt(pos);
  const m = TASK_BOX.exec(line.text);
  if (!m || m[1] === undefined) return null;
  const at = line.from + m[1].length;
  return { changes: { from: at, to: at + 1, insert: m[2] === " " ? "x" : " " } };
}

const toggleTask: Edit = (s) => toggleTaskAt(s, s.selection.main.head);

export const EDITS: Readonly<Record<string, Edit>> = {
  "format.bold": wrap("**"),
  "format.italic": wrap("*"),
  "format.strike": wrap("~~"),
  "format.code": wrap("`"),
  "format.link": link,
  "format.h1": linePrefix(() => "# "),
  "format.h2": linePrefix(() => "## "),
  "format.h3": linePrefix(() => "### "),
  "format.bullets": linePrefix(() => "- "),
  "format.numbers": linePrefix((n) => `${n}. `),
  "format.task": linePrefix(() => "- [ ] "),
  "format.quote": linePrefix(() => "> "),
  "insert.wikilink": wikilink,
  "insert.table": block("| Column | Column |\n| --- | --- |\n|  |  |\n", 2),
  "insert.codeblock": block("```\n\n```\n", 4),
  "insert.rule": block("---\n", 4),
  "task.toggle": toggleTask,
};
