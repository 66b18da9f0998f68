"""A loopback release download server over HTTPS with a test CA.

usage: fake_release_server.py <work dir> <request log> <served dir>

Every request line is logged (one JSON line: method, path, peer) before it is answered.
  /files/<name>            the file <served dir>/<name>, with its Content-Length
  /chunked/<name>          the same file in chunked coding, each size line with an extension, a trailer
  /eof/<name>              the same file framed by the end of the connection
  /bytes/<n>               n bytes of "k" with Content-Length n
  /announce/<n>/<m>        Content-Length n, then m bytes and the end of the connection
  /stall/<n>               Content-Length 2n, n bytes, then nothing until the client goes
  /bad-chunk               one chunk whose data is not followed by CR LF
  /redirect                301 to /files/
  anything else            404 with a JSON body
"""
import json
import os
import sys

import fake_tls


def main():
    work, log_path, served = sys.argv[1], sys.argv[2], sys.argv[3]

    def head(conn, status, headers):
        lines = [f"HTTP/1.1 {status} X"] + [f"{k}: {v}" for k, v in headers] + ["", ""]
        conn.send("\r\n".join(lines).encode())

    def stream_file(conn, path, piece=1 << 20):
        with open(path, "rb") as f:
            while True:
                data = f.read(piece)
                if not data:
                    return
                yield data

    def handle(conn):
        got = conn.read_head()
        if got is None:
            return
        method, path, _ = got
        fake_tls.log_line(log_path, {"method": method, "path": path, "peer": conn.peer, "sni": conn.sni})
        parts = path.strip("/").split("/")
        name = parts[-1]
        file = os.path.join(served, name)
        if parts[0] == "files" and os.path.isfile(file):
            head(conn, 200, [("Content-Length", os.path.getsize(file))])
            for data in stream_file(conn, file):
                conn.send(data)
        elif parts[0] == "chunked" and os.path.isfile(file):
            head(conn, 200, [("Transfer-Encoding", "gzip, chunked")])
            for data in stream_file(conn, file, 40000):
                conn.send(b"%x;name=value;x=\"y\"\r\n" % len(data) + data + b"\r\n")
            conn.send(b"0\r\nX-Trailer: done\r\n\r\n")
        elif parts[0] == "eof" and os.path.isfile(file):
            head(conn, 200, [("Connection", "close")])
            for data in stream_file(conn, file):
                conn.send(data)
            conn.tls.unwrap()
        elif parts[0] == "bytes":
            n = int(parts[1])
            head(conn, 200, [("Content-Length", n)])
            conn.send(b"k" * n)
        elif parts[0] == "announce":
            head(conn, 200, [("Content-Length", int(parts[1]))])
            conn.send(b"k" * int(parts[2]))
            conn.tls.unwrap()
        elif parts[0] == "stall":
            n = int(parts[1])
            head(conn, 200, [("Content-Length", 2 * n)])
            conn.send(b"s" * n)
            while conn._more():
                pass
        elif parts[0] == "bad-chunk":
            head(conn, 200, [("Transfer-Encoding", "chunked")])
            conn.send(b"4\r\nabcdXY0\r\n\r\n")
        elif parts[0] == "redirect":
            head(conn, 301, [("Location", "/files/"), ("Content-Length", 0)])
        else:
            body = json.dumps({"error": "not found"}).encode()
            head(conn, 404, [("Content-Type", "application/json"), ("Content-Length", len(body))])
            conn.send(body)

    fake_tls.serve(work, handle)


if __name__ == "__main__":
    main()
