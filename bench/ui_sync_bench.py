#!/usr/bin/env python3
"""The sync screens in the real view, timed by the page's own clock:

- "sync://changed" carrying the ids of 300 notes the list does not hold yet,
  to the first frame in which the note list shows them (the first of them
  in the list's order on screen), 10 rounds of 300 new notes each; the
  event goes through the bridge's relay as the shell's does;
- the Sync page: from the click on its sidebar button to the first frame
  after its device list shows all of the account's 20 devices, 10 times
  (from the Notes page each time); the devices are the loopback fake sync
  server's, the vault enrolled with it through the bridge.

A vault is made through the screens (production Argon2id), the notes
through the bridge. The progress line is asked for at most once a second
while a cycle runs, so it redraws at most once a second (the UI's unit
tests hold the cadence on a fake clock); a 3,000-item run needs the note
push, which this bench does not make. Run by hand, not by CI, under a
display and a bus:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
      python3 bench/ui_sync_bench.py build/desktop/kelo-desktop
"""

import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from test_sync_flows import FakeSyncServer  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_first_screen_bench import PASSWORD, unlocked_app  # noqa: E402
from ui_notes_bench import _CREATE  # noqa: E402
from ui_stats import machine, summary  # noqa: E402

ROUNDS = 10
NOTES = 300
DEVICES = 20
TERMS_VERSION = "sync-beta-1"

# The event as the shell's relay hands it to the bridge, then the first
# frame in which a row titled `first` shows.
_CHANGED = r"""
const [ids, first, done] = arguments;
const shown = () => [...document.querySelectorAll('[role=treeitem]')].some((r) => r.textContent.startsWith(first));
const t0 = performance.now();
window.dispatchEvent(new CustomEvent("kelo-bridge-event", {
  detail: JSON.stringify({ event: "sync://changed", payload: JSON.stringify(ids) }),
}));
const poll = () => requestAnimationFrame(() => shown() ? done(performance.now() - t0) : poll());
poll();
"""

_SYNC_PAGE = r"""
const [count, done] = arguments;
const button = [...document.querySelectorAll('nav[aria-label=Sidebar] button')].find((b) => b.textContent.trim() === 'Sync');
const listed = () => document.querySelectorAll('ul[aria-label=Devices] > li').length === count;
const t0 = performance.now();
button.click();
const poll = () => requestAnimationFrame(() => listed() ? done(performance.now() - t0) : poll());
poll();
"""


def ok(reply, what):
    if "error" in reply:
        raise RuntimeError(f"{what}: {reply['error']}")
    return reply["ok"]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["KELO_DESKTOP"] = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    artefacts = os.path.join(home, "artefacts")
    os.makedirs(artefacts)
    server = FakeSyncServer(os.path.join(artefacts, "sync-server.log"))
    app = None
    try:
        app = unlocked_app(home, artefacts)
        account = app.account_number
        print(machine(), flush=True)

        changed = []
        for r in range(ROUNDS):
            # Each round's titles sort before the last round's: its first is at the top.
            prefix = f"{ROUNDS - 1 - r} bench"
            texts = [f"# {prefix} {i:03d}\n\nbody {i}\n" for i in range(NOTES)]
            ids = app.session.execute_async(_CREATE, texts)
            if isinstance(ids, dict):
                raise RuntimeError(ids["error"])
            changed.append(app.session.execute_async(_CHANGED, ids, f"{prefix} 000"))
            print(f"round {r + 1}: {NOTES} notes listed {changed[-1]:.0f} ms after sync://changed", flush=True)

        ok(app.invoke("sync", "sync_set_endpoint", {"endpointUrl": server.url}), "the server")
        ok(app.invoke("sync", "sync_accept_beta_terms", {"version": TERMS_VERSION}), "the terms")
        ok(app.invoke("sync", "sync_enroll", {"accountNumber": account, "credential": PASSWORD}), "enrolment")
        acct = next(iter(server.cmd("dump")["accounts"]))
        for i in range(DEVICES - 1):
            server.cmd("provision", account=acct, device=f"{i + 1:032x}", approved=i % 2 == 0)
        page = []
        for r in range(ROUNDS):
            app.click("button", "Notes")
            app.find("tree", "Notes")
            page.append(app.session.execute_async(_SYNC_PAGE, DEVICES))
            print(f"Sync page {r + 1}: {DEVICES} devices shown {page[-1]:.0f} ms after the click", flush=True)

        print(json.dumps({"changed_ms_median": statistics.median(changed), "sync_page_ms_median": statistics.median(page)}))
        print(f"sync://changed with {NOTES} ids to the list: {summary(changed)} (target: median <= 300 ms)")
        print(f"Sync page with {DEVICES} devices: {summary(page)} (target: <= 200 ms)")
    finally:
        if app:
            app.close()
        server.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
