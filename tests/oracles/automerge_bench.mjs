// Times, with @automerge/automerge, the work bench/automerge_bench.cpp times
// in C++, so both sets of figures come from the same run and machine.
// argv[2]: directory of the perf documents. stdout: JSON of milliseconds.
import "./prelude.mjs";
import * as A from "@automerge/automerge";
import fs from "fs";

const dir = process.argv[2];
const small = new Uint8Array(fs.readFileSync(dir + "/text-doc-50k.amrg"));
const large = new Uint8Array(fs.readFileSync(dir + "/text-doc.amrg"));

function best(n, f) {
  let min = Infinity;
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    f();
    min = Math.min(min, performance.now() - t);
  }
  return min;
}

const out = {};
out.load50k = best(3, () => A.load(small));
out.load260k = best(1, () => A.load(large));
const changes = A.getAllChanges(A.load(small));
out.apply50k = best(3, () => A.applyChanges(A.init(), changes));
out.commits20k = best(3, () => {
  let d = A.init({ actor: "00112233445566778899aabbccddeeff" });
  d = A.change(d, { time: 1 }, (x) => {
    x.text = "";
  });
  for (let i = 0; i < 20000; i++) {
    d = A.change(d, { time: 2 + i }, (x) => A.splice(x, ["text"], i, 0, "x"));
  }
});
out.maxRssMB = process.resourceUsage().maxRSS / 1024;
process.stdout.write(JSON.stringify(out));
