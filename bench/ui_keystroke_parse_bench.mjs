#!/usr/bin/env node
// The editor's parse per keystroke in a 2 MB note, timed in node: the note
// parsed as the editor has it (up to a hundred kilobytes past the screen),
// then keys typed at a few places, each followed by the parse the editor
// runs before it draws (the old tree's fragments, up to where it was
// parsed). Prints the time of each parse and how many characters of the
// note's top-level blocks it parsed anew. Two notes: the one of
// bench/ui_notes_bench.py (one line repeated) and a log of differing lines.
// Run by hand (after `npm ci` in ui/):
//   node bench/ui_keystroke_parse_bench.mjs [keys=300]
import * as esbuild from "../ui/node_modules/esbuild/lib/main.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const keys = Number(process.argv[2] ?? 300);

const built = await esbuild.build({
  absWorkingDir: path.join(here, "..", "ui"),
  stdin: {
    contents: `export { noteLanguage } from "./src/editor/markdown";
export { Text } from "@codemirror/state";
export { DocInput } from "@codemirror/language";
export { TreeFragment } from "@lezer/common";`,
    resolveDir: path.join(here, "..", "ui"),
    loader: "ts",
  },
  bundle: true,
  format: "esm",
  platform: "node",
  write: false,
  logLevel: "warning",
});
const { noteLanguage, Text, DocInput, TreeFragment } = await import(
  "data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64")
);

const SIZE = 2_000_000;
const AHEAD = 100_000;

function repeated() {
  const line = "Some words of a note, with a [link](https://example.org) and **bold** text. #tag\n";
  return line.repeat(Math.ceil(SIZE / line.length) + 1).slice(0, SIZE);
}

function log() {
  let x = 7;
  const next = (n) => ((x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 8) % n;
  const words = ["request", "from", "user", "took", "12 ms", "[link](https://example.org)", "**slow**", "`GET /notes`", "#tag", "and", "the", "cache"];
  const out = [];
  for (let n = 0, i = 0; n < SIZE; i++) {
    const w = [`2026-12-18T10:${String(i % 60).padStart(2, "0")}:${String(next(60)).padStart(2, "0")}Z`];
    for (let k = 2 + next(14); k > 0; k--) w.push(words[next(words.length)]);
    const line = w.join(" ");
    out.push(line);
    n += line.length + 1;
  }
  return out.join("\n");
}

function parse(doc, fragments, upto) {
  const p = noteLanguage.parser.startParse(new DocInput(doc), fragments);
  if (upto < doc.length) p.stopAt(upto);
  for (;;) {
    const t = p.advance();
    if (t) return t;
  }
}

const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor((a.length * p) / 100))];
const fmt = (a, d = 2) => `min ${Math.min(...a).toFixed(d)}, median ${pct(a, 50).toFixed(d)}, p95 ${pct(a, 95).toFixed(d)}`;

for (const [name, body] of [["repeated line", repeated()], ["log", log()]]) {
  const text = `---\nfolder: Bench\n---\n# Big note\n\n${body}`;
  for (const [where, screen] of [["top", 3000], ["middle", 1_000_000], ["end", text.length]]) {
    let doc = Text.of(text.split("\n"));
    let upto = Math.min(screen + AHEAD, doc.length);
    let tree = parse(doc, [], upto);
    let fragments = TreeFragment.addTree(tree, [], upto < doc.length);
    let at = doc.lineAt(Math.max(0, screen - 1500)).from + 7;
    const ms = [];
    const fresh = [];
    for (let i = 0; i < keys; i++) {
      const t0 = performance.now();
      doc = doc.replace(at, at, Text.of(["x"]));
      fragments = TreeFragment.applyChanges(fragments, [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]);
      upto = Math.min(upto + 1, doc.length);
      const old = new Set();
      for (let c = tree.topNode.firstChild; c; c = c.nextSibling) old.add(c.tree);
      tree = parse(doc, fragments, upto);
      fragments = TreeFragment.addTree(tree, fragments, upto < doc.length);
      ms.push(performance.now() - t0);
      let n = 0;
      for (let c = tree.topNode.firstChild; c; c = c.nextSibling) if (!old.has(c.tree)) n += c.to - c.from;
      fresh.push(n);
      at++;
    }
    // The first keys warm the JIT up.
    const warm = Math.min(20, keys >> 2);
    console.log(`${name}, typing near the ${where}: parse ${fmt(ms.slice(warm))} ms; parsed anew ${fmt(fresh.slice(warm), 0)} characters`);
  }
}
