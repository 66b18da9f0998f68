// The folder key of each text with JavaScript's own Unicode tables: trimmed,
// split at "/" with empty pieces dropped, rejoined, NFC-normalised and
// lower-cased, then "/" appended (the top level is the empty key). Prints
// each key as UTF-8 hex on its own line.
// Input on stdin: {"folders": ["...", ...]}
import "./prelude.mjs";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { folders } = JSON.parse(input);
for (const text of folders) {
  const joined = text
    .trim()
    .split("/")
    .filter((piece) => piece.length > 0)
    .join("/");
  const key = joined.length === 0 ? "" : joined.normalize("NFC").toLowerCase() + "/";
  process.stdout.write(Buffer.from(key, "utf8").toString("hex") + "\n");
}
