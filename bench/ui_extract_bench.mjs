#!/usr/bin/env node
// The facts of a 2 MB note: the extractor the facts worker runs, timed in
// node over a generated note of links, tags, tasks, tables, code and text.
// The worker keeps this off the page's thread; this measures how long the
// indices wait for one big note, of sections and of one long paragraph (a
// pasted log). Further ui/ directories (another checkout's) run beside this
// one, alternated. Run by hand (after `npm ci` in ui/):
//   node bench/ui_extract_bench.mjs [megabytes=2] [runs=5] [other-ui-dir...]
import * as esbuild from "../ui/node_modules/esbuild/lib/main.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const mb = Number(process.argv[2] ?? 2);
const runs = Number(process.argv[3] ?? 5);
const dirs = [path.join(here, "..", "ui"), ...process.argv.slice(4).map((d) => path.resolve(d))];

async function extractorOf(dir) {
  const built = await esbuild.build({
    absWorkingDir: dir,
    entryPoints: ["src/indices/extract.ts"],
    bundle: true,
    format: "esm",
    platform: "node",
    write: false,
    logLevel: "warning",
  });
  return (await import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"))).extractFacts;
}
const extractors = [];
for (const d of dirs) extractors.push(await extractorOf(d));

const block = [
  "## Section with Ünïcode ☕\n\n",
  "Some text linking [[Another Note]] and [[Plans#Q3|the plan]], tagged #project/alpha and #idea.\n",
  "A [markdown link](Other%20Note.md) and an address <https://example.org>. ^block-1\n\n",
  "- [ ] a task 📅 2024-05-01\n- [x] a done task\n\n",
  "| a | b |\n|---|---|\n| [[Cell\\|alias]] | `[[code]]` |\n\n",
  "```js\nconst x = '[[not a link]] #not-a-tag';\n```\n\n",
].join("");
const size = mb * 1024 * 1024;
const sections = "---\ntitle: Big note\ntags: [bench, big]\n---\n" + block.repeat(Math.ceil(size / block.length));
const line = "2026-12-18T10:00:00Z request took 12 ms, see [trace](https://example.org/t) and [[Runbook]] #ops **slow**\n";
const paragraph = "# Log\n\n" + line.repeat(Math.ceil(size / line.length));

for (const [shape, note] of [["sections", sections], ["one paragraph", paragraph]]) {
  const times = dirs.map(() => []);
  const facts = [];
  for (let i = 0; i < runs; i++)
    extractors.forEach((extract, k) => {
      const t0 = performance.now();
      facts[k] = extract(note);
      times[k].push(performance.now() - t0);
    });
  dirs.forEach((d, k) => {
    const t = times[k].sort((a, b) => a - b);
    const f = facts[k];
    console.log(
      `${d}: ${(Buffer.byteLength(note) / 1048576).toFixed(2)} MB of ${shape}: ${f.wikilinks.length} links, ${f.tags.length} tags, ` +
        `${f.tasks.length} tasks, ${f.headings.length} headings; min ${t[0].toFixed(0)} ms, median ${t[Math.floor(t.length / 2)].toFixed(0)} ms over ${runs} runs`,
    );
  });
}
