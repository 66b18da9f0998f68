"""The browser clipper in the real program: an extension (a peer on the
clipper socket, framing as the browsers' native messaging does) asks to
pair, the person compares the six digits in the dialog and accepts, the
extension clips "hello" and the note shows in the list; revoked in the
settings, its next clip is refused at once.

Then the same through a real browser: Chromium, driven by chromedriver,
loads the test extension, finds the host through the manifest the
application's registration wrote, and starts `kelo-desktop` as its host."""

import glob
import json
import os
import shutil
import socket
import struct
import subprocess
import time
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase
from webdriver import Session
import test_vault_flows

_vault = test_vault_flows.VaultFlows
EXTENSION = "clipper-e2e@example.org"


def send(conn, message):
    payload = json.dumps(message).encode()
    conn.sendall(struct.pack("=I", len(payload)) + payload)


def receive(conn):
    head = conn.recv(4, socket.MSG_WAITALL)
    if len(head) < 4:
        return None
    (length,) = struct.unpack("=I", head)
    return json.loads(conn.recv(length, socket.MSG_WAITALL))


def request(kind, **fields):
    return {"version": 1, "kind": kind, "extension_id": EXTENSION, **fields}


class ClipperFlows(KeloTestCase):
    create_vault = _vault.create_vault
    label_of = staticmethod(_vault.label_of)
    wait_until_open = staticmethod(_vault.wait_until_open)

    def connect(self, app):
        app._waiting(lambda: glob.glob(os.path.join(self.home, ".local", "share", "*", "clipper.sock")), SLOW,
                     "the clipper socket")
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(QUICK)
        conn.connect(glob.glob(os.path.join(self.home, ".local", "share", "*", "clipper.sock"))[0])
        self.addCleanup(conn.close)
        return conn

    def test_pair_through_the_dialog_clip_and_revoke(self):
        app = self.start_app()
        self.create_vault(app)
        app.find("tree", "Notes")
        conn = self.connect(app)

        send(conn, request("pair-begin"))
        begun = receive(conn)
        self.assertEqual(begun["status"], "challenge")
        code = begun["code"]
        self.assertRegex(code, r"^\d{6}$")
        dialog = app.find("alertdialog", "Pair a browser extension?")
        self.assertIn(code, dialog.text)
        self.assertIn(EXTENSION, dialog.text)
        app.screenshot("pairing request")

        send(conn, request("pair-await"))
        app.click("button", "Accept")
        paired = receive(conn)
        self.assertEqual(paired["status"], "paired")
        token = paired["token"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        app.gone("alertdialog", "Pair a browser extension?")

        send(conn, request("create-clip", token=token, markdown_body="hello", source_url="https://example.org/page"))
        clipped = receive(conn)
        self.assertEqual(clipped["status"], "accepted", clipped)
        app.find("treeitem", "hello")
        app.screenshot("the clip in the note list")

        app.click("button", "Settings")
        app.find("heading", "Settings")
        revoke = app.find("button", f"Revoke {EXTENSION}", timeout=SLOW)
        app.scroll_to(revoke)
        revoke.click()
        app.wait_for_text(r"No browser extension is paired with this vault\.")
        app.screenshot("settings: extension revoked")

        later = self.connect(app)
        send(later, request("create-clip", token=token, markdown_body="refused"))
        self.assertEqual(receive(later), {"status": "error", "reason": "refused"})
        # The refusal holds nothing up: the next request on the connection
        # is answered.
        send(later, request("pair-begin"))
        self.assertEqual(receive(later)["status"], "challenge")

    def test_pair_while_the_native_messaging_host_waits(self):
        """The browser's side as it runs: the person lets the clipper reach
        Kelo in the settings, which registers it with the browser found;
        the host is started from that registration with pipes for stdin and
        stdout, as Firefox starts it, and the pairing is accepted in the
        dialog while the host waits for the answer."""
        os.makedirs(os.path.join(self.home, ".mozilla"))
        app = self.start_app()
        self.create_vault(app)
        app.find("tree", "Notes")
        app.click("button", "Settings")
        app.find("heading", "Settings")
        status = app.find("status", "Browser clipper", timeout=SLOW)
        self.assertIn("Browsers cannot reach Kelo", status.text)
        app.click("checkbox", "Let the browser clipper reach Kelo")
        app._waiting(lambda: "can reach Kelo from Firefox" in status.text, QUICK, "the registration")
        app.screenshot("settings: the clipper registered")
        [manifest] = glob.glob(os.path.join(self.home, ".mozilla", "native-messaging-hosts", "*.json"))
        with open(manifest) as f:
            registered = json.load(f)

        self.connect(app)  # the socket is there
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        host = subprocess.Popen([registered["path"], manifest, registered["allowed_extensions"][0]],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.addCleanup(host.wait, QUICK)
        self.addCleanup(host.stdin.close)
        self.addCleanup(host.stdout.close)

        def ask(message):
            payload = json.dumps(message).encode()
            host.stdin.write(struct.pack("=I", len(payload)) + payload)
            host.stdin.flush()

        def answer():
            head = host.stdout.read(4)
            self.assertEqual(len(head), 4, "the host ended without an answer")
            return json.loads(host.stdout.read(struct.unpack("=I", head)[0]))

        ask(request("pair-begin"))
        code = answer()["code"]
        app.find("alertdialog", "Pair a browser extension?")
        ask(request("pair-await"))
        time.sleep(0.5)  # the host is waiting on the application now
        self.assertIsNone(host.poll())
        app.screenshot("pairing while the host waits")
        self.assertIn(code, app.find("alertdialog", "Pair a browser extension?").text)
        app.click("button", "Accept")
        paired = answer()
        self.assertEqual(paired["status"], "paired")

        ask(request("create-clip", token=paired["token"], markdown_body="# From the host\nclipped"))
        self.assertEqual(answer()["status"], "accepted")
        app.click("button", "Notes")
        app.find("treeitem", "From the host")


# The unpacked test extension; its manifest's key fixes this id, which the
# build's registration admits.
TEST_EXTENSION_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clipper", "extension")
TEST_EXTENSION_ID = "flmlemeldpllmlkkbiabfioehfbcgcbp"
HOST_NAME = "app.kelo.clipper"
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """Chromium on a private profile, with the environment the application
    runs in (the host it starts finds the application's socket from it)."""

    def __init__(self, home, artefacts):
        self.profile = os.path.join(home, "chromium-profile")
        os.makedirs(os.path.join(self.profile, "NativeMessagingHosts"), exist_ok=True)
        env = dict(os.environ)
        env["HOME"] = home
        for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                         ("XDG_CACHE_HOME", ".cache")):
            env[var] = os.path.join(home, sub)
        os.makedirs(artefacts, exist_ok=True)
        port = _free_port()
        self.log = open(os.path.join(artefacts, "chromedriver.log"), "wb")
        self.driver = subprocess.Popen([CHROMEDRIVER, f"--port={port}"], env=env, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.session = None
        deadline = time.monotonic() + QUICK
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.session = Session(f"http://127.0.0.1:{port}", {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": [
                # Root in a container has no user namespace for the sandbox.
                "--no-sandbox", "--disable-gpu", "--no-first-run", f"--user-data-dir={self.profile}",
                f"--load-extension={os.path.abspath(TEST_EXTENSION_DIR)}"]}})
        self.session.set_timeouts(int(SLOW * 1000), int(QUICK * 1000))

    def place_manifest(self, manifest_path):
        shutil.copy(manifest_path, os.path.join(self.profile, "NativeMessagingHosts", f"{HOST_NAME}.json"))

    def open_port_page(self):
        """A new tab on the extension's page: a port of its own, so a host of its own."""
        handle = self.session.call("POST", "/window/new", {"type": "tab"})["handle"]
        self.session.call("POST", "/window", {"handle": handle})
        self.session.call("POST", "/url", {"url": f"chrome-extension://{TEST_EXTENSION_ID}/port.html"})

    def send(self, message):
        """Posts without waiting: the reply is collected by `reply`."""
        self.session.execute("window.pending = keloClipperTest.ask(arguments[0], arguments[1]);",
                             {"version": 1, **message}, int(SLOW * 1000))

    def reply(self):
        return self.session.execute_async("window.pending.then(arguments[arguments.length - 1]);")

    def ask(self, message, wait_ms=int(QUICK * 1000)):
        return self.session.execute_async(
            "const [m, ms, done] = arguments; keloClipperTest.ask(m, ms).then(done);", {"version": 1, **message},
            wait_ms)

    def close(self):
        if self.session:
            self.session.quit()
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        self.log.close()


