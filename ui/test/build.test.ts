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

test("the sources build no markup or code from strings", () => {
  const walk = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)],
    );
  for (const file of walk(path.join(ui, "src")).filter((f) => /\.tsx?$/.test(f))) {
    const text = readFileSync(file, "utf8");
    assert.doesNotMatch(text, /innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write|\beval\(|new Function\(/, file);
  }
});

test("a bundle error fails the build", () => {
  const r = spawnSync(process.execPath, [path.join(ui, "build.mjs"), "--outdir"], { encoding: "utf8" });
  assert.notEqual(r.status, 0);
});
