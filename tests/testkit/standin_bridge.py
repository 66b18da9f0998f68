"""A stand-in for the application's command-line bridge on a socket, for the
tests of the programs that speak to it (`kelo`, `kelo-mcp`): length-prefixed
JSON frames in, what the test's `reply(request)` gives back out."""
import json
import socket
import struct
import threading

TIMEOUT = 30


def frame(body):
    return struct.pack("<I", len(body)) + body


class Bridge:
    """Answers each connection with what `reply(request)` gives: bytes to send
    (then the connection closes; nothing closes it unanswered), and keeps every
    request it read. With `reply` None a connection is closed unread, as the
    app does past its limit of connections."""

    def __init__(self, path, reply):
        self.requests = []
        self.raw = []
        self.reply = reply
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                if self.reply is None:
                    continue
                head = conn.recv(4, socket.MSG_WAITALL)
                if len(head) != 4:
                    continue
                (size,) = struct.unpack("<I", head)
                body = b""
                while len(body) < size:
                    chunk = conn.recv(size - len(body))
                    if not chunk:
                        break
                    body += chunk
                self.raw.append(body)
                self.requests.append(json.loads(body))
                out = self.reply(self.requests[-1])
                if out:
                    try:
                        conn.sendall(out)
                    except OSError:
                        pass

    def close(self):
        # Shutting down wakes the accept that waits in the thread.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(TIMEOUT)
