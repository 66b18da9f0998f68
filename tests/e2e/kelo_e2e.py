"""The end-to-end harness: the real kelo-desktop driven by WebKitWebDriver,
with a home and XDG directories of its own, found and read the way a person
(or a screen reader) sees the screen: by role and accessible name.

Run under dbus-run-session on a display of its own (CTest does, through tests/own_display.sh). The environment:
  KELO_DESKTOP       the program to drive
  KELO_E2E_ARTEFACTS where each test keeps its screenshots and logs
  KELO_E2E_KEEP_HOME when set, the test's home is kept (to look into)
"""

import ctypes
import ctypes.util
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from webdriver import KEY_BACKSPACE, KEY_CONTROL, KEY_ENTER, Session, WebDriverError, wait_until  # noqa: F401

OWN_KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "own_keyring.sh")

# Long enough for Argon2id at production cost on a loaded machine.
SLOW = float(os.environ.get("KELO_E2E_SLOW_TIMEOUT", "180"))
QUICK = float(os.environ.get("KELO_E2E_TIMEOUT", "30"))

# Elements by role and accessible name, visible ones only, in document order.
# Roles are the explicit role attribute or the element's implicit one;
# names follow the accessible-name rules far enough for our own markup:
# aria-labelledby, aria-label, the labels of a form control, alt, the
# contents, title, placeholder.
_FIND_BY_ROLE = r"""
const [role, name, exact, root] = arguments;
const implicit = (el) => {
  const tag = el.localName, type = (el.getAttribute("type") || "text").toLowerCase();
  switch (tag) {
    case "button": return "button";
    case "a": return el.hasAttribute("href") ? "link" : null;
    case "input":
      if (["button", "submit", "reset", "image"].includes(type)) return "button";
      if (type === "checkbox") return "checkbox";
      if (type === "radio") return "radio";
      if (type === "range") return "slider";
      if (type === "search") return "searchbox";
      if (type === "hidden") return null;
      return "textbox";  // password fields included, as a person sees them
    case "textarea": return "textbox";
    case "select": return el.multiple || el.size > 1 ? "listbox" : "combobox";
    case "option": return "option";
    case "h1": case "h2": case "h3": case "h4": case "h5": case "h6": return "heading";
    case "dialog": return "dialog";
    case "ul": case "ol": return "list";
    case "li": return "listitem";
    case "nav": return "navigation";
    case "main": return "main";
    case "footer": return el.closest("article, aside, main, nav, section") ? "" : "contentinfo";
    case "aside": return "complementary";
    case "form": return "form";
    case "img": return "img";
    case "progress": return "progressbar";
    case "output": return "status";
    case "table": return "table";
    case "tr": return "row";
    case "td": return "cell";
    case "th": return "columnheader";
    case "label": return "label";
    case "p": return "paragraph";
    default: return null;
  }
};
const roleOf = (el) => (el.getAttribute("role") || "").trim().split(/\s+/)[0] || implicit(el);
const squash = (s) => (s || "").replace(/\s+/g, " ").trim();
const textOf = (el) => squash(el.innerText !== undefined ? el.innerText : el.textContent);
const nameOf = (el) => {
  const by = el.getAttribute("aria-labelledby");
  if (by) {
    const parts = by.split(/\s+/).map((id) => document.getElementById(id)).filter(Boolean).map(textOf);
    if (parts.length) return squash(parts.join(" "));
  }
  const label = el.getAttribute("aria-label");
  if (label && label.trim()) return squash(label);
  if (el.labels && el.labels.length) return squash([...el.labels].map(textOf).join(" "));
  if (el.localName === "img" && el.hasAttribute("alt")) return squash(el.getAttribute("alt"));
  if (el.localName === "input" && ["button", "submit", "reset"].includes(el.type)) return squash(el.value);
  const nameFromContents = ["button", "link", "heading", "tab", "menuitem", "option", "checkbox", "radio",
                            "switch", "listitem", "cell", "columnheader", "row", "treeitem", "status",
                            "alert", "paragraph", "label"];
  if (nameFromContents.includes(roleOf(el))) { const t = textOf(el); if (t) return t; }
  if (el.title) return squash(el.title);
  if (el.placeholder) return squash(el.placeholder);
  return "";
};
const visible = (el) => {
  if (!el.getClientRects().length) return false;
  for (let e = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.visibility === "hidden" || s.display === "none") return false;
    if (e.hidden || e.getAttribute("aria-hidden") === "true") return false;
  }
  return true;
};
const matches = (n) => name === null || (exact ? n === name : n.toLowerCase().includes(name.toLowerCase()));
return [...(root || document).querySelectorAll("*")].filter((el) => roleOf(el) === role && visible(el) && matches(nameOf(el)));
"""

