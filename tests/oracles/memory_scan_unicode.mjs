// The Unicode primitives of the memory scan with JavaScript's own tables:
// for each text, one line of three space-separated fields: the code points
// with White_Space as a string of 0/1, the same for Alphabetic, and the
// full lower-casing as UTF-8 hex ("-" for an empty text).
// Input on stdin: {"texts": ["...", ...]}
import "./prelude.mjs";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { texts } = JSON.parse(input);
const ws = /^\p{White_Space}$/u;
const alpha = /^\p{Alphabetic}$/u;
for (const text of texts) {
  const chars = [...text];
  const w = chars.map((c) => (ws.test(c) ? "1" : "0")).join("") || "-";
  const a = chars.map((c) => (alpha.test(c) ? "1" : "0")).join("") || "-";
  const lower = Buffer.from(text.toLowerCase(), "utf8").toString("hex") || "-";
  process.stdout.write(`${w} ${a} ${lower}\n`);
}
