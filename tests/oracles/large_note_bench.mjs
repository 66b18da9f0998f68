// The reference's side of bench/large_note_bench.cpp: the same note bytes and
// the same work in @automerge/automerge, timed on request (protocol in
// side_by_side.mjs). The input line names a directory holding
// "large.amrg" and "small.amrg" (saved documents) and "edits.json" (the
// one-line edit of each: UTF-16 position, length deleted, text inserted).
//   node large_note_bench.mjs serve|cold OP
//   node large_note_bench.mjs peak OP DIR   prints the peak RSS in KB after one call
import './prelude.mjs';
import * as A from '@automerge/automerge';
import fs from 'fs';
import { serve } from './side_by_side.mjs';

function build(dir) {
  const large = new Uint8Array(fs.readFileSync(dir + '/large.amrg'));
  const small = new Uint8Array(fs.readFileSync(dir + '/small.amrg'));
  const edits = JSON.parse(fs.readFileSync(dir + '/edits.json', 'utf8'));
  // Each loaded document is freed before the next call, so the heap does
  // not grow across calls.
  const read = (bytes) => {
    const d = A.load(bytes);
    const n = d.text.length;
    A.free(d);
    return n;
  };
  const update = (bytes, e, time) => {
    const d = A.load(bytes);
    const e2 = A.change(d, { time }, (x) => A.splice(x, ['text'], e.pos, e.del, e.insert));
    const out = A.save(e2);
    A.free(e2);
    return out.length;
  };
  let t = 1;
  const ops = {
    read2M: { run: () => read(large) },
    update2M: { run: () => update(large, edits.large, ++t) },
    // The note layer's save of the same edit: the reference has no sealing.
    save2M: { run: () => update(large, edits.large, ++t) },
    update10k: { run: () => update(small, edits.small, ++t) },
  };
  return { ops, info: `large ${large.length} bytes, small ${small.length} bytes` };
}

if (process.argv[2] === 'peak') {
  const { ops } = build(process.argv[4]);
  ops[process.argv[3]].run();
  process.stdout.write(`${process.resourceUsage().maxRSS}\n`);
  process.exit(0);
}
await serve(build);
console.error('usage: large_note_bench.mjs serve|cold OP | peak OP DIR');
process.exit(2);
