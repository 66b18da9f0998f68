#!/usr/bin/env python3
"""Keystroke to screen in notes full of tables, live preview beside source.

As bench/ui_keys_bench.py, but the notes are a megabyte of text holding
about 4,300 small tables and 10 KB of the same text; each is opened in
live preview and in the source view, one program per note and view, all
running at once on X servers of their own. Rounds of keys go to each in
turn, the order reversed every other round, so that live preview and the
source view meet the same moments of the machine's load. The note is
first gone through to its end and back (so that the editor has parsed all
of it), then typed into a paragraph near its top; the keys are taken back
after each round.

Printed per note and view: min, median, p90, p95 and p99 of the press to
the first change drawn, and the CPU the program (with its web process)
used per key. Run by hand, not by CI, under a session bus:
  dbus-run-session -- python3 bench/ui_table_keys_bench.py build/desktop/kelo-desktop [other build...] [rounds]
(rounds: a number, 8 when left out). Given more than one build, each runs
every note and view, in the same rounds, so that builds compare side by
side under the same load.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kelo_e2e import KEY_CONTROL, SLOW, wait_until  # noqa: E402
from ui_first_screen_bench import PASSWORD, unlocked_app  # noqa: E402
from ui_keys_bench import INTERVAL_MS, KEY_BACKSPACE, KEYS, x_server  # noqa: E402
from ui_notes_bench import _CREATE, _LINE_POINT, _OPEN, KEY_TO_SCREEN  # noqa: E402
from ui_stats import builds, cpu_seconds, machine, pct, program_window, wait_at_rest  # noqa: E402

KEY_END = "\ue010"
KEY_HOME = "\ue011"

# The line typed into, a paragraph of its own near the top.
TYPED_LINE = "Words typed into, a line of its own."


def table_note(title, size):
    """A note of about `size` characters: short paragraphs, each followed by a table."""
    parts, at, i = [f"---\nfolder: Bench\n---\n# {title}\n\n{TYPED_LINE}\n\n"], 0, 0
    while at < size:
        block = (f"Row group {i} with a [[link]] and **bold** text, then its table; the sentence runs on a little, "
                 f"as the sentences of notes often do.\n\n"
                 f"| Item | Qty | Note |\n| --- | --: | --- |\n| apples {i} | {i % 17} | ripe |\n"
                 f"| pears | 5 | from the shop |\n\n")
        parts.append(block)
        at += len(block)
        i += 1
    return "".join(parts), i


class Run:
    """One program on its own display with one note open in one view."""

    def __init__(self, binary, mode, title, text, named=False):
        self.binary, self.label = binary, f"{os.path.relpath(binary) + ' ' if named else ''}{title} @{mode}"
        self.server, self.display = x_server()
        self.home = tempfile.mkdtemp(prefix="kelo-table-keys-bench-")
        os.environ["DISPLAY"] = self.display
        os.environ["KELO_DESKTOP"] = binary
        self.app = unlocked_app(self.home, os.path.join(self.home, "artefacts"))
        s = self.app.session
        note, warm = s.execute_async(_CREATE, [text, "---\nfolder: Bench\n---\n# Warm\n\nwarm\n"])
        self.app.invoke("prefs", "set_editor_default_view_mode", {"value": mode})
        self.app.click("button", "Lock")
        self.app.fill("Password", PASSWORD, timeout=SLOW)
        self.app.click("button", "Unlock")
        wait_until(lambda: s.execute(
            "return [...document.querySelectorAll('[role=treeitem]')].some((b) => b.textContent.startsWith(arguments[0]));",
            title), SLOW, what="the list")
        self.app.invoke("prefs", "set_auto_lock_timeout", {"seconds": 3600})
        s.execute_async(_OPEN, warm, "Warm")
        s.execute_async(_OPEN, note, title)
        self.app.find("textbox", "Note text")
        # To the end and back, as a person who read the note through: the
        # editor parses its way to the end, and every table is in its tree.
        self.app.find("textbox", "Note text").click()
        self.app.press(KEY_CONTROL, KEY_END)
        wait_at_rest(self.app.driver.pid)
        self.app.press(KEY_CONTROL, KEY_HOME)
        # The lines are drawn anew while the rest of the note is parsed: found by their text, clicked at once.
        self.line = wait_until(lambda: max(-1, s.execute(
            "return [...document.querySelectorAll('.note-editor .cm-line')].findIndex((l) => l.textContent === arguments[0]);",
            TYPED_LINE)) + 1, SLOW, what="the line typed into") - 1

        def click():
            s.find_css(".note-editor .cm-line")[self.line].click()
            return True

        wait_until(click, SLOW, what="a click on the line typed into")
        self.window = program_window(self.app.driver.pid, binary)
        if self.window is None:
            raise RuntimeError(f"no window of {binary}")
        self.keys, self.cpu_ms = [], []

    def round(self):
        x, y = self.app.session.execute(_LINE_POINT, self.line)
        env = dict(os.environ, DISPLAY=self.display)
        before = cpu_seconds(self.app.driver.pid)
        done = subprocess.run([KEY_TO_SCREEN, self.window, str(x), str(y), str(KEYS), str(INTERVAL_MS)], env=env,
                              capture_output=True, text=True, timeout=120, check=False)
        used = cpu_seconds(self.app.driver.pid) - before
        if done.returncode != 0:
            raise RuntimeError(f"x_key_to_screen: {done.stderr.strip()}")
        got = [float(v) for v in done.stdout.split() if v != "none"]
        self.keys += got
        self.cpu_ms.append(used * 1000 / KEYS)
        for _ in range(KEYS):
            self.app.press(KEY_BACKSPACE)
        return got

    def close(self):
        try:
            self.app.close()
        finally:
            self.server.terminate()
            self.server.wait()
            shutil.rmtree(self.home, ignore_errors=True)


def main():
    binaries, rounds = builds(sys.argv[1:])
    if not binaries or not os.access(KEY_TO_SCREEN, os.X_OK) or not all(os.access(b, os.X_OK) for b in binaries):
        sys.exit(__doc__)
    rounds = rounds or 8
    big, tables = table_note("Tables 1 MB", 1_000_000)
    small, small_tables = table_note("Tables 10 KB", 10_000)
    print(f"notes: {len(big)} characters with {tables} tables, {len(small)} with {small_tables}", flush=True)
    print(f"before: {machine()}", flush=True)
    running = []
    try:
        for title, text in (("Tables 1 MB", big), ("Tables 10 KB", small)):
            for mode in ("live", "source"):
                for binary in binaries:
                    running.append(Run(binary, mode, title, text, named=len(binaries) > 1))
        for r in range(rounds):
            for run in running if r % 2 == 0 else running[::-1]:
                wait_at_rest(run.app.driver.pid)
                got = run.round()
                print(f"round {r + 1} {run.label}: median {statistics.median(got):.1f}, p95 {pct(got, 95):.1f} ms",
                      flush=True)
    finally:
        for run in running:
            run.close()
    print(f"after: {machine()}")
    for run in running:
        k = run.keys
        print(f"{run.label}: n={len(k)}, min {min(k):.1f}, median {statistics.median(k):.1f}, p90 {pct(k, 90):.1f}, "
              f"p95 {pct(k, 95):.1f}, p99 {pct(k, 99):.1f} ms; CPU {statistics.median(run.cpu_ms):.1f} ms a key")


if __name__ == "__main__":
    main()
