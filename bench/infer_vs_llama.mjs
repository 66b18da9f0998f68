// Our inference library beside llama.cpp (through the oracle package
// node-llama-cpp) on the same 0.5B-shaped GGUF files, in one run: for each
// file, CPU path and thread count, generation tokens/s, prompt tokens/s,
// load time and resident memory, and on 2 threads a tag pass (an
// 8,000-character note's prompt, then 28 new tokens), the two sides
// alternated over several rounds, each side's best and median and the
// ratio ours / llama.cpp. Run from the repo root, after a build:
//
//   /usr/bin/python3 tools/make_test_models.py --out /tmp/m --bench F16,Q8_0
//   build/infer/llama_quantize /tmp/m/bench-f16/model.gguf /tmp/m/bench-q4_k_m/model.gguf Q4_K_M
//     (and Q6_K into bench-q6_k; copy tokenizer.json beside each)
//   taskset -c 8-11 node bench/infer_vs_llama.mjs --models /tmp/m [--rounds 5] [--threads 1,2,4]
//        [--files q4_k_m,q8_0] [--paths avx2,scalar] [--bin build/bench/infer_bench] [--no-tag] [--no-kernels]
//        [--llama-best]
//
// Both sides get the same token ids (llama.cpp's tokenizer makes them) and
// are timed warm inside one process per round: load = file to a model ready
// to run (llama.cpp: loadModel + createContext); gen = the GEN tokens after
// the first of the short prompt; prompt = PROMPT tokens from an empty cache
// up to the first sampled token; tag = the note's ids from an empty cache
// and TAG_NEW tokens in all. Ours is `infer_bench --timed` with
// KELO_CPU_PATH forcing each path; llama.cpp runs its own best CPU build
// (its choice printed), but beside our AVX2 rows its AVX2 build ("haswell";
// --llama-best: its best there too) with its defaults (F16 cache, its flash-attention
// choice, mmap) but the thread count and a context just big enough. The
// Google Benchmark cases scaled to 24 layers (LayerStep, LayerPrompt256,
// OutputMatVec) follow as a second view of ours. The CPU, the CPUs this run
// may use and the load average before and after each row are printed.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, readFileSync, readdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const GEN = 64;
const PROMPT = 256;
const TAG_CHARS = 8000;
const TAG_NEW = 28;
const LAYERS = 24;
const FRAME = (u) => `<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n${u}<|im_end|>\n<|im_start|>assistant\n`;
// A request a real model answers at length, so neither side meets its end
// token before GEN tokens (to "Hello" a real chat model replies in a few).
const SHORT_USER = 'Write a long story about a lighthouse keeper and his dog.';
const WORDS = ['note', 'tag', 'link', 'title', 'travel', 'recipe', 'idea', 'work', 'book', 'garden', 'river', 'music'];

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
}
const flag = (name) => process.argv.includes(name);

// The oracle packages, or (IVL_ORACLES) a mirror of them made by llamaMirror.
async function llamaModule() {
  const req = createRequire(join(process.env.IVL_ORACLES ?? resolve('tests/oracles'), 'package.json'));
  const m = await import(pathToFileURL(req.resolve('node-llama-cpp')).href);
  return m.getLlama({ gpu: false, build: 'never', logLevel: 'error', maxThreads: 0 });
}

const now = () => Number(process.hrtime.bigint()) / 1e9;

