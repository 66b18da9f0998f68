// Each title folded with JavaScript's own Unicode tables: NFC, then full
// lower-casing (final sigma included). Prints each result as UTF-8 hex on its
// own line.
// Input on stdin: {"titles": ["...", ...]}
import "./prelude.mjs";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { titles } = JSON.parse(input);
for (const text of titles) {
  const folded = text.normalize("NFC").toLowerCase();
  process.stdout.write(Buffer.from(folded, "utf8").toString("hex") + "\n");
}
