// Applies splice lists with JavaScript's own string indexing (UTF-16 code
// units, as the live editor counts) and prints each result as UTF-8 hex;
// Node's UTF-8 encoder writes an unpaired surrogate as U+FFFD.
// Input on stdin: {"cases": [{"text": "...", "splices": [{"from","to","insert"}]}]}
// A splice starting before the previous one's end starts there; positions
// past the end count as the end.
import "./prelude.mjs";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { cases } = JSON.parse(input);
for (const { text, splices } of cases) {
  let out = "";
  let c = 0;
  const n = text.length;
  for (const s of splices) {
    const f = s.from < c ? c : Math.min(s.from, n);
    out += text.slice(c, f);
    const t = s.to < f ? f : Math.min(s.to, n);
    out += s.insert;
    c = t;
  }
  out += text.slice(c);
  process.stdout.write(Buffer.from(out, "utf8").toString("hex") + "\n");
}