// ---- llama.cpp side: one round in this process ------------------------------------------------
async function llamaWorker() {
  const [, , , model, threadsS, idsFile] = process.argv;
  const threads = Number(threadsS);
  const { short, long, tag } = JSON.parse(readFileSync(idsFile, 'utf8'));
  const llama = await llamaModule();
  const t0 = now();
  const m = await llama.loadModel({ modelPath: model });
  const need = Math.max(512, tag.length + TAG_NEW + 8);
  const ctx = await m.createContext({ threads, sequences: 1, contextSize: need });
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
  // Tag pass: the note's ids from an empty cache, then TAG_NEW tokens in all.
  let tTag = 0, tagNew = 0;
  if (tag.length > 0) {
    await seq.clearHistory();
    const tt0 = now();
    for await (const _tok of seq.evaluate(tag, { temperature: 0.7 })) {
      tagNew += 1;
      if (tagNew === TAG_NEW) break;
    }
    tTag = now() - tt0;
  }
  const out = {
    load: tLoad, gen_s: tEnd - tFirst, gen_tokens: genTokens, prompt_s: tPrompt, prompt_tokens: p.length,
    tag_s: tTag, tag_new: tagNew,
    context: ctx.contextSize, batch: ctx.batchSize, flash: ctx.flashAttention, threads: ctx.currentThreads,
    maxrss_kb: process.resourceUsage().maxRSS, system: llama.systemInfo,
  };
  await ctx.dispose();
  await m.dispose();
  process.stdout.write(JSON.stringify(out));
}

// llama.cpp loads every CPU build of its package and runs the best this CPU
// takes; to hold it to one (its "haswell" build, AVX2 with FMA and F16C,
// beside our AVX2 path) the worker loads a mirror of the oracle packages,
// links to their files, whose library folder lacks the other CPU builds.
// Node keeps the links' paths (--preserve-symlinks), so the package finds
// that folder. Returns the mirror's folder; the caller removes it.
function llamaMirror(variant) {
  const from = resolve('tests/oracles/node_modules');
  const dir = mkdtempSync(join(tmpdir(), `ivl-llama-${variant}-`));
  const nm = join(dir, 'node_modules');
  mkdirSync(nm);
  for (const e of readdirSync(from)) if (e !== 'node-llama-cpp') symlinkSync(join(from, e), join(nm, e));
  const pkg = join(nm, 'node-llama-cpp');
  mkdirSync(pkg);
  for (const e of readdirSync(join(from, 'node-llama-cpp'))) if (e !== 'bins') symlinkSync(join(from, 'node-llama-cpp', e), join(pkg, e));
  const bins = join(from, '@node-llama-cpp', 'linux-x64', 'bins', 'linux-x64');
  const mine = join(pkg, 'bins', 'linux-x64');
  mkdirSync(mine, { recursive: true });
  for (const f of readdirSync(bins))
    if (!f.startsWith('libggml-cpu-') || f === `libggml-cpu-${variant}.so`) symlinkSync(join(bins, f), join(mine, f));
  writeFileSync(join(dir, 'package.json'), '{"private": true}\n');
  return dir;
}

