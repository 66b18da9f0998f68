"""A client of the command-line bridge written apart from the application:
for each case of the goldens file (a request line, then its reply line) it
connects to the socket, sends the request's exact bytes as one frame
(u32 little-endian length, then the bytes), reads the one reply frame and
compares it with the golden bytes. Each reply must also be what Python's own
compact, key-sorted JSON writer makes of it.

Usage: cli_bridge_client.py SOCKET GOLDENS
"""
import json
import socket
import struct
import sys


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def ask(path, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(10)
        conn.connect(path)
        conn.sendall(struct.pack("<I", len(request)) + request)
        (length,) = struct.unpack("<I", read_exact(conn, 4))
        return read_exact(conn, length)


def main():
    path, goldens = sys.argv[1], sys.argv[2]
    with open(goldens, "rb") as f:
        lines = [l for l in f.read().split(b"\n") if l and not l.startswith(b"#")]
    failures = 0
    for request, want in zip(lines[0::2], lines[1::2]):
        got = ask(path, request)
        rewritten = json.dumps(json.loads(got.decode("utf-8")), sort_keys=True,
                               separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if got != want or rewritten != got:
            failures += 1
            print("request:  %r\nwant:     %r\ngot:      %r\nrewritten %r" % (request, want, got, rewritten))
    print("%d cases, %d failed" % (len(lines) // 2, failures))
    return 1 if failures or len(lines) % 2 else 0


if __name__ == "__main__":
    sys.exit(main())
