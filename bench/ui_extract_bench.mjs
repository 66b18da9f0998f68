#!/usr/bin/env node
// The facts of a 2 MB note: the extractor the facts worker runs, timed in
// node over a generated note of links, tags, tasks, tables, code and text.
// The worker keeps this off the page's thread; this measures how long the
// indices wait for one big note. Run by hand (after `npm ci` in ui/):
//   node bench/ui_extract_bench.mjs [megabytes=2] [runs=5]
import * as esbuild from "../ui/node_modules/esbuild/lib/main.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const mb = Number(process.argv[2] ?? 2);
const runs = Number(process.argv[3] ?? 5);

const built = await esbuild.build({
  absWorkingDir: path.join(here, "..", "ui"),
  entryPoints: ["src/indices/extract.ts"],
  bundle: true,
  format: "esm",
  platform: "node",
  write: false,
  logLevel: "warning",
});
const { extractFacts } = await import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"));

const block = [
  "## Section with Ünïcode ☕\n\n",
  "Some text linking [[Another Note]] and [[Plans#Q3|the plan]], tagged #project/alpha and #idea.\n",
  "A [markdown link](Other%20Note.md) and an address <https://example.org>. ^block-1\n\n",
  "- [ ] a task 📅 2024-05-01\n- [x] a done task\n\n",
  "| a | b |\n|---|---|\n| [[Cell\\|alias]] | `[[code]]` |\n\n",
  "```js\nconst x = '[[not a link]] #not-a-tag';\n```\n\n",
].join("");
const note = "---\ntitle: Big note\ntags: [bench, big]\n---\n" + block.repeat(Math.ceil((mb * 1024 * 1024) / block.length));
const bytes = Buffer.byteLength(note);

const times = [];
let facts = null;
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  facts = extractFacts(note);
  times.push(performance.now() - t0);
}
times.sort((a, b) => a - b);
console.log(
  `${(bytes / 1048576).toFixed(2)} MB note: ${facts.wikilinks.length} links, ${facts.tags.length} tags, ${facts.tasks.length} tasks, ` +
    `${facts.headings.length} headings; min ${times[0].toFixed(0)} ms, median ${times[Math.floor(times.length / 2)].toFixed(0)} ms over ${runs} runs`,
);
