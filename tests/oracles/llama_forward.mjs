// llama.cpp (node-llama-cpp) as the forward-pass oracle: the model at PATH
// with an F32 key/value cache and flash attention off evaluates the token
// ids on standard input ({tokens, steps}) and continues greedily.
//
// argv: PATH -> JSON {steps: [{token, top: [[id, p]...]}]}, one entry per
//               generated token (an end token included), or {skip: reason}
//               when the package or its CPU build does not load here.
import './prelude.mjs';

import { readFileSync } from 'node:fs';

const [path] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o));

let getLlama;
try {
  ({ getLlama } = await import('node-llama-cpp'));
} catch (e) {
  out({ skip: `node-llama-cpp does not load on Node ${process.version}: ${e.message.split('\n')[0]}` });
  process.exit(0);
}
let llama;
try {
  llama = await getLlama({ gpu: false, build: 'never', logLevel: 'error' });
} catch (e) {
  out({ skip: `llama.cpp's CPU build does not load on Node ${process.version}: ${e.message.split('\n')[0]}` });
  process.exit(0);
}
const input = JSON.parse(readFileSync(0, 'utf8'));
const model = await llama.loadModel({ modelPath: path });
const ctx = await model.createContext({
  contextSize: 512, flashAttention: false, threads: 1,
  experimentalKvCacheKeyType: 'F32', experimentalKvCacheValueType: 'F32',
});
const steps = [];
const seq = ctx.getSequence();
for await (const r of seq.evaluateWithMetadata(input.tokens, { probabilities: true },
                                               { temperature: 0, yieldEogToken: true })) {
  steps.push({ token: r.token, top: [...r.probabilities.entries()].slice(0, 8) });
  if (steps.length >= input.steps) break;
}
out({ steps });
await ctx.dispose();
await model.dispose();
