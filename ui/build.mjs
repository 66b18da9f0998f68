// Bundles the web UI: `node build.mjs --outdir DIR` writes DIR/index.html,
// DIR/pdf-export.html and DIR/assets/* (content-hashed scripts and styles).
// The pages carry no inline script or style: the window's policy refuses them.
import * as esbuild from "esbuild";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const out = { outdir: null, dev: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--outdir" && i + 1 < argv.length) out.outdir = argv[++i];
    else if (a.startsWith("--outdir=")) out.outdir = a.slice("--outdir=".length);
    else if (a === "--dev") out.dev = true;
    else throw new Error(`unknown argument: ${a}`);
  }
  if (!out.outdir) throw new Error("usage: node build.mjs --outdir DIR [--dev]");
  return out;
}

// Each page: its entry module and its document title.
const pages = [
  { html: "index.html", entry: "src/main.tsx", title: "Kelo" },
  { html: "pdf-export.html", entry: "src/pdf-export.ts", title: "Kelo – PDF export" },
];

function escapeAttr(s) {
  return s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

function pageHtml(title, scripts, styles, preloads) {
  const lines = [
    "<!doctype html>",
    '<html lang="en">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    '<meta name="color-scheme" content="light dark">',
    `<title>${escapeAttr(title)}</title>`,
    ...styles.map((href) => `<link rel="stylesheet" href="${escapeAttr(href)}">`),
    ...preloads.map((href) => `<link rel="modulepreload" href="${escapeAttr(href)}">`),
    ...scripts.map((src) => `<script type="module" src="${escapeAttr(src)}"></script>`),
    "</head>",
    "<body>",
    '<div id="app"></div>',
    "</body>",
    "</html>",
    "",
  ];
  return lines.join("\n");
}

async function main() {
  const { outdir: outArg, dev } = parseArgs(process.argv.slice(2));
  const outdir = path.resolve(outArg);
  const assets = path.join(outdir, "assets");
  await rm(assets, { recursive: true, force: true });
  await mkdir(assets, { recursive: true });

  const toUrl = (file) => "/" + path.relative(outdir, path.resolve(here, file)).split(path.sep).join("/");

  // The facts worker is its own entry: a worker loads one script, and the
  // page learns its hashed name from the constant defined below.
  const worker = await esbuild.build({
    absWorkingDir: here,
    entryPoints: { "facts-worker": "src/indices/worker.ts" },
    bundle: true,
    format: "esm",
    platform: "browser",
    target: ["es2022", "safari16"],
    outdir: assets,
    entryNames: "[name]-[hash]",
    minify: !dev,
    sourcemap: false,
    legalComments: "none",
    metafile: true,
    logLevel: "warning",
  });
  const workerFile = Object.keys(worker.metafile.outputs).find((f) => f.endsWith(".js"));
  if (!workerFile) throw new Error("no output for the facts worker");

  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: Object.fromEntries(pages.map((p) => [path.basename(p.html, ".html"), p.entry])),
    bundle: true,
    splitting: true,
    format: "esm",
    platform: "browser",
    target: ["es2022", "safari16"],
    outdir: assets,
    entryNames: "[name]-[hash]",
    chunkNames: "chunk-[hash]",
    assetNames: "[name]-[hash]",
    jsx: "automatic",
    jsxImportSource: "preact",
    minify: !dev,
    sourcemap: false,
    legalComments: "none",
    metafile: true,
    logLevel: "warning",
    define: {
      "process.env.NODE_ENV": dev ? '"development"' : '"production"',
      KELO_FACTS_WORKER_URL: JSON.stringify(toUrl(workerFile)),
    },
  });

  const outputs = result.metafile.outputs;
  for (const page of pages) {
    const entryPath = path.join(here, page.entry);
    const [jsFile, meta] = Object.entries(outputs).find(
      ([, m]) => m.entryPoint && path.resolve(here, m.entryPoint) === entryPath,
    ) ?? [];
    if (!jsFile || !meta) throw new Error(`no output for ${page.entry}`);
    const styles = meta.cssBundle ? [toUrl(meta.cssBundle)] : [];
    const preloads = meta.imports.filter((i) => i.kind === "import-statement").map((i) => toUrl(i.path));
    await writeFile(path.join(outdir, page.html), pageHtml(page.title, [toUrl(jsFile)], styles, preloads));
  }
}

main().catch((e) => {
  if (!e?.errors) console.error(e?.message ?? e);
  process.exit(1);
});