function llamaRound(model, threads, idsFile, mirror) {
  const r = spawnSync(process.execPath, ['--preserve-symlinks', process.argv[1], '--llama-worker', model, String(threads), idsFile],
    { encoding: 'utf8', maxBuffer: 1 << 24, env: mirror ? { ...process.env, IVL_ORACLES: mirror } : process.env });
  if (r.status !== 0) throw new Error(`llama worker: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// ---- our side: infer_bench --timed ----------------------------------------------------------
// null when our engine refuses the file (a block type it does not compute).
function oursRound(bin, model, threads, ids, path, withTag) {
  const env = { ...process.env };
  if (path) env.KELO_CPU_PATH = path;
  const args = ['--timed', model, String(threads), ids.short.join(','), ids.long.slice(0, PROMPT).join(','), String(GEN)];
  if (withTag) args.push(ids.tag.join(','), String(TAG_NEW));
  const r = spawnSync(bin, args, { env, encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) {
    if (/does not compute|type/.test(r.stderr)) return { refused: r.stderr.trim() };
    throw new Error(`infer_bench --timed: ${r.stderr}`);
  }
  const o = JSON.parse(r.stdout);
  return { ...o, maxrss_kb: o.maxrss_kb };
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
  const tag = rounds.map((r) => r.tag_s ?? 0);
  return { gen_best: Math.max(...gen), gen_med: median(gen), pp_best: Math.max(...pp), pp_med: median(pp),
           load_min: minOf(ld), load_med: median(ld), tag_min: minOf(tag), tag_med: median(tag),
           rss_mb: Math.max(...rounds.map((r) => r.maxrss_kb)) / 1024,
           rss_loaded_mb: Math.max(...rounds.map((r) => r.rss_loaded_kb ?? 0)) / 1024,
           file_mb: (rounds[0].file_bytes ?? 0) / 1048576 };
}

// A note of TAG_CHARS characters: seeded words, made-up words, numbers and
// punctuation, mixed so that its tokens run near four characters (about
// 2,000 for the note, as prose does).
function tagNote() {
  let s = 0x2545F491;
  const rnd = () => { s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0; return s / 4294967296; };
  const syl = ['ka', 'lo', 'mi', 'ten', 'ra', 'su', 'ver', 'no', 'tal', 'gri', 'bo', 'den', 'shu', 'pa', 'el', 'qua'];
  let out = '# Notes\n\n';
  while (out.length < TAG_CHARS) {
    const r = rnd();
    if (r < 0.04) out += `${Math.floor(rnd() * 10000)} `;
    else if (r < 0.84) out += WORDS[Math.floor(rnd() * WORDS.length)] + (rnd() < 0.2 ? ', ' : ' ');
    else if (r < 0.87) out += '.\n';
    else {
      let w = '';
      for (let k = 1 + Math.floor(rnd() * 2); k > 0; --k) w += syl[Math.floor(rnd() * syl.length)];
      out += w + ' ';
    }
  }
  return out.slice(0, TAG_CHARS);
}

function cpusAllowed() {
  try {
    const m = readFileSync('/proc/self/status', 'utf8').match(/Cpus_allowed_list:\s*(.*)/);
    return m ? m[1] : 'all';
  } catch { return 'all'; }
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
  const fileTypes = arg('--files', 'q4_k_m,q6_k,q8_0,f16').split(',');
  const files = fileTypes.map((t) => ({ t, path: join(models, `bench-${t}`, 'model.gguf') })).filter((x) => existsSync(x.path));
  if (files.length === 0) throw new Error(`no bench-*/model.gguf under ${models}`);

  const model_name = (sh('lscpu', []).match(/Model name:\s*(.*)/) ?? [, cpus()[0].model])[1];
  const hostPaths = [...new Set(sh(bin, ['--benchmark_list_tests']).split('\n').map((l) => l.split('/')[2]).filter(Boolean))];
  const vectorPaths = hostPaths.filter((p) => p !== 'scalar');
  const paths = (arg('--paths') ?? [...vectorPaths, 'scalar'].join(',')).split(',').filter((p) => hostPaths.includes(p));
  const llama = await llamaModule();
  console.log(`cpu: ${model_name}, ${cpus().length} logical cpus, this run on cpus ${cpusAllowed()}; ` +
              `our CPU paths: ${paths.join(', ')} (forced by KELO_CPU_PATH); load average: ${load()}`);
  console.log(`llama.cpp: ${llama.systemInfo}`);

  // The same token ids on both sides: the short frame, a long one of short + PROMPT tokens, the tag note.
  const vocab = await llama.loadModel({ modelPath: files[0].path, vocabOnly: true });
  const tok = (u) => vocab.tokenize(FRAME(u), true);
  const short = tok(SHORT_USER);
  let words = [];
  while (tok(words.join(' ')).length < short.length + PROMPT) words.push(WORDS[words.length % WORDS.length]);
  const long = tok(words.join(' '));
  const tag = flag('--no-tag') ? [] : tok(`Suggest up to 8 tags for this note, comma-separated.\n\n${tagNote()}`);
  const dir = mkdtempSync(join(tmpdir(), 'ivl-'));
  const idsFile = join(dir, 'ids.json');
  writeFileSync(idsFile, JSON.stringify({ short, long: long.slice(0, short.length + PROMPT), tag }));
  const ids = { short, long: long.slice(0, PROMPT), tag };
  console.log(`prompts: short ${short.length} tokens, long ${PROMPT} (from an empty cache); ${GEN} generated; ` +
              `tag pass ${tag.length} tokens (${TAG_CHARS} characters) + ${TAG_NEW} new on 2 threads; ${rounds} rounds, alternated\n`);

  // Beside our AVX2 rows llama.cpp runs its AVX2 build too, unless --llama-best.
  const mirrors = {};
  if (!flag('--llama-best') && paths.includes('avx2')) mirrors.avx2 = llamaMirror('haswell');
  const results = [];
  for (const file of files) {
    for (const path of paths) {
      // The scalar path is the fallback, with no goal: one round, the largest thread count.
      const scalar = path === 'scalar';
      const tl = scalar ? [Math.max(...threadList)] : threadList;
      const nr = scalar ? 1 : rounds;
      for (const threads of tl) {
        const withTag = !scalar && threads === 2 && tag.length > 0;
        const L = [], O = [];
        const la0 = load();
        let refused = null;
        for (let r = 0; r < nr && !refused; ++r) {
          // Alternate who goes first, so a drift in the machine's load falls on both.
          const ours = () => { const o = oursRound(bin, file.path, threads, ids, path, withTag); if (o.refused) refused = o.refused; else O.push(o); };
          const theirs = () => { if (!scalar || L.length === 0) L.push(llamaRound(file.path, threads, idsFile, mirrors[path])); };
          if (r % 2 === 0) { theirs(); ours(); } else { ours(); theirs(); }
        }
        if (refused) {
          console.log(`${file.t} ${path} t=${threads}: ours refuses the file (${refused.split('\n')[0]})`);
          continue;
        }
        const l = summarize(L), o = summarize(O);
        results.push({ file: file.t, path, threads, l, o, withTag, la: `${la0} -> ${load()}`, lmeta: L[0] });
        const few = Math.min(...L.map((x) => x.gen_tokens));
        if (few < GEN) console.log(`  (llama.cpp stopped at an end token after ${few} tokens in a round; its rate is over those)`);
        if (L[0].system !== llama.systemInfo) console.log(`  (llama.cpp's build here: ${L[0].system.trim()})`);
        console.log(`${file.t} ${path} t=${threads}: gen ours ${f(o.gen_med)} llama ${f(l.gen_med)}, prompt ours ${f(o.pp_med)} llama ${f(l.pp_med)} (median tok/s)` +
                    (withTag ? `, tag pass ours ${f(o.tag_med, 2)} s llama ${f(l.tag_med, 2)} s` : '') + `; load avg ${la0} -> ${load()}`);
      }
    }
  }
  rmSync(dir, { recursive: true, force: true });
  for (const m of Object.values(mirrors)) rmSync(m, { recursive: true, force: true });

  if (results.length > 0)
    console.log(`\nllama.cpp context: ${results[0].lmeta.context} cells, batch ${results[0].lmeta.batch}, flash attention ${results[0].lmeta.flash}`);
  console.log('\nfile   path   thr | gen tok/s best/med ours   llama        ratio | prompt tok/s best/med ours  llama        ratio | load s min/med ours    llama        ratio');
  for (const { file, path, threads, l, o } of results) {
    // llama.cpp cannot be held to a path: beside our scalar row it runs its own best build.
    if (path === 'scalar') {
      console.log(`${file.padEnd(6)} ${path.padEnd(6)} ${String(threads).padStart(3)} | ${f(o.gen_best).padStart(6)}/${f(o.gen_med).padStart(6)} (llama.cpp's own build ${f(l.gen_med)}) |` +
                  ` ${f(o.pp_best).padStart(7)}/${f(o.pp_med).padStart(7)} (llama.cpp's own build ${f(l.pp_med)}) | no goal: the fallback`);
      continue;
    }
    console.log(`${file.padEnd(6)} ${path.padEnd(6)} ${String(threads).padStart(3)} | ${f(o.gen_best).padStart(6)}/${f(o.gen_med).padStart(6)} ${f(l.gen_best).padStart(6)}/${f(l.gen_med).padStart(6)} ${f(o.gen_med / l.gen_med, 2).padStart(5)} |` +
                ` ${f(o.pp_best).padStart(7)}/${f(o.pp_med).padStart(7)} ${f(l.pp_best).padStart(7)}/${f(l.pp_med).padStart(7)} ${f(o.pp_med / l.pp_med, 2).padStart(5)} |` +
                ` ${f(o.load_min, 3)}/${f(o.load_med, 3)} ${f(l.load_min, 3)}/${f(l.load_med, 3)} ${f(o.load_med / l.load_med, 2).padStart(5)}`);
  }
  console.log('(ratio = ours / llama.cpp on the medians; for load, above 1 means ours is slower)');
  const tagRows = results.filter((r) => r.withTag);
  if (tagRows.length > 0) {
    console.log(`\ntag pass (${tag.length} prompt tokens + ${TAG_NEW} new, 2 threads): seconds min/med, ratio ours / llama.cpp (goal <= 1.25); resident MB`);
    for (const { file, path, l, o } of tagRows)
      console.log(`${file.padEnd(6)} ${path.padEnd(6)} ours ${f(o.tag_min, 2)}/${f(o.tag_med, 2)} llama ${f(l.tag_min, 2)}/${f(l.tag_med, 2)} ratio ${f(o.tag_med / l.tag_med, 2)}` +
                  ` | ours loaded ${f(o.rss_loaded_mb, 0)} peak ${f(o.rss_mb, 0)} (file ${f(o.file_mb, 0)}, goal loaded <= file + 48) llama(node) ${f(l.rss_mb, 0)}`);
  }
  await vocab.dispose();

  if (!flag('--no-kernels')) {
    // Ours again from the Google Benchmark cases, one layer scaled to the model:
    //   gen step = 24 x LayerStep (one token after a 256-token context) + OutputMatVec
    //   prompt   = 24 x LayerPrompt256 + OutputMatVec (the last token's logits)
    const kp = vectorPaths[vectorPaths.length - 1] ?? 'scalar';
    console.log(`\nours from the kernel cases (${kp}), scaled to ${LAYERS} layers + the output mat-vec; no sampler, tokenizer or load; load average ${load()}`);
    const filter = `^(LayerStep|LayerPrompt256|OutputMatVec)/(F16|Q8_0)/${kp}/threads:(${threadList.join('|')})/`;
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
        const k = (c, agg) => agg(runs[`${c}/${t}/${kp}/threads:${n}/real_time`]);
        const step = (agg) => LAYERS * k('LayerStep', agg) + k('OutputMatVec', agg);
        const pp = (agg) => LAYERS * k('LayerPrompt256', agg) + k('OutputMatVec', agg);
        const d = results.find((x) => x.file === t.toLowerCase() && x.path === kp && x.threads === n);
        console.log(`${t.padEnd(5)} t=${n}: gen ${f(1 / step(minOf))}/${f(1 / step(median))} tok/s, prompt ${f(PROMPT / pp(minOf))}/${f(PROMPT / pp(median))} tok/s (best/median)` +
                    (d ? `; llama.cpp median ${f(d.l.gen_med)} / ${f(d.l.pp_med)}, ratio ${f(1 / step(median) / d.l.gen_med, 2)} / ${f(PROMPT / pp(median) / d.l.pp_med, 2)}` : ''));
      }
    }
  }
  console.log(`\nload average at the end: ${load()}`);
}

if (process.argv[2] === '--llama-worker') await llamaWorker();
else await main();
