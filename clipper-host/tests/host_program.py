"""Both native-messaging hosts driven as a browser drives them: this script
is the browser (length-prefixed frames in the machine's byte order on the
program's standard input, replies read from its standard output) and, where
a case wants one, a stand-in application listening at the clipper socket.

  host_program.py APP_ID PROGRAM [ARGS...]
      Every case expects exit status 0 (never a signal) and nothing at all
      on standard error; a failing case is named and the script exits 1.
  host_program.py converse DATA_HOME REQUESTS OUT PROGRAM [ARGS...]
      One conversation with a real application under DATA_HOME: each line
      of REQUESTS is sent as a frame and its reply read; the replies go to
      OUT, one a line. Exits 1 unless the host then ends with status 0 and
      nothing on standard error.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading


def frame(payload):
    return struct.pack("=I", len(payload)) + payload


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


class StandIn:
    """The application's end: `answer(request)` gives raw bytes to send, or
    None to close the connection. Records what it received."""

    def __init__(self, path, answer):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        # Woken now and then, so close() ends a stand-in nobody reached.
        self.sock.settimeout(0.1)
        self.stopping = False
        self.answer = answer
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
                break
            except socket.timeout:
                if self.stopping:
                    return
            except OSError:
                return
        conn.settimeout(None)
        with conn:
            while True:
                head = read_exact(conn, 4)
                if head is None:
                    return
                body = read_exact(conn, struct.unpack("=I", head)[0])
                if body is None:
                    return
                self.requests.append(body)
                reply = self.answer(body)
                if reply is None:
                    return
                try:
                    conn.sendall(reply)
                except OSError:
                    return

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


def echo(request):
    return frame(b"re:" + request)


def run(program, env, stdin_bytes, close_stdout=False):
    proc = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd="/")
    if close_stdout:
        proc.stdout.close()
        out = b""
        try:
            proc.stdin.write(stdin_bytes)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        err = proc.stderr.read()
        proc.wait(30)
    else:
        out, err = proc.communicate(stdin_bytes, timeout=30)
    return proc.returncode, out, err


def converse(data_home, requests_file, out_file, program):
    env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
    env["XDG_DATA_HOME"] = data_home
    proc = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd="/")
    replies = []
    with open(requests_file, "rb") as f:
        for line in f.read().splitlines():
            proc.stdin.write(frame(line))
            proc.stdin.flush()
            head = proc.stdout.read(4)
            if len(head) != 4:
                break
            replies.append(proc.stdout.read(struct.unpack("=I", head)[0]))
    proc.stdin.close()
    rest = proc.stdout.read()
    err = proc.stderr.read()
    rc = proc.wait(30)
    with open(out_file, "wb") as f:
        f.write(b"".join(r + b"\n" for r in replies))
    if rc != 0 or err or rest:
        print("host ended with status %d, standard error %r, %d more bytes" % (rc, err[:200], len(rest)))
        return 1
    return 0


def main():
    if sys.argv[1] == "converse":
        return converse(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    app_id, program = sys.argv[1], sys.argv[2:]
    failures = []
    with tempfile.TemporaryDirectory(prefix="khost") as tmp:
        home = os.path.join(tmp, "home")
        xdg = os.path.join(tmp, "xdg")
        os.makedirs(home)
        os.makedirs(xdg)
        under_home = os.path.join(home, ".local", "share", app_id, "clipper.sock")
        under_xdg = os.path.join(xdg, app_id, "clipper.sock")
        base_env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "HOME")}

        two = frame(b'{"a":1}') + frame(b"")
        cases = [
            # name, env, socket the stand-in binds (None: no application),
            # its answer, stdin, want stdout, want requests, close stdout
            ("no application: nothing on either stream", {"XDG_DATA_HOME": xdg, "HOME": home}, None, echo,
             two, b"", None, False),
            ("frames relayed in turn, then the browser closes", {"XDG_DATA_HOME": xdg, "HOME": home}, under_xdg,
             echo, two, frame(b're:{"a":1}') + frame(b"re:"), [b'{"a":1}', b""], False),
            ("standard input closed at once", {"XDG_DATA_HOME": xdg, "HOME": home}, under_xdg, echo, b"", b"", [],
             False),
            ("an empty XDG_DATA_HOME falls back to HOME", {"XDG_DATA_HOME": "", "HOME": home}, under_home, echo,
             frame(b"x"), frame(b"re:x"), [b"x"], False),
            ("a relative XDG_DATA_HOME falls back to HOME", {"XDG_DATA_HOME": "xdg", "HOME": home}, under_home,
             echo, frame(b"x"), frame(b"re:x"), [b"x"], False),
            ("neither usable: the host ends quietly", {"XDG_DATA_HOME": "xdg", "HOME": "home"}, under_home, echo,
             frame(b"x"), b"", [], False),
            ("the application closes the connection", {"XDG_DATA_HOME": xdg, "HOME": home}, under_xdg,
             lambda r: None, two, b"", [b'{"a":1}'], False),
            ("an over-long reply is dropped whole", {"XDG_DATA_HOME": xdg, "HOME": home}, under_xdg,
             lambda r: frame(b"x" * ((1 << 20) + 1)), two, b"", [b'{"a":1}'], False),
            ("standard output closed: no death by signal", {"XDG_DATA_HOME": xdg, "HOME": home}, under_xdg, echo,
             two, b"", [b'{"a":1}'], True),
        ]
        for name, env, bind, answer, stdin_bytes, want_out, want_requests, close_stdout in cases:
            stand_in = StandIn(bind, answer) if bind else None
            try:
                rc, out, err = run(program, {**base_env, **env}, stdin_bytes, close_stdout)
            finally:
                if stand_in:
                    stand_in.close()
                    os.unlink(bind)
            problems = []
            if rc != 0:
                problems.append("exit status %d" % rc)
            if err:
                problems.append("standard error %r" % err[:200])
            if out != want_out:
                problems.append("standard output %r, want %r" % (out[:80], want_out[:80]))
            if want_requests is not None and stand_in and stand_in.requests != want_requests:
                problems.append("the application got %r" % [r[:40] for r in stand_in.requests])
            if problems:
                failures.append("%s: %s" % (name, "; ".join(problems)))
    for f in failures:
        print("FAIL", " ".join(program), "-", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
