"""A peer of the clipper socket written apart from the application, framing
as the browsers' native messaging does: a u32 length in the machine's own
byte order (struct '=I'), then the UTF-8 JSON bytes.

  clipper_peer.py SOCKET steps STEPS OUT
      One connection. STEPS is a JSON array of {"send": text} or
      {"send_hex": hex}, each with "silent": true when no reply may come.
      Every reply read is written to OUT, one line each.
  clipper_peer.py SOCKET capacity
      16 connections answered, the 17th closed without a byte, and once one
      of the 16 has ended, a new one answered again.
"""
import json
import socket
import struct
import sys
import time


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def send_frame(conn, payload):
    conn.sendall(struct.pack("=I", len(payload)) + payload)


def read_frame(conn):
    head = read_exact(conn, 4)
    if head is None:
        return None
    (length,) = struct.unpack("=I", head)
    return read_exact(conn, length)


def connect(path):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(10)
    conn.connect(path)
    return conn


def await_request(ext):
    return json.dumps({"version": 1, "kind": "pair-await", "extension_id": ext}).encode()


def steps(path, steps_file, out_file):
    with open(steps_file, "rb") as f:
        todo = json.load(f)
    replies = []
    with connect(path) as conn:
        for step in todo:
            payload = bytes.fromhex(step["send_hex"]) if "send_hex" in step else step["send"].encode()
            send_frame(conn, payload)
            if step.get("silent"):
                continue
            reply = read_frame(conn)
            replies.append("<closed>" if reply is None else reply.decode("utf-8"))
    with open(out_file, "w", encoding="utf-8") as f:
        f.write("".join(r + "\n" for r in replies))
    return 0


def answered(conn, ext):
    send_frame(conn, await_request(ext))
    return read_frame(conn) is not None


def capacity(path):
    held = []
    for i in range(16):
        conn = connect(path)
        if not answered(conn, "cap-%d" % i):
            print("connection %d was not answered" % i)
            return 1
        held.append(conn)
    extra = connect(path)
    extra.settimeout(5)
    try:
        first = extra.recv(1)
    except socket.timeout:
        print("the 17th connection was left open")
        return 1
    if first != b"":
        print("the 17th connection got a byte")
        return 1
    extra.close()
    held.pop(0).close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        conn = connect(path)
        try:
            if answered(conn, "cap-again"):
                return 0
        except OSError:
            pass
        finally:
            conn.close()
        time.sleep(0.05)
    print("no connection was admitted after one ended")
    return 1


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "steps":
        return steps(path, sys.argv[3], sys.argv[4])
    return capacity(path)


if __name__ == "__main__":
    sys.exit(main())
