// Our GGUF files as the reference readers see them.
//
// argv: "parse" PATH   -> @huggingface/gguf's reading: JSON {version,
//                         tensor_data_offset, kv: {key: {type, value}}
//                         (arrays as {type, elem, length, first}),
//                         tensors: [{name, shape, dtype, offset}]}
//       "llama" PATH    -> llama.cpp (node-llama-cpp) loads the model with
//                         an F32 cache, tokenises standard input (special
//                         tokens matched) and evaluates it:
//                         JSON {tokens, eos, next, top: [[id, p]...]}
// Either prints {skip: reason} when the package does not load on this Node.
import './prelude.mjs';

import { readFileSync } from 'node:fs';

const [mode, path] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o, (k, v) => (typeof v === 'bigint' ? Number(v) : v)));

// The packages declare Node 20; @huggingface/gguf runs on 18 all the same,
// node-llama-cpp does not load there. Whatever does not load is a skip.
async function load(name) {
  try {
    return await import(name);
  } catch (e) {
    out({ skip: `${name} does not load on Node ${process.version}: ${e.message.split('\n')[0]}` });
    process.exit(0);
  }
}

if (mode === 'parse') {
  const { gguf } = await load('@huggingface/gguf');
  const r = await gguf(path, { allowLocalFile: true, typedMetadata: true });
  const kv = {};
  for (const [k, v] of Object.entries(r.typedMetadata)) {
    if (k === 'version' || k === 'tensor_count' || k === 'kv_count') continue;
    if (Array.isArray(v.value)) {
      kv[k] = { type: v.type, elem: v.subType, length: v.value.length, first: v.value[0] };
    } else {
      kv[k] = { type: v.type, value: v.value };
    }
  }
  out({
    version: Number(r.metadata.version),
    tensor_data_offset: Number(r.tensorDataOffset),
    kv,
    tensors: r.tensorInfos.map((t) => ({ name: t.name, shape: t.shape.map(Number), dtype: t.dtype, offset: Number(t.offset) })),
  });
} else if (mode === 'llama') {
  const { getLlama } = await load('node-llama-cpp');
  let llama;
  try {
    llama = await getLlama({ gpu: false, build: 'never', logLevel: 'error' });
  } catch (e) {
    out({ skip: `llama.cpp's CPU build does not load on Node ${process.version}: ${e.message.split('\n')[0]}` });
    process.exit(0);
  }
  const model = await llama.loadModel({ modelPath: path });
  const ctx = await model.createContext({
    contextSize: 256, flashAttention: false,
    experimentalKvCacheKeyType: 'F32', experimentalKvCacheValueType: 'F32',
  });
  const tokens = model.tokenize(readFileSync(0, 'utf8'), true);
  let next = null;
  let top = [];
  for await (const r of ctx.getSequence().evaluateWithMetadata(tokens, { probabilities: true }, { temperature: 0 })) {
    next = r.token;
    top = [...r.probabilities.entries()].slice(0, 5);
    break;
  }
  out({ tokens, eos: model.tokens.eos, next, top });
  await ctx.dispose();
  await model.dispose();
} else {
  process.stderr.write('usage: gguf_models.mjs parse|llama PATH\n');
  process.exit(2);
}
