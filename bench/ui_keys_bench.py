#!/usr/bin/env python3
"""Keystroke to screen in the 2 MB note, several builds side by side.

Each build of kelo-desktop runs at once in an X server of its own, on a
vault of its own holding the notes of bench/ui_notes_bench.py, with the
2 MB note open and the caret in a line of it; then rounds of keys are
pressed through XTEST (build/bench/x_key_to_screen, or KELO_X_KEY_TO_SCREEN),
one build after the other and in the other order the next round, and timed
as the X server sees them: from the press to the first change drawn into
the window. Run one after the other, builds met different loads of the
machine and its speed moved by a quarter between runs minutes apart; taken
in turns, every build's figure holds the same moments.

Each round moves the pointer over the line first, as a person's hand does
before typing; after it the keys typed are taken back (Backspace, not
timed) and the round after waits until the program is at rest, so that
every round types into the same line (a line grown by hundreds of keys
costs more at each key, which made later rounds slower than the first).
Printed: per round each build's median and p95, then each build's min,
median, p90, p95 and p99 over every key, with the CPU and the load. Run by
hand, not by CI, under a session bus:
  dbus-run-session -- python3 bench/ui_keys_bench.py \\
      build/desktop/kelo-desktop other/kelo-desktop [rounds]
(rounds: a number, 8 when left out). A build named as path@mode opens the
note in that view mode ("source", "live" or "reading"): one binary twice,
as path@source and path@live, sets the live preview beside the source view.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kelo_e2e import SLOW, wait_until  # noqa: E402

KEY_BACKSPACE = "\ue003"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_first_screen_bench import PASSWORD, unlocked_app  # noqa: E402
from ui_notes_bench import _CREATE, _LINE_POINT, _OPEN, KEY_TO_SCREEN, note  # noqa: E402
from ui_stats import builds, machine, pct, program_window, wait_at_rest  # noqa: E402

KEYS = 60
INTERVAL_MS = 80
LINE = 8


def x_server():
    """A new X server on a free display: (process, display name)."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb gave no display")
    return server, f":{number}"


class Build:
    """One build running on its own display, the 2 MB note open."""

    def __init__(self, named):
        self.binary = named
        binary, _, mode = named.partition("@")
        self.server, self.display = x_server()
        self.home = tempfile.mkdtemp(prefix="kelo-keys-bench-")
        os.environ["DISPLAY"] = self.display
        os.environ["KELO_DESKTOP"] = binary
        self.app = unlocked_app(self.home, os.path.join(self.home, "artefacts"))
        s = self.app.session
        _, big, warm = s.execute_async(_CREATE, [note("Small note", 10_000), note("Big note", 2_000_000), note("Warm", 100)])
        # The list (and the view mode a note opens in) is read at unlock.
        if mode:
            self.app.invoke("prefs", "set_editor_default_view_mode", {"value": mode})
        self.app.click("button", "Lock")
        self.app.fill("Password", PASSWORD, timeout=SLOW)
        self.app.click("button", "Unlock")
        wait_until(lambda: s.execute(
            "return [...document.querySelectorAll('[role=treeitem]')].some((b) => b.textContent.startsWith('Big note'));"),
            SLOW, what="the list")
        self.app.invoke("prefs", "set_auto_lock_timeout", {"seconds": 3600})
        s.execute_async(_OPEN, warm, "Warm")
        s.execute_async(_OPEN, big, "Big note")
        self.app.find("textbox", "Note text")
        lines = s.find_css(".note-editor .cm-line")
        lines[min(LINE, len(lines) - 1)].click()
        self.window = program_window(self.app.driver.pid, binary)
        if self.window is None:
            raise RuntimeError(f"no window of {binary}")
        self.keys = []
        self.rounds = []

    def round(self):
        x, y = self.app.session.execute(_LINE_POINT, LINE)
        env = dict(os.environ, DISPLAY=self.display)
        done = subprocess.run([KEY_TO_SCREEN, self.window, str(x), str(y), str(KEYS), str(INTERVAL_MS)], env=env,
                              capture_output=True, text=True, timeout=120, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"x_key_to_screen: {done.stderr.strip()}")
        got = [float(v) for v in done.stdout.split() if v != "none"]
        self.keys += got
        self.rounds.append(got)
        for _ in range(KEYS):
            self.app.press(KEY_BACKSPACE)
        return got

    def settle(self):
        wait_at_rest(self.app.driver.pid)

    def close(self):
        try:
            self.app.close()
        finally:
            self.server.terminate()
            self.server.wait()
            shutil.rmtree(self.home, ignore_errors=True)


def main():
    binaries, rounds = builds(sys.argv[1:])
    if not binaries or not os.access(KEY_TO_SCREEN, os.X_OK) or not all(os.access(b.partition("@")[0], os.X_OK) for b in binaries):
        sys.exit(__doc__)
    rounds = rounds or 8
    print(f"before: {machine()}", flush=True)
    running = []
    try:
        for b in binaries:
            running.append(Build(b))
        for r in range(rounds):
            for b in running if r % 2 == 0 else running[::-1]:
                b.settle()
                got = b.round()
                print(f"round {r + 1} {b.binary}: median {statistics.median(got):.1f}, p95 {pct(got, 95):.1f} ms",
                      flush=True)
    finally:
        for b in running:
            b.close()
    print(f"after: {machine()}")
    for b in running:
        k = b.keys
        print(f"{b.binary}: n={len(k)}, min {min(k):.1f}, median {statistics.median(k):.1f}, p90 {pct(k, 90):.1f}, "
              f"p95 {pct(k, 95):.1f}, p99 {pct(k, 99):.1f} ms")


if __name__ == "__main__":
    main()
