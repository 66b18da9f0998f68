// The reference tokenizer.json implementation's answers for our tokenizer's
// tests and benchmark.
//
// stdin: JSON {tokenizer: path of a tokenizer.json, split_special: bool,
//              encode: [text...], add_special_tokens: bool,
//              decode: [[id...]...], lookup: [token...],
//              bench: {text, rounds}}   (every member but tokenizer optional)
// stdout: JSON {ids: [[id...]...], decoded: [text...], lookup: [id|null...],
//               bench_ms: [ms...], bench_ids: [id...]}
//   or {skip: reason} when this Node cannot run the package.
import './prelude.mjs';
import { readFileSync } from 'node:fs';

let Tokenizer;
try {
  ({ Tokenizer } = await import('@huggingface/tokenizers'));
} catch (e) {
  process.stdout.write(JSON.stringify({ skip: `@huggingface/tokenizers does not load on Node ${process.version}: ${e.message}` }));
  process.exit(0);
}

const req = JSON.parse(readFileSync(0, 'utf8'));
const json = JSON.parse(readFileSync(req.tokenizer, 'utf8'));
// The package has no switch for special tokens; with it set, special added
// tokens are plain text to the pipeline, which is the package without them.
if (req.split_special) json.added_tokens = json.added_tokens.filter((t) => !t.special);
const tok = new Tokenizer(json, {});
const out = {};
const add = req.add_special_tokens ?? false;
if (req.encode) out.ids = req.encode.map((t) => tok.encode(t, { add_special_tokens: add }).ids);
// The reference refuses an empty list; its text is the empty text.
if (req.decode) out.decoded = req.decode.map((ids) => (ids.length ? tok.decode(ids, { skip_special_tokens: true }) : ''));
if (req.lookup) out.lookup = req.lookup.map((t) => tok.token_to_id(t) ?? null);
if (req.bench) {
  out.bench_ms = [];
  for (let i = 0; i < req.bench.rounds; ++i) {
    const t0 = process.hrtime.bigint();
    const ids = tok.encode(req.bench.text, { add_special_tokens: false }).ids;
    out.bench_ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    out.bench_ids = ids;
  }
}
process.stdout.write(JSON.stringify(out));
