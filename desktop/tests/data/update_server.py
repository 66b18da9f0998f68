"""A loopback HTTPS release host for the self-update tests.

Serves the files of ROOT: /releases/<name> and /pkg/<name>. A name ending in
".nolength" is sent without a Content-Length (the connection's end marks the
body's end); one ending in ".slow" waits 2 s before its body. Prints the port
once listening; runs until killed.
usage: update_server.py ROOT CERT KEY
"""
import http.server
import os
import ssl
import sys
import time

ROOT, CERT, KEY = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = os.path.basename(self.path)
        path = os.path.join(ROOT, name)
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        if name.endswith(".slow"):
            time.sleep(2)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if not name.endswith(".nolength"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for at in range(0, len(body), 65536):
            self.wfile.write(body[at:at + 65536])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
