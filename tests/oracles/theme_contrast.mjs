// WCAG 2 contrast ratios by the wcag-contrast package, and whether
// JSON.parse accepts a text, for the theme validator's tests.
// Input on stdin: {"pairs": [[[r,g,b],[r,g,b]], ...], "texts": ["...", ...]}
// Output: one line per pair (the ratio, full precision), then one line per
// text: "accept" or "reject".
import "./prelude.mjs";
import { rgb } from "wcag-contrast";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { pairs, texts } = JSON.parse(input);
for (const [a, b] of pairs) process.stdout.write(`${rgb(a, b)}\n`);
for (const t of texts) {
  let ok = true;
  try {
    JSON.parse(t);
  } catch {
    ok = false;
  }
  process.stdout.write(ok ? "accept\n" : "reject\n");
}
