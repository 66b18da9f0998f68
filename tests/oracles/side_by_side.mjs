// The reference's half of bench/side_by_side.hpp: times operations on
// request, so a C++ benchmark can alternate its own batches with these.
//
//   node SCRIPT serve ...   prints "ready", reads "input TEXT" and answers the
//                           build's info line, then answers
//                             "warm OP SECONDS"  with the mean per-call time
//                             "run OP CALLS"     with the per-call time of CALLS calls
//   node SCRIPT cold OP ... reads "input TEXT" and answers the time of the
//                           first call of OP in this fresh process
// Times are "wall_us cpu_us"; CPU time is the whole process's, as on the
// C++ side, so garbage collection on helper threads counts.
import './prelude.mjs';
import readline from 'node:readline';

// With `release`, what each call returned is handed to it after the clock
// stops (a document's WebAssembly memory is freed there, so the heap does
// not grow from batch to batch and freeing is not timed).
export function timeCalls(f, calls, release) {
  const kept = release ? new Array(calls) : null;
  const c0 = process.cpuUsage();
  const w0 = performance.now();
  if (kept) for (let i = 0; i < calls; i++) kept[i] = f();
  else for (let i = 0; i < calls; i++) f();
  const w1 = performance.now();
  const c = process.cpuUsage(c0);
  if (kept) for (const r of kept) release(r);
  return [((w1 - w0) * 1000) / calls, (c.user + c.system) / calls];
}

const fmt = ([wall, cpu]) => `${wall} ${cpu}`;

// build(inputText) -> { ops: { NAME: { run(), reset?(), release?(result) } }, info: string }.
// `mode` and the rest come from argv[2..].
export async function serve(build) {
  const mode = process.argv[2];
  const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  const next = async () => {
    const r = await lines.next();
    return r.done ? null : r.value;
  };
  const input = async () => {
    const l = await next();
    return l && l.startsWith('input ') ? l.slice(6) : '-';
  };
  if (mode === 'cold') {
    const { ops } = await build(await input());
    const op = ops[process.argv[3]];
    op.reset?.();
    process.stdout.write(fmt(timeCalls(op.run, 1, op.release)) + '\n');
    process.exit(0);
  }
  if (mode !== 'serve') return false;
  process.stdout.write('ready\n');
  const { ops, info } = await build(await input());
  process.stdout.write((info ?? 'ok') + '\n');
  for (let l = await next(); l !== null; l = await next()) {
    const [verb, name, arg] = l.split(' ');
    const op = ops[name];
    if (!op) {
      process.stdout.write('error\n');
      continue;
    }
    if (verb === 'warm') {
      const end = performance.now() + Number(arg) * 1000;
      let calls = 0, wall = 0, cpu = 0;
      op.reset?.();
      do {
        const [w, c] = timeCalls(op.run, 1, op.release);
        wall += w;
        cpu += c;
        calls++;
      } while (performance.now() < end);
      process.stdout.write(`${wall / calls} ${cpu / calls}\n`);
    } else if (verb === 'run') {
      op.reset?.();
      process.stdout.write(fmt(timeCalls(op.run, Number(arg), op.release)) + '\n');
    } else {
      process.stdout.write('error\n');
    }
  }
  process.exit(0);
}
