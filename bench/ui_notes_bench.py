#!/usr/bin/env python3
"""The notes screens in the real view, timed by the page's own clock:

- opening a note, as the X server sees it: from the press of a button
  clicked through XTEST on its row to the drawing that completed its
  opening lines in the window (build/bench/x_click_to_screen, or
  KELO_X_CLICK_TO_SCREEN; left out without it); beside it, by the page's
  own clock, from a script's click() on the row to the first frame after
  the editor holds it (no input event, no drawing); a 10 KB and a 2 MB
  note, each opened KELO_BENCH_OPENS times (30 by default), after another
  note;
- keystroke to screen in the 2 MB note: from the key's event to the first
  frame after the editor's text changed, over 60 keys typed through
  WebDriver (p50 and p95); and as the X server sees it, over 60 keys
  pressed through XTEST: from the press to the first change drawn into the
  window after it, laying out, drawing and the shell's copy included, which
  the page's frame does not hold (build/bench/x_key_to_screen, or
  KELO_X_KEY_TO_SCREEN; left out without it); the X server's figure again
  at the end of the note (Ctrl+End, then a pause for the editor to parse
  its way there), where a person adds to a long note;
- the note list with 10,000 notes: the time until every title is in, and
  a scroll from top to bottom at 120 px a frame (frame times, frames over
  25 ms counted as dropped), beside the frame times of the page at rest
  (a display without vsync on a busy machine drops frames of its own).
  Both are taken once the program is at rest (after an unlock the page
  brings the indices back in the background, for about 40 s with 10,000
  notes), each with the CPU time the program's processes used per frame:
  frame times follow the machine's load, the CPU time hardly does. Beside
  them, the frames of a page that changes one small element a frame: what
  any frame that changes costs here (composited through software GL, as
  WebKit does under Xvfb when told to composite, about 28 ms of CPU
  whatever changed; drawn without compositing, as the program chooses on a
  software renderer, 2-3 ms), which a page at rest never pays.

A vault is made through the screens (production Argon2id), the notes
through the bridge. Given several builds of kelo-desktop, each runs the
whole flow in turn on a vault of its own, and the figures are printed side
by side (min, median, p95), with the CPU and the load. Run by hand, not by
CI, under a display and a bus:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
      python3 bench/ui_notes_bench.py build/desktop/kelo-desktop [other-kelo-desktop ...] [notes]
(notes: a number, 10000 when left out).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kelo_e2e import KEY_CONTROL, QUICK, SLOW, wait_until  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ui_first_screen_bench import PASSWORD, unlocked_app  # noqa: E402
from ui_stats import (builds, cpu_seconds, machine, pct, program_window, side_by_side, summary,  # noqa: E402
                      wait_at_rest)

_CREATE = r"""
const [texts, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  const ids = [];
  for (let i = 0; i < texts.length; i += 32) {
    const part = texts.slice(i, i + 32).map((t) => window.kelo.invoke("notes", "note_create", { plaintext: t }));
    ids.push(...(await Promise.all(part)));
  }
  return ids;
})().then(done, (e) => done({ error: String(e && e.kind || e) }));
"""

_OPEN = r"""
const [id, title, done] = arguments;
// The bench's notes sit in a folder at the top of the list.
const list = document.querySelector('.note-rows');
list.scrollTop = 0;
list.dispatchEvent(new Event('scroll'));
requestAnimationFrame(() => requestAnimationFrame(() => {
  const row = [...document.querySelectorAll('[role=treeitem]')].find((b) => b.textContent.startsWith(title));
  if (!row) { done(-1); return; }
  const t0 = performance.now();
  row.click();
  const poll = () => requestAnimationFrame(() => {
    if (document.querySelector(`.note-editor[data-note-open="${id}"] .cm-content`)) requestAnimationFrame(() => done(performance.now() - t0));
    else poll();
  });
  poll();
}));
"""

_KEY_PROBE = r"""
// Kept in the DOM: each WebDriver script may run in a world of its own.
const lat = [];
document.documentElement.dataset.lat = "[]";
const content = document.querySelector('.cm-content');
let pending = null;
content.addEventListener('keydown', (e) => { pending = e.timeStamp; }, true);
new MutationObserver(() => {
  if (pending === null) return;
  const t = pending;
  pending = null;
  requestAnimationFrame(() => {
    lat.push(performance.now() - t);
    document.documentElement.dataset.lat = JSON.stringify(lat);
  });
}).observe(content, { subtree: true, childList: true, characterData: true });
"""

# The frame times of the page at rest: what the display and the machine give
# at all, against which the scroll's frames are read.
_IDLE = r"""
const done = arguments[arguments.length - 1];
const frames = [];
let last = performance.now();
const step = () => requestAnimationFrame((now) => {
  frames.push(now - last);
  last = now;
  if (frames.length > 600) done(frames); else step();
});
step();
"""

# The frame times of the page changing one small element a frame: what any
# frame that changes costs here, which a page at rest never pays; this, not
# the page at rest, is what the scroll's frames compare with.
_CHANGING = r"""
const done = arguments[arguments.length - 1];
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:4px;height:4px;background:red;will-change:transform';
document.body.appendChild(dot);
const frames = [];
let last = performance.now();
const step = () => requestAnimationFrame((now) => {
  frames.push(now - last);
  last = now;
  if (frames.length > 600) { dot.remove(); done(frames); return; }
  dot.style.transform = `translateX(${frames.length % 2}px)`;
  step();
});
step();
"""

_SCROLL = r"""
const done = arguments[arguments.length - 1];
const el = document.querySelector('.note-rows');
el.scrollTop = 0;
const frames = [];
let last = performance.now();
const step = () => requestAnimationFrame((now) => {
  frames.push(now - last);
  last = now;
  if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) { done({ frames, rows: el.querySelectorAll('[role=treeitem]').length }); return; }
  el.scrollTop += 120;
  step();
});
step();
"""


# Opens of each note: enough for a p95 that is not just the slowest one.
OPENS = int(os.environ.get("KELO_BENCH_OPENS", "30"))

KEY_TO_SCREEN = os.environ.get("KELO_X_KEY_TO_SCREEN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "x_key_to_screen")
CLICK_TO_SCREEN = os.environ.get("KELO_X_CLICK_TO_SCREEN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "x_click_to_screen")

# The middle of a note's row in the list, scrolled to the top, in the
# window's pixels (the page fills the window at a scale of one).
_ROW_POINT = r"""
const [title, done] = arguments;
const list = document.querySelector('.note-rows');
list.scrollTop = 0;
list.dispatchEvent(new Event('scroll'));
requestAnimationFrame(() => requestAnimationFrame(() => {
  const row = [...document.querySelectorAll('[role=treeitem]')].find((b) => b.textContent.startsWith(title));
  if (!row) { done(null); return; }
  const b = row.getBoundingClientRect();
  done([Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2), window.devicePixelRatio]);
}));
"""

# The editor's opening lines as they show: the part of its text in view,
# at most 240 px tall.
_TEXT_RECT = r"""
const s = document.querySelector('.note-editor .cm-scroller').getBoundingClientRect();
const c = document.querySelector('.note-editor .cm-content').getBoundingClientRect();
const left = Math.max(s.left, c.left), top = Math.max(s.top, c.top);
const right = Math.min(s.right, c.right), bottom = Math.min(s.bottom, c.bottom, top + 240);
return [Math.round(left), Math.round(top), Math.round(right - left), Math.round(bottom - top)];
"""

# Where a person's pointer rests while typing: over the line typed into
# (by its index among the lines drawn; -1 the last of them).
_LINE_POINT = r"""
const lines = document.querySelectorAll('.note-editor .cm-line');
const b = lines[arguments[0] < 0 ? lines.length + arguments[0] : arguments[0]].getBoundingClientRect();
return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
"""

# How long the editor is left to parse its way to the end of the 2 MB note.
END_PAUSE_S = 10
KEY_END = "\ue010"


def _tool_window(app, tool):
    """The program's window when `tool` is built, else None (said why)."""
    if not os.access(tool, os.X_OK):
        print(f"{tool}: not built", flush=True)
        return None
    window = program_window(app.driver.pid, os.environ["KELO_DESKTOP"])
    if window is None:
        print(f"no window of {os.environ['KELO_DESKTOP']}", flush=True)
    return window


