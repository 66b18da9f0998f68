#!/usr/bin/env python3
"""The graph and the note tabs in the real view, timed by the page's own
clock, on a vault of `notes` notes (10,000 when left out) with three links
each (30,000 links), their facts pushed to the indices as the page pushes
them:

- the graph opened from the sidebar: reading every note's links, then the
  layout until it rests (the page's marks "kelo-graph-read",
  "kelo-graph-layout", "kelo-graph-settled"); opened a second time, with
  the layout the first one saved;
- panning it: 300 frames, the view moved a step each frame through the
  canvas's own arrow-key handler (frame times and frames a second, beside
  the frames of the page at rest);
- switching between three open note tabs: from the click on a tab to the
  first frame after the editor shows that note, KELO_BENCH_SWITCHES times
  (30 by default).

Drawing is in software under Xvfb, as a person without a GPU gets it.
Given several builds of kelo-desktop, each runs the whole flow in turn on a
vault of its own, and the figures are printed side by side (min, median,
p95), with the CPU and the load. Run by hand, not by CI:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
      python3 bench/ui_graph_bench.py build/desktop/kelo-desktop [other-kelo-desktop ...] [notes]
"""

import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kelo_e2e import QUICK, SLOW, wait_until  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_first_screen_bench import PASSWORD, unlocked_app  # noqa: E402
from ui_notes_bench import _IDLE  # noqa: E402
from ui_stats import builds, machine, pct, side_by_side  # noqa: E402

SWITCHES = int(os.environ.get("KELO_BENCH_SWITCHES", "30"))

# Notes made through the bridge, their facts (the title and the links) pushed
# as the page's extractor would.
_CREATE = r"""
const [notes, done] = [arguments[0], arguments[arguments.length - 1]];
const key = (t) => t.normalize("NFC").trim().replace(/\s+/gu, " ").toLowerCase();
(async () => {
  for (let i = 0; i < notes.length; i += 32) {
    await Promise.all(notes.slice(i, i + 32).map(async ([title, links]) => {
      const text = `# ${title}\n\n` + links.map((l) => `[[${l}]]`).join(" ") + "\n";
      const id = await window.kelo.invoke("notes", "note_create", { plaintext: text });
      const wikilinks = links.map((l) => ({ target: l, targetKind: "note", titleKey: key(l), anchor: null, blockId: null,
                                            alias: null, embed: false, byteStart: 0, byteEnd: 1 }));
      await window.kelo.invoke("vault-indices", "vault_indices_apply", {
        noteId: id, title, folder: null, titleKey: key(title), wikilinks, tags: [], properties: [], blockAnchors: [],
        tasks: [], headings: [{ text: title, level: 1 }], live: true, flags: null, grantable: true, template: false });
    }));
  }
  return true;
})().then(done, (e) => done({ error: String(e && e.kind || e) }));
"""

_MARKS = r"""
const names = ["kelo-graph-read", "kelo-graph-layout", "kelo-graph-settled"];
const at = names.map((n) => { const m = performance.getEntriesByName(n); return m.length ? m[m.length - 1].startTime : null; });
return at.includes(null) ? null : at;
"""

_CLEAR_MARKS = "performance.clearMarks();"

_PAN = r"""
const done = arguments[arguments.length - 1];
const canvas = document.querySelector('.graph-canvas');
canvas.focus();
const frames = [];
let last = performance.now();
const step = () => requestAnimationFrame((now) => {
  frames.push(now - last);
  last = now;
  if (frames.length > 300) { done(frames); return; }
  const key = Math.floor(frames.length / 75) % 2 ? "ArrowLeft" : "ArrowRight";
  canvas.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  step();
});
step();
"""

_SWITCH = r"""
const [title, done] = arguments;
const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim().startsWith(title));
if (!tab) { done(-1); return; }
const t0 = performance.now();
tab.click();
const poll = () => requestAnimationFrame(() => {
  const t = document.querySelector('input[aria-label="Title"]');
  if (t && t.value === title && document.querySelector('.note-editor .cm-content')) requestAnimationFrame(() => done(performance.now() - t0));
  else poll();
});
poll();
"""

_OPEN_IN_TAB = r"""
const [title, done] = arguments;
const row = [...document.querySelectorAll('[role=treeitem]')].find((b) => b.textContent.startsWith(title));
if (!row) { done(false); return; }
row.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
done(true);
"""


