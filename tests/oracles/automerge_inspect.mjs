// Loads Automerge documents with @automerge/automerge and summarises them
// compactly, for documents too large to report change by change.
//
// stdin: {"docs": {"name": {"file": path} | {"hex": bytes}, "history": bool}}
// stdout: {"name": {heads, changes, textLength, textSha256, historySha256, loadMs}}
// historySha256 is SHA-256 over one line per change: "<hash> <size> <time>\n".
import "./prelude.mjs";
import * as A from "@automerge/automerge";
import { createHash } from "crypto";
import fs from "fs";

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (s) => (input += s));
process.stdin.on("end", () => {
  const req = JSON.parse(input);
  const out = {};
  for (const [name, src] of Object.entries(req.docs)) {
    const bytes = src.file ? new Uint8Array(fs.readFileSync(src.file)) : new Uint8Array(Buffer.from(src.hex, "hex"));
    try {
      const t0 = performance.now();
      const d = A.load(bytes);
      const loadMs = performance.now() - t0;
      let historySha256 = null;
      if (src.history !== false) {
        const h = createHash("sha256");
        for (const c of A.getAllChanges(d)) {
          const dc = A.decodeChange(c);
          h.update(`${dc.hash} ${c.length} ${dc.time}\n`);
        }
        historySha256 = h.digest("hex");
      }
      out[name] = {
        heads: A.getHeads(d),
        changes: A.stats(d).numChanges,
        textLength: d.text.length,
        textSha256: createHash("sha256").update(d.text, "utf8").digest("hex"),
        historySha256,
        loadMs,
      };
    } catch (e) {
      out[name] = { error: String(e) };
    }
  }
  process.stdout.write(JSON.stringify(out));
});
