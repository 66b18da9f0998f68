# An HTTP/1.0 peer for the HTTP client tests (Python's http.server): every
# request is answered with what arrived, so a test reads back the request
# line, the client's port, the headers and the body. "/status/N" answers
# with status N. Prints "PORT <n>" once it listens on 127.0.0.1.
import http.server
import sys


class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):])
        text = "%s %s\nport=%d\n%s" % (self.command, self.path, self.client_address[1], str(self.headers))
        payload = text.encode() + body
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Echo)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