def open_graph(app):
    app.session.execute(_CLEAR_MARKS)
    app.click("button", "Graph")
    marks = wait_until(lambda: app.session.execute(_MARKS), 10 * SLOW, interval=0.5, what="the graph at rest")
    return marks[1] - marks[0], marks[2] - marks[1]


def run(binary, count, figures):
    os.environ["KELO_DESKTOP"] = binary
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    artefacts = os.path.join(home, "artefacts")
    try:
        app = unlocked_app(home, artefacts)
        try:
            app.session.http_timeout = max(app.session.http_timeout, 20 * SLOW)
            app.session.set_timeouts(script_ms=int(20 * SLOW * 1000), page_load_ms=int(QUICK * 1000))
            rnd = random.Random(7)
            titles = [f"Note {i:05d}" for i in range(count)]
            notes = [[t, [titles[rnd.randrange(count)] for _ in range(3)]] for t in titles]
            began = time.monotonic()
            for i in range(0, count, 1000):
                out = app.session.execute_async(_CREATE, notes[i:i + 1000])
                if out is not True:
                    raise RuntimeError(f"making the notes: {out}")
            print(f"{count} notes and {3 * count} links made in {time.monotonic() - began:.0f} s", flush=True)
            # The list and the indices are read at unlock.
            app.click("button", "Lock")
            app.fill("Password", PASSWORD, timeout=SLOW)
            app.click("button", "Unlock")
            app.find("tree", "Notes", timeout=SLOW)
            # The indices come back in the background after an unlock: the
            # graph is timed once they hold every note.
            began = time.monotonic()
            wait_until(lambda: len(app.invoke("vault-indices", "vault_indices_notes").get("ok", [])) >= count,
                       20 * SLOW, interval=2, what="the indices back")
            print(f"indices back {time.monotonic() - began:.0f} s after the unlock", flush=True)

            read, layout = open_graph(app)
            print(f"graph, first open: links read in {read:.0f} ms, laid out in {layout:.0f} ms", flush=True)
            figures["graph: reading every note's links"] = [read]
            figures["graph: layout from scratch"] = [layout]
            idle = app.session.execute_async(_IDLE)[1:]
            frames = app.session.execute_async(_PAN)[1:]
            fps = 1000 / (sum(frames) / len(frames))
            print(f"pan: {len(frames)} frames, p50 {pct(frames, 50):.1f} ms, p95 {pct(frames, 95):.1f} ms, "
                  f"{fps:.1f} frames a second (at rest p50 {pct(idle, 50):.1f} ms)", flush=True)
            figures["graph: frame time while panning"] = frames
            figures["graph: frames a second while panning"] = [fps]
            figures["frame time at rest"] = idle
            app.click("button", "Notes")
            app.find("tree", "Notes")
            again_read, again_layout = open_graph(app)
            print(f"graph, second open (saved layout): links read in {again_read:.0f} ms, "
                  f"laid out in {again_layout:.0f} ms", flush=True)
            figures["graph: second open, layout"] = [again_layout]

            app.click("button", "Notes")
            app.find("tree", "Notes")
            three = ["Note 00000", "Note 00001", "Note 00002"]
            for t in three:
                wait_until(lambda t=t: app.session.execute_async(_OPEN_IN_TAB, t), SLOW, what=f"{t} in a tab")
                wait_until(lambda t=t: app.session.execute(
                    "const e = document.querySelector('input[aria-label=\"Title\"]'); return e && e.value === arguments[0];", t),
                    SLOW, what=f"{t} open")
            switches = []
            for i in range(SWITCHES):
                ms = app.session.execute_async(_SWITCH, three[i % 3])
                if ms < 0:
                    raise RuntimeError("no tab to switch to")
                switches.append(ms)
            print(f"tab switch: min {min(switches):.1f} ms, p50 {pct(switches, 50):.1f} ms, "
                  f"p95 {pct(switches, 95):.1f} ms", flush=True)
            figures["tab switch to the note's first frame"] = switches
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    binaries, count = builds(sys.argv[1:])
    count = count or 10_000
    if not binaries:
        sys.exit(__doc__)
    print(machine(), flush=True)
    results = {}
    for b in binaries:
        print(f"== {b}", flush=True)
        figures = {}
        run(b, count, figures)
        results[b] = figures
    side_by_side(results)


if __name__ == "__main__":
    main()
