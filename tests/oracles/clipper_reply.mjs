// Writes each reply object with JavaScript's own compact JSON writer, which
// keeps insertion order, and prints it as UTF-8 hex, one line per reply.
// Input on stdin: {"replies": [["status", "key", "value"] or ["status"]]}
import "./prelude.mjs";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { replies } = JSON.parse(input);
for (const [status, key, value] of replies) {
  const reply = { status };
  if (key !== undefined) reply[key] = value;
  console.log(Buffer.from(JSON.stringify(reply), "utf8").toString("hex"));
}
