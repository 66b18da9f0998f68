// The reference's side of bench/automerge_bench.cpp: the same documents and
// the same work in @automerge/automerge, timed on request (protocol in
// side_by_side.mjs).
//   node automerge_bench.mjs serve|cold OP DIR
// DIR holds the perf documents. The 20,000 one-character commits run both
// through the document API (one change call per character, as users write
// it) and through the low-level handle underneath it.
import './prelude.mjs';
import * as A from '@automerge/automerge';
import fs from 'fs';
import { serve } from './side_by_side.mjs';

const dir = process.argv[process.argv[2] === 'cold' ? 4 : 3];
const actor = '00112233445566778899aabbccddeeff';

function build() {
  const small = new Uint8Array(fs.readFileSync(dir + '/text-doc-50k.amrg'));
  const large = new Uint8Array(fs.readFileSync(dir + '/text-doc.amrg'));
  let changes = null;
  const ops = {
    load50k: { run: () => A.load(small), release: (d) => A.free(d) },
    load260k: { run: () => A.load(large), release: (d) => A.free(d) },
    apply50k: {
      run: () => A.applyChanges(A.init(), changes)[0],
      release: (d) => A.free(d),
      reset: () => { changes ??= A.getAllChanges(A.load(small)); },
    },
    commits20k_api: {
      run: () => {
        let d = A.init({ actor });
        d = A.change(d, { time: 1 }, (x) => { x.text = ''; });
        for (let i = 0; i < 20000; i++) d = A.change(d, { time: 2 + i }, (x) => A.splice(x, ['text'], i, 0, 'x'));
        return d;
      },
      release: (d) => A.free(d),
    },
    commits20k_handle: {
      run: () => {
        const h = A.getBackend(A.init({ actor }));
        const text = h.putObject('_root', 'text', '');
        h.commit(null, 1);
        for (let i = 0; i < 20000; i++) {
          h.splice(text, i, 0, 'x');
          h.commit(null, 2 + i);
        }
        return h;
      },
      release: (h) => h.free(),
    },
  };
  return { ops, info: 'ok' };
}

await serve(build);
console.error('usage: automerge_bench.mjs serve|cold OP DIR');
process.exit(2);
