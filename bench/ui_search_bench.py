#!/usr/bin/env python3
"""Keystroke -> search results on screen, over a vault of 10,000 notes.

A vault is made through the screens (at production cost) and filled with
generated notes (through window.kelo.invoke: this measures search, not
writing). Then a query is typed letter by letter into the Search page; for
each keystroke the page reports, in its own clock, the time from the key's
keydown to the first frame painted after the results of that query were
shown (the result list names the query it answers). The target is 100 ms.
Given several builds of kelo-desktop, each runs in turn on a vault of its
own and the figures are printed side by side, with the CPU and the load.

Run by hand, not by CI, under a display and a session bus:
  dbus-run-session -- xvfb-run -a python3 bench/ui_search_bench.py \
      build/desktop/kelo-desktop [other-kelo-desktop ...] [notes]
(notes: a number, 10000 when left out).
"""

import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kelo_e2e import SLOW, KeloApp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_stats import builds, machine, side_by_side, summary  # noqa: E402

PASSWORD = "correct horse battery staple"
QUERIES = ["garden wheelbarrow", "meeting notes budget", "zebra"]

WORDS = ("garden shed wheel wheelbarrow budget meeting notes plan project design review paper "
         "kitchen recipe travel train ticket music guitar lesson school report market price "
         "river mountain forest winter summer spring autumn letter friend family holiday").split()

# Creates notes in the page, a few at a time, answering how many were made.
_CREATE = r"""
const [texts, done] = arguments;
(async () => {
  let made = 0;
  for (let i = 0; i < texts.length; i += 8) {
    await Promise.all(texts.slice(i, i + 8).map((t) => window.kelo.invoke("notes", "note_create", { plaintext: t })));
    made += Math.min(8, texts.length - i);
  }
  done(made);
})().catch((e) => done(String(e && e.kind || e)));
"""

# Arms the clock: resolves, after the next keystroke, with the time from its
# keydown to the frame after the list answers the input's new value.
_ARM = r"""
window.__kbench = new Promise((resolve) => {
  const input = document.getElementById("search-query");
  input.addEventListener("keydown", () => {
    const t0 = performance.now();
    const poll = () => requestAnimationFrame(() => {
      const list = document.getElementById("search-results");
      if (list && list.dataset.query === input.value) requestAnimationFrame(() => resolve(performance.now() - t0));
      else poll();
    });
    poll();
  }, { once: true, capture: true });
});
"""

_WAIT = r"""
const done = arguments[arguments.length - 1];
window.__kbench.then(done);
"""

# The back end's own time for one exact pass of a query, seen from the page.
_BACKEND = r"""
const [query, done] = arguments;
const t0 = performance.now();
window.kelo.invoke("notes", "note_search", { query, pass: "exact" }).then(() => done(performance.now() - t0));
"""


def note_text(rng, i):
    title = f"{rng.choice(WORDS).capitalize()} {rng.choice(WORDS)} {i}"
    body = " ".join(rng.choice(WORDS) for _ in range(rng.randint(40, 200)))
    return f"# {title}\n\n{body}\n\n- [ ] {rng.choice(WORDS)} #{rng.choice(WORDS)}\n"


def run(binary, count):
    """The whole flow with one build; its figures by name."""
    os.environ["KELO_DESKTOP"] = binary
    figures = {}
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    try:
        app = KeloApp(home, os.path.join(home, "artefacts"), "bench", iter(range(1, 1000)).__next__)
        try:
            app.find("heading", "Welcome to Kelo")
            app.click("button", "Create a vault")
            app.fill("Password", PASSWORD)
            app.fill("Repeat password", PASSWORD)
            app.click("button", "Create vault")
            app.find("heading", "Write down your recovery phrase", timeout=SLOW)
            phrase = [li.text.strip() for li in app.all("listitem", within=app.find("list", "Recovery phrase"))]
            app.click("checkbox", "I have written down the recovery phrase and the account number")
            app.click("button", "Continue")
            for field in app.all("textbox", "Word ", exact=False):
                label = app.session.execute("return arguments[0].labels[0].innerText;", field)
                field.type(phrase[int(label.split()[1]) - 1])
            app.click("button", "Create vault")
            app.find("navigation", "Sidebar", timeout=SLOW)
            # WebDriver's input is no X input: without this the idle auto-lock
            # locks the vault a few minutes in.
            app.invoke("prefs", "set_auto_lock_timeout", {"seconds": 3600})

            rng = random.Random(7)
            texts = [note_text(rng, i) for i in range(count)]
            made = 0
            for i in range(0, count, 500):
                made += app.session.execute_async(_CREATE, texts[i:i + 500])
            print(f"{made} notes made")

            app.click("button", "Search")
            box = app.find("searchbox", "Search notes")
            times, backends = [], []
            for q in QUERIES:
                box.click()
                app.session.execute("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input'));", box)
                typed = ""
                for ch in q:
                    app.session.execute(_ARM)
                    box.type(ch)
                    typed += ch
                    times.append(app.session.execute_async(_WAIT))
                    backend = app.session.execute_async(_BACKEND, typed)
                    backends.append(backend)
                    print(f"  {typed!r}: on screen {times[-1]:.0f} ms (one exact pass alone {backend:.0f} ms)")
            print(f"keystroke -> results on screen over {made} notes: {summary(times)}, max {max(times):.1f} ms "
                  "(target 100 ms)", flush=True)
            figures[f"keystroke -> results on screen, {made} notes"] = times
            figures["one exact pass seen from the page"] = backends
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return figures


def main():
    binaries, count = builds(sys.argv[1:])
    binaries = binaries or [os.path.abspath("build/desktop/kelo-desktop")]
    count = count or 10000
    print(f"before: {machine()}", flush=True)
    results = {}
    for b in binaries:
        print(f"--- {b}", flush=True)
        results[b] = run(b, count)
    print(f"after: {machine()}")
    print(side_by_side(results))


if __name__ == "__main__":
    main()
