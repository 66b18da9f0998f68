#!/usr/bin/env python3
"""A save of a 2 MB note through the page bridge, in the real view, timed by
the page's own clock: `window.kelo.invoke("notes", "note_update", ...)`
from the call to its answer, the part of it the page spends before the call
returns (the page's one task that sends it: writing the arguments, the
relay, the post to the shell; typing waits for it), and the longest task
the page ran while the call was out (the longest gap between the turns of a
message loop kept going beside it).

Given several builds of kelo-desktop, each gets a vault of its own (made
through the screens) and a 2 MB note; the builds then take turns, one save
each, KELO_BENCH_SAVES times (12 by default), so that the machine's load
falls on all of them alike, and the figures are printed side by side (min,
median, p95). Run by hand, not by CI, under a display and a bus:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
      python3 bench/ui_bridge_bench.py build/desktop/kelo-desktop [other-kelo-desktop ...]
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_first_screen_bench import unlocked_app  # noqa: E402
from ui_notes_bench import note  # noqa: E402
from ui_stats import builds, machine, side_by_side  # noqa: E402

SAVES = int(os.environ.get("KELO_BENCH_SAVES", "12"))

_CREATE = r"""
const [text, done] = arguments;
window.kelo.invoke("notes", "note_create", { plaintext: text }).then(done, (e) => done({ error: e }));
"""

_SAVE = r"""
const [id, text, round, done] = arguments;
(async () => {
  // A text of its own each time, made whole before the clock starts.
  const plaintext = text + "\n" + round;
  plaintext.indexOf("\u0000");
  let last = performance.now(), longest = 0, running = true;
  const loop = new MessageChannel();
  loop.port1.onmessage = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) loop.port2.postMessage(0);
  };
  loop.port2.postMessage(0);
  await new Promise((r) => setTimeout(r, 50));
  longest = 0;
  const t0 = performance.now();
  const answer = window.kelo.invoke("notes", "note_update", { noteId: id, plaintext });
  const sent = performance.now() - t0;
  let error = null;
  try { await answer; } catch (e) { error = e; }
  const total = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 20));
  running = false;
  return { sent, total, longest, error };
})().then(done, (e) => done({ error: String(e) }));
"""


def open_vault(binary, home):
    os.environ["KELO_DESKTOP"] = binary
    app = unlocked_app(home, os.path.join(home, "artefacts"))
    try:
        text = note("Big note", 2_000_000)
        nid = app.session.execute_async(_CREATE, text)
        if isinstance(nid, dict):
            raise RuntimeError(f"note_create: {nid}")
        return app, nid, text
    except BaseException:
        app.close()
        raise


def main():
    binaries, _ = builds(sys.argv[1:])
    if not binaries:
        sys.exit(__doc__)
    print(f"before: {machine()}", flush=True)
    homes, apps, results = [], {}, {}
    try:
        for b in binaries:
            homes.append(tempfile.mkdtemp(prefix="kelo-bench-"))
            apps[b] = open_vault(b, homes[-1])
            results[b] = {"note_update of 2 MB, call to answer": [], "note_update of 2 MB, page's task to send": [],
                          "longest task of the page during the call": []}
        for round_ in range(SAVES + 1):
            for b, (app, nid, text) in apps.items():
                r = app.session.execute_async(_SAVE, nid, text, round_)
                if r.get("error"):
                    raise RuntimeError(f"{b}: {r['error']}")
                if round_ == 0:
                    continue  # the first save of each warms the page and the store
                figures = results[b]
                figures["note_update of 2 MB, call to answer"].append(r["total"])
                figures["note_update of 2 MB, page's task to send"].append(r["sent"])
                figures["longest task of the page during the call"].append(r["longest"])
    finally:
        for app, _, _ in apps.values():
            app.close()
        for h in homes:
            shutil.rmtree(h, ignore_errors=True)
    print(f"after: {machine()}")
    print(side_by_side(results))


if __name__ == "__main__":
    main()
