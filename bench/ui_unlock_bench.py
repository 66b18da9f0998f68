#!/usr/bin/env python3
"""Unlock -> the notes tree in the real view, a vault of `notes` notes
(10,000 when left out) beside an empty vault, in one run: both vaults are
made through the screens (production Argon2id), the notes through the
bridge, and each program is left to come to rest after its first unlock.
Then each round locks and unlocks both, in turn (the order alternating
from round to round), timing from the click on Unlock to the first frame
that shows the notes tree (with its first rows, where the vault has any).
Printed: min and median of each side, and empty / full per round (goal
>= 0.83: the full vault's unlock within 1.2x the empty one's), with the
CPU and the load. Run by hand, not by CI, under a display and a bus:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
      python3 bench/ui_unlock_bench.py build/desktop/kelo-desktop [notes] [rounds]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kelo_e2e import SLOW  # noqa: E402
from ui_first_screen_bench import PASSWORD, unlocked_app  # noqa: E402
from ui_notes_bench import _CREATE  # noqa: E402
from ui_stats import machine, wait_at_rest  # noqa: E402

# Resolves on the first frame in which the notes tree is shown, with its
# rows where `rows` is set; polled each frame from within the page, so a
# WebDriver round trip does not set the grain.
_SHOWN = r"""
const [rows, done] = [arguments[0], arguments[arguments.length - 1]];
const shown = () => {
  const tree = document.querySelector('[role=tree]');
  return tree && (!rows || tree.querySelector('[role=treeitem]'));
};
const poll = () => requestAnimationFrame(() => shown() ? done(performance.now()) : poll());
poll();
"""


def unlock_time(app, rows):
    """ms from the click on Unlock to the frame that shows the tree."""
    app.click("button", "Lock")
    app.fill("Password", PASSWORD, timeout=SLOW)
    button = app.find("button", "Unlock")
    began = time.monotonic()
    button.click()
    # The page may be a new one after the unlock: poll until a script runs
    # in a page that shows the tree.
    while True:
        try:
            app.session.execute_async(_SHOWN, rows)
            return (time.monotonic() - began) * 1000
        except Exception:  # noqa: BLE001 - a page going away mid-script
            if time.monotonic() - began > SLOW:
                raise
            time.sleep(0.005)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["KELO_DESKTOP"] = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    print(machine(), flush=True)
    homes = [tempfile.mkdtemp(prefix="kelo-bench-"), tempfile.mkdtemp(prefix="kelo-bench-")]
    apps = []
    try:
        for h in homes:
            apps.append(unlocked_app(h, os.path.join(h, "artefacts")))
        empty, full = apps
        began = time.monotonic()
        texts = [f"# Note {i:05d}\n\nText of note {i}.\n" for i in range(count)]
        for i in range(0, len(texts), 1000):
            full.session.execute_async(_CREATE, texts[i:i + 1000])
        print(f"{count} notes made in {time.monotonic() - began:.0f} s", flush=True)
        # The first unlock of each brings the indices up to date; the
        # rounds time the unlocks after it.
        for app, rows in ((empty, False), (full, True)):
            unlock_time(app, rows)
            wait_at_rest(app.driver.pid)
        times = {"empty": [], "full": []}
        ratio = []
        for r in range(rounds):
            order = [("empty", empty, False), ("full", full, True)]
            if r % 2:
                order.reverse()
            for name, app, rows in order:
                times[name].append(unlock_time(app, rows))
                wait_at_rest(app.driver.pid)
            ratio.append(times["empty"][-1] / times["full"][-1])
            print(f"round {r + 1}: empty {times['empty'][-1]:.0f} ms, {count} notes {times['full'][-1]:.0f} ms, "
                  f"empty / full {ratio[-1]:.2f}; load {os.getloadavg()[0]:.1f}", flush=True)
        for name, values in times.items():
            print(f"  {name:6} min {min(values):.0f} ms, median {statistics.median(values):.0f} ms")
        print(f"  empty / full per round: min {min(ratio):.2f}, median {statistics.median(ratio):.2f}; goal 0.83")
        print(machine(), flush=True)
    finally:
        for app in apps:
            app.close()
        for h in homes:
            shutil.rmtree(h, ignore_errors=True)


if __name__ == "__main__":
    main()
