"""kelo as a person runs it from a shell, against a stand-in for the
application's command-line bridge on a socket in a temporary data home: one
table of cases, each a state of the app, a command, where its output goes
(a pipe, a terminal, a full disk, a closed descriptor), and the status,
output and words that must come back.

Usage: kelo_program.py KELO APP_ID [unittest args]
"""
import json
import os
import pty
import select
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "testkit"))
from standin_bridge import Bridge, frame  # noqa: E402

KELO, APP_ID = sys.argv[1:3]
TIMEOUT = 30
OK, REFUSED, USAGE, NOT_RUNNING, ACCESS_OFF, LOCKED, NOT_FOUND, EXCLUDED, BUSY = range(9)
NOTE_ID = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"
# Sets the terminal's title, rings, clears the screen.
HOSTILE = "# Clip\n\x1b]2;owned\x07\x1b[2J tail\n"


def reply(value):
    return frame(json.dumps(value).encode())


def run_on_terminal(args, env):
    """kelo with its standard output and error on a pseudo-terminal: what the
    terminal received, and the status."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen([KELO, *args], stdin=subprocess.DEVNULL, stdout=follower, stderr=follower, env=env)
    os.close(follower)
    got = b""
    while True:
        ready, _, _ = select.select([leader], [], [], TIMEOUT)
        if not ready:
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        got += chunk
    os.close(leader)
    # The terminal's line discipline writes each line feed as CR LF.
    return proc.wait(timeout=TIMEOUT), got.replace(b"\r\n", b"\n")


class KeloProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.data = os.path.join(self.tmp.name, "data")
        self.door = os.path.join(self.data, APP_ID)
        self.env = {"PATH": os.environ.get("PATH", ""), "HOME": os.path.join(self.tmp.name, "home"),
                    "XDG_DATA_HOME": self.data, "LC_ALL": "C.UTF-8"}

    # The states of the app, each made in the data home.
    def state(self, name, answer=None):
        os.makedirs(self.door, exist_ok=True)
        status = {"closed": None, "killed": b"O", "silent": b"O", "locked": b"L", "off": b"D"}.get(name, b"O")
        if status is not None:
            with open(os.path.join(self.door, "cli-status"), "wb") as f:
                f.write(status)
        path = os.path.join(self.door, "cli.sock")
        if name == "killed":
            # The socket file of a program that did not live to remove it.
            left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            left.bind(path)
            left.close()
        elif name in ("open", "busy"):
            bridge = Bridge(path, None if name == "busy" else (lambda request, out=answer: out))
            self.addCleanup(bridge.close)
            return bridge
        return None

    def reset(self):
        if os.path.isdir(self.data):
            for root, dirs, files in os.walk(self.data, topdown=False):
                for f in files:
                    os.unlink(os.path.join(root, f))
                for d in dirs:
                    os.rmdir(os.path.join(root, d))

    def run_kelo(self, args, where, stdin=b""):
        if where == "terminal":
            code, got = run_on_terminal(args, self.env)
            return code, got, b""
        if where == "full":
            with open("/dev/full", "wb") as out:
                ran = subprocess.run([KELO, *args], input=stdin, stdout=out, stderr=subprocess.PIPE, env=self.env,
                                     timeout=TIMEOUT)
            return ran.returncode, b"", ran.stderr
        if where == "closed":
            # Standard output closed before the program starts (`kelo list >&-`).
            ran = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" >&-', KELO, *args], input=stdin,
                                 stderr=subprocess.PIPE, env=self.env, timeout=TIMEOUT)
            return ran.returncode, b"", ran.stderr
        ran = subprocess.run([KELO, *args], input=stdin, capture_output=True, env=self.env, timeout=TIMEOUT)
        return ran.returncode, ran.stdout, ran.stderr

    def test_each_state_command_and_output(self):
        show = reply({"body": HOSTILE, "ok": True})
        listed = reply({"notes": [NOTE_ID], "ok": True})
        titled = reply({"ok": True, "results": [{"id": NOTE_ID, "title": "tab\there\nnext"}]})
        # state, its answer, arguments, standard input, where the output goes,
        # status, standard output (exact), a text standard error holds.
        rows = [
            # Terminal against pipe: escaped on one, exact on the other.
            ("open", show, ["show", NOTE_ID], b"", "pipe", OK, HOSTILE.encode(), ""),
            ("open", show, ["show", NOTE_ID], b"", "terminal", OK, b"# Clip\n^[]2;owned^G^[[2J tail\n", ""),
            ("open", show, ["daily"], b"", "terminal", OK, b"# Clip\n^[]2;owned^G^[[2J tail\n", ""),
            ("open", titled, ["search", "x"], b"", "pipe", OK, (NOTE_ID + "\ttab\\there\\nnext\n").encode(), ""),
            # The disk full, standard output closed.
            ("open", show, ["show", NOTE_ID], b"", "full", REFUSED, b"", "No space left on device"),
            ("open", listed, ["list"], b"", "full", REFUSED, b"", "No space left on device"),
            ("open", listed, ["list"], b"", "closed", REFUSED, b"", "could not be written"),
            ("open", reply({"ok": True}), ["open", "a.md"], b"", "closed", OK, b"", ""),
            ("closed", None, ["--help"], b"", "full", REFUSED, b"", "No space left on device"),
            # The app closed, killed, busy, locked, with access off.
            ("closed", None, ["list"], b"", "pipe", NOT_RUNNING, b"", "Kelo is not running"),
            ("killed", None, ["list"], b"", "pipe", NOT_RUNNING, b"", "Kelo is not running"),
            ("silent", None, ["list"], b"", "pipe", REFUSED, b"", "switch command-line access off and on"),
            ("busy", None, ["list"], b"", "pipe", BUSY, b"", "Try again in a moment"),
            ("locked", None, ["list"], b"", "pipe", LOCKED, b"", "The vault is locked"),
            ("off", None, ["list"], b"", "pipe", ACCESS_OFF, b"", "Command-line access is off"),
            # Input that no request can carry.
            ("open", reply({"id": NOTE_ID, "ok": True}), ["new", "Caf\u00e9"], b"caf\xe9\n", "pipe", USAGE, b"",
             "not UTF-8"),
            ("open", reply({"ok": True}), ["new", "--folder", "../../escape", "x"], b"", "pipe", USAGE, b"",
             "not folder names"),
            # Odd replies.
            ("open", reply({"ok": True, "body": 5}), ["show", NOTE_ID], b"", "pipe", REFUSED, b"",
             "could not be read"),
            ("open", frame(b"[" * 200000), ["show", NOTE_ID], b"", "pipe", REFUSED, b"", "could not be read"),
            ("open", frame(b'{"ok":true,"notes":[' + b"[" * 200000 + b"]" * 200000 + b"]}"), ["--json", "list"], b"",
             "pipe", REFUSED, b'{"error":{"kind":"reply_unreadable"', ""),
            ("open", frame(b'{"ok":true,"notes":["a"'), ["list"], b"", "pipe", REFUSED, b"", "could not be read"),
            ("open", struct.pack("<I", 100) + b"{", ["list"], b"", "pipe", REFUSED, b"", "off and on"),
            ("open", reply({"ok": True, "notes": [NOTE_ID, 7]}), ["--json", "list"], b"", "pipe", REFUSED,
             b'{"error":{"kind":"reply_unreadable","message":"Kelo\'s answer could not be read; this kelo and the '
             b'running Kelo may come from different releases."},"ok":false}\n', ""),
        ]
        for state, answer, args, stdin, where, status, out, err in rows:
            with self.subTest(state=state, args=args, where=where):
                self.reset()
                bridge = self.state(state, answer)
                code, got_out, got_err = self.run_kelo(args, where, stdin)
                what = f"{state} kelo {' '.join(args)} to {where}: {code} {got_out[:200]!r} {got_err!r}"
                self.assertEqual(code, status, what)
                if where == "terminal":
                    # Both streams share the terminal.
                    self.assertTrue(got_out.startswith(out) if out else True, what)
                    self.assertNotIn(b"\x1b", got_out, what)
                elif out.startswith(b'{"error"'):
                    self.assertTrue(got_out.startswith(out), what)
                else:
                    self.assertEqual(got_out, out, what)
                    self.assertIn(err.encode(), got_err, what)
                    if not err:
                        self.assertEqual(got_err, b"", what)
                if stdin and status == USAGE:
                    self.assertEqual(bridge.requests, [], what)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
