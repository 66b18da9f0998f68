// Our inference library beside llama.cpp (through the oracle package
// node-llama-cpp) on the same 0.5B-shaped GGUF files, in one run: for each
// file and thread count, generation tokens/s, prompt tokens/s and load time,
// the two sides alternated over several rounds, each side's best and median
// and the ratio ours / llama.cpp. Run from the repo root, after a build:
//
//   /usr/bin/python3 tools/make_test_models.py --out /tmp/m --bench F16,Q8_0
//   node bench/infer_vs_llama.mjs --models /tmp/m [--rounds 5] [--threads 1,2,4]
//        [--bin build/bench/infer_bench] [--no-scalar] [--no-kernels]
//
// Ours has no timed mode, so its figures are wall-clock differences between
// runs of `infer_bench --generate` on the real file (one process each):
//   gen    = 64 / (T(short prompt, 65 tokens) - T(short prompt, 1 token))
//   prompt = 256 / (T(short + 256 tokens, 1) - T(short, 1))
//   load   = T(short, 1) - T(refused before the file is opened) - short / prompt rate
// The frame and sampler are the assistant's (temperature 0.7); the short
// prompt is its frame around one word. llama.cpp is timed inside one node
// process per round: load = loadModel + createContext; gen = the 64 tokens
// after the first of the same short prompt; prompt = 256 tokens evaluated
// from an empty cache up to the first sampled token. llama.cpp keeps its own
// defaults (F16 cache, its flash-attention choice, mmap) but the thread
// count and a 512-token context (its default here would be the file's
// whole 32768, a cache ours never allocates). The Google Benchmark cases
// scaled to 24 layers (LayerStep, LayerPrompt256, OutputMatVec) follow as a
// second view of ours.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const GEN = 64;
const PROMPT = 256;
const LAYERS = 24;
const FRAME = (u) => `<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n${u}<|im_end|>\n<|im_start|>assistant\n`;
const SHORT_USER = 'Hello';
const WORDS = ['note', 'tag', 'link', 'title', 'travel', 'recipe', 'idea', 'work', 'book', 'garden', 'river', 'music'];

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}
const flag = (name) => process.argv.includes(name);

async function llamaModule() {
  const req = createRequire(resolve('tests/oracles/package.json'));
  const m = await import(pathToFileURL(req.resolve('node-llama-cpp')).href);
  return m.getLlama({ gpu: false, build: 'never', logLevel: 'error', maxThreads: 0 });
}

const now = () => Number(process.hrtime.bigint()) / 1e9;

// ---- llama.cpp side: one round in this process ------------------------------------------------
async function llamaWorker() {
  const [, , , model, threadsS, shortJ, longJ] = process.argv;
  const threads = Number(threadsS);
  const short = JSON.parse(shortJ), long = JSON.parse(longJ);
  const llama = await llamaModule();
  const t0 = now();
  const m = await llama.loadModel({ modelPath: model });
  const ctx = await m.createContext({ threads, sequences: 1, contextSize: 512 });
  const tLoad = now() - t0;
  const seq = ctx.getSequence();
  // Generation: the short prompt, then GEN tokens after the first.
  let n = 0, tFirst = 0, tEnd = 0;
  for await (const _tok of seq.evaluate(short, { temperature: 0.7 })) {
    n += 1;
    if (n === 1) tFirst = now();
    if (n === GEN + 1) { tEnd = now(); break; }
  }
  const genTokens = n - 1;
  if (n <= GEN) tEnd = now();
  await seq.clearHistory();
  // Prompt: PROMPT tokens from an empty cache up to the first token.
  const p = long.slice(0, PROMPT);
  const tp0 = now();
  for await (const _tok of seq.evaluate(p, { temperature: 0.7 })) break;
  const tPrompt = now() - tp0;
  const out = {
    load: tLoad, gen_s: tEnd - tFirst, gen_tokens: genTokens, prompt_s: tPrompt, prompt_tokens: p.length,
    context: ctx.contextSize, batch: ctx.batchSize, flash: ctx.flashAttention, threads: ctx.currentThreads,
    maxrss_kb: process.resourceUsage().maxRSS,
  };
  await ctx.dispose();
  await m.dispose();
  process.stdout.write(JSON.stringify(out));
}