_WAIT_FOR_PAINT = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


# WebKit's screenshot waits for the view's next frame. Drawn without GL
# compositing (the shell's mode on a software GL renderer, as under Xvfb), a
# page at rest makes none, so while the shot is taken a speck no one can see
# changes every frame.
_KEEP_DRAWING = """
const speck = document.createElement('div');
speck.id = 'kelo-e2e-speck';
speck.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
document.documentElement.appendChild(speck);
let n = 0;
const step = () => {
  if (!speck.isConnected) return;
  speck.style.background = `rgba(0, 0, 0, ${n++ % 2 ? 0.01 : 0.02})`;
  requestAnimationFrame(step);
};
step();
"""
_STOP_DRAWING = "document.getElementById('kelo-e2e-speck')?.remove();"


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def ask_window_to_close(window):
    """What a window manager sends when the person clicks a window's close
    button: the ICCCM WM_DELETE_WINDOW message, to the window itself."""
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", False)
        event.xclient.format = 32
        event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", False)
        event.xclient.data[1] = 0  # CurrentTime
        if not x.XSendEvent(display, window, False, 0, ctypes.byref(event)):
            raise RuntimeError("the close request was not sent")
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)


def _xdotool(*args):
    """xdotool's output; the display is the test's (own_display.sh sets it)."""
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=QUICK).stdout


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-") or "screen"


