// Prints, as hex, a saved Automerge document whose root key "text" holds the
// given string: as a text object, or with "plain": true as a scalar string.
// Input on stdin: {"text": "...", "plain": false}
import "./prelude.mjs";
import * as A from "@automerge/automerge";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { text, plain } = JSON.parse(input);
let doc = A.init();
doc = A.change(doc, (d) => {
  d.text = plain ? new A.ImmutableString(text) : text;
});
process.stdout.write(Buffer.from(A.save(doc)).toString("hex") + "\n");