# A build that admits another extension (a release's, or a build directory
# configured before the test extension's id became the default) cannot be
# reached by the test extension.
ADMITTED_ID = os.environ.get("KELO_CLIPPER_CHROMIUM_ID", TEST_EXTENSION_ID)


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "chromium and chromedriver are not installed")
@unittest.skipUnless(ADMITTED_ID == TEST_EXTENSION_ID,
                     f"this build admits the extension {ADMITTED_ID}, not the test extension")
class BrowserClipperFlows(KeloTestCase):
    create_vault = _vault.create_vault
    label_of = staticmethod(_vault.label_of)
    wait_until_open = staticmethod(_vault.wait_until_open)

    def test_a_real_browser_pairs_asks_the_status_and_clips_then_a_revoked_tab_gets_no_reply(self):
        # The Chrome target's root exists, so switching registration on
        # writes its manifest (and only that one).
        os.makedirs(os.path.join(self.home, ".config", "google-chrome"))
        app = self.start_app()
        self.create_vault(app)
        app.find("tree", "Notes")
        status = app.invoke("clipper-pairing", "clipper_install_set_enabled", {"enabled": True})
        self.assertEqual(status["ok"]["installed_browsers"], ["chrome"], status)
        written = os.path.join(self.home, ".config", "google-chrome", "NativeMessagingHosts", f"{HOST_NAME}.json")
        with open(written) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["allowed_origins"], [f"chrome-extension://{TEST_EXTENSION_ID}/"])
        # The browser starts the wrapper, and the wrapper this program.
        self.assertEqual(os.path.basename(manifest["path"]), "clipper-native-host")
        self.assertTrue(os.access(manifest["path"], os.X_OK))
        with open(manifest["path"]) as f:
            self.assertIn(status["ok"]["host_path"], f.read())

        browser = Browser(self.home, self.artefacts)
        self.addCleanup(browser.close)
        browser.place_manifest(written)
        browser.open_port_page()

        begun = browser.ask({"kind": "pair-begin"})
        self.assertEqual(begun.get("status"), "challenge", begun)
        dialog = app.find("alertdialog", "Pair a browser extension?")
        self.assertIn(begun["code"], dialog.text)
        self.assertIn(TEST_EXTENSION_ID, dialog.text)
        app.screenshot("a real browser asks to pair")
        browser.send({"kind": "pair-await"})
        app.click("button", "Accept")
        paired = browser.reply()
        self.assertEqual(paired.get("status"), "paired", paired)
        token = paired["token"]

        unlocked = browser.ask({"kind": "is-unlocked-status", "token": token})
        self.assertEqual(unlocked.get("status"), "accepted", unlocked)
        clipped = browser.ask({"kind": "create-clip", "token": token, "markdown_body": "clipped in chromium",
                               "source_url": "https://example.org/article"})
        self.assertEqual(clipped.get("status"), "accepted", clipped)
        app.find("treeitem", "clipped in chromium", timeout=SLOW)
        app.screenshot("the browser's clip in the note list")

        app.click("button", "Settings")
        revoke = app.find("button", f"Revoke {TEST_EXTENSION_ID}", timeout=SLOW)
        app.scroll_to(revoke)
        revoke.click()
        app.wait_for_text(r"No browser extension is paired with this vault\.")

        browser.open_port_page()
        later = browser.ask({"kind": "create-clip", "token": token, "markdown_body": "after revocation"})
        self.assertEqual(later, {"status": "error", "reason": "refused"})
        # A third tab's port still reaches the application.
        browser.open_port_page()
        again = browser.ask({"kind": "pair-begin"})
        self.assertEqual(again.get("status"), "challenge", again)
        app.find("alertdialog", "Pair a browser extension?")
        app.screenshot("after revocation the extension must pair again")


if __name__ == "__main__":
    unittest.main()