def screen_keys(app, line):
    """Keystroke to screen through the X server over 60 keys, or None."""
    window = _tool_window(app, KEY_TO_SCREEN)
    if window is None:
        return None
    x, y = app.session.execute(_LINE_POINT, line)
    done = subprocess.run([KEY_TO_SCREEN, window, str(x), str(y), "60", "60"], capture_output=True, text=True,
                          timeout=120, check=False)
    if done.returncode != 0:
        print(f"x_key_to_screen: {done.stderr.strip()}", flush=True)
        return None
    return [float(v) for v in done.stdout.split() if v != "none"]


def screen_opens(app, away, away_title, nid, title, count):
    """Click on a note's row to its text on the screen through the X server,
    `count` times, each after opening `away`; None when it cannot be measured."""
    window = _tool_window(app, CLICK_TO_SCREEN)
    if window is None:
        return None
    app.session.execute_async(_OPEN, nid, title)
    rect = app.session.execute(_TEXT_RECT)
    app.session.execute_async(_OPEN, away, away_title)
    to = app.session.execute_async(_ROW_POINT, title)
    back = app.session.execute_async(_ROW_POINT, away_title)
    if to is None or back is None or to[2] != 1:
        print(f"open through the X server: no rows at a scale of one ({to}, {back})", flush=True)
        return None
    done = subprocess.run([CLICK_TO_SCREEN, window, str(back[0]), str(back[1]), str(to[0]), str(to[1]),
                           *(str(v) for v in rect), str(count)], capture_output=True, text=True,
                          timeout=60 + 12 * count, check=False)
    if done.returncode != 0:
        print(f"x_click_to_screen: {done.stderr.strip()}", flush=True)
        return None
    # The click must have opened the note, not only drawn something like it.
    if not app.session.execute(f"return !!document.querySelector('.note-editor[data-note-open=\"{nid}\"]');"):
        print("open through the X server: the clicks did not open the note", flush=True)
        return None
    return [float(v) for v in done.stdout.split() if v != "none"]


