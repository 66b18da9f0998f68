"""Loopback HTTPS for the fakes: a test CA and a server certificate made with openssl in a fresh
directory, and a threaded TLS listener on 127.0.0.1 that hands each connection to a handler.

The listener prints "PORT <n>" and "CA <path of the CA in DER>" once it accepts connections."""
import os
import socket
import ssl
import subprocess
import sys
import threading


def make_pki(directory):
    os.makedirs(directory, exist_ok=True)

    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    d = directory
    run("openssl", "req", "-x509", *key, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
        "-subj", "/CN=KeloFakeCA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "x509", "-in", f"{d}/ca.pem", "-outform", "DER", "-out", f"{d}/ca.der")
    with open(f"{d}/srv.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "req", *key, "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr", "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-out", f"{d}/srv.pem", "-extfile", f"{d}/srv.ext")
    return f"{d}/ca.der", f"{d}/srv.pem", f"{d}/srv.key"


class Conn:
    """One accepted TLS connection with a small buffered reader."""

    def __init__(self, tls, peer, sni):
        self.tls = tls
        self.peer = peer
        self.sni = sni
        self.buf = b""

    def _more(self):
        chunk = self.tls.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("utf-8", "replace").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        return method, path, headers

    def read_body(self, length, throttle=None):
        while len(self.buf) < length:
            if throttle:
                throttle()
            if not self._more():
                break
        body, self.buf = self.buf[:length], self.buf[length:]
        return body

    def send(self, data):
        self.tls.sendall(data)


def serve(directory, handler):
    ca, cert, key = make_pki(directory)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    names = {}

    def on_sni(sock, name, _ctx):
        names[id(sock)] = name

    ctx.sni_callback = on_sni
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    print(f"CA {ca}", flush=True)
    print(f"PORT {lsock.getsockname()[1]}", flush=True)

    def one(raw, peer):
        try:
            tls = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            handler(Conn(tls, peer[0], names.pop(id(tls), None)))
        except (ssl.SSLError, OSError, BrokenPipeError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    while True:
        raw, peer = lsock.accept()
        threading.Thread(target=one, args=(raw, peer), daemon=True).start()


def log_line(path, record):
    import json
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, sort_keys=True) + "\n")
        f.flush()


if __name__ == "__main__":
    sys.exit("a helper module of the fakes")
