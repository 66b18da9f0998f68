// Compiles the unit tests with esbuild and runs them under node's test runner.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdir, readdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ui = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const testDir = path.join(ui, "test");
const only = process.env.KELO_UI_TEST ?? "";
const files = (await readdir(testDir)).filter((f) => /\.test\.tsx?$/.test(f) && f.includes(only)).map((f) => path.join(testDir, f));
// Inside node_modules so the compiled tests resolve packages from ui/node_modules.
// One folder a run, so two runs at once (under two versions of Node) do not
// remove each other's files.
const cache = path.join(ui, "node_modules", ".cache");
const outdir = path.join(cache, `kelo-ui-tests-${process.pid}`);
// Those of runs that were killed go.
for (const name of await readdir(cache).catch(() => [])) {
  const pid = Number(/^kelo-ui-tests-(\d+)$/.exec(name)?.[1] ?? NaN);
  if (!Number.isInteger(pid)) continue;
  let alive = pid !== process.pid;
  try {
    if (alive) process.kill(pid, 0);
  } catch (e) {
    alive = e?.code === "EPERM";
  }
  if (!alive) await rm(path.join(cache, name), { recursive: true, force: true });
}
await rm(outdir, { recursive: true, force: true });
await mkdir(outdir, { recursive: true });
let status = 1;
try {
  await esbuild.build({
    absWorkingDir: ui,
    entryPoints: files,
    // First in every file: what the tests leave running ends with them.
    inject: [path.join(testDir, "settle.ts"), path.join(testDir, "web-crypto.ts")],
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node18",
    outdir,
    outExtension: { ".js": ".mjs" },
    jsx: "automatic",
    jsxImportSource: "preact",
    packages: "external",
    loader: { ".css": "empty" },
    logLevel: "warning",
  });
  const compiled = files.map((f) => path.join(outdir, path.basename(f).replace(/\.tsx?$/, ".mjs")));
  // A timer a test leaves behind must not keep its file's process, and so the
  // whole run, alive; nor may one stuck test hold the others (Node 20.14+).
  const [major, minor] = process.versions.node.split(".").map(Number);
  const bounded = major > 20 || (major === 20 && minor >= 14) ? ["--test-force-exit", "--test-timeout=120000"] : [];
  const r = spawnSync(process.execPath, ["--test", ...bounded, ...compiled], {
    stdio: "inherit",
    cwd: ui,
  });
  status = r.status ?? 1;
} catch {
  status = 1;
}
await rm(outdir, { recursive: true, force: true });
process.exit(status);
