#!/usr/bin/env python3
"""A scripted stand-in for a local model server, for tests only.

Serves POST /api/generate and /api/chat on one loopback address (127.0.0.1 or ::1) at a port the system
picks, and prints "PORT <n>" on its first line of output. Tests steer it through its own paths:
  POST /_script  {"replies": [step, ...]}  queued steps, one per model request, in order;
                 a step is {"text": "..."} (a normal answer), {"status": 404}, {"fault": F} with F one of
                 "garbage" (a reply whose body is no JSON), "not_http" (bytes that are no HTTP reply at all),
                 "silence", "oversize", "trickle", "close_mid_body", "hold".
                 {"default": step} answers every later request without a queued step so;
                 {"quiet": true} stops the request log; a step's "repeat": n repeats its text n times.
  POST /_release  lets every held request answer (normally).
  GET  /_log      the model requests so far: [{"path", "host", "body", "ended"?}]; "ended" is
                 "abandoned" for a held request whose client went away.
With no step queued a request is answered "answer: <prompt or last message>".
"""
import argparse
import json
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STEPS = []
LOG = []
DEFAULT = [{}]  # the step used when none is queued
QUIET = [False]  # no request log (for benchmarks)
RELEASE = threading.Event()
OVERSIZE = 8 * 1024 * 1024 + 1


def default_text(path, body):
    if path == "/api/generate":
        return "answer: " + str(body.get("prompt", ""))
    messages = body.get("messages") or [{}]
    return "answer: " + str(messages[-1].get("content", ""))


def reply_bytes(path, text):
    if path == "/api/generate":
        return json.dumps({"model": "m", "response": text, "done": True}).encode()
    return json.dumps({"model": "m", "message": {"role": "assistant", "content": text}, "done": True}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_plain(self, status, data, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/_log":
            with LOCK:
                data = json.dumps(LOG).encode()
            return self.send_plain(200, data)
        self.send_plain(404, b"{}")

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_script":
            script = json.loads(raw or b"{}")
            with LOCK:
                STEPS.extend(script.get("replies", []))
                if "default" in script:
                    DEFAULT[0] = script["default"]
                if script.get("quiet"):
                    QUIET[0] = True
            RELEASE.clear()
            return self.send_plain(200, b"{}")
        if self.path == "/_release":
            RELEASE.set()
            return self.send_plain(200, b"{}")
        if self.path not in ("/api/generate", "/api/chat"):
            return self.send_plain(404, b"{}")
        try:
            body = json.loads(raw)
        except ValueError:
            body = {"unparsed": raw.decode("utf-8", "replace")}
        entry = {"path": self.path, "host": self.headers.get("Host"), "body": body}
        with LOCK:
            if not QUIET[0]:
                LOG.append(entry)
            step = STEPS.pop(0) if STEPS else DEFAULT[0]
        self.answer(step, body, entry)

    def answer(self, step, body, entry):
        fault = step.get("fault")
        if "status" in step:
            return self.send_plain(int(step["status"]), b'{"error":"scripted"}')
        if fault == "garbage":
            return self.send_plain(200, b"this is not json", "text/plain")
        if fault == "not_http":
            self.wfile.write(b"\x00\xffnot an HTTP reply\r\n\r\n")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if fault == "silence":
            # Keep the connection open and say nothing, until the client goes away.
            self.connection.settimeout(None)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if fault == "hold":
            # Until released, or until the client gives up (then the log says so and nothing is sent).
            while not RELEASE.wait(0.05):
                readable, _, _ = select.select([self.connection], [], [], 0)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    with LOCK:
                        entry["ended"] = "abandoned"
                    self.close_connection = True
                    return
        if fault == "oversize":
            self.send_response(200)
            self.send_header("Content-Length", str(OVERSIZE))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            left = OVERSIZE
            try:
                while left:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except OSError:
                pass
            self.close_connection = True
            return
        text = step.get("text", default_text(self.path, body))
        if "repeat" in step:
            text = text * int(step["repeat"])
        data = reply_bytes(self.path, text)
        if fault == "close_mid_body":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if fault == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(0.01)
            self.close_connection = True
            return
        self.send_plain(200, data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    args = ap.parse_args()
    Server.address_family = socket.AF_INET6 if args.host == "::1" else socket.AF_INET
    server = Server((args.host, 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
