// Builds the web UI and turns its output into one C++ source that
// kelo-desktop carries: every file keyed by its absolute path ("/index.html",
// "/assets/…") with its bytes Brotli-compressed, the SHA-256 hash source of
// every script file (added to every page's script-src), and per HTML page the
// hash sources of its inline scripts.
//
// Usage: node embed_ui.mjs --ui <ui dir> --outdir <build output dir> --out <file.cpp>
// The source is rewritten only when it changes, so an unchanged UI compiles
// nothing.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import zlib from "node:zlib";

const brotli = promisify(zlib.brotliCompress);

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    if (!["--ui", "--outdir", "--out"].includes(name) || argv[i + 1] === undefined)
      fail(`unexpected argument ${name}`);
    args[name.slice(2)] = argv[i + 1];
  }
  if (!args.ui || !args.outdir || !args.out) fail("needs --ui, --outdir and --out");
  return args;
}

function fail(why) {
  console.error(`embed_ui: ${why}`);
  process.exit(1);
}

function buildUi(uiDir, outdir) {
  if (!fs.existsSync(path.join(uiDir, "node_modules")))
    fail(`${uiDir}/node_modules is missing: run scripts/setup (it installs the UI's packages with npm ci)`);
  // A fresh directory: a file the UI no longer produces must not be carried.
  fs.rmSync(outdir, { recursive: true, force: true });
  const r = spawnSync(process.execPath, [path.join(uiDir, "build.mjs"), "--outdir", outdir], {
    cwd: uiDir,
    stdio: "inherit",
  });
  if (r.error) fail(`cannot run the UI build: ${r.error.message}`);
  if (r.status !== 0) fail(`the UI build failed (status ${r.status})`);
}

// Regular files only, sorted by path; a link or any other kind of entry is
// an error, never followed.
function listFiles(root) {
  const files = [];
  const walk = (dir, rel) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      const key = `${rel}/${entry.name}`;
      if (entry.isDirectory()) walk(full, key);
      else if (entry.isFile()) files.push({ full, key });
      else fail(`${full} is neither a file nor a directory`);
    }
  };
  walk(root, "");
  // Byte order of the UTF-8 keys, the order the program's lookup searches in.
  files.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
  return files;
}

const hashSource = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
const isScript = (key) => key.endsWith(".js") || key.endsWith(".mjs");

// The inline scripts of a page (a <script> without src); a data block
// (type application/json and the like) is no script.
function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const attrs = m[1];
    if (/\bsrc\s*=/i.test(attrs)) continue;
    const type = /\btype\s*=\s*["']?([^"'\s>]+)/i.exec(attrs)?.[1]?.toLowerCase();
    if (type && type !== "module" && type !== "text/javascript" && type !== "application/javascript") continue;
    hashes.push(hashSource(Buffer.from(m[2], "utf8")));
  }
  return hashes;
}

// Every byte as \xNN: string literals compile far faster than brace lists.
function cString(bytes) {
  const hex = "0123456789abcdef";
  const out = Buffer.alloc(bytes.length * 4);
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes[i];
    out[i * 4] = 0x5c; // backslash
    out[i * 4 + 1] = 0x78; // x
    out[i * 4 + 2] = hex.charCodeAt(b >> 4);
    out[i * 4 + 3] = hex.charCodeAt(b & 15);
  }
  return out.toString("latin1");
}

const cText = (text) => JSON.stringify(text); // the keys and hashes are printable ASCII

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const root = path.resolve(args.outdir);
  buildUi(path.resolve(args.ui), root);
  const files = listFiles(root);
  if (!files.some((f) => f.key === "/index.html")) fail(`${root} holds no index.html`);
  for (const f of files)
    if (!/^[\x21-\x7e]+$/.test(f.key) || f.key.includes('"') || f.key.includes("\\"))
      fail(`${f.key}: asset paths are printable ASCII without quotes or backslashes`);

  const assets = await Promise.all(
    files.map(async ({ full, key }) => {
      const bytes = fs.readFileSync(full);
      const compressed = await brotli(bytes, {
        params: {
          [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
          [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
        },
      });
      return { key, bytes, compressed };
    }),
  );

  const scriptHashes = assets.filter((a) => isScript(a.key)).map((a) => hashSource(a.bytes));
  const pages = assets
    .filter((a) => a.key.endsWith(".html"))
    .map((a) => ({ key: a.key, hashes: inlineScriptHashes(a.bytes.toString("utf8")) }));

  const lines = [];
  lines.push("// Generated from the web UI's build by cmake/embed_ui.mjs; do not edit.");
  lines.push('#include "desktop/ui_assets.hpp"', "", "namespace desktop {", "namespace {", "");
  assets.forEach((a, i) => lines.push(`constexpr char kUiBlob${i}[] = "${cString(a.compressed)}";`));
  lines.push("", "constexpr EmbeddedAsset kUiAssets[] = {");
  assets.forEach((a, i) =>
    lines.push(`    {${cText(a.key)}, {kUiBlob${i}, sizeof kUiBlob${i} - 1}, ${a.bytes.length}},`),
  );
  lines.push("};", "");
  const hashArray = (name, hashes) => {
    lines.push(`constexpr std::string_view ${name}[] = {`);
    for (const h of hashes) lines.push(`    ${cText(h)},`);
    lines.push("};");
  };
  if (scriptHashes.length) hashArray("kUiScriptHashes", scriptHashes);
  pages.forEach((p, i) => p.hashes.length && hashArray(`kUiPageHashes${i}`, p.hashes));
  lines.push("", "constexpr PageScriptHashes kUiPages[] = {");
  pages.forEach((p, i) =>
    lines.push(`    {${cText(p.key)}, ${p.hashes.length ? `kUiPageHashes${i}` : "{}"}},`),
  );
  lines.push("};", "", "}  // namespace", "");
  lines.push("const EmbeddedUi& embedded_ui() {");
  lines.push(`  static constexpr EmbeddedUi kUi{kUiAssets, ${scriptHashes.length ? "kUiScriptHashes" : "{}"}, kUiPages};`);
  lines.push("  return kUi;", "}", "", "}  // namespace desktop", "");
  const text = lines.join("\n");

  const out = path.resolve(args.out);
  let old = null;
  try {
    old = fs.readFileSync(out, "latin1");
  } catch {}
  if (old !== text) {
    fs.writeFileSync(`${out}.tmp`, text, "latin1");
    fs.renameSync(`${out}.tmp`, out);
  }
  const total = assets.reduce((n, a) => n + a.compressed.length, 0);
  console.log(`embed_ui: ${assets.length} assets, ${total} bytes compressed, ${scriptHashes.length} script hashes`);
}

main().catch((e) => fail(e.stack ?? String(e)));
