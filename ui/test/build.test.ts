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
