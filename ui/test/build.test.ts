import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

// The test runner starts in ui/.
const ui = process.cwd();

test("the build writes both pages and hashed assets, with no inline script or style", () => {
  const out = mkdtempSync(path.join(os.tmpdir(), "kelo-ui-build-"));
  try {
    const r = spawnSync(process.execPath, [path.join(ui, "build.mjs"), "--outdir", out], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    const assets = readdirSync(path.join(out, "assets"));
    for (const page of ["index.html", "pdf-export.html"]) {
      const html = readFileSync(path.join(out, page), "utf8");
      assert.doesNotMatch(html, /<style|style=/i, `${page} has inline style`);
      for (const m of html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/gi)) {
        assert.match(m[1] ?? "", /\bsrc="\/assets\/[^"]+\.js"/, `${page} has an inline script`);
        assert.equal(m[2], "");
      }
      for (const m of html.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)) {
        assert.ok(assets.includes(m[1]!), `${page} points at a missing asset ${m[1]}`);
        assert.match(m[1]!, /-[A-Z0-9]{8}\.(js|css)$/, "asset names carry their content hash");
      }
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("the first screen loads none of the editor's or the open vault's code", () => {
  const out = mkdtempSync(path.join(os.tmpdir(), "kelo-ui-build-"));
  try {
    const r = spawnSync(process.execPath, [path.join(ui, "build.mjs"), "--outdir", out], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    const assets = path.join(out, "assets");
    const html = readFileSync(path.join(out, "index.html"), "utf8");
    // What the page runs before anything is asked for: its script and what that imports, not what it imports later.
    const first = new Set([...html.matchAll(/<script[^>]*\bsrc="\/assets\/([^"]+)"/g)].map((m) => m[1]!));
    for (const name of first)
      for (const m of readFileSync(path.join(assets, name), "utf8").matchAll(/(?:\bfrom|\bimport)\s*"\.\/([^"]+\.js)"/g)) first.add(m[1]!);
    const code = [...first].map((name) => readFileSync(path.join(assets, name), "utf8"));
    const all = readdirSync(assets).filter((f) => f.endsWith(".js")).map((f) => readFileSync(path.join(assets, f), "utf8"));
    // Each mark is in the built code, only not in what the first screen loads.
    for (const [what, mark] of [
      ["the editor", "cm-editor"],
      ["the vault's sidebar", '"Sidebar"'],
      ["the sanitiser of rendered notes", "DOMPurify"],
    ]) {
      assert.ok(all.some((c) => c.includes(mark!)), `${what} is in the build`);
      assert.ok(!code.some((c) => c.includes(mark!)), `the first screen loads ${what}`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

const walk = (dir: string): string[] =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)],
  );
const sources = (dir: string) => walk(path.join(ui, "src", dir)).filter((f) => /\.tsx?$/.test(f));

test("the sources build no markup or code from strings", () => {
  for (const file of sources(".")) {
    const text = readFileSync(file, "utf8");
    assert.doesNotMatch(text, /innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write|\beval\(|new Function\(/, file);
  }
});

// The modules a source file imports, as paths under src/ (packages left out).
function importsOf(file: string): string[] {
  const text = readFileSync(file, "utf8");
  return [...text.matchAll(/^\s*(?:import|export)\b[^"']*?["'](\.{1,2}\/[^"']+)["']/gm)].map((m) =>
    path.relative(path.join(ui, "src"), path.resolve(path.dirname(file), m[1]!)),
  );
}

test("state code imports no view code, and views reach the back end only through state", () => {
  const wrong: string[] = [];
  for (const file of sources("state"))
    for (const target of importsOf(file)) if (target.startsWith(`ui${path.sep}`)) wrong.push(`${file} imports ${target}`);
  for (const file of sources("ui")) {
    for (const target of importsOf(file)) if (target === path.join("api", "client")) wrong.push(`${file} imports the command client`);
    // A command or an event named in a view is a call of the client from outside state.
    for (const m of readFileSync(file, "utf8").matchAll(/\.(?:call|listen)\(\s*["'`][^"'`]*/g)) wrong.push(`${file} calls ${m[0]}`);
  }
  assert.deepEqual(wrong, []);
});

test("a bundle error fails the build", () => {
  const r = spawnSync(process.execPath, [path.join(ui, "build.mjs"), "--outdir"], { encoding: "utf8" });
  assert.notEqual(r.status, 0);
});