function llamaRound(model, threads, short, long) {
  const r = spawnSync(process.execPath, [process.argv[1], '--llama-worker', model, String(threads),
    JSON.stringify(short), JSON.stringify(long)], { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`llama worker: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// ---- our side: wall-clock of infer_bench --generate ------------------------------------------
function oursRun(bin, model, user, n, env) {
  const dir = mkdtempSync(join(tmpdir(), 'ivl-'));
  const rss = join(dir, 'rss');
  const t0 = now();
  const r = spawnSync('/usr/bin/time', ['-f', '%M', '-o', rss, bin, '--generate', model, user, String(n)],
    { env: { ...process.env, ...env }, encoding: 'utf8', maxBuffer: 1 << 24 });
  const t = now() - t0;
  const kb = Number(readFileSync(rss, 'utf8').trim().split('\n').pop());
  rmSync(dir, { recursive: true, force: true });
  return { t, status: r.status, out: r.stdout, err: r.stderr, rss_kb: kb };
}

function oursRound(bin, model, threads, shortUser, longUser, shortLen, gen, promptN, path) {
  const env = { KELO_INFER_THREADS: String(threads) };
  if (path) env.KELO_CPU_PATH = path;
  const base = oursRun(bin, model, '<|im_start|>', 1, env);  // refused before the file is opened
  if (base.status === 0) throw new Error('the refused run did not fail');
  const s1 = oursRun(bin, model, shortUser, 1, env);
  const sg = oursRun(bin, model, shortUser, gen + 1, env);
  const l1 = oursRun(bin, model, longUser, 1, env);
  for (const r of [s1, sg, l1]) if (r.status !== 0) throw new Error(`infer_bench: ${r.err}`);
  const prompt_s = l1.t - s1.t;
  const load = s1.t - base.t - (shortLen / promptN) * prompt_s;
  return { load, gen_s: sg.t - s1.t, gen_tokens: gen, prompt_s, prompt_tokens: promptN,
           maxrss_kb: Math.max(s1.rss_kb, sg.rss_kb, l1.rss_kb), reply_bytes: sg.out.length };
}

// ---- statistics and printing -----------------------------------------------------------------
const median = (a) => { const s = [...a].sort((x, y) => x - y); const k = s.length >> 1; return s.length % 2 ? s[k] : (s[k - 1] + s[k]) / 2; };
const minOf = (a) => Math.min(...a);
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

function summarize(rounds) {
  const gen = rounds.map((r) => r.gen_tokens / r.gen_s);
  const pp = rounds.map((r) => r.prompt_tokens / r.prompt_s);
  const ld = rounds.map((r) => r.load);
  return { gen_best: Math.max(...gen), gen_med: median(gen), pp_best: Math.max(...pp), pp_med: median(pp),
           load_min: minOf(ld), load_med: median(ld), rss_mb: Math.max(...rounds.map((r) => r.maxrss_kb)) / 1024 };
}

function sh(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return r.stdout ?? '';
}

async function main() {
  const models = arg('--models');
  if (!models) throw new Error('usage: node bench/infer_vs_llama.mjs --models DIR [--rounds N] [--threads 1,2,4]');
  const bin = resolve(arg('--bin', 'build/bench/infer_bench'));
  const rounds = Number(arg('--rounds', '5'));
  const threadList = arg('--threads', '1,2,4').split(',').map(Number);
  const files = ['f16', 'q8_0'].map((t) => ({ t, path: join(models, `bench-${t}`, 'model.gguf') })).filter((x) => existsSync(x.path));

  const model_name = (sh('lscpu', []).match(/Model name:\s*(.*)/) ?? [, cpus()[0].model])[1];
  const paths = sh(bin, ['--benchmark_list_tests']).split('\n').map((l) => l.split('/')[2]).filter(Boolean);
  const hostPath = process.env.KELO_CPU_PATH ?? paths[paths.length - 1];
  const llama = await llamaModule();
  console.log(`cpu: ${model_name}, ${cpus().length} logical cpus; our CPU path: ${hostPath}` +
              `${process.env.KELO_CPU_PATH ? ' (KELO_CPU_PATH)' : ' (host default)'}; load average: ${load()}`);
  console.log(`llama.cpp: ${llama.systemInfo}`);

  // The same token ids on both sides: the short frame, and a long one of short + PROMPT tokens.
  const vocab = await llama.loadModel({ modelPath: files[0].path, vocabOnly: true });
  const tok = (u) => vocab.tokenize(FRAME(u), true);
  const short = tok(SHORT_USER);
  let words = [];
  while (tok(words.join(' ')).length < short.length + PROMPT) words.push(WORDS[words.length % WORDS.length]);
  const longUser = words.join(' ');
  const long = tok(longUser);
  if (long.length !== short.length + PROMPT) throw new Error(`long prompt is ${long.length} tokens`);
  console.log(`prompts: short ${short.length} tokens, long ${long.length} (= short + ${PROMPT}); ${GEN} generated; ${rounds} rounds, alternated\n`);

  const results = [];
  for (const file of files) {
    for (const threads of threadList) {
      const L = [], O = [];
      const la0 = load();
      for (let r = 0; r < rounds; ++r) {
        // Alternate who goes first, so a drift in the machine's load falls on both.
        if (r % 2 === 0) { L.push(llamaRound(file.path, threads, short, long)); O.push(oursRound(bin, file.path, threads, SHORT_USER, longUser, short.length, GEN, PROMPT)); }
        else { O.push(oursRound(bin, file.path, threads, SHORT_USER, longUser, short.length, GEN, PROMPT)); L.push(llamaRound(file.path, threads, short, long)); }
      }
      const l = summarize(L), o = summarize(O);
      results.push({ file: file.t, threads, l, o, la: `${la0} -> ${load()}`, lmeta: L[0] });
      const few = Math.min(...L.map((x) => x.gen_tokens));
      if (few < GEN) console.log(`  (llama.cpp stopped at an end token after ${few} tokens in a round; its rate is over those)`);
      console.log(`${file.t} t=${threads}: gen ours ${f(o.gen_med)} llama ${f(l.gen_med)}, prompt ours ${f(o.pp_med)} llama ${f(l.pp_med)} (median tok/s); load avg ${la0} -> ${load()}`);
    }
  }

  console.log(`\nllama.cpp context: ${results[0].lmeta.context} cells, batch ${results[0].lmeta.batch}, flash attention ${results[0].lmeta.flash}`);
  console.log('\nfile  thr | gen tok/s best/med      ours   llama  ratio | prompt tok/s best/med   ours    llama  ratio | load s min/med   ours        llama       ratio | RSS MB ours llama(node)');
  for (const { file, threads, l, o } of results) {
    console.log(`${file.padEnd(5)} ${String(threads).padStart(3)} |  ${f(o.gen_best).padStart(6)}/${f(o.gen_med).padStart(6)} ${f(l.gen_best).padStart(6)}/${f(l.gen_med).padStart(6)} ${f(o.gen_med / l.gen_med, 2).padStart(5)} |` +
                ` ${f(o.pp_best).padStart(7)}/${f(o.pp_med).padStart(7)} ${f(l.pp_best).padStart(7)}/${f(l.pp_med).padStart(7)} ${f(o.pp_med / l.pp_med, 2).padStart(5)} |` +
                ` ${f(o.load_min, 3)}/${f(o.load_med, 3)} ${f(l.load_min, 3)}/${f(l.load_med, 3)} ${f(o.load_med / l.load_med, 2).padStart(5)} |` +
                ` ${f(o.rss_mb, 0)} ${f(l.rss_mb, 0)}`);
  }
  console.log('(ratio = ours / llama.cpp on the medians; for load, above 1 means ours is slower)');

  if (!flag('--no-scalar')) {
    // One quick figure of ours on the scalar path: 16 tokens and a 64-token prompt, 4 threads, one round.
    let w = [];
    while (tok(w.join(' ')).length < short.length + 64) w.push(WORDS[w.length % WORDS.length]);
    const n = tok(w.join(' ')).length - short.length;
    console.log(`\nours on KELO_CPU_PATH=scalar, 4 threads, one round (16 generated, ${n}-token prompt); load average ${load()}`);
    for (const file of files) {
      const o = summarize([oursRound(bin, file.path, 4, SHORT_USER, w.join(' '), short.length, 16, n, 'scalar')]);
      const d = results.find((r) => r.file === file.t && r.threads === 4);
      console.log(`${file.t.padEnd(5)} gen ${f(o.gen_med)} tok/s, prompt ${f(o.pp_med)} tok/s` +
                  (d ? ` (${hostPath}: ${f(d.o.gen_med)} / ${f(d.o.pp_med)})` : ''));
    }
  }
  await vocab.dispose();

  if (!flag('--no-kernels')) {
    // Ours again from the Google Benchmark cases, one layer scaled to the model:
    //   gen step = 24 x LayerStep (one token after a 256-token context) + OutputMatVec
    //   prompt   = 24 x LayerPrompt256 + OutputMatVec (the last token's logits)
    console.log(`\nours from the kernel cases (${hostPath}), scaled to ${LAYERS} layers + the output mat-vec; no sampler, tokenizer or load; load average ${load()}`);
    const filter = `^(LayerStep|LayerPrompt256|OutputMatVec)/(F16|Q8_0)/${hostPath}/threads:(${threadList.join('|')})/`;
    const r = spawnSync(bin, [`--benchmark_filter=${filter}`, '--benchmark_format=json', '--benchmark_repetitions=5',
                              '--benchmark_min_time=0.3'], { encoding: 'utf8', maxBuffer: 1 << 26 });
    const j = JSON.parse(r.stdout);
    const runs = {};
    for (const b of j.benchmarks) {
      if (b.run_type !== 'iteration') continue;
      (runs[b.run_name] ??= []).push(b.real_time * { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 }[b.time_unit]);
    }
    for (const t of ['F16', 'Q8_0']) {
      for (const n of threadList) {
        const k = (c, agg) => agg(runs[`${c}/${t}/${hostPath}/threads:${n}/real_time`]);
        const step = (agg) => LAYERS * k('LayerStep', agg) + k('OutputMatVec', agg);
        const pp = (agg) => LAYERS * k('LayerPrompt256', agg) + k('OutputMatVec', agg);
        const d = results.find((x) => x.file === t.toLowerCase() && x.threads === n);
        console.log(`${t.padEnd(5)} t=${n}: gen ${f(1 / step(minOf))}/${f(1 / step(median))} tok/s, prompt ${f(PROMPT / pp(minOf))}/${f(PROMPT / pp(median))} tok/s (best/median)` +
                    (d ? `; llama.cpp median ${f(d.l.gen_med)} / ${f(d.l.pp_med)}, ratio ${f(1 / step(median) / d.l.gen_med, 2)} / ${f(PROMPT / pp(median) / d.l.pp_med, 2)}` : ''));
      }
    }
  }
  console.log(`\nload average at the end: ${load()}`);
}

if (process.argv[2] === '--llama-worker') await llamaWorker();
else await main();
