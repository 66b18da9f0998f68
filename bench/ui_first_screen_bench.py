#!/usr/bin/env python3
"""Window shown -> first screen painted, over cold starts of kelo-desktop.

A home with one vault is made once (through the screens, at production
cost); then each start is a new process driven by WebKitWebDriver. For each
start the page reports, in its own clock (0 = the navigation the new window
starts with, just before it is shown), the first frame painted after the
start screen of a returning person appeared (the vault list or the unlock
screen); the page checks once per frame, so a time is late by at most one
frame, or, when the screen was up before the session's first command ran,
it is that command's time: an upper bound either way. Also printed: the wall time from asking WebDriver for a session (the
process starts) to that frame.

Run by hand, not by CI, under a display and a session bus:
  dbus-run-session -- xvfb-run -a python3 bench/ui_first_screen_bench.py \
      build/desktop/kelo-desktop [starts=10]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kelo_e2e import SLOW, KeloApp  # noqa: E402

PASSWORD = "correct horse battery staple"

# Resolves on the first frame after a start-screen heading shows, with the
# page's clock then.
_PAINTED = r"""
const done = arguments[arguments.length - 1];
const shown = () => [...document.querySelectorAll("h1")].some((h) =>
    /^(Your vaults|Unlock )/.test(h.textContent || ""));
const poll = () => requestAnimationFrame(() => shown() ? done(performance.now()) : poll());
poll();
"""


def make_vault(home, artefacts):
    """Answers the vault's account number, as its creation screen shows it."""
    app = KeloApp(home, artefacts, "setup", iter(range(1, 1000)).__next__)
    try:
        app.find("heading", "Welcome to Kelo")
        app.click("button", "Create a vault")
        app.fill("Password", PASSWORD)
        app.fill("Repeat password", PASSWORD)
        app.click("button", "Create vault")
        app.find("heading", "Write down your recovery phrase", timeout=SLOW)
        phrase = [li.text.strip() for li in app.all("listitem", within=app.find("list", "Recovery phrase"))]
        account = app.wait_for_text(r"Account number:\s*(\S+)").group(1)
        app.click("checkbox", "I have written down the recovery phrase and the account number")
        app.click("button", "Continue")
        for field in app.all("textbox", "Word ", exact=False):
            label = app.session.execute("return arguments[0].labels[0].innerText;", field)
            field.type(phrase[int(label.split()[1]) - 1])
        app.click("button", "Create vault")
        app.find("navigation", "Sidebar", timeout=SLOW)
        return account
    finally:
        app.close()


def unlocked_app(home, artefacts):
    """A vault made in `home`, the program started on it and unlocked, at the
    notes; the vault's account number as `app.account_number`."""
    account = make_vault(home, artefacts)
    app = KeloApp(home, artefacts, "bench", iter(range(1, 1000)).__next__)
    app.account_number = account
    try:
        entries = app.all("listitem", within=app.find("list", "Vaults"))
        app.all("button", within=entries[0])[0].click()
        app.fill("Password", PASSWORD)
        app.click("button", "Unlock")
        app.find("tree", "Notes", timeout=SLOW)
        # WebDriver's input is no X input: without this the idle auto-lock
        # locks the vault (and reloads the page) a few minutes in.
        app.invoke("prefs", "set_auto_lock_timeout", {"seconds": 3600})
        return app
    except BaseException:
        app.close()
        raise


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["KELO_DESKTOP"] = os.path.abspath(sys.argv[1])
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    artefacts = os.path.join(home, "artefacts")
    try:
        make_vault(home, artefacts)
        page_ms, wall_ms = [], []
        for i in range(starts):
            began = time.monotonic()
            app = KeloApp(home, artefacts, f"start-{i}", iter(range(1, 1000)).__next__)
            try:
                painted = app.session.execute_async(_PAINTED)
                wall_ms.append((time.monotonic() - began) * 1000)
                page_ms.append(painted)
            finally:
                app.close()
            print(f"start {i + 1}: painted at {page_ms[-1]:.0f} ms (page clock), {wall_ms[-1]:.0f} ms wall",
                  flush=True)
        print(f"median of {starts}: {statistics.median(page_ms):.0f} ms from the window's navigation, "
              f"{statistics.median(wall_ms):.0f} ms from the process start (min {min(page_ms):.0f} / "
              f"{min(wall_ms):.0f})")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