def note(title, size):
    line = "Some words of a note, with a [link](https://example.org) and **bold** text. #tag\n"
    body = (line * (size // len(line) + 1))[:size]
    return f"---\nfolder: Bench\n---\n# {title}\n\n{body}"


def run(binary, count, figures):
    """The whole flow with one build, its figures by name into `figures`."""
    os.environ["KELO_DESKTOP"] = binary
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    artefacts = os.path.join(home, "artefacts")
    try:
        app = unlocked_app(home, artefacts)
        try:
            small, big, warm = app.session.execute_async(
                _CREATE, [note("Small note", 10_000), note("Big note", 2_000_000), note("Warm", 100)])
            began = time.monotonic()
            texts = [f"# Note {i:05d}\n\nText of note {i}.\n" for i in range(count - 3)]
            for i in range(0, len(texts), 1000):
                app.session.execute_async(_CREATE, texts[i:i + 1000])
            print(f"{count} notes made in {time.monotonic() - began:.0f} s", flush=True)

            # The list is read at unlock.
            app.click("button", "Lock")
            app.fill("Password", PASSWORD, timeout=SLOW)
            app.click("button", "Unlock")
            began = time.monotonic()
            wait_until(lambda: app.session.execute(
                "return [...document.querySelectorAll('[role=treeitem]')].some((b) => b.textContent.startsWith('Big note'));"),
                SLOW, what="the list")
            listed = time.monotonic() - began
            wait_until(lambda: app.session.execute(
                "const r = [...document.querySelectorAll('[role=treeitem]')]; "
                "return r.length > 0 && !r.some((b) => b.textContent.startsWith('Untitled'));"), SLOW,
                what="the titles")
            titled = time.monotonic() - began
            print(f"list of {count}: first rows {listed * 1000:.0f} ms after Unlock was clicked (unlock included), "
                  f"every title in {titled * 1000:.0f} ms", flush=True)
            figures[f"list of {count}: first rows after Unlock"] = [listed * 1000]
            figures[f"list of {count}: every title after Unlock"] = [titled * 1000]
            rest = wait_at_rest(app.driver.pid)
            print(f"at rest {rest:.0f} s after every title was in", flush=True)
            used = cpu_seconds(app.driver.pid)
            idle = app.session.execute_async(_IDLE)[1:]
            idle_cpu = (cpu_seconds(app.driver.pid) - used) * 1000 / len(idle)
            print(f"frames at rest: p50 {pct(idle, 50):.1f} ms, p95 {pct(idle, 95):.1f} ms, "
                  f"{sum(1 for f in idle if f > 25)} of {len(idle)} over 25 ms; CPU {idle_cpu:.1f} ms a frame", flush=True)
            figures["frame time at rest"] = idle
            figures["CPU time a frame at rest"] = [idle_cpu]
            used = cpu_seconds(app.driver.pid)
            changing = app.session.execute_async(_CHANGING)[1:]
            changing_cpu = (cpu_seconds(app.driver.pid) - used) * 1000 / len(changing)
            print(f"frames of a page changing one small element a frame: p50 {pct(changing, 50):.1f} ms, "
                  f"p95 {pct(changing, 95):.1f} ms, {sum(1 for f in changing if f > 25)} of {len(changing)} over 25 ms; "
                  f"CPU {changing_cpu:.1f} ms a frame", flush=True)
            figures["frame time, one small change a frame"] = changing
            figures["CPU time a frame, one small change a frame"] = [changing_cpu]
            # Thousands of frames on a busy machine outlast a WebDriver call's usual wait.
            app.session.http_timeout = max(app.session.http_timeout, 4 * SLOW)
            app.session.set_timeouts(script_ms=int(4 * SLOW * 1000), page_load_ms=int(QUICK * 1000))
            used = cpu_seconds(app.driver.pid)
            out = app.session.execute_async(_SCROLL)
            frames = out["frames"][1:]
            scroll_cpu = (cpu_seconds(app.driver.pid) - used) * 1000 / len(frames)
            dropped = sum(1 for f in frames if f > 25)
            print(f"scroll through {count} notes: {len(frames)} frames, p50 {pct(frames, 50):.1f} ms, "
                  f"p95 {pct(frames, 95):.1f} ms, {dropped} over 25 ms; CPU {scroll_cpu:.1f} ms a frame; "
                  f"{out['rows']} rows in the DOM", flush=True)
            figures[f"scroll through {count} notes, frame time"] = frames
            figures[f"scroll through {count} notes, frames over 25 ms"] = [dropped]
            figures[f"scroll through {count} notes, CPU time a frame"] = [scroll_cpu]

            opened = {"Small note": [], "Big note": []}
            app.session.execute_async(_OPEN, warm, "Warm")
            for _ in range(OPENS):
                for title, nid in (("Small note", small), ("Big note", big)):
                    app.session.execute_async(_OPEN, warm, "Warm")
                    opened[title].append(app.session.execute_async(_OPEN, nid, title))
            for title, ms in opened.items():
                print(f"open {title}, script click() to a frame after the editor holds it: {summary(ms)}", flush=True)
                figures[f"open {title}, script click() to a frame after the editor holds it"] = ms
            for title, nid in (("Small note", small), ("Big note", big)):
                drawn = screen_opens(app, warm, "Warm", nid, title, OPENS)
                if drawn is None:
                    print(f"open {title} through the X server: not measured", flush=True)
                    continue
                print(f"open {title}, button press to its text drawn (X server): {summary(drawn)} of {OPENS}", flush=True)
                figures[f"open {title}, button press to its text drawn (X server)"] = drawn

            app.session.execute_async(_OPEN, big, "Big note")
            # Into a line of the text below the frontmatter and the title, as a
            # person clicks: the middle of the editor's content lies far below
            # what its scroller shows.
            app.find("textbox", "Note text")
            lines = app.session.find_css(".note-editor .cm-line")
            line = min(8, len(lines) - 1)
            lines[line].click()
            app.session.execute(_KEY_PROBE)
            for _ in range(60):
                app.press("x")
                time.sleep(0.05)
            time.sleep(0.5)
            lat = app.session.execute("const l = document.documentElement.dataset.lat; return l ? JSON.parse(l) : null;")
            if lat is None:
                # The probe went with the page: its web process ended and the page was loaded anew.
                print("keystroke to screen, 2 MB note: not measured, the page was reloaded while typing", flush=True)
            else:
                print(f"keystroke to screen, 2 MB note: {summary(lat)} of 60 keys", flush=True)
                figures["keystroke to screen, 2 MB note"] = lat
            drawn = screen_keys(app, line)
            if drawn is None:
                print("keystroke to screen through the X server: not measured", flush=True)
            else:
                print(f"keystroke to screen through the X server, 2 MB note: {summary(drawn)} of 60 keys", flush=True)
                figures["keystroke to screen through the X server, 2 MB note"] = drawn
                app.press(KEY_CONTROL, KEY_END)
                time.sleep(END_PAUSE_S)
                drawn = screen_keys(app, -1)
                if drawn is not None:
                    print(f"keystroke to screen through the X server, end of the 2 MB note: {summary(drawn)} of 60 keys",
                          flush=True)
                    figures["keystroke to screen through the X server, end of the 2 MB note"] = drawn
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    binaries, count = builds(sys.argv[1:])
    if not binaries:
        sys.exit(__doc__)
    count = count or 10000
    print(f"before: {machine()}", flush=True)
    results = {}
    for b in binaries:
        print(f"--- {b}", flush=True)
        results[b] = {}
        try:
            run(b, count, results[b])
        except Exception as e:  # noqa: BLE001 - the other builds still run
            # A page that ends (its web process gone) ends this build's run; its figures so far stay.
            print(f"run of {b} ended early: {type(e).__name__}: {e}", flush=True)
    print(f"after: {machine()}")
    print(side_by_side(results))


if __name__ == "__main__":
    main()
