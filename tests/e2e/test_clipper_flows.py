"""The browser clipper in the real program: an extension (a peer on the
clipper socket, framing as the browsers' native messaging does) asks to
pair, the person compares the six digits in the dialog and accepts, the
extension clips "hello" and the note shows in the list; revoked in the
settings, its next clip gets no reply."""

import glob
import json
import os
import socket
import struct
import subprocess
import time
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase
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
        later.settimeout(3)
        send(later, request("create-clip", token=token, markdown_body="refused"))
        with self.assertRaises(socket.timeout):
            later.recv(1)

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


if __name__ == "__main__":
    unittest.main()