class KeloApp:
    """One kelo-desktop process, started by its own WebKitWebDriver, with
    the home directory `home`; the program is `binary`, else KELO_DESKTOP."""

    def __init__(self, home, artefacts, log_name, next_shot, args=(), binary=None, own_bus=False):
        self.home = home
        self.artefacts = artefacts
        self.next_shot = next_shot
        os.makedirs(artefacts, exist_ok=True)
        env = dict(os.environ)
        env["HOME"] = home
        for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                         ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            env[var] = os.path.join(home, sub)
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        port = _free_port()
        self.log = open(os.path.join(artefacts, f"{log_name}.log"), "ab")
        driver = ["WebKitWebDriver", f"--port={port}"]
        # A session bus of its own, with a Secret Service of its own (an
        # unlocked keyring in this home): one device's keys, as on a desktop.
        self.own_bus = own_bus
        if own_bus:
            driver = [OWN_KEYRING, *driver]
        self.driver = subprocess.Popen(driver, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                       start_new_session=own_bus)
        self.url = f"http://127.0.0.1:{port}"
        self.session = None
        try:
            wait_until(self._driver_ready, QUICK, what="WebKitWebDriver")
            binary = binary or os.environ["KELO_DESKTOP"]
            self.session = Session(self.url, {
                "browserName": "kelo-desktop",
                "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]},
            })
            # A navigation the policy refuses never completes: never wait forever.
            self.session.set_timeouts(script_ms=int(SLOW * 1000), page_load_ms=int(QUICK * 1000))
        except BaseException:
            self.close()
            raise

    def _driver_ready(self):
        if self.driver.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver ended with status {self.driver.returncode}")
        try:
            with urllib.request.urlopen(self.url + "/status", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    @staticmethod
    def _children(pid, program):
        """The processes running `program` that process `pid` started."""
        found = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    children = f.read().split()
            except OSError:
                continue
            for child in children:
                try:
                    if os.path.basename(os.readlink(f"/proc/{child}/exe")) == program:
                        found.append(int(child))
                except OSError:
                    continue
        return found

    def program_pid(self):
        """The kelo-desktop process the driver started."""
        found = self._children(self.driver.pid, "kelo-desktop")
        if not found:
            raise RuntimeError("no kelo-desktop process")
        return found[0]

    def web_processes(self):
        """The WebKit web processes of the program, alive now."""
        return self._children(self.program_pid(), "WebKitWebProcess")

    def program_ended(self, pid):
        """Gone, or a zombie its driver has not reaped yet."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            return True

    def close_window_as_the_window_manager_does(self):
        """The main window's close button, as a window manager passes it on;
        returns the program's process id."""
        pid = self.program_pid()
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                               capture_output=True, text=True).stdout.split()
        if len(found) != 1:
            raise AssertionError(f"{len(found)} visible windows of kelo-desktop")
        ask_window_to_close(int(found[0]))
        return pid

    def close(self):
        if self.session:
            self.session.quit()
            self.session = None
        if self.own_bus:
            # The bus, its keyring and the driver are one process group of
            # this app's own: all of them end with it.
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(self.driver.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.driver.wait(10)
                    break
                except subprocess.TimeoutExpired:
                    continue
        elif self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        self.log.close()

    # ---- what is on the screen ------------------------------------------

    def all(self, role, name=None, exact=True, within=None):
        """The visible elements with this role whose accessible name is `name`
        (any name when None; containing it, any case, when not `exact`),
        inside `within` when given."""
        return self.session.execute(_FIND_BY_ROLE, role, name, exact, within)

    def find(self, role, name=None, exact=True, timeout=QUICK, within=None):
        """The one visible element with this role and name, once it shows."""
        def one():
            found = self.all(role, name, exact, within)
            if len(found) > 1:
                raise AssertionError(f"{len(found)} elements with role {role!r} and name {name!r}")
            return found[0] if found else None
        return self._waiting(one, timeout, f"{role} {name!r}")

    def _waiting(self, condition, timeout, what):
        """wait_until, keeping a screenshot of the screen that never came."""
        try:
            return wait_until(condition, timeout, what=what)
        except TimeoutError:
            try:
                self.screenshot(f"timed out waiting for {what}")
            except (WebDriverError, OSError):
                pass
            raise

    def shows(self, role, name=None, exact=True):
        return bool(self.all(role, name, exact))

    def gone(self, role, name=None, exact=True, timeout=QUICK):
        self._waiting(lambda: not self.shows(role, name, exact), timeout, f"{role} {name!r} to go")

    def alert_text(self, timeout=QUICK):
        """The text of the alert that shows (an error line has the alert
        role and is empty until something goes wrong)."""
        def shown():
            texts = [t for t in (a.text.strip() for a in self.all("alert")) if t]
            return texts[0] if texts else None
        return self._waiting(shown, timeout, "an alert")

    def text(self):
        """What the page shows, as text."""
        return self.session.execute("return document.body.innerText;")

    def wait_for_text(self, pattern, timeout=QUICK):
        """Waits until the page's text matches `pattern` (a regular
        expression, case-insensitive); returns the match."""
        rx = re.compile(pattern, re.IGNORECASE)
        return self._waiting(lambda: rx.search(self.text()), timeout, f"text /{pattern}/")

    def name_of_focus(self):
        return self.session.execute("""
            const el = document.activeElement;
            return el ? (el.getAttribute('aria-label') || (el.labels && el.labels[0] && el.labels[0].innerText)
                         || el.innerText || '').trim() : '';""")

    # ---- what a person does ---------------------------------------------

    def click(self, role, name=None, exact=True, timeout=QUICK):
        self.find(role, name, exact, timeout)

        # Looked up afresh each time: a list drawn again meanwhile (a panel
        # after the note changed) leaves the element found first stale.
        def enabled():
            found = self.all(role, name, exact)
            if len(found) > 1:
                raise AssertionError(f"{len(found)} elements with role {role!r} and name {name!r}")
            return found[0] if found and found[0].enabled else None

        el = self._waiting(enabled, timeout, f"{role} {name!r} to be enabled")
        self.scroll_to(el)
        el.click()
        return el

    def note_action(self, name, timeout=QUICK):
        """Runs one of the open note's actions from its menu."""
        self.click("button", "Note actions", timeout=timeout)
        self.click("menuitem", name)

    def scroll_to(self, el):
        """Scrolls the element to the middle of its scrolling pane, as a
        person would before using it (WebDriver's own scrolling puts it at
        the bottom edge, under the status line)."""
        self.session.execute("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'});", el)

    def fill(self, name, text, role="textbox", exact=True, timeout=QUICK):
        """Types `text` into the field, after what it holds is selected and
        deleted by keys, as a person would."""
        el = self.find(role, name, exact, timeout)
        self.scroll_to(el)
        el.click()
        if el.dom_property("value"):
            self.press(KEY_CONTROL, "a")
            self.press(KEY_BACKSPACE)
        el.type(text)
        return el

    def press(self, *keys):
        self.session.keys(*keys)

    def type_at_the_keyboard(self, text):
        """Types `text` where the focus is, key by key from the X keyboard, as
        a person does: unlike WebDriver's keys, the text never passes through
        the program whole."""
        found = _xdotool("search", "--onlyvisible", "--pid", str(self.program_pid())).split()
        if len(found) != 1:
            raise AssertionError(f"{len(found)} visible windows of kelo-desktop")
        _xdotool("windowfocus", "--sync", found[0])
        _xdotool("type", "--delay", "20", text)

    def screenshot(self, screen):
        """Keeps what the window shows now as <artefacts>/<nn>-<screen>.png."""
        self.session.execute_async(_WAIT_FOR_PAINT)
        self.session.execute(_KEEP_DRAWING)
        try:
            png = self.session.screenshot_png()
        finally:
            self.session.execute(_STOP_DRAWING)
        path = os.path.join(self.artefacts, f"{self.next_shot():02d}-{_slug(screen)}.png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    def screenshot_screen(self, screen):
        """Keeps the whole X screen as <artefacts>/<nn>-<screen>.png: a dialog
        of the desktop is no part of the page WebDriver sees."""
        path = os.path.join(self.artefacts, f"{self.next_shot():02d}-{_slug(screen)}.png")
        subprocess.run(["import", "-window", "root", path], check=False, timeout=QUICK,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def dialog_window(self, title, timeout=QUICK):
        """The X window of the program's dialog titled `title`, once shown."""
        def shown():
            ids = _xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split()
            return ids[-1] if ids else None
        return wait_until(shown, timeout, what=f"the dialog “{title}”")

    def answer_file_dialog(self, title, path, screen):
        """Answers the file chooser titled `title` as a person at the keyboard
        does: the location typed into it, then Enter. The dialog is kept as a
        screenshot first. The chooser may complete what was typed (a folder's
        name with a "/", which would open the folder instead of choosing it):
        Delete takes the completion away first."""
        window = self.dialog_window(title)
        _xdotool("windowfocus", "--sync", window)
        time.sleep(0.5)  # the chooser lists its folder before it takes keys
        self.screenshot_screen(screen)
        _xdotool("key", "--clearmodifiers", "ctrl+l")
        _xdotool("key", "--clearmodifiers", "ctrl+a")
        _xdotool("type", "--delay", "10", path)
        time.sleep(0.5)
        _xdotool("key", "Delete")
        _xdotool("key", "Return")
        wait_until(lambda: not _xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split(),
                   QUICK, what=f"the dialog “{title}” to close")

    def cancel_file_dialog(self, title):
        window = self.dialog_window(title)
        _xdotool("windowfocus", "--sync", window)
        time.sleep(0.3)
        _xdotool("key", "Escape")
        wait_until(lambda: not _xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split(),
                   QUICK, what=f"the dialog “{title}” to close")

    def invoke(self, plugin, command, args=None):
        """window.kelo.invoke, only to set up state that has no screen yet.
        Returns {"ok": value} or {"error": {kind, detail}}."""
        return self.session.execute_async("""
            const [plugin, command, args, done] = arguments;
            window.kelo.invoke(plugin, command, args).then((ok) => done({ ok }), (error) => done({ error }));
        """, plugin, command, args or {})


class KeloTestCase(unittest.TestCase):
    """Each test has a fresh home; its apps keep their artefacts under
    KELO_E2E_ARTEFACTS/<test name>/."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelo-e2e-")
        if not os.environ.get("KELO_E2E_KEEP_HOME"):
            self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        root = os.environ.get("KELO_E2E_ARTEFACTS", os.path.join(self.home, "artefacts"))
        self.artefacts = os.path.join(root, self.id().split(".", 1)[-1])
        shutil.rmtree(self.artefacts, ignore_errors=True)
        self.starts = 0
        self._shots = itertools.count(1)
        self.addCleanup(self._keep_crash_record)

    def _keep_crash_record(self):
        """A program that died leaves its crash record: kept beside the
        screenshots."""
        for root, _, files in os.walk(self.home):
            if "crash.log" in files and os.path.getsize(os.path.join(root, "crash.log")):
                os.makedirs(self.artefacts, exist_ok=True)
                shutil.copy(os.path.join(root, "crash.log"), os.path.join(self.artefacts, "crash.log"))

    def start_app(self, args=(), home=None, binary=None, own_bus=False):
        """kelo-desktop on this test's home (or `home`, such as
        second_home()), with `args` after its own; `binary` in place of
        KELO_DESKTOP. Closed at the end of the test."""
        self.starts += 1
        app = KeloApp(home or self.home, self.artefacts, f"app-{self.starts}", lambda: next(self._shots), args,
                      binary, own_bus)
        app.binary = binary
        self.addCleanup(app.close)
        return app

    def second_home(self):
        """A home of its own for a second device, removed with the test's."""
        home = tempfile.mkdtemp(prefix="kelo-e2e-b-")
        if not os.environ.get("KELO_E2E_KEEP_HOME"):
            self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        return home

    def restart(self, app):
        app.close()
        return self.start_app(home=app.home, binary=app.binary, own_bus=app.own_bus)
