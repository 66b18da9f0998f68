"""The fake sync server keeps the contract the clients rely on and misbehaves
exactly as told. Every exchange goes over a raw loopback socket, so what is
checked is the bytes on the wire, not a client library's reading of them."""

import base64
import hashlib
import hmac
import json
import os
import queue
import socket
import ssl
import subprocess
import tempfile
import sys
import threading
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_sync_server.py")

ACCT = "a1" * 16
OTHER = "b2" * 16
DEV_A = "0a" * 16
DEV_B = "0b" * 16
DEV_C = "0c" * 16
SECRET = b"server-auth secret of the account"
ZERO_HEAD = "0" * 64


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode("utf-8")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def nonce_of(n):
    return bytes([n]) * 24


def note_blob(nonce, extra=b""):
    """Sealed-note-shaped bytes: the nonce at 112..135."""
    return b"KL01" + bytes(108) + nonce + b"body" + extra


def prefs_blob(nonce):
    """Sealed-singleton-shaped bytes: the nonce at 6..29."""
    return b"KLP5\x01\x00" + nonce + b"sealed prefs"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def code(self):
        try:
            return self.json().get("error_code")
        except ValueError:
            return None


OPEN_CONNECTIONS = []


class Conn:
    """One keep-alive HTTP/1.1 connection, written and read by hand."""

    def __init__(self, port, timeout=10, tls=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.buf = b""
        OPEN_CONNECTIONS.append(self.sock)

    def close(self):
        self.sock.close()

    def send(self, method, path, body=b"", token=None, headers=None):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
        if token:
            lines.append("Authorization: Bearer " + token)
        for key, value in (headers or {}).items():
            lines.append("%s: %s" % (key, value))
        lines.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def read_exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self):
        head = self.read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1])
        headers = {}
        for line in head[1:]:
            if line:
                key, _, value = line.partition(":")
                headers[key.strip().lower()] = value.strip()
        return status, headers

    def response(self, head_request=False):
        status, headers = self.read_head()
        if "content-length" not in headers:
            raise AssertionError("an answer without Content-Length: %d %r" % (status, headers))
        length = 0 if head_request else int(headers["content-length"])
        return Response(status, headers, self.read_exactly(length))

    def request(self, method, path, body=b"", token=None, headers=None):
        if isinstance(body, dict):
            body = compact(body)
        self.send(method, path, body, token, headers)
        return self.response(head_request=method == "HEAD")

    def closed_without_answer(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class EventStream:
    """An event stream read line by line, de-chunked when chunked."""

    def __init__(self, port, path, token):
        self.conn = Conn(port)
        self.conn.send("GET", path, token=token, headers={"Accept": "text/event-stream"})
        self.status, self.headers = self.conn.read_head()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"
        self.text = b""
        self.chunks = []

    def _more(self):
        if self.chunked:
            size = int(self.conn.read_until(b"\r\n").strip(), 16)
            if size == 0:
                raise EOFError("last chunk")
            piece = self.conn.read_exactly(size)
            self.conn.read_exactly(2)
            self.chunks.append(piece)
            self.text += piece
        else:
            self.conn._fill()
            self.text += self.conn.buf
            self.conn.buf = b""

    def event(self):
        while b"\n\n" not in self.text.replace(b"\r\n", b"\n"):
            self._more()
        normal = self.text.replace(b"\r\n", b"\n")
        at = normal.index(b"\n\n")
        event = normal[:at].decode("utf-8")
        consumed = len(event.replace("\n", "\r\n")) + 4 if b"\r\n" in self.text[:at + 4] else at + 2
        self.text = self.text[consumed:]
        return event

    def data_text(self):
        """The next event that is not a comment (a ping)."""
        while True:
            event = self.event()
            if not event.startswith(":"):
                return event

    def data(self):
        """The JSON of the next data event."""
        return json.loads(self.data_text()[len("data: "):])

    def close(self):
        self.conn.close()


class FakeServer:
    """The script as a child, driven over its stdin and stdout."""

    def __init__(self, config=None, args=()):
        self.proc = subprocess.Popen(
            [sys.executable, SCRIPT, "--port", "0", "--config", json.dumps(config or {})] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.first = json.loads(self.proc.stdout.readline())
        self.port = self.first["port"]
        self.replies = {}
        self.events = queue.Queue()
        self.cond = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            obj = json.loads(line)
            if "event" in obj:
                self.events.put(obj)
            else:
                with self.cond:
                    self.replies[obj["id"]] = obj
                    self.cond.notify_all()

    def cmd(self, command, expect_ok=True, **args):
        with self.cond:
            cmd_id = self.next_id
            self.next_id += 1
        self.proc.stdin.write(json.dumps(dict({"id": cmd_id, "cmd": command}, **args)) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: cmd_id in self.replies, timeout=10):
                raise AssertionError("no reply to " + command)
            reply = self.replies.pop(cmd_id)
        if expect_ok and not reply["ok"]:
            raise AssertionError("%s refused: %s" % (command, reply.get("error")))
        return reply

    def wait_event(self, kind, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s event" % kind)
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event["event"] == kind:
                return event

    def conn(self):
        return Conn(self.port)

    def dump(self, account=ACCT):
        return self.cmd("dump", account=account)["accounts"].get(account)

    def violations(self):
        return self.cmd("dump")["violations"]

    def close(self):
        while OPEN_CONNECTIONS:
            OPEN_CONNECTIONS.pop().close()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        if self.proc.poll() is None:
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def scram_login(conn, account, secret, device, username=None, nonce="fyko+d2lbbFgONRv9qkxdawL",
                cbind=b"p=tls-exporter,,"):
    """The client side of the login, written from the SCRAM definition."""
    username = username or account
    init = conn.request("POST", "/auth/scram/init", {
        "account_hash_hex": account, "username": username, "client_nonce": nonce})
    if init.status != 200:
        return init, None
    body = init.json()
    salt = bytes.fromhex(body["salt_hex"])
    salted = hashlib.pbkdf2_hmac("sha256", secret, salt, body["iterations"])
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    stored_key = hashlib.sha256(client_key).digest()
    without_proof = "c=%s,r=%s" % (b64(cbind), body["combined_nonce"])
    auth_message = "n=%s,r=%s,r=%s,s=%s,i=%d,%s" % (
        username, nonce, body["combined_nonce"], b64(salt), body["iterations"], without_proof)
    signature = hmac.new(stored_key, auth_message.encode(), hashlib.sha256).digest()
    proof = bytes(a ^ b for a, b in zip(client_key, signature))
    final = conn.request("POST", "/auth/scram/final", {
        "handshake_id": body["handshake_id"], "client_final": without_proof + ",p=" + b64(proof),
        "device_id_hex": device, "path": "password"})
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    expected = b64(hmac.new(server_key, auth_message.encode(), hashlib.sha256).digest())
    return final, expected


def push_body(blobs, new_head=None):
    body = {"blobs": blobs}
    if new_head is not None:
        body["new_head"] = new_head
    return body


def blob_entry(blob_id, base, data, nonce, **extra):
    entry = {"blob_id_hex": blob_id, "base_version": base, "content_nonce_hex": nonce.hex(),
             "ciphertext_b64": b64(data)}
    entry.update(extra)
    return entry


class ServerCase(unittest.TestCase):
    config = None

    def setUp(self):
        self.server = FakeServer(self.config)
        self.token = self.server.cmd("provision", account=ACCT, device=DEV_A, token="ab" * 32)["token"]
        self.c = self.server.conn()

    def tearDown(self):
        self.c.close()
        # A client fault the test did not take away fails it.
        leftover = self.server.cmd("clear_violations")["violations"]
        self.server.close()
        self.assertEqual(leftover, [])

    def push(self, blobs, new_head=None, token=None, conn=None):
        return (conn or self.c).request("POST", "/sync/push", push_body(blobs, new_head), token or self.token)

    def pull(self, cursor, token=None, extra=""):
        return self.c.request("GET", "/sync/pull?cursor=%d%s" % (cursor, extra), token=token or self.token)

    def assertNoViolations(self):
        self.assertEqual(self.server.violations(), [])


class ControlChannel(unittest.TestCase):
    def test_listening_line_replies_by_id_and_end_of_input(self):
        server = FakeServer()
        try:
            self.assertEqual(set(server.first), {"event", "port"})
            self.assertEqual(server.first["event"], "listening")
            bad = server.cmd("no_such_command", expect_ok=False)
            self.assertFalse(bad["ok"])
            self.assertIn("no_such_command", bad["error"])
            # The server lives on after a refused command.
            self.assertTrue(server.cmd("provision", account=ACCT, device=DEV_A)["token"])
            self.assertFalse(server.cmd("config", no_such_setting=1, expect_ok=False)["ok"])
        finally:
            server.proc.stdin.close()
            started = time.monotonic()
            self.assertEqual(server.proc.wait(5), 0)
            self.assertLess(time.monotonic() - started, 2)
            server.proc.stdout.close()

    def test_shutdown_command_ends_the_server(self):
        server = FakeServer()
        server.cmd("shutdown")
        self.assertEqual(server.proc.wait(5), 0)
        server.close()

    def test_a_port_already_taken_fails_to_start(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        try:
            run = subprocess.run([sys.executable, SCRIPT, "--port", str(holder.getsockname()[1])],
                                 input="", capture_output=True, text=True, timeout=10)
            self.assertNotEqual(run.returncode, 0)
            self.assertEqual(run.stdout, "")
        finally:
            holder.close()


class ScramVector(unittest.TestCase):
    """RFC 7677's example exchange, in the test-only mode that binds its "n,,"
    header and uses its server nonce."""

    def test_the_published_example(self):
        server_nonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"
        server = FakeServer({"scram_gs2_header": "n,,", "scram_server_nonce": server_nonce})
        try:
            salt = base64.b64decode("W22ZaJ0SNY7soEsUEjb6gQ==")
            server.cmd("provision", account=ACCT, username="user", password="pencil",
                       salt_hex=salt.hex(), iterations=4096)
            c = server.conn()
            init = c.request("POST", "/auth/scram/init", {
                "account_hash_hex": ACCT, "username": "user", "client_nonce": "rOprNGfwEbeRWgbNEkqO"})
            self.assertEqual(init.status, 200)
            body = init.json()
            self.assertEqual(body["combined_nonce"], "rOprNGfwEbeRWgbNEkqO" + server_nonce)
            self.assertEqual(base64.b64encode(bytes.fromhex(body["salt_hex"])), b"W22ZaJ0SNY7soEsUEjb6gQ==")
            self.assertEqual(body["iterations"], 4096)
            self.assertNotIn("cbind", body)
            final = ("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")
            answer = c.request("POST", "/auth/scram/final", {
                "handshake_id": body["handshake_id"], "client_final": final,
                "device_id_hex": DEV_A, "path": "password"})
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.json()["server_signature_b64"], "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")
            self.assertTrue(answer.json()["approved"])
            # One bit off in the proof and the same example is refused.
            init = c.request("POST", "/auth/scram/init", {
                "account_hash_hex": ACCT, "username": "user", "client_nonce": "rOprNGfwEbeRWgbNEkqO"})
            bad = final.replace("p=dHzb", "p=eHzb")
            answer = c.request("POST", "/auth/scram/final", {
                "handshake_id": init.json()["handshake_id"], "client_final": bad,
                "device_id_hex": DEV_A, "path": "password"})
            self.assertEqual(answer.status, 401)
            c.close()
        finally:
            server.close()


class Login(unittest.TestCase):
    def setUp(self):
        self.server = FakeServer({"handshake_ttl_ms": 60000})
        self.c = self.server.conn()
        self.assertEqual(self.register(ACCT, SECRET).status, 200)

    def tearDown(self):
        self.c.close()
        self.server.close()

    def register(self, account, secret, **extra):
        return self.c.request("POST", "/auth/register", dict(register_body(account, secret), **extra))

    def test_first_device_gets_a_token_a_later_one_waits_for_approval(self):
        first, expected = scram_login(self.c, ACCT, SECRET, DEV_A)
        self.assertEqual(first.status, 200)
        self.assertTrue(first.json()["approved"])
        self.assertEqual(first.json()["server_signature_b64"], expected)
        token = first.json()["token_hex"]
        self.assertEqual(len(token), 64)
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0", token=token).status, 200)

        second, expected = scram_login(self.c, ACCT, SECRET, DEV_B)
        self.assertEqual(second.status, 200)
        self.assertEqual(second.json(), {"approved": False, "server_signature_b64": expected})
        devices = self.c.request("GET", "/auth/devices", token=token).json()["devices"]
        self.assertEqual([(d["device_id_hex"], d["approved"], d["retired"]) for d in devices],
                         [(DEV_A, True, False), (DEV_B, False, False)])
        self.assertEqual(self.c.request("POST", "/auth/devices/approve", {"device_id_hex": DEV_C},
                                        token).status, 404)
        self.assertEqual(self.c.request("POST", "/auth/devices/approve", {"device_id_hex": DEV_B},
                                        token).status, 200)
        again, _ = scram_login(self.c, ACCT, SECRET, DEV_B)
        self.assertTrue(again.json()["approved"])
        self.assertNotEqual(again.json()["token_hex"], token)

    def test_a_revoked_device_is_refused_everywhere(self):
        token = scram_login(self.c, ACCT, SECRET, DEV_A)[0].json()["token_hex"]
        self.assertEqual(self.c.request("POST", "/auth/devices/revoke", {"device_id_hex": DEV_A},
                                        token).status, 200)
        for method, path in [("GET", "/sync/pull?cursor=0"), ("GET", "/vault.meta"),
                             ("GET", "/auth/devices"), ("HEAD", "/attachments/" + "cd" * 32),
                             ("GET", "/sync/poke")]:
            answer = self.c.request(method, path, token=token)
            self.assertEqual((path, answer.status, answer.headers.get("x-error-code")),
                             (path, 401, "device_revoked"))
        login, _ = scram_login(self.c, ACCT, SECRET, DEV_A)
        self.assertEqual((login.status, login.code), (401, "device_revoked"))

    def test_refusals(self):
        cases = [
            # (name, set-up, account, secret, device, status, code)
            ("unknown account", {}, OTHER, SECRET, DEV_A, 401, "unauthenticated"),
            ("wrong secret", {}, ACCT, b"another secret", DEV_A, 401, "unauthenticated"),
            ("frozen", {"freeze": True}, ACCT, SECRET, DEV_A, 403, "frozen"),
            ("device limit", {"max_devices": 1}, ACCT, SECRET, DEV_B, 403, "device_limit"),
            ("pending approval", {"pending_approval": True}, ACCT, SECRET, DEV_B, 403, "pending_approval"),
        ]
        for name, setup, account, secret, device, status, code in cases:
            with self.subTest(name):
                self.server.cmd("freeze", account=ACCT, frozen=False)
                self.server.cmd("quota", account=ACCT, max_devices=None)
                self.server.cmd("config", pending_approval=False)
                scram_login(self.c, ACCT, SECRET, DEV_A)
                if setup.get("freeze"):
                    self.server.cmd("freeze", account=ACCT)
                if "max_devices" in setup:
                    self.server.cmd("quota", account=ACCT, max_devices=setup["max_devices"])
                if "pending_approval" in setup:
                    self.server.cmd("config", pending_approval=True)
                answer, _ = scram_login(self.c, account, secret, device)
                self.assertEqual((answer.status, answer.code), (status, code))

    def test_a_handshake_is_single_use_and_expires(self):
        init = self.c.request("POST", "/auth/scram/init", {
            "account_hash_hex": ACCT, "username": ACCT, "client_nonce": "n1"})
        handshake = init.json()["handshake_id"]
        self.assertTrue(init.json()["combined_nonce"].startswith("n1"))
        self.assertRegex(init.json()["combined_nonce"][2:], r"^[0-9a-f]{24}$")
        final = {"handshake_id": handshake, "client_final": "c=cD10bHMtZXhwb3J0ZXIsLA==,r=x,p=AAAA",
                 "device_id_hex": DEV_A, "path": "password"}
        self.assertEqual(self.c.request("POST", "/auth/scram/final", final).status, 401)
        # A proper finish on the spent handshake is refused too.
        self.assertEqual(self.c.request("POST", "/auth/scram/final", final).status, 401)
        self.server.cmd("config", handshake_ttl_ms=0)
        answer, _ = scram_login(self.c, ACCT, SECRET, DEV_A)
        self.assertEqual(answer.status, 401)

    def test_register_replace_and_device_credential(self):
        self.assertEqual(self.register(ACCT, SECRET).status, 409)
        token = scram_login(self.c, ACCT, SECRET, DEV_A)[0].json()["token_hex"]
        new = b"secret of the new root key"
        keys = register_body(ACCT, new, salt=bytes(16))
        keys = {k: keys[k] for k in ("iterations", "salt_hex", "server_key_hex", "stored_key_hex")}
        self.assertEqual(self.c.request("POST", "/auth/verifier", dict(keys, username=ACCT)).status, 401)
        self.assertEqual(self.c.request("POST", "/auth/verifier", dict(keys, username=ACCT), token).status, 200)
        self.assertEqual(scram_login(self.c, ACCT, SECRET, DEV_A)[0].status, 401)
        self.assertTrue(scram_login(self.c, ACCT, new, DEV_A)[0].json()["approved"])

        credential = dict({"device_id_hex": DEV_A}, **keys, username="dev:" + DEV_A)
        credential = {k: credential[k] for k in sorted(credential)}
        self.assertEqual(self.c.request("POST", "/auth/devices/credential", credential, token).status, 200)
        self.assertEqual(self.c.request("POST", "/auth/devices/credential", credential, token).status, 409)
        login, expected = scram_login(self.c, ACCT, new, DEV_A, username="dev:" + DEV_A)
        self.assertEqual(login.json()["server_signature_b64"], expected)
        self.assertTrue(login.json()["approved"])
        # A device credential logs in only the device it names.
        self.assertEqual(scram_login(self.c, ACCT, new, DEV_B, username="dev:" + DEV_A)[0].status, 401)

    def test_invite_policy(self):
        self.server.cmd("config", invite_required=True, invite_codes=["WELCOME"])
        for code, status, error in [(None, 403, "invite_code_required"), ("NOPE", 403, "invite_code_invalid"),
                                    ("WELCOME", 200, None)]:
            with self.subTest(code):
                extra = {} if code is None else {"invite_code": code}
                answer = self.register(OTHER, SECRET, **extra)
                self.assertEqual((answer.status, answer.code), (status, error))

    def test_account_status(self):
        token = scram_login(self.c, ACCT, SECRET, DEV_A)[0].json()["token_hex"]
        self.server.cmd("quota", account=ACCT, bytes=1000, max_devices=3)
        status = self.c.request("GET", "/account/status", token=token).json()
        self.assertEqual(status, {"stored_bytes": 0, "device_count": 1, "frozen": False, "quota_bytes": 1000,
                                  "max_devices": 3, "person": False, "vault_count": 1})


class StrictRequests(ServerCase):
    def test_malformed_requests_are_bad_requests(self):
        good = compact(push_body([blob_entry("11" * 16, 0, b"x", nonce_of(1))]))
        cases = [
            ("white space", b'{"blobs": []}'),
            ("duplicate member", b'{"blobs":[],"blobs":[]}'),
            ("upper-case id", good.replace(b"11" * 16, b"AB" * 16)),
            ("31-hex id", good.replace(b"11" * 16, b"1" * 31)),
            ("47-hex nonce", good.replace(nonce_of(1).hex().encode(), b"1" * 47)),
            ("not an object", b"[]"),
            ("not JSON", b"{blobs"),
            ("bad base64", good.replace(b'"eA=="', b'"eA="')),
            ("unknown member", b'{"blobs":[],"extra":1}'),
            ("tombstone false", good.replace(b'}]', b',"tombstone":false}]')),
            ("attachment id not of this blob", compact(push_body([blob_entry(
                "11" * 16, 0, b"x", nonce_of(1), attachment_id_hex="22" * 32)]))),
        ]
        for name, body in cases:
            with self.subTest(name):
                answer = self.c.request("POST", "/sync/push", body, self.token)
                self.assertEqual((answer.status, answer.json()), (400, {"error_code": "bad_request"}))
        self.assertEqual(self.server.dump()["seq"], 0)
        for path in ["/sync/pull?cursor=-1", "/sync/pull?cursor=01", "/sync/pull?cursor=1&cursor=2",
                     "/sync/blob?id=" + "AB" * 16, "/sync/blob?id=" + "1" * 31, "/attachments/" + "1" * 63]:
            with self.subTest(path):
                self.assertEqual(self.c.request("GET", path, token=self.token).status, 400)


class VaultMeta(ServerCase):
    def test_fetch_without_bearer_and_put_with_one(self):
        self.assertEqual(self.c.request("GET", "/vault.meta?account=" + ACCT).status, 404)
        meta = b"NTV5" + bytes(range(256)) * 2
        self.assertEqual(self.c.request("PUT", "/vault.meta", meta, self.token).status, 200)
        fetched = self.c.request("GET", "/vault.meta?account=" + ACCT)
        self.assertEqual((fetched.status, fetched.body), (200, meta))
        self.assertEqual(self.c.request("GET", "/vault.meta", token=self.token).body, meta)
        self.assertEqual(self.c.request("PUT", "/vault.meta", meta).status, 401)
        self.assertEqual(self.c.request("GET", "/vault.meta?account=" + OTHER).status, 404)

    def test_person_namespaces(self):
        alice = self.server.cmd("create_person", person="a0" * 16, device=DEV_B)["token"]
        bob = self.server.cmd("create_person", person="b0" * 16, device=DEV_C)["token"]
        ns = "c0" * 16
        self.assertEqual(self.c.request("GET", "/vault.meta?account=" + ns, token=alice).status, 404)
        self.assertEqual(self.c.request("PUT", "/vault.meta?account=" + ns, b"NTV8 meta", alice).status, 200)
        self.assertEqual(self.server.dump(ns)["owner"], "a0" * 16)
        self.assertEqual(self.c.request("GET", "/vault.meta?account=" + ns, token=alice).body, b"NTV8 meta")
        self.assertEqual(self.c.request("PUT", "/vault.meta?account=" + ns, b"theirs", bob).status, 403)
        self.assertEqual(self.c.request("GET", "/vault.meta?account=" + ns, token=bob).status, 403)
        for path in ["/sync/pull?cursor=0&account=" + ns, "/attachments/%s?account=%s" % ("cd" * 32, ns)]:
            answer = self.c.request("GET", path, token=bob)
            self.assertEqual((answer.status, answer.code), (401, "unauthenticated"))
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0&account=" + ns, token=alice).status, 200)
        # A vault account's namespace is not there to be claimed.
        self.assertEqual(self.c.request("PUT", "/vault.meta?account=" + ACCT, b"NTV8 meta", alice).status, 403)
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0&account=" + ACCT, token=alice).status, 401)
        # An account token stays in its own account.
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0&account=" + ns, token=self.token).status, 401)
        self.assertEqual(self.c.request("GET", "/vault.meta?account=" + ns, token=self.token).status, 403)


class PushAndPull(ServerCase):
    def test_push_is_all_or_nothing(self):
        one, two = "11" * 16, "22" * 16
        head = hashlib.sha256(b"first head").hexdigest()
        first = self.push([blob_entry(one, 0, note_blob(nonce_of(1)), nonce_of(1))],
                          {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(b"first head")})
        self.assertEqual(first.json(), {"results": [{"blob_id_hex": one, "version": 1}], "head_id_hex": head})
        before = self.server.dump()
        cases = [
            ("stale base", [blob_entry(two, 0, b"two", nonce_of(2)), blob_entry(one, 0, b"one", nonce_of(3))],
             None, 409, "blob_stale"),
            ("base of an absent blob", [blob_entry(two, 5, b"two", nonce_of(2))], None, 409, "blob_stale"),
            ("stale head", [blob_entry(two, 0, b"two", nonce_of(2))],
             {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(b"head")}, 409, "head_stale"),
            ("attachment not uploaded", [blob_entry(two, 0, b"two", nonce_of(2), attachment_id_hex=two + "00" * 16)],
             None, 409, "attachment_incomplete"),
        ]
        for name, blobs, new_head, status, code in cases:
            with self.subTest(name):
                answer = self.push(blobs, new_head)
                self.assertEqual((answer.status, answer.code), (status, code))
                self.assertEqual(self.server.dump(), before)
        record = b"sealed head record"
        ok = self.push([blob_entry(one, 1, note_blob(nonce_of(4)), nonce_of(4))],
                       {"prev_head_hash_hex": head, "record_b64": b64(record)})
        self.assertEqual(ok.json(), {"results": [{"blob_id_hex": one, "version": 2}],
                                     "head_id_hex": hashlib.sha256(record).hexdigest()})
        self.assertNoViolations()

    def test_frozen_quota_and_body_limits(self):
        blob = [blob_entry("11" * 16, 0, b"x" * 100, nonce_of(1))]
        self.server.cmd("freeze", account=ACCT)
        self.assertEqual((self.push(blob).status, self.push(blob).code), (403, "frozen"))
        self.server.cmd("freeze", account=ACCT, frozen=False)
        self.server.cmd("quota", account=ACCT, bytes=99)
        self.assertEqual(self.push(blob).status, 507)
        self.server.cmd("quota", account=ACCT, bytes=100)
        self.assertEqual(self.push(blob).status, 200)
        self.server.cmd("config", max_body=64)
        self.assertEqual(self.push(blob).status, 413)

    def test_pages_cursors_and_the_head(self):
        self.server.cmd("config", page_size=2)
        ids = ["%02x" % i * 16 for i in range(1, 6)]
        for i, bid in enumerate(ids):
            self.push([blob_entry(bid, 0, note_blob(nonce_of(i)), nonce_of(i))])
        record = b"head one"
        self.push([], {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(record)})
        head = {"record_b64": b64(record), "head_id_hex": hashlib.sha256(record).hexdigest()}
        pages = []
        cursor = 0
        while True:
            page = self.pull(cursor).json()
            pages.append(([m["uuid_hex"] for m in page["metas"]], page["next_cursor"], page["head"]))
            if page["next_cursor"] <= cursor:
                break
            cursor = page["next_cursor"]
        self.assertEqual(pages, [(ids[:2], 2, head), (ids[2:4], 4, head), (ids[4:], 5, head), ([], 5, head)])
        # Each further walk is another device's: one device's cursor only
        # moves on.
        walker = iter([self.server.cmd("provision", account=ACCT, device="%032x" % n)["token"]
                       for n in range(1, 5)])
        self.server.cmd("config", head_on_every_page=False)
        token = next(walker)
        self.assertEqual([self.pull(c, token).json()["head"] for c in (0, 2, 4)], [None, None, head])
        meta = self.pull(0, next(walker)).json()["metas"][0]
        self.assertEqual(meta, {"uuid_hex": ids[0], "version": 1, "content_nonce_hex": nonce_of(0).hex(),
                                "size": len(note_blob(nonce_of(0)))})

        self.server.cmd("expire_cursors_below", account=ACCT, cursor=3)
        token = next(walker)
        for cursor, status in [(0, 200), (1, 410), (2, 410), (3, 200), (4, 200)]:
            with self.subTest(cursor=cursor):
                answer = self.pull(cursor, token)
                self.assertEqual(answer.status, status)
                if status == 410:
                    self.assertEqual(answer.code, "cursor_expired")
        self.server.cmd("reclaim", account=ACCT, blob=ids[1])
        self.server.cmd("config", page_size=500)
        listed = [m["uuid_hex"] for m in self.pull(0, extra="&reconcile=1").json()["metas"]]
        self.assertEqual(listed, [ids[0]] + ids[2:])
        self.assertEqual(len(self.pull(0).json()["metas"]), 5)

    def test_rollback_serves_an_earlier_head(self):
        first, second = b"first head", b"second head"
        self.push([], {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(first)})
        self.push([], {"prev_head_hash_hex": hashlib.sha256(first).hexdigest(), "record_b64": b64(second)})
        self.assertEqual(self.pull(0).json()["head"]["record_b64"], b64(second))
        self.server.cmd("rollback_head", account=ACCT)
        self.assertEqual(self.pull(0).json()["head"]["record_b64"], b64(first))
        self.assertNoViolations()


class Violations(ServerCase):
    def test_each_client_fault_is_recorded(self):
        self.server.cmd("provision", account=ACCT, device=DEV_B, token="cd" * 32)
        cases = [
            ("a note whose bytes carry another nonce", "blob_nonce_mismatch",
             lambda: self.push([blob_entry("11" * 16, 0, note_blob(nonce_of(9)), nonce_of(1))])),
            ("a singleton whose bytes carry another nonce", "blob_nonce_mismatch",
             lambda: self.push([blob_entry("12" * 16, 0, prefs_blob(nonce_of(9)), nonce_of(1))])),
            ("a head on a parent that never was", "head_parent_unknown",
             lambda: self.push([], {"prev_head_hash_hex": "ee" * 32, "record_b64": b64(b"h")})),
            ("a cursor that went back", "cursor_went_back",
             lambda: (self.pull(7), self.pull(3))),
            ("a blob's members out of order", "member_order",
             lambda: self.push([{"base_version": 0, "blob_id_hex": "13" * 16,
                                 "content_nonce_hex": nonce_of(3).hex(), "ciphertext_b64": "eA=="}])),
            ("an unsorted verifier", "member_order",
             lambda: self.c.request("POST", "/auth/verifier", dict(register_body(ACCT, SECRET), username=ACCT),
                                    self.token)),
            ("a Host with a port and no Content-Length", "request_framing",
             lambda: self.raw(b"GET /sync/pull?cursor=0 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n"
                              b"Authorization: Bearer " + self.token.encode() + b"\r\n\r\n")),
            ("a version sent as If-Match", "request_framing",
             lambda: self.c.request("POST", "/sync/push", push_body([]), self.token, {"If-Match": '"1"'})),
            ("an awareness frame out of order", "member_order",
             lambda: self.c.request("POST", "/sync/awareness",
                                    {"frames": [{"frame_b64": "eA==", "room_id_hex": "14" * 16}]}, self.token)),
            ("an attachment registered with a nonce its bytes lack", "attachment_nonce_missing",
             lambda: self.register_attachment(b"KLA5" + bytes(108) + nonce_of(5) + b"data", nonce_of(6))),
        ]
        for name, kind, act in cases:
            with self.subTest(name):
                start = len(self.server.violations())
                act()
                self.assertEqual([v["kind"] for v in self.server.violations()[start:]], [kind])
        # The same requests done right leave nothing.
        self.server.cmd("provision", account=OTHER, device=DEV_C, token="ef" * 32)
        self.token = "ef" * 32
        start = len(self.server.violations())
        self.push([blob_entry("11" * 16, 0, note_blob(nonce_of(1)), nonce_of(1)),
                   blob_entry("12" * 16, 0, prefs_blob(nonce_of(2)), nonce_of(2))],
                  {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(b"h")})
        # The same cursor again, and a fresh walk from 0 after an expired one.
        self.pull(3)
        self.pull(3)
        self.server.cmd("expire_cursors_below", account=OTHER, cursor=2)
        self.assertEqual(self.pull(1).status, 410)
        self.pull(0, extra="&reconcile=1")
        self.assertEqual(self.pull(2).status, 200)
        self.register_attachment(b"KLA5" + bytes(108) + nonce_of(5) + b"data", nonce_of(5))
        self.c.request("POST", "/sync/awareness", {"frames": [{"room_id_hex": "14" * 16, "frame_b64": "eA=="}]},
                       self.token)
        self.assertEqual(self.server.violations()[start:], [])
        self.assertEqual(len(self.server.cmd("clear_violations")["violations"]), start)
        self.assertEqual(self.server.violations(), [])

    def raw(self, request):
        self.c.sock.sendall(request)
        return self.c.response()

    def register_attachment(self, data, nonce):
        blob_id = "99" * 16
        att = blob_id + "77" * 16
        self.assertEqual(self.c.request("PUT", "/attachments/%s?offset=0&total=%d" % (att, len(data)),
                                        data, self.token).status, 200)
        self.assertEqual(self.push([blob_entry(blob_id, 0, b"record", nonce, attachment_id_hex=att)]).status, 200)


class Blobs(ServerCase):
    def test_single_and_batch_fetch(self):
        one, two, gone, absent = "11" * 16, "22" * 16, "33" * 16, "44" * 16
        for i, bid in enumerate([one, two, gone]):
            self.push([blob_entry(bid, 0, note_blob(nonce_of(i)), nonce_of(i))])
        self.server.cmd("reclaim", account=ACCT, blob=gone)
        for bid, status, code in [(one, 200, None), (absent, 404, "not_found"), (gone, 410, "blob_reclaimed")]:
            answer = self.c.request("GET", "/sync/blob?id=" + bid, token=self.token)
            self.assertEqual((answer.status, answer.code), (status, code))
        self.assertEqual(base64.b64decode(self.c.request("GET", "/sync/blob?id=" + one, token=self.token)
                                          .json()["ciphertext_b64"]), note_blob(nonce_of(0)))
        batch = self.c.request("POST", "/sync/blobs", {"blob_ids_hex": [two, absent, gone, one]}, self.token).json()
        self.assertEqual([b["blob_id_hex"] for b in batch["blobs"]], [two, one])
        self.assertEqual(batch["omitted"], [{"blob_id_hex": absent, "error_code": "not_found"},
                                            {"blob_id_hex": gone, "error_code": "blob_reclaimed"}])
        self.assertEqual(self.c.request("POST", "/sync/blobs", {"blob_ids_hex": [one] * 256}, self.token).status, 200)
        self.assertEqual(self.c.request("POST", "/sync/blobs", {"blob_ids_hex": [one] * 257}, self.token).status, 400)
        for status in (404, 405):
            self.server.cmd("config", batch_route="off", batch_off_status=status)
            self.assertEqual(self.c.request("POST", "/sync/blobs", {"blob_ids_hex": [one]}, self.token).status, status)


class Attachments(ServerCase):
    def test_resumable_upload_and_ranges(self):
        att = "cd" * 32
        path = "/attachments/" + att
        data = bytes(range(256)) * 40
        self.assertEqual(self.c.request("HEAD", path, token=self.token).status, 404)
        self.assertEqual(self.c.request("GET", path, token=self.token, headers={"Range": "bytes=0-9"}).status, 404)
        first = self.c.request("PUT", "%s?offset=0&total=%d" % (path, len(data)), data[:4000], self.token)
        self.assertEqual((first.status, first.headers["x-uploaded-length"], "x-complete" in first.headers),
                         (200, "4000", False))
        probe = self.c.request("HEAD", path, token=self.token)
        self.assertEqual((probe.status, probe.headers["x-uploaded-length"], "x-complete" in probe.headers),
                         (200, "4000", False))
        wrong = self.c.request("PUT", "%s?offset=3000&total=%d" % (path, len(data)), data[3000:], self.token)
        self.assertEqual((wrong.status, wrong.headers["x-uploaded-length"]), (409, "4000"))
        rest = self.c.request("PUT", "%s?offset=4000&total=%d" % (path, len(data)), data[4000:], self.token)
        self.assertEqual((rest.headers["x-uploaded-length"], "x-complete" in rest.headers), (str(len(data)), True))
        self.assertIn("x-complete", self.c.request("HEAD", path, token=self.token).headers)
        part = self.c.request("GET", path, token=self.token, headers={"Range": "bytes=100-4195"})
        self.assertEqual((part.status, part.body, part.headers["content-range"]),
                         (206, data[100:4196], "bytes 100-4195/%d" % len(data)))
        tail = self.c.request("GET", path, token=self.token, headers={"Range": "bytes=10000-99999"})
        self.assertEqual(tail.body, data[10000:])
        self.assertEqual(self.server.dump()["attachments"][att]["sha256"], hashlib.sha256(data).hexdigest())

    def test_an_empty_attachment_completes_at_once(self):
        path = "/attachments/" + "ce" * 32
        answer = self.c.request("PUT", path + "?offset=0&total=0", b"", self.token)
        self.assertEqual((answer.headers["x-uploaded-length"], "x-complete" in answer.headers), ("0", True))


class Streams(ServerCase):
    config = {"ping_ms": 200}

    def test_pokes_go_to_the_other_devices(self):
        other = self.server.cmd("provision", account=ACCT, device=DEV_B)["token"]
        mine = EventStream(self.server.port, "/sync/poke", self.token)
        theirs = EventStream(self.server.port, "/sync/poke", other)
        self.assertEqual((theirs.status, theirs.headers["content-type"], theirs.chunked),
                         (200, "text/event-stream", True))
        self.assertNotIn("content-length", theirs.headers)
        self.assertEqual(theirs.event(), ": ping")
        self.push([blob_entry("11" * 16, 0, b"x", nonce_of(1))])
        self.assertEqual(theirs.data_text(), "data: poke")
        self.server.cmd("poke", account=ACCT, except_device=DEV_B)
        # One poke only, the command's: its own push did not poke the pusher.
        self.assertEqual(mine.data_text(), "data: poke")
        self.assertEqual([mine.event(), mine.event()], [": ping", ": ping"])
        self.assertEqual([theirs.event(), theirs.event()], [": ping", ": ping"])
        mine.close()
        theirs.close()

    def test_awareness_frames_follow_their_rooms(self):
        room1, room2 = "r1".encode().hex() * 8, "r2".encode().hex() * 8
        only1 = EventStream(self.server.port, "/sync/awareness?rooms=" + room1, self.token)
        both = EventStream(self.server.port, "/sync/awareness?rooms=%s,%s" % (room1, room2), self.token)
        self.server.cmd("config", ping_ms=60000)
        frame = {"room_id_hex": room2, "frame_b64": b64(b"presence")}
        self.assertEqual(self.c.request("POST", "/sync/awareness", {"frames": [frame]}, self.token).status, 200)
        frame1 = {"room_id_hex": room1, "frame_b64": b64(b"one")}
        self.c.request("POST", "/sync/awareness", {"frames": [frame1]}, self.token)
        self.assertEqual([both.data(), both.data()], [frame, frame1])
        # The frame of the other room never reached this stream: the first is frame1.
        self.assertEqual(only1.data(), frame1)
        self.assertEqual(self.c.request("POST", "/sync/awareness", {"frames": [{"frame_b64": "eA=="}]},
                                        self.token).status, 400)
        only1.close()
        both.close()


class PersonAccounts(ServerCase):
    def test_vault_list_invites_and_profiles(self):
        owner = self.server.cmd("create_person", person="a0" * 16, namespaces={ACCT: "owner"})["token"]
        member = self.server.cmd("create_person", person="b0" * 16, namespaces={ACCT: "member"})["token"]
        stranger = self.server.cmd("create_person", person="c0" * 16)["token"]
        self.assertEqual(self.c.request("GET", "/b2b/vaults", token=member).json(),
                         {"vaults": [{"account_hash_hex": ACCT, "role": "member"}]})
        self.assertEqual(self.c.request("GET", "/b2b/vaults", token=stranger).json(), {"vaults": []})
        self.assertEqual(self.c.request("GET", "/b2b/vaults", token="00" * 32).status, 401)
        invites = "/b2b/vaults/%s/invites" % ACCT
        self.assertEqual(self.c.request("GET", invites, token=owner).json(), {"invites": []})
        self.assertEqual(self.c.request("GET", invites, token=stranger).status, 403)
        profile = "/b2b/vaults/%s/profiles/%s" % (ACCT, "dd" * 16)
        self.assertEqual(self.c.request("GET", profile, token=member).status, 404)
        self.assertEqual(self.c.request("PUT", profile, b"\x00sealed profile", member).status, 200)
        self.assertEqual(self.c.request("GET", profile, token=owner).body, b"\x00sealed profile")
        self.assertEqual(self.c.request("PUT", profile, b"x", stranger).status, 403)

    def test_each_person_without_a_device_walks_the_listing_on_its_own(self):
        ada = self.server.cmd("create_person", person="a1" * 16, namespaces={ACCT: "member"})["token"]
        bea = self.server.cmd("create_person", person="b1" * 16, namespaces={ACCT: "member"})["token"]
        self.push([blob_entry("11" * 16, 0, note_blob(nonce_of(1)), nonce_of(1)),
                   blob_entry("12" * 16, 0, note_blob(nonce_of(2)), nonce_of(2))])
        pull = lambda cursor, token: self.pull(cursor, token, "&account=" + ACCT).status
        # One member further on than the other is no walk going back...
        self.assertEqual((pull(2, ada), pull(1, bea)), (200, 200))
        self.assertEqual(self.server.violations(), [])
        # ...but one member's own walk is.
        pull(1, ada)
        self.assertEqual([v["kind"] for v in self.server.cmd("clear_violations")["violations"]], ["cursor_went_back"])

    def test_a_person_manages_its_own_devices(self):
        token = self.server.cmd("create_person", person="a0" * 16, device=DEV_B)["token"]
        self.assertEqual(self.c.request("GET", "/auth/devices", token=token).json(), {"devices": [
            {"device_id_hex": DEV_B, "approved": True, "retired": False, "is_current": True}]})
        self.assertEqual(self.c.request("POST", "/auth/devices/revoke", {"device_id_hex": DEV_A}, token).status, 404)
        self.assertEqual(self.c.request("POST", "/auth/devices/revoke", {"device_id_hex": DEV_B}, token).status, 200)
        answer = self.c.request("GET", "/b2b/vaults", token=token)
        self.assertEqual((answer.status, answer.code), (401, "device_revoked"))
        # The vault account's own devices are not the person's.
        self.assertEqual(len(self.c.request("GET", "/auth/devices", token=self.token).json()["devices"]), 1)

    def test_invitations_members_packages_and_retirement(self):
        owner_id, guest_id, other_id = "a0" * 16, "b0" * 16, "c0" * 16
        owner = self.server.cmd("create_person", person=owner_id, namespaces={OTHER: "owner"})["token"]
        guest = self.server.cmd("create_person", person=guest_id)["token"]
        other = self.server.cmd("create_person", person=other_id)["token"]
        members = "/b2b/vaults/%s/members" % OTHER
        # Only the vault's device or its owning person binds an owner.
        self.assertEqual(self.c.request("POST", members, {"person_id_hex": guest_id, "role": "owner"}, guest).status, 403)
        self.assertEqual(self.c.request("POST", "/b2b/vaults/%s/members" % ACCT,
                                        {"person_id_hex": owner_id, "role": "owner"}, self.token).status, 200)
        member = self.c.request("POST", members, {"person_id_hex": owner_id, "role": "owner"}, owner).json()["token_hex"]
        # An invitation takes the owner's member token, not the person's.
        invite = {"payload_b64": b64(b"sealed invite"), "recipient_person_id_hex": guest_id}
        self.assertEqual(self.c.request("POST", "/b2b/invites", invite, owner).status, 403)
        iid = self.c.request("POST", "/b2b/invites", invite, member).json()["invite_id_hex"]
        self.assertEqual(self.c.request("GET", "/b2b/invites", token=guest).json(),
                         {"invites": [{"invite_id_hex": iid, "vault_account_hash_hex": OTHER, "claimed": False}]})
        self.assertEqual(self.c.request("GET", "/b2b/invites", token=other).json(), {"invites": []})
        listing = "/b2b/vaults/%s/invites" % OTHER
        self.assertEqual(self.c.request("GET", listing, token=member).json()["invites"][0]["declined"], False)
        self.assertEqual(self.c.request("GET", listing, token=guest).status, 403)
        claim = "/b2b/invites/%s/claim" % iid
        self.assertEqual(self.c.request("POST", claim, token=other).status, 409)
        self.assertEqual(self.c.request("POST", "/b2b/invites/%s/claim" % ("00" * 16), token=guest).status, 404)
        # The newest package for the person travels with a claim, and a
        # claim may be repeated by the person's further devices.
        packages = "/b2b/vaults/%s/group-packages/%s" % (OTHER, guest_id)
        self.assertEqual(self.c.request("GET", packages, token=guest).status, 404)
        for epoch, data in [(3, b"three"), (2, b"two")]:
            self.assertEqual(self.c.request("PUT", packages, {"epoch": epoch, "package_b64": b64(data)}, member).status, 200)
        self.assertEqual(self.c.request("GET", packages, token=guest).json(), {"epoch": 3, "package_b64": b64(b"three")})
        first = self.c.request("POST", claim, token=guest).json()
        again = self.c.request("POST", claim, token=guest).json()
        self.assertEqual(first["payload_b64"], b64(b"three"))
        self.assertNotEqual(first["token_hex"], again["token_hex"])
        self.assertEqual(self.c.request("DELETE", "/b2b/invites/" + iid, token=guest).status, 409)
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0", token=first["token_hex"]).status, 200)
        # Removing the member ends every token it held.
        self.assertEqual(self.c.request("DELETE", members + "/" + guest_id, token=member).status, 200)
        self.assertEqual(self.c.request("DELETE", members + "/" + guest_id, token=member).status, 404)
        for token in (first["token_hex"], again["token_hex"]):
            self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0", token=token).status, 401)
        self.assertEqual(self.c.request("GET", packages, token=guest).status, 404)
        # Retired sync ids are gone.
        retire = {"namespace_id_hex": OTHER, "namespace_kind": "group-key", "reclaim_sync_ids_hex": ["0d" * 16],
                  "replacement_epoch": 4, "retired_epoch": 3}
        self.assertEqual(self.c.request("POST", "/b2b/vaults/%s/retire" % OTHER, retire, member).status, 200)
        self.assertEqual(self.c.request("GET", "/sync/blob?id=" + "0d" * 16, token=member).status, 410)
        # A server that keeps no such promise serves (here: finds nothing under) a retired id.
        self.server.cmd("config", retired_ids_gone=False)
        self.assertEqual(self.c.request("GET", "/sync/blob?id=" + "0d" * 16, token=member).status, 404)
        self.server.cmd("config", retired_ids_gone=True)
        dump = self.server.cmd("dump")
        self.assertEqual(dump["retirements"][0]["retired_epoch"], 3)
        self.assertEqual(dump["revocations"], [{"account": OTHER, "person": guest_id, "tokens": 2}])
        self.assertEqual(dump["invites"][iid]["claimed"], True)
        # A declined invitation cannot be claimed; a body out of order is a fault.
        iid2 = self.c.request("POST", "/b2b/invites", invite, member).json()["invite_id_hex"]
        self.assertEqual(self.c.request("DELETE", "/b2b/invites/" + iid2, token=guest).status, 200)
        self.assertEqual(self.c.request("POST", "/b2b/invites/%s/claim" % iid2, token=guest).status, 409)
        self.c.request("POST", "/b2b/invites", b'{"recipient_person_id_hex":"%s","payload_b64":"eA=="}'
                       % guest_id.encode(), member)
        self.assertEqual([v["kind"] for v in self.server.cmd("clear_violations")["violations"]], ["member_order"])


    def test_a_person_that_registered_itself_is_invited_and_claims(self):
        # The person's own account: its hash is the person id, made by
        # /auth/register and a SCRAM login, with no control command.
        guest_id, secret = "b1" * 16, b"the person's server secret"
        self.assertEqual(self.c.request("POST", "/auth/register", register_body(guest_id, secret)).status, 200)
        login, _ = scram_login(self.c, guest_id, secret, DEV_B)
        guest = login.json()["token_hex"]
        self.assertEqual(self.c.request("GET", "/b2b/invites", token=guest).json(), {"invites": []})
        self.assertEqual(self.c.request("GET", "/b2b/vaults", token=guest).json(), {"vaults": []})
        owner_id = "a0" * 16
        owner = self.server.cmd("create_person", person=owner_id, namespaces={OTHER: "owner"})["token"]
        member = self.c.request("POST", "/b2b/vaults/%s/members" % OTHER, {"person_id_hex": owner_id, "role": "owner"},
                                owner).json()["token_hex"]
        invite = {"payload_b64": b64(b"sealed invite"), "recipient_person_id_hex": guest_id}
        iid = self.c.request("POST", "/b2b/invites", invite, member).json()["invite_id_hex"]
        self.assertEqual(self.c.request("GET", "/b2b/invites", token=guest).json(),
                         {"invites": [{"invite_id_hex": iid, "vault_account_hash_hex": OTHER, "claimed": False}]})
        claimed = self.c.request("POST", "/b2b/invites/%s/claim" % iid, token=guest).json()
        self.assertEqual(claimed["vault_account_hash_hex"], OTHER)
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0", token=claimed["token_hex"]).status, 200)
        self.assertEqual(self.c.request("GET", "/b2b/vaults", token=guest).json(),
                         {"vaults": [{"account_hash_hex": OTHER, "role": "member"}]})
        # After a rotation the person fetches the package the owner put for it with its own token.
        package = "/b2b/vaults/%s/group-packages/%s" % (OTHER, guest_id)
        self.assertEqual(self.c.request("PUT", package, {"epoch": 2, "package_b64": b64(b"sealed package")},
                                        member).status, 200)
        fetched = self.c.request("GET", package, token=guest)
        self.assertEqual((fetched.status, fetched.json()), (200, {"epoch": 2, "package_b64": b64(b"sealed package")}))
        other = self.c.request("GET", "/b2b/vaults/%s/group-packages/%s" % (OTHER, owner_id), token=guest)
        self.assertEqual(other.status, 403)
        # A device the person's account revoked is refused on the person plane too.
        self.assertEqual(self.c.request("POST", "/auth/devices/revoke", {"device_id_hex": DEV_B}, guest).status, 200)
        answer = self.c.request("GET", "/b2b/invites", token=guest)
        self.assertEqual((answer.status, answer.code), (401, "device_revoked"))


class Faults(ServerCase):
    """Each fault as a client meets it on the socket."""

    def fault(self, match, action, phase="before"):
        return self.server.cmd("fault_add", match=match, action=action, phase=phase)["fault"]

    def one_blob(self, n=1):
        return [blob_entry("%02x" % n * 16, 0, note_blob(nonce_of(n)), nonce_of(n))]

    def test_status_answers(self):
        cases = [
            ({"status": 500}, 500, b""),
            ({"status": 503, "body": "html"}, 503, None),
            ({"status": 401, "error_code": "device_revoked"}, 401, b'{"error_code":"device_revoked"}'),
            ({"status": 409, "error_code": "head_stale"}, 409, b'{"error_code":"head_stale"}'),
            ({"status": 507, "body": "raw", "raw": "not json"}, 507, b"not json"),
        ]
        for action, status, body in cases:
            with self.subTest(action):
                self.fault({"route": "push"}, dict(action, kind="status"))
                answer = self.push(self.one_blob())
                self.assertEqual(answer.status, status)
                if body is not None:
                    self.assertEqual(answer.body, body)
                else:
                    self.assertTrue(answer.body.startswith(b"<html>"))
                self.assertEqual(self.server.dump()["seq"], 0)
        self.assertEqual(self.c.request("GET", "/sync/pull?cursor=0", token=self.token).status, 200)

    def test_counted_rules_fire_deterministically(self):
        self.fault({"route": "pull", "count": 2}, {"kind": "status", "status": 429, "error_code": "rate_limited"})
        self.fault({"route": "pull", "nth": 4}, {"kind": "status", "status": 503})
        self.assertEqual([self.pull(0).status for _ in range(5)], [429, 429, 200, 503, 200])
        self.fault({"route": "pull", "body_contains": "never"}, {"kind": "status", "status": 500})
        self.fault({"route": "pull", "device": DEV_B}, {"kind": "status", "status": 500})
        self.fault({"path": "reconcile=1"}, {"kind": "status", "status": 500})
        self.assertEqual(self.pull(0).status, 200)
        self.assertEqual(self.pull(0, extra="&reconcile=1").status, 500)
        entries = self.server.cmd("log")["entries"]
        self.assertEqual([e["fault"] is not None for e in entries[-3:]], [False, False, True])
        self.server.cmd("fault_clear")
        self.assertEqual(self.pull(0, extra="&reconcile=1").status, 200)

    def test_lost_requests_and_lost_answers(self):
        self.fault({"route": "push"}, {"kind": "drop"})
        self.c.send("POST", "/sync/push", compact(push_body(self.one_blob(1))), self.token)
        self.assertTrue(self.c.closed_without_answer())
        self.assertEqual(self.server.dump()["seq"], 0)

        self.fault({"route": "push"}, {"kind": "drop"}, phase="after")
        c = self.server.conn()
        c.send("POST", "/sync/push", compact(push_body(self.one_blob(2))), self.token)
        self.assertTrue(c.closed_without_answer())
        self.assertEqual(self.server.dump()["seq"], 1)

        self.fault({"route": "pull"}, {"kind": "reset"})
        c = self.server.conn()
        c.send("GET", "/sync/pull?cursor=0", token=self.token)
        with self.assertRaises(ConnectionResetError):
            c.sock.recv(1)

    def test_broken_and_slow_answers(self):
        full = self.server.conn().request("GET", "/sync/pull?cursor=0", token=self.token)
        self.fault({"route": "pull"}, {"kind": "truncate", "bytes": 5})
        c = self.server.conn()
        c.send("GET", "/sync/pull?cursor=0", token=self.token)
        status, headers = c.read_head()
        self.assertEqual(headers["content-length"], str(len(full.body)))
        self.assertEqual(c.read_exactly(5), full.body[:5])
        self.assertTrue(c.closed_without_answer())

        # Seven bytes every 10 ms: the answer is whole, and late by at least
        # the pauses between its pieces.
        self.fault({"route": "pull"}, {"kind": "trickle", "chunk": 7, "ms": 10})
        started = time.monotonic()
        slow = self.pull(0)
        self.assertEqual(slow.body, full.body)
        self.assertGreaterEqual(time.monotonic() - started, (len(full.body) + 6) // 7 * 0.01 - 0.01)

        self.fault({"route": "pull"}, {"kind": "delay", "ms": 300})
        started = time.monotonic()
        self.assertEqual(self.pull(0).status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_racing_writers_with_a_hold(self):
        other = self.server.cmd("provision", account=ACCT, device=DEV_B)["token"]
        self.fault({"route": "push", "device": DEV_A}, {"kind": "hold"})
        held = self.server.conn()
        head_a = {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(b"head of A")}
        held.send("POST", "/sync/push", compact(push_body(self.one_blob(1), head_a)), self.token)
        event = self.server.wait_event("held")
        self.assertEqual(event["path"], "/sync/push")
        head_b = {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(b"head of B")}
        self.assertEqual(self.push(self.one_blob(1), head_b, token=other).status, 200)
        self.server.cmd("release", hold=event["hold"])
        lost = held.response()
        self.assertEqual((lost.status, lost.code), (409, "blob_stale"))
        self.assertNoViolations()

    def test_a_hold_after_applying_keeps_the_answer(self):
        self.fault({"route": "push"}, {"kind": "hold"}, phase="after")
        c = self.server.conn()
        c.send("POST", "/sync/push", compact(push_body(self.one_blob(1))), self.token)
        event = self.server.wait_event("held")
        self.assertEqual(event["phase"], "after")
        self.assertEqual(self.server.dump()["seq"], 1)
        self.server.cmd("release")
        self.assertEqual(c.response().status, 200)

    def test_mutated_answers(self):
        for n in range(1, 4):
            self.push(self.one_blob(n))
        self.push([], {"prev_head_hash_hex": ZERO_HEAD, "record_b64": b64(b"the head")})
        blob_id = "01" * 16

        def pull(_):
            return self.pull(0)

        def blob(_):
            return self.c.request("GET", "/sync/blob?id=" + blob_id, token=self.token)

        def batch(_):
            return self.c.request("POST", "/sync/blobs", {"blob_ids_hex": [blob_id, "02" * 16]}, self.token)

        def check_head_id(a):
            head = a.json()["head"]
            return hashlib.sha256(base64.b64decode(head["record_b64"])).hexdigest() != head["head_id_hex"]

        def check_garbage(a):
            head = a.json()["head"]
            return (base64.b64decode(head["record_b64"]) != b"the head"
                    and hashlib.sha256(base64.b64decode(head["record_b64"])).hexdigest() == head["head_id_hex"])

        def duplicate(a):
            try:
                json.loads(a.body, object_pairs_hook=lambda p: dict(p) if len(p) == len(dict(p)) else 1 / 0)
            except ZeroDivisionError:
                return True
            return False

        cases = [
            ("head_id_mismatch", "pull", pull, check_head_id),
            ("garbage_head", "pull", pull, check_garbage),
            ("upper_hex", "pull", pull, lambda a: a.json()["head"]["head_id_hex"]
             == hashlib.sha256(b"the head").hexdigest().upper()),
            ("short_id", "pull", pull, lambda a: len(a.json()["metas"][0]["uuid_hex"]) == 31),
            ("no_size", "pull", pull, lambda a: all("size" not in m for m in a.json()["metas"])),
            ("unknown_member", "pull", pull, lambda a: "x_unknown_member" in a.json()["metas"][0]),
            ("duplicate_member", "pull", pull, duplicate),
            ("omit_from_listing", "pull", pull, lambda a: len(a.json()["metas"]) == 2),
            ("cursor_below", "pull", lambda _: self.pull(2), lambda a: a.json()["next_cursor"] == 1),
            ("cursor_runaway", "pull", lambda _: self.pull(3), lambda a: a.json()["next_cursor"] > 3),
            ("no_next_cursor", "pull", pull, lambda a: "next_cursor" not in a.json()),
            ("undecodable_head", "pull", pull, lambda a: a.json()["head"]["record_b64"] == "not base64!"),
            ("null_attachment_id", "pull", pull,
             lambda a: all("attachment_id_hex" in m and m["attachment_id_hex"] is None for m in a.json()["metas"])),
            ("wrong_nonce", "blob", blob,
             lambda a: base64.b64decode(a.json()["ciphertext_b64"])[112:136] != nonce_of(1)),
            ("omit_batch_ids", "blobs", batch, lambda a: [b["blob_id_hex"] for b in a.json()["blobs"]] == ["02" * 16]),
            ("extra_batch_ids", "blobs", batch, lambda a: len(a.json()["blobs"]) == 3),
            ("omit_first_not_found", "blobs", batch,
             lambda a: {"blob_id_hex": "01" * 16, "error_code": "not_found"} in a.json()["omitted"]),
        ]
        for what, route, call, check in cases:
            with self.subTest(what):
                self.fault({"route": route}, {"kind": "mutate", "what": what}, phase="after")
                answer = call(None)
                self.assertEqual(answer.status, 200)
                self.assertTrue(check(answer), answer.body[:300])
                # Only the one answer is bent.
                self.assertFalse(check(call(None)))
        # A cursor the server itself bent is no fault of the client's.
        self.pull(1)
        self.assertNoViolations()

    def test_accept_subset_applies_only_what_it_reports(self):
        self.fault({"route": "push"}, {"kind": "mutate", "what": "accept_subset", "keep": 1}, phase="after")
        answer = self.push(self.one_blob(1) + self.one_blob(2))
        self.assertEqual(answer.json()["results"], [{"blob_id_hex": "01" * 16, "version": 1}])
        self.assertEqual(list(self.server.dump()["blobs"]), ["01" * 16])

    def test_attachment_lies(self):
        path = "/attachments/" + "cd" * 32
        data = bytes(range(200))
        self.c.request("PUT", "%s?offset=0&total=%d" % (path, len(data)), data, self.token)
        cases = [
            ("uploaded_length_huge", "HEAD", {}, lambda a: a.headers["x-uploaded-length"] == str(1 << 63)),
            ("no_uploaded_length", "HEAD", {}, lambda a: a.status == 200 and "x-uploaded-length" not in a.headers),
            ("long_206", "GET", {"Range": "bytes=0-9"}, lambda a: (a.status, a.body) == (206, data[:10] + b"\x00")),
            ("200_for_206", "GET", {"Range": "bytes=0-9"}, lambda a: (a.status, a.body) == (200, data)),
        ]
        for what, method, headers, check in cases:
            with self.subTest(what):
                self.fault({"route": "attachment", "method": method}, {"kind": "mutate", "what": what}, phase="after")
                self.assertTrue(check(self.c.request(method, path, token=self.token, headers=headers)))

    def test_stream_shapes(self):
        self.server.cmd("config", ping_ms=100)
        other = self.server.cmd("provision", account=ACCT, device=DEV_B)["token"]
        self.fault({"route": "poke"}, {"kind": "stream", "status_401": True})
        refused = self.c.request("GET", "/sync/poke", token=other)
        self.assertEqual(refused.status, 401)

        self.fault({"route": "poke"}, {"kind": "stream", "line_end": "crlf", "split_mid_line": True,
                                       "no_pings": True, "close_after": 2})
        s = EventStream(self.server.port, "/sync/poke", other)
        self.server.cmd("poke", account=ACCT)
        self.server.cmd("poke", account=ACCT)
        self.assertEqual([s.event(), s.event()], ["data: poke", "data: poke"])
        self.assertTrue(any(not c.endswith(b"\n") for c in s.chunks))
        self.assertTrue(all(not c.startswith(b":") for c in s.chunks))
        self.assertIn(b"\r\n", b"".join(s.chunks))
        with self.assertRaises(EOFError):
            s.event()
        s.close()

        self.fault({"route": "poke"}, {"kind": "stream", "pings_only": True, "framing": "close"})
        s = EventStream(self.server.port, "/sync/poke", other)
        self.assertFalse(s.chunked)
        self.assertEqual(s.headers.get("connection"), "close")
        self.server.cmd("poke", account=ACCT)
        self.assertEqual([s.event() for _ in range(3)], [": ping"] * 3)
        s.close()


class Framing(ServerCase):
    def test_every_answer_but_a_stream_carries_content_length(self):
        # Conn refuses an answer without Content-Length; these requests cover
        # every route and each kind of refusal on one keep-alive connection.
        att = "/attachments/" + "cd" * 32
        requests = [
            ("POST", "/auth/scram/init", b"{}", None), ("POST", "/auth/scram/final", b"{}", None),
            ("POST", "/auth/register", b"[]", None), ("POST", "/auth/verifier", b"{}", self.token),
            ("POST", "/auth/devices/credential", b"{}", self.token), ("GET", "/auth/devices", b"", self.token),
            ("POST", "/auth/devices/approve", b"{}", self.token), ("GET", "/account/status", b"", None),
            ("GET", "/vault.meta?account=" + ACCT, b"", None), ("PUT", "/vault.meta", b"m", self.token),
            ("GET", "/vault.meta", b"", self.token), ("GET", "/sync/pull?cursor=0", b"", self.token),
            ("POST", "/sync/push", b'{"blobs":[]}', self.token), ("GET", "/sync/blob?id=" + "11" * 16, b"", self.token),
            ("POST", "/sync/blobs", b'{"blob_ids_hex":[]}', self.token), ("HEAD", att, b"", self.token),
            ("PUT", att + "?offset=0&total=2", b"ab", self.token), ("GET", att, b"", self.token),
            ("DELETE", "/sync/push", b"", self.token), ("GET", "/no/such/route", b"", None),
            ("POST", "/sync/awareness", b'{"frames":[]}', self.token), ("GET", "/b2b/vaults", b"", self.token),
            ("GET", "/sync/poke", b"", "ff" * 32),
        ]
        statuses = [self.c.request(m, p, body, token).status for m, p, body, token in requests]
        self.assertIn(200, statuses)
        self.assertIn(400, statuses)
        self.assertIn(401, statuses)
        self.assertIn(404, statuses)
        self.assertIn(405, statuses)
        self.assertIn(206, [self.c.request("GET", att, token=self.token, headers={"Range": "bytes=0-0"}).status])

    def test_the_log_names_each_request(self):
        self.server.cmd("config", request_events=True)
        self.server.cmd("mark", name="start")
        self.pull(0)
        self.c.request("GET", "/sync/pull?cursor=0", token="00" * 32)
        entries = self.server.cmd("log", since="start")["entries"]
        self.assertEqual([(e["method"], e["route"], e["status"], e["token_known"], e["fault"]) for e in entries],
                         [("GET", "pull", 200, True, None), ("GET", "pull", 401, False, None)])
        self.assertEqual(entries[0]["token"], hashlib.sha256(self.token.encode()).hexdigest()[:12])
        self.assertEqual(self.server.wait_event("request")["route"], "pull")


def register_body(account, secret, salt=bytes(range(16))):
    salted = hashlib.pbkdf2_hmac("sha256", secret, salt, 4096)
    stored = hashlib.sha256(hmac.new(salted, b"Client Key", hashlib.sha256).digest()).hexdigest()
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).hexdigest()
    return {"account_hash_hex": account, "username": account, "salt_hex": salt.hex(),
            "iterations": 4096, "stored_key_hex": stored, "server_key_hex": server_key}


class Tls(unittest.TestCase):
    """Over TLS the login binds the channel: the server asks for the exporter
    and takes the 32 bytes after the "p=tls-exporter,," header as sent."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name

        def run(*args):
            subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kelo test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext")
        self.server = FakeServer(args=["--tls", os.path.join(d, "server.pem"), os.path.join(d, "server.key")])
        self.trust = ssl.create_default_context(cafile=os.path.join(d, "ca.pem"))

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def test_login_binds_the_channel(self):
        c = Conn(self.server.port, tls=self.trust)
        self.assertEqual(c.request("POST", "/auth/register", register_body(ACCT, SECRET)).status, 200)
        init = c.request("POST", "/auth/scram/init", {
            "account_hash_hex": ACCT, "username": ACCT, "client_nonce": "n"})
        self.assertEqual(init.json()["cbind"], "tls-exporter")
        for name, cbind, status in [("without the exporter", b"p=tls-exporter,,", 401),
                                    ("31 bytes", b"p=tls-exporter,," + bytes(31), 401),
                                    ("another binding", b"p=tls-unique,," + bytes(32), 401),
                                    ("the exporter", b"p=tls-exporter,," + bytes(range(32)), 200)]:
            with self.subTest(name):
                answer, expected = scram_login(c, ACCT, SECRET, DEV_A, cbind=cbind)
                self.assertEqual(answer.status, status)
                if status == 200:
                    self.assertEqual(answer.json()["server_signature_b64"], expected)
        # The same connection carries further requests.
        self.assertEqual(c.request("GET", "/vault.meta?account=" + ACCT).status, 404)

    def test_a_client_that_does_not_trust_the_ca_is_refused(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            Conn(self.server.port, tls=ssl.create_default_context())
        # The server lives on for the next client.
        c = Conn(self.server.port, tls=self.trust)
        self.assertEqual(c.request("GET", "/vault.meta?account=" + ACCT).status, 404)


class MoreFaults(ServerCase):
    def test_an_answer_replaced_after_applying_is_a_lie(self):
        self.server.cmd("fault_add", match={"route": "push"}, action={"kind": "status", "status": 500},
                        phase="after")
        answer = self.push([blob_entry("11" * 16, 0, b"x", nonce_of(1))])
        self.assertEqual(answer.status, 500)
        self.assertEqual(self.server.dump()["blobs"]["11" * 16]["version"], 1)

    def test_rate_limit(self):
        self.server.cmd("config", rate_limit={"pull": {"max": 2, "window_ms": 60000}})
        answers = [self.pull(0) for _ in range(3)]
        self.assertEqual([a.status for a in answers], [200, 200, 429])
        self.assertEqual(answers[2].code, "rate_limited")
        self.assertEqual(self.c.request("GET", "/sync/blob?id=" + "11" * 16, token=self.token).status, 404)

    def test_a_body_over_the_limit_is_refused_and_its_answer_arrives(self):
        self.server.cmd("config", max_body=1024)
        for _ in range(3):
            c = self.server.conn()
            answer = c.request("PUT", "/vault.meta", b"x" * (1 << 20), self.token)
            self.assertEqual((answer.status, answer.code), (413, "payload_too_large"))
        self.assertEqual(self.server.dump()["vault_meta_sha256"], None)

    def test_rules_by_account_and_device(self):
        other = self.server.cmd("provision", account=OTHER, device=DEV_B)["token"]
        self.server.cmd("fault_add", match={"route": "pull", "account": OTHER, "count": 0},
                        action={"kind": "status", "status": 503})
        self.assertEqual(self.pull(0).status, 200)
        self.assertEqual([self.pull(0, token=other).status for _ in range(2)], [503, 503])


if __name__ == "__main__":
    unittest.main()
