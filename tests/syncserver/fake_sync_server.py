#!/usr/bin/env python3
"""A loopback stand-in for the sync server, for tests only.

It keeps the server side of every request the clients send (SCRAM login and
device management, vault.meta, pull and push, blob and attachment bodies, the
poke and awareness streams, the person-account routes) and misbehaves on
command, so that every failure path of the clients can run in a test.

    fake_sync_server.py --port 0 [--tls CERT KEY] [--config JSON]

The first line on stdout is {"event":"listening","port":N}. Control commands
arrive as JSON lines on stdin, {"id":..,"cmd":..,...}, and each gets one reply
line carrying its id; events ("held", "request") are further stdout lines with
an "event" member. End of stdin stops the server.

Written with the standard library alone: sharing the client's codec would hide
the framing faults these tests look for.

Control commands (besides "id" and "cmd"; replies carry "ok", and "error" when
refused):
  provision       account, [device, token, approved], [password | secret_hex,
                  salt_hex, iterations, username], [vault_meta_b64] -> token
  create_person   person, [token, device, namespaces {ns: "owner"|role}] -> token
  approve, revoke account | person, device
  freeze          account, [frozen]        quota  account, [bytes, max_devices]
  config          any key of DEFAULT_CONFIG
  expire_cursors_below account, cursor      reclaim account, blob
  rollback_head   account, [steps]          poke   account, [except_device]
  stream_raw      account, text, [kind: poke|awareness] (sent unwrapped)
  streams         -> the open event streams (kind, account, device, rooms)
  fault_add       match, action, [phase]   -> fault      fault_clear [fault]
  release         [hold]                    mark   name   log [since]
                  (a push's log entry names its blob ids, its tombstones and
                  the head's prev_head_hash_hex, null without a head)
  dump            [account]                 clear_violations   shutdown

A person made by create_person and one that registered itself (an account
whose hash is its person id, logged in by SCRAM) are the same to every
person route. The person-account routes ("/b2b/..."): a person's token lists and claims
its invitations; binding an owner ("/b2b/vaults/{acct}/members") and each
claim mint a member token that serves /sync/* of that namespace; the owner's
member token posts invitations, lists the vault's, removes members (their
member tokens then answer 401, their package is gone), retires sync ids (410
afterwards, unless "retired_ids_gone" is off) and puts group packages. Bodies must be compact with keys in byte order. "dump" shows
the invitations, members, tokens (by fingerprint), packages, retirements and
revocations.

A fault rule: match {method, route, path (a regex), account, device,
body_contains, nth (1: the first matching request), count (0: every one)},
phase "before" (the request is not applied) or "after" (it is), and an action
by "kind":
  status    status, [error_code], [body: json|html|empty|raw|fill, raw, bytes],
            [headers] (fill: that many spaces, for bodies over a client's cap)
  drop, reset                 the connection ends without an answer
  truncate  [bytes]           the body is cut after that many bytes
  delay     ms                trickle  chunk, ms
  hold                        until "release"; announced by a "held" event
  stream    status_401, framing (chunked|close), line_end (lf|crlf),
            split_mid_line, no_pings, pings_only, close_after
  mutate    what: one of MUTATIONS (accept_subset takes keep,
            omit_from_listing takes blob; omit_first_not_found names the
            first served blob of a batch as not found)
"""

import argparse
import base64
import hashlib
import hmac
import json
import queue
import re
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ZERO_HEAD = "0" * 64
HTML_BODY = b"<html><head><title>Error</title></head><body><h1>Error</h1></body></html>"

# Sealed files whose 24-byte content nonce sits at bytes 6..29 (the common
# envelope) and those that carry it at bytes 112..135.
SINGLETON_MAGICS = {
    b"KLP1", b"KLP5", b"KLT1", b"KLT5", b"KLD1", b"KLD5", b"KLC1", b"KLC5",
    b"KLO5", b"KLU5", b"KLM1", b"KLM5", b"KLN1", b"KLN5", b"KLZ1", b"KLZ5",
    b"KLJ1", b"KLJ5", b"KLX1", b"KLX5",
}
ITEM_MAGICS = {b"KL01", b"NC05", b"KLA1", b"KLA5"}

DEFAULT_CONFIG = {
    "page_size": 500,
    "ping_ms": 30000,
    "head_on_every_page": True,
    "batch_route": "on",          # "on", or "off" (answered batch_off_status)
    "batch_off_status": 404,
    "max_body": 32 * 1024 * 1024,
    "invite_required": False,
    "invite_codes": [],
    "pending_approval": False,    # a device awaiting approval gets 403, not approved:false
    "max_devices": 0,             # 0: no limit
    "rate_limit": {},             # route -> {"max": n, "window_ms": w}
    "handshake_ttl_ms": 60000,
    "stream_framing": "chunked",  # or "close"
    # A "request" event per request: off unless asked for, as a reader that
    # stops reading stdout would block the server once the pipe is full.
    "request_events": False,
    "strict": True,
    # Test-only SCRAM mode: the gs2 header the client binds ("n,," for the
    # published example) and a fixed server nonce part.
    "scram_gs2_header": None,
    "scram_server_nonce": None,
    # Account hashes in upper case: a claim answers the vault's that way, and
    # the unauthenticated vault.meta fetch reads its account in either case.
    "upper_case_accounts": False,
    # A claim answers the invitation's own package rather than the latest one
    # the owner put for the person.
    "claim_serves_invite_payload": False,
    # The sync ids an owner retired answer 410 from then on. Off: they are
    # served as any other, as a server that promises no such refusal would.
    "retired_ids_gone": True,
}


class Refusal(Exception):
    """An answer decided while checking a request."""

    def __init__(self, status, code=None, headers=None):
        super().__init__(code or str(status))
        self.status = status
        self.code = code
        self.headers = headers or {}


def is_hex(text, length):
    return isinstance(text, str) and len(text) == length and re.fullmatch(r"[0-9a-f]*", text) is not None


def need(obj, key, valid, optional=False):
    """The member `key` when `valid` holds for it; absent and optional: None;
    else the request is a bad one."""
    if key not in obj:
        if optional:
            return None
        raise Refusal(400, "bad_request")
    if not valid(obj[key]):
        raise Refusal(400, "bad_request")
    return obj[key]


def need_hex(obj, key, length, optional=False):
    return need(obj, key, lambda v: is_hex(v, length), optional)


def need_int(obj, key, optional=False):
    return need(obj, key, lambda v: isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 1 << 64,
                optional)


def need_str(obj, key, optional=False):
    return need(obj, key, lambda v: isinstance(v, str), optional)


def b64decode_strict(text):
    if not isinstance(text, str):
        raise Refusal(400, "bad_request")
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (ValueError, UnicodeEncodeError):
        raise Refusal(400, "bad_request") from None


def b64(data):
    return base64.b64encode(data).decode("ascii")


def is_compact(text):
    """No white space outside strings."""
    in_string = False
    escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


def _no_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError("duplicate member " + key)
        obj[key] = value
    return obj


def _no_constants(name):
    raise ValueError("constant " + name)


def parse_strict_json(body):
    try:
        text = body.decode("utf-8")
        if not is_compact(text):
            raise ValueError("not compact")
        obj = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constants)
    except ValueError:
        raise Refusal(400, "bad_request") from None
    if not isinstance(obj, dict):
        raise Refusal(400, "bad_request")
    return obj


def dumps(obj):
    return json.dumps(obj, separators=(",", ":")).encode("utf-8")


def content_nonce_of(data):
    """The nonce a sealed blob carries, by its magic; None for other bytes."""
    magic = data[:4]
    if magic in SINGLETON_MAGICS and len(data) >= 30:
        return data[6:30]
    if magic in ITEM_MAGICS and len(data) >= 136:
        return data[112:136]
    return None


def nonce_region(data):
    magic = data[:4]
    if magic in ITEM_MAGICS and len(data) >= 136:
        return 112
    return 6


def scram_keys(password, salt, iterations):
    salted = hashlib.pbkdf2_hmac("sha256", password, salt, iterations)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    stored_key = hashlib.sha256(client_key).digest()
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    return stored_key, server_key


def fingerprint(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()[:12] if token else None


# ---------------------------------------------------------------- state


class Account:
    def __init__(self, key):
        self.key = key
        self.verifiers = {}     # username -> {salt, iterations, stored_key, server_key}
        self.devices = {}       # device hex -> {"approved": bool, "revoked": bool}
        self.meta = None
        self.blobs = {}         # blob hex -> dict
        self.seq = 0
        self.head = None        # {"record": bytes, "id": hex}
        self.head_history = []  # every head id ever current, oldest first
        self.heads = {}         # head id -> record, for rollback
        self.attachments = {}   # attachment hex -> {"data": bytearray, "total": int}
        self.cursor_threshold = 0
        self.frozen = False
        self.quota = None
        self.max_devices = None
        self.owner = None       # person id for person-born namespaces
        self.members = {}       # person id -> role
        self.profiles = {}      # profile hex -> bytes
        self.packages = {}      # person id -> {"epoch", "package"}: the latest group package
        self.retired_ids = set()  # sync ids of a retired namespace: 410
        # Keyed by the asking device; a person's token that names none is a
        # walker of its own, as two members' walks are not one.
        self.walk_start = {}    # walker -> the cursor its latest walk began at
        self.last_next = {}     # walker -> the next cursor its latest page answered

    def stored_bytes(self):
        total = sum(b["size"] for b in self.blobs.values() if not b["reclaimed"])
        return total + sum(len(a["data"]) for a in self.attachments.values())

    def live_devices(self):
        return [d for d, rec in self.devices.items() if not rec["revoked"]]


class Stream:
    def __init__(self, kind, account, device, rooms, shape):
        self.kind = kind
        self.account = account
        self.device = device
        self.rooms = rooms
        self.shape = shape
        self.queue = queue.Queue()


class Hold:
    def __init__(self, hold_id):
        self.id = hold_id
        self.event = threading.Event()


ACTION_KINDS = {"status", "drop", "reset", "truncate", "delay", "trickle", "stream", "hold", "mutate"}
MUTATIONS = {"upper_hex", "short_id", "unknown_member", "duplicate_member", "no_size", "wrong_nonce",
             "head_id_mismatch", "garbage_head", "omit_batch_ids", "extra_batch_ids", "accept_subset",
             "omit_from_listing", "cursor_runaway", "cursor_below", "uploaded_length_huge", "long_206",
             "200_for_206", "no_uploaded_length", "no_next_cursor", "undecodable_head",
             "null_attachment_id", "omit_first_not_found"}
MATCH_KEYS = {"method", "route", "path", "account", "device", "body_contains", "nth", "count"}


class Rule:
    def __init__(self, rule_id, given):
        self.id = rule_id
        self.match = given.get("match", {})
        self.action = given.get("action", {})
        self.phase = given.get("phase", "before")
        if self.phase not in ("before", "after"):
            raise ValueError("phase is before or after")
        if self.action.get("kind") not in ACTION_KINDS:
            raise ValueError("action kind is one of " + ", ".join(sorted(ACTION_KINDS)))
        if self.action["kind"] == "mutate" and self.action.get("what") not in MUTATIONS:
            raise ValueError("mutation is one of " + ", ".join(sorted(MUTATIONS)))
        if set(self.match) - MATCH_KEYS:
            raise ValueError("match keys are " + ", ".join(sorted(MATCH_KEYS)))
        self.nth = int(self.match.get("nth", 1))
        self.count = int(self.match.get("count", 1))   # 0: every time
        self.path_re = re.compile(self.match["path"]) if "path" in self.match else None
        self.seen = 0
        self.fired = 0

    def applies(self, req):
        m = self.match
        if "method" in m and m["method"] != req.method:
            return False
        if "route" in m and m["route"] != req.route:
            return False
        if self.path_re is not None and not self.path_re.search(req.target):
            return False
        if "account" in m and m["account"] != req.account:
            return False
        if "device" in m and m["device"] != req.device:
            return False
        if "body_contains" in m and m["body_contains"].encode("utf-8") not in req.body:
            return False
        self.seen += 1
        if self.seen < self.nth:
            return False
        if self.count and self.fired >= self.count:
            return False
        self.fired += 1
        return True


class Server:
    def __init__(self, config, tls):
        self.lock = threading.Lock()
        self.out_lock = threading.Lock()
        self.config = dict(DEFAULT_CONFIG)
        self.config.update(config)
        self.tls = tls
        self.accounts = {}
        self.tokens = {}       # token hex -> {"account", "device", "kind", "person"}
        self.persons = {}      # person hex -> {"token"}
        self.invites = {}      # invite id -> {"vault", "recipient", "payload", "claimed", "declined"}
        self.retirements = []
        self.revocations = []
        self.handshakes = {}
        self.streams = []
        self.rules = []
        self.next_rule = 1
        self.holds = {}
        self.next_hold = 1
        self.log = []
        self.violations = []
        self.rate = {}
        self.mutated_cursors = set()
        self.stopping = threading.Event()

    # -- output

    def emit(self, obj):
        line = json.dumps(obj, separators=(",", ":")) + "\n"
        with self.out_lock:
            sys.stdout.write(line)
            sys.stdout.flush()

    def violation(self, kind, **detail):
        entry = {"kind": kind}
        entry.update(detail)
        self.violations.append(entry)

    # -- accounts and tokens

    def account(self, key, create=True):
        acct = self.accounts.get(key)
        if acct is None and create:
            acct = Account(key)
            self.accounts[key] = acct
        return acct

    def mint_token(self, account, device, kind="account", person=None):
        token = secrets.token_hex(32)
        self.tokens[token] = {"account": account, "device": device, "kind": kind, "person": person}
        return token

    # -- faults

    def faults_for(self, req, phase):
        return [r for r in self.rules if r.phase == phase and r.applies(req)]

    def hold(self, req, rule):
        with self.lock:
            hold = Hold(self.next_hold)
            self.next_hold += 1
            self.holds[hold.id] = hold
        self.emit({"event": "held", "hold": hold.id, "rule": rule.id, "method": req.method,
                   "path": req.target, "phase": rule.phase})
        while not hold.event.wait(0.1):
            if self.stopping.is_set():
                break
        with self.lock:
            self.holds.pop(hold.id, None)

    def close_streams(self):
        with self.lock:
            streams = list(self.streams)
        for s in streams:
            s.queue.put(None)

    def deliver(self, account, item, kind, skip_device=None, room=None):
        for s in self.streams:
            if s.account != account or s.kind != kind:
                continue
            if skip_device is not None and s.device == skip_device:
                continue
            if room is not None and room not in s.rooms:
                continue
            s.queue.put(item)

    # -- control channel

    def control(self, cmd):
        name = cmd.get("cmd")
        handler = getattr(self, "cmd_" + str(name), None)
        if handler is None:
            raise ValueError("unknown command " + str(name))
        if name in ("release", "shutdown"):
            return handler(cmd)
        with self.lock:
            return handler(cmd)

    def cmd_provision(self, c):
        if not is_hex(c.get("account"), 32) or ("device" in c and not is_hex(c["device"], 32)):
            raise ValueError("account and device are lower-case hex of 32 digits")
        acct = self.account(c["account"])
        reply = {}
        if "vault_meta_b64" in c:
            acct.meta = base64.b64decode(c["vault_meta_b64"])
        secret = None
        if "password" in c:
            secret = c["password"].encode("utf-8")
        elif "secret_hex" in c:
            secret = bytes.fromhex(c["secret_hex"])
        if secret is not None:
            salt = bytes.fromhex(c["salt_hex"]) if "salt_hex" in c else secrets.token_bytes(16)
            iterations = int(c.get("iterations", 4096))
            stored, server = scram_keys(secret, salt, iterations)
            acct.verifiers[c.get("username", c["account"])] = {
                "salt": salt, "iterations": iterations, "stored_key": stored, "server_key": server}
        device = c.get("device")
        if device is not None:
            acct.devices.setdefault(device, {"approved": True, "revoked": False})
            acct.devices[device]["approved"] = bool(c.get("approved", True))
            if c.get("approved", True):
                token = c.get("token") or self.mint_token(c["account"], device)
                self.tokens[token] = {"account": c["account"], "device": device,
                                      "kind": "account", "person": None}
                reply["token"] = token
        return reply

    def cmd_create_person(self, c):
        person = c["person"]
        if not is_hex(person, 32) or (c.get("device") is not None and not is_hex(c["device"], 32)):
            raise ValueError("person and device are lower-case hex of 32 digits")
        token = c.get("token") or secrets.token_hex(32)
        devices = {}
        if c.get("device") is not None:
            devices[c["device"]] = {"approved": True, "revoked": False}
        self.persons[person] = {"token": token, "devices": devices}
        self.tokens[token] = {"account": None, "device": c.get("device"), "kind": "person",
                              "person": person}
        for ns, role in c.get("namespaces", {}).items():
            acct = self.account(ns)
            if role == "owner":
                acct.owner = person
            acct.members[person] = role
        return {"token": token}

    def _device(self, c):
        if "person" in c:
            devices = self.persons[c["person"]]["devices"]
        else:
            acct = self.account(c["account"], create=False)
            devices = acct.devices if acct is not None else {}
        if c["device"] not in devices:
            raise ValueError("no such device")
        return devices[c["device"]]

    def cmd_approve(self, c):
        self._device(c)["approved"] = True
        return {}

    def cmd_revoke(self, c):
        self._device(c)["revoked"] = True
        return {}

    def cmd_freeze(self, c):
        self.account(c["account"]).frozen = bool(c.get("frozen", True))
        return {}

    def cmd_quota(self, c):
        acct = self.account(c["account"])
        if "bytes" in c:
            acct.quota = c["bytes"]
        if "max_devices" in c:
            acct.max_devices = c["max_devices"]
        return {}

    def cmd_config(self, c):
        for key, value in c.items():
            if key in ("id", "cmd"):
                continue
            if key not in DEFAULT_CONFIG:
                raise ValueError("unknown setting " + key)
            self.config[key] = value
        return {"config": self.config}

    def cmd_expire_cursors_below(self, c):
        self.account(c["account"]).cursor_threshold = int(c["cursor"])
        return {}

    def cmd_reclaim(self, c):
        acct = self.account(c["account"])
        blob = acct.blobs.get(c["blob"])
        if blob is None:
            raise ValueError("no such blob")
        blob["reclaimed"] = True
        return {}

    def cmd_rollback_head(self, c):
        acct = self.account(c["account"])
        steps = int(c.get("steps", 1))
        if steps >= len(acct.head_history):
            acct.head = None
        else:
            head_id = acct.head_history[-1 - steps]
            acct.head = {"record": acct.heads[head_id], "id": head_id}
        return {"head_id_hex": acct.head["id"] if acct.head else None}

    def cmd_poke(self, c):
        self.deliver(c["account"], "poke", "poke", skip_device=c.get("except_device"))
        return {}

    def cmd_stream_raw(self, c):
        # Sent as it is, with no "data:" wrapper or event break: for lines
        # a well-behaved server never sends.
        self.deliver(c["account"], ("raw", c["text"]), c.get("kind", "poke"))
        return {}

    def cmd_streams(self, c):
        # A stream whose client went away is noticed at the next write
        # (an event or a ping).
        return {"streams": [{"kind": s.kind, "account": s.account, "device": s.device,
                             "rooms": sorted(s.rooms)} for s in self.streams]}

    def cmd_fault_add(self, c):
        rule = Rule(self.next_rule, c)
        self.next_rule += 1
        self.rules.append(rule)
        return {"fault": rule.id}

    def cmd_fault_clear(self, c):
        if "fault" in c:
            self.rules = [r for r in self.rules if r.id != c["fault"]]
        else:
            self.rules = []
        return {}

    def cmd_release(self, c):
        with self.lock:
            holds = list(self.holds.values()) if "hold" not in c else [self.holds[c["hold"]]]
        for h in holds:
            h.event.set()
        return {"released": [h.id for h in holds]}

    def cmd_mark(self, c):
        self.log.append({"mark": c["name"]})
        return {}

    def cmd_log(self, c):
        entries = self.log
        if "since" in c:
            for i in range(len(entries) - 1, -1, -1):
                if entries[i].get("mark") == c["since"]:
                    entries = entries[i + 1:]
                    break
            else:
                raise ValueError("no such mark")
        return {"entries": [e for e in entries if "mark" not in e]}

    def cmd_dump(self, c):
        accounts = {}
        for key, acct in self.accounts.items():
            if "account" in c and c["account"] != key:
                continue
            accounts[key] = {
                "blobs": {bid: {"version": b["version"], "content_nonce_hex": b["nonce"],
                                "size": b["size"], "sha256": hashlib.sha256(b["ct"]).hexdigest(),
                                "tombstone": b["tombstone"], "attachment_id_hex": b["att"],
                                "seq": b["seq"], "reclaimed": b["reclaimed"]}
                          for bid, b in sorted(acct.blobs.items())},
                "seq": acct.seq,
                "head": None if acct.head is None else {
                    "head_id_hex": acct.head["id"], "record_b64": b64(acct.head["record"])},
                "head_history": list(acct.head_history),
                "attachments": {aid: {"held": len(a["data"]), "total": a["total"],
                                      "complete": len(a["data"]) == a["total"],
                                      "sha256": hashlib.sha256(bytes(a["data"])).hexdigest()}
                                for aid, a in sorted(acct.attachments.items())},
                "devices": {d: dict(rec) for d, rec in sorted(acct.devices.items())},
                "vault_meta_sha256": None if acct.meta is None else hashlib.sha256(acct.meta).hexdigest(),
                "frozen": acct.frozen,
                "owner": acct.owner,
                "members": dict(sorted(acct.members.items())),
                "packages": {p: {"epoch": g["epoch"], "package_b64": b64(g["package"])}
                             for p, g in sorted(acct.packages.items())},
            }
        return {"accounts": accounts, "violations": list(self.violations),
                "invites": {iid: {"vault": i["vault"], "recipient": i["recipient"], "payload_b64": b64(i["payload"]),
                                  "claimed": i["claimed"], "declined": i["declined"]}
                            for iid, i in sorted(self.invites.items())},
                "tokens": sorted(({"token": fingerprint(t), "kind": i["kind"], "account": i["account"],
                                   "person": i["person"]} for t, i in self.tokens.items()),
                                 key=lambda e: (e["kind"], e["account"] or "", e["person"] or "", e["token"])),
                "retirements": list(self.retirements), "revocations": list(self.revocations),
                # The devices that ask as each person, to aim a fault at one.
                "persons": {p: sorted(set(rec["devices"]) | {i["device"] for i in self.tokens.values()
                                                             if i["person"] == p and i["device"]})
                            for p, rec in sorted(self.persons.items())}}

    def cmd_clear_violations(self, c):
        cleared, self.violations = self.violations, []
        return {"violations": cleared}

    def cmd_shutdown(self, c):
        self.stopping.set()
        return {}


# ---------------------------------------------------------------- requests


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = {}
        self.bad_query = False
        for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
            if key in self.query:
                self.bad_query = True
            self.query[key] = value
        self.headers = headers
        self.body = body
        self.route = route_of(method, self.path)
        auth = headers.get("Authorization")
        self.token = auth[7:] if auth and auth.startswith("Bearer ") else None
        self.account = None
        self.device = None


ROUTES = [
    (r"/auth/scram/init", "scram_init"), (r"/auth/scram/final", "scram_final"),
    (r"/auth/register", "register"), (r"/auth/verifier", "verifier"),
    (r"/auth/devices/credential", "device_credential"), (r"/auth/devices", "devices"),
    (r"/auth/devices/approve", "approve"), (r"/auth/devices/revoke", "revoke"),
    (r"/account/status", "account_status"), (r"/vault\.meta", "vault_meta"),
    (r"/sync/pull", "pull"), (r"/sync/push", "push"), (r"/sync/blob", "blob"),
    (r"/sync/blobs", "blobs"), (r"/attachments/[^/]*", "attachment"),
    (r"/sync/poke", "poke"), (r"/sync/awareness", "awareness"), (r"/b2b(/.*)?", "b2b"),
]


def route_of(method, path):
    for pattern, name in ROUTES:
        if re.fullmatch(pattern, path):
            return name
    return "unknown"


class Answer:
    """A response to write: status, headers, body; or an event stream."""

    def __init__(self, status, body=b"", headers=None, obj=None, stream=None):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.obj = obj          # the JSON object behind body, for mutations
        self.stream = stream


def json_answer(status, obj, headers=None):
    return Answer(status, dumps(obj), dict({"Content-Type": "application/json"}, **(headers or {})), obj)


def error_answer(status, code, headers=None):
    if code is None:
        return Answer(status, b"", headers)
    return json_answer(status, {"error_code": code}, headers)


# The member order each client writes its bodies in: a listed order, or
# "sorted" (ascending byte order).
MEMBER_ORDER = {
    "scram_init": ["account_hash_hex", "username", "client_nonce"],
    "scram_final": ["handshake_id", "client_final", "device_id_hex", "path"],
    "register": ["account_hash_hex", "username", "salt_hex", "iterations", "stored_key_hex",
                 "server_key_hex", "invite_code"],
    "verifier": "sorted",
    "device_credential": "sorted",
    "push": ["blobs", "new_head"],
    "push_blob": ["blob_id_hex", "base_version", "content_nonce_hex", "ciphertext_b64", "tombstone",
                  "attachment_id_hex"],
    "push_head": ["prev_head_hash_hex", "record_b64"],
    "awareness_frame": ["room_id_hex", "frame_b64"],
}


class App:
    """Checks and applies one request under the server's lock."""

    def __init__(self, server):
        self.s = server

    def read_json(self, req):
        body = parse_strict_json(req.body)
        self.check_order(req.route, body)
        return body

    def check_order(self, what, obj):
        expected = MEMBER_ORDER.get(what)
        if expected is None or not self.s.config["strict"] or not isinstance(obj, dict):
            return
        keys = list(obj)
        if expected == "sorted":
            in_order = keys == sorted(keys)
        else:
            in_order = [k for k in keys if k in expected] == [k for k in expected if k in obj]
        if not in_order:
            self.s.violation("member_order", body=what, members=keys)

    # -- who is asking

    def bearer(self, req, allow_person=False):
        info = self.s.tokens.get(req.token) if req.token else None
        if info is None:
            raise Refusal(401, "unauthenticated")
        if info["kind"] == "person":
            rec = self.s.persons[info["person"]]["devices"].get(info["device"])
            if rec is not None and rec["revoked"]:
                raise Refusal(401, "device_revoked", {"x-error-code": "device_revoked"})
            if not allow_person:
                raise Refusal(401, "unauthenticated")
            req.device = info["device"]
            return info
        acct = self.s.accounts.get(info["account"])
        dev = acct.devices.get(info["device"]) if acct else None
        if dev is not None and dev["revoked"]:
            raise Refusal(401, "device_revoked", {"x-error-code": "device_revoked"})
        req.account = info["account"]
        req.device = info["device"]
        return info

    def as_person(self, req, info):
        """A person registers as an account whose hash is the person id
        (/auth/register, then a SCRAM login), so that account's token speaks
        for the person on the person plane, as one made by create_person."""
        if info["kind"] != "account":
            return info
        person = info["account"]
        acct = self.s.accounts[person]
        rec = self.s.persons.setdefault(person, {"token": req.token, "devices": acct.devices})
        rec["devices"] = acct.devices      # one device table: a revocation shows on both planes
        req.account = None
        return dict(info, kind="person", person=person, account=None)

    def scope(self, req, claim=False, meta_route=False):
        """The account a data-plane request acts on."""
        info = self.bearer(req, allow_person=True)
        ns = req.query.get("account")
        if ns is not None and not is_hex(ns, 32):
            raise Refusal(400, "bad_request")
        if info["kind"] in ("account", "member"):
            if ns is not None and ns != info["account"]:
                raise Refusal(403 if meta_route else 401, "forbidden" if meta_route else "unauthenticated")
            return self.s.accounts[info["account"]]
        if ns is None:
            raise Refusal(401, "unauthenticated")
        req.account = ns
        acct = self.s.accounts.get(ns)
        person = info["person"]
        unclaimed = acct is None or not (acct.members or acct.verifiers or acct.devices)
        if unclaimed:
            if claim:
                acct = self.s.account(ns)
                acct.owner = person
                acct.members[person] = "owner"
                return acct
            if meta_route:
                raise Refusal(404, "not_found")
            raise Refusal(401, "unauthenticated")
        if person not in acct.members:
            raise Refusal(403 if meta_route else 401, "forbidden" if meta_route else "unauthenticated")
        return acct

    def rate_limited(self, route):
        rule = self.s.config["rate_limit"].get(route)
        if not rule:
            return False
        now = time.monotonic() * 1000
        window = [t for t in self.s.rate.get(route, []) if now - t < rule.get("window_ms", 1000)]
        limited = len(window) >= rule["max"]
        if not limited:
            window.append(now)
        self.s.rate[route] = window
        return limited

    def handle(self, req, tls):
        if req.bad_query:
            raise Refusal(400, "bad_request")
        if self.rate_limited(req.route):
            raise Refusal(429, "rate_limited", {"Retry-After": "1"})
        name = "do_" + req.route
        handler = getattr(self, name, None)
        if handler is None:
            raise Refusal(404, "not_found")
        return handler(req, tls)

    def want(self, req, *methods):
        if req.method not in methods:
            raise Refusal(405, "method_not_allowed", {"Allow": ", ".join(methods)})

    # -- authentication

    def do_scram_init(self, req, tls):
        self.want(req, "POST")
        body = self.read_json(req)
        account = need_hex(body, "account_hash_hex", 32)
        username = need_str(body, "username")
        client_nonce = need_str(body, "client_nonce")
        if not client_nonce or "," in client_nonce or "," in username or "=" in username:
            raise Refusal(400, "bad_request")
        acct = self.s.accounts.get(account)
        verifier = acct.verifiers.get(username) if acct else None
        if verifier is None:
            raise Refusal(401, "unauthenticated")
        server_part = self.s.config["scram_server_nonce"] or secrets.token_hex(12)
        combined = client_nonce + server_part
        handshake = secrets.token_hex(16)
        self.s.handshakes[handshake] = {
            "account": account, "username": username, "client_nonce": client_nonce,
            "combined": combined, "verifier": verifier, "created": time.monotonic()}
        reply = {"handshake_id": handshake, "combined_nonce": combined,
                 "salt_hex": verifier["salt"].hex(), "iterations": verifier["iterations"]}
        if tls:
            reply["cbind"] = "tls-exporter"
        return json_answer(200, reply)

    def do_scram_final(self, req, tls):
        self.want(req, "POST")
        body = self.read_json(req)
        handshake_id = need_str(body, "handshake_id")
        client_final = need_str(body, "client_final")
        device = need_hex(body, "device_id_hex", 32)
        path = need_str(body, "path")
        if path not in ("password", "recovery"):
            raise Refusal(400, "bad_request")
        hs = self.s.handshakes.pop(handshake_id, None)   # single use, refused or not
        if hs is None or (time.monotonic() - hs["created"]) * 1000 > self.s.config["handshake_ttl_ms"]:
            raise Refusal(401, "unauthenticated")
        m = re.fullmatch(r"c=([A-Za-z0-9+/=]*),r=([^,]*),p=([A-Za-z0-9+/=]+)", client_final)
        if m is None:
            raise Refusal(400, "bad_request")
        cbind = b64decode_strict(m.group(1))
        gs2 = self.s.config["scram_gs2_header"]
        if gs2 is not None:
            binding_ok = cbind == gs2.encode("ascii")
        elif tls:
            binding_ok = cbind.startswith(b"p=tls-exporter,,") and len(cbind) == 16 + 32
        else:
            binding_ok = cbind == b"p=tls-exporter,,"
        if not binding_ok or m.group(2) != hs["combined"]:
            raise Refusal(401, "unauthenticated")
        proof = b64decode_strict(m.group(3))
        verifier = hs["verifier"]
        auth_message = ("n=%s,r=%s,r=%s,s=%s,i=%d,c=%s,r=%s" % (
            hs["username"], hs["client_nonce"], hs["combined"], b64(verifier["salt"]),
            verifier["iterations"], m.group(1), m.group(2))).encode("utf-8")
        signature = hmac.new(verifier["stored_key"], auth_message, hashlib.sha256).digest()
        if len(proof) != len(signature):
            raise Refusal(401, "unauthenticated")
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if not hmac.compare_digest(hashlib.sha256(client_key).digest(), verifier["stored_key"]):
            raise Refusal(401, "unauthenticated")
        if hs["username"].startswith("dev:") and hs["username"] != "dev:" + device:
            raise Refusal(401, "unauthenticated")
        server_signature = hmac.new(verifier["server_key"], auth_message, hashlib.sha256).digest()
        acct = self.s.accounts[hs["account"]]
        return self.admit(acct, device, b64(server_signature))

    def admit(self, acct, device, server_signature):
        if acct.frozen:
            raise Refusal(403, "frozen")
        rec = acct.devices.get(device)
        if rec is not None and rec["revoked"]:
            raise Refusal(401, "device_revoked", {"x-error-code": "device_revoked"})
        if rec is None:
            limit = acct.max_devices if acct.max_devices is not None else self.s.config["max_devices"]
            if limit and len(acct.live_devices()) >= limit:
                raise Refusal(403, "device_limit")
            first = not any(r["approved"] for r in acct.devices.values())
            rec = {"approved": first, "revoked": False}
            acct.devices[device] = rec
        if not rec["approved"]:
            if self.s.config["pending_approval"]:
                raise Refusal(403, "pending_approval")
            return json_answer(200, {"approved": False, "server_signature_b64": server_signature})
        token = self.s.mint_token(acct.key, device)
        return json_answer(200, {"approved": True, "token_hex": token,
                                 "server_signature_b64": server_signature})

    def read_verifier(self, body):
        salt = body.get("salt_hex")
        if not isinstance(salt, str) or not salt or len(salt) % 2 or not is_hex(salt, len(salt)):
            raise Refusal(400, "bad_request")
        iterations = need_int(body, "iterations")
        if iterations == 0:
            raise Refusal(400, "bad_request")
        return {"salt": bytes.fromhex(salt), "iterations": iterations,
                "stored_key": bytes.fromhex(need_hex(body, "stored_key_hex", 64)),
                "server_key": bytes.fromhex(need_hex(body, "server_key_hex", 64))}

    def do_register(self, req, tls):
        self.want(req, "POST")
        body = self.read_json(req)
        account = need_hex(body, "account_hash_hex", 32)
        if need_str(body, "username") != account:
            raise Refusal(400, "bad_request")
        verifier = self.read_verifier(body)
        code = need_str(body, "invite_code", optional=True)
        if code == "":
            raise Refusal(400, "bad_request")    # an empty code is left out, never sent
        acct = self.s.accounts.get(account)
        if acct is not None and account in acct.verifiers:
            raise Refusal(409, "already_registered")
        if self.s.config["invite_required"]:
            if code is None:
                raise Refusal(403, "invite_code_required")
            if code not in self.s.config["invite_codes"]:
                raise Refusal(403, "invite_code_invalid")
        self.s.account(account).verifiers[account] = verifier
        return json_answer(200, {})

    def do_verifier(self, req, tls):
        self.want(req, "POST")
        self.bearer(req)
        body = self.read_json(req)
        if need_str(body, "username") != req.account:
            raise Refusal(400, "bad_request")
        self.s.accounts[req.account].verifiers[req.account] = self.read_verifier(body)
        return json_answer(200, {})

    def do_device_credential(self, req, tls):
        self.want(req, "POST")
        self.bearer(req)
        body = self.read_json(req)
        device = need_hex(body, "device_id_hex", 32)
        username = need_str(body, "username")
        if username != "dev:" + device:
            raise Refusal(400, "bad_request")
        verifier = self.read_verifier(body)
        acct = self.s.accounts[req.account]
        if username in acct.verifiers:
            raise Refusal(409, "already_installed")
        acct.verifiers[username] = verifier
        return json_answer(200, {})

    def device_table(self, req):
        """The devices the bearer's account holds: a vault account's or a person's."""
        info = self.bearer(req, allow_person=True)
        if info["kind"] == "person":
            return self.s.persons[info["person"]]["devices"]
        return self.s.accounts[req.account].devices

    def do_devices(self, req, tls):
        self.want(req, "GET")
        devices = self.device_table(req)
        return json_answer(200, {"devices": [
            {"device_id_hex": d, "approved": rec["approved"], "retired": rec["revoked"],
             "is_current": d == req.device} for d, rec in sorted(devices.items())]})

    def device_action(self, req):
        self.want(req, "POST")
        devices = self.device_table(req)
        body = self.read_json(req)
        device = need_hex(body, "device_id_hex", 32)
        rec = devices.get(device)
        if rec is None:
            raise Refusal(404, "not_found")
        return rec

    def do_approve(self, req, tls):
        self.device_action(req)["approved"] = True
        return json_answer(200, {})

    def do_revoke(self, req, tls):
        self.device_action(req)["revoked"] = True
        return json_answer(200, {})

    def do_account_status(self, req, tls):
        self.want(req, "GET")
        info = self.bearer(req, allow_person=True)
        if info["kind"] == "person":
            owned = [a for a in self.s.accounts.values() if info["person"] in a.members]
            return json_answer(200, {
                "stored_bytes": sum(a.stored_bytes() for a in owned), "device_count": 1,
                "frozen": False, "quota_bytes": 0, "max_devices": 0, "person": True,
                "vault_count": len(owned)})
        acct = self.s.accounts[req.account]
        return json_answer(200, {
            "stored_bytes": acct.stored_bytes(), "device_count": len(acct.live_devices()),
            "frozen": acct.frozen, "quota_bytes": acct.quota or 0,
            "max_devices": acct.max_devices or self.s.config["max_devices"],
            "person": False, "vault_count": 1})

    # -- vault.meta

    def do_vault_meta(self, req, tls):
        self.want(req, "GET", "PUT")
        if req.token is None and req.method == "GET":
            ns = req.query.get("account")
            if self.s.config["upper_case_accounts"] and isinstance(ns, str):
                ns = ns.lower()
            if not is_hex(ns, 32):
                raise Refusal(400, "bad_request")
            acct = self.s.accounts.get(ns)
            if acct is None or acct.meta is None:
                raise Refusal(404, "not_found")
            return Answer(200, acct.meta, {"Content-Type": "application/octet-stream"})
        acct = self.scope(req, claim=req.method == "PUT", meta_route=True)
        if req.method == "GET":
            if acct.meta is None:
                raise Refusal(404, "not_found")
            return Answer(200, acct.meta, {"Content-Type": "application/octet-stream"})
        acct.meta = bytes(req.body)
        return json_answer(200, {})

    # -- data plane

    def do_pull(self, req, tls):
        self.want(req, "GET")
        acct = self.scope(req)
        raw = req.query.get("cursor")
        if raw is None or not re.fullmatch(r"0|[1-9][0-9]*", raw) or int(raw) >= 1 << 64:
            raise Refusal(400, "bad_request")
        cursor = int(raw)
        reconcile = req.query.get("reconcile")
        if reconcile not in (None, "1") or set(req.query) - {"cursor", "reconcile", "account"}:
            raise Refusal(400, "bad_request")
        if 0 < cursor < acct.cursor_threshold:
            raise Refusal(410, "cursor_expired")
        walker = req.device if req.device is not None else ("token", req.token)
        if self.s.config["strict"] and not (cursor and acct.last_next.get(walker) == cursor):
            # A new walk may begin where the last one did (a client that
            # keeps its cursor until every listed change is applied lists
            # them again), never before it; a walk from 0 (a reconcile after
            # an expired cursor) starts afresh.
            seen = acct.walk_start.get(walker, 0)
            if 0 < cursor < seen and (acct.key, cursor) not in self.s.mutated_cursors:
                self.s.violation("cursor_went_back", account=acct.key, device=req.device,
                                 cursor=cursor, earlier=seen)
            else:
                acct.walk_start[walker] = cursor
        rows = sorted((b for b in acct.blobs.items() if b[1]["seq"] > cursor), key=lambda b: b[1]["seq"])
        if reconcile:
            rows = [b for b in rows if not b[1]["reclaimed"]]
        page = rows[:self.s.config["page_size"]]
        last_page = len(rows) <= len(page)
        metas = []
        for bid, b in page:
            meta = {"uuid_hex": bid, "version": b["version"], "content_nonce_hex": b["nonce"],
                    "size": b["size"]}
            if b["att"] is not None:
                meta["attachment_id_hex"] = b["att"]
            metas.append(meta)
        reply = {"metas": metas, "next_cursor": page[-1][1]["seq"] if page else cursor}
        acct.last_next[walker] = reply["next_cursor"]
        if acct.head is not None and (last_page or self.s.config["head_on_every_page"]):
            reply["head"] = {"record_b64": b64(acct.head["record"]), "head_id_hex": acct.head["id"]}
        else:
            reply["head"] = None
        return json_answer(200, reply)

    def do_push(self, req, tls, keep=None):
        self.want(req, "POST")
        acct = self.scope(req)
        body = self.read_json(req)
        if set(body) - {"blobs", "new_head"} or not isinstance(body.get("blobs"), list):
            raise Refusal(400, "bad_request")
        blobs = []
        seen = set()
        for item in body["blobs"]:
            if not isinstance(item, dict) or set(item) - {
                    "blob_id_hex", "base_version", "content_nonce_hex", "ciphertext_b64",
                    "tombstone", "attachment_id_hex"}:
                raise Refusal(400, "bad_request")
            self.check_order("push_blob", item)
            bid = need_hex(item, "blob_id_hex", 32)
            if bid in seen:
                raise Refusal(400, "bad_request")
            seen.add(bid)
            tomb = item.get("tombstone", False)
            if tomb is not True and "tombstone" in item:
                raise Refusal(400, "bad_request")   # sent only when true
            blobs.append({"id": bid, "base": need_int(item, "base_version"),
                          "nonce": need_hex(item, "content_nonce_hex", 48),
                          "ct": b64decode_strict(need_str(item, "ciphertext_b64")),
                          "tombstone": tomb,
                          "att": need_hex(item, "attachment_id_hex", 64, optional=True)})
        new_head = body.get("new_head")
        if new_head is not None:
            if not isinstance(new_head, dict) or set(new_head) != {"prev_head_hash_hex", "record_b64"}:
                raise Refusal(400, "bad_request")
            self.check_order("push_head", new_head)
            prev = need_hex(new_head, "prev_head_hash_hex", 64)
            record = b64decode_strict(need_str(new_head, "record_b64"))
            if not record:
                raise Refusal(400, "bad_request")
        if acct.frozen:
            raise Refusal(403, "frozen")
        for b in blobs:
            current = acct.blobs.get(b["id"])
            if b["base"] != (current["version"] if current else 0):
                raise Refusal(409, "blob_stale")
        if new_head is not None:
            current_id = acct.head["id"] if acct.head else ZERO_HEAD
            if prev != current_id:
                if self.s.config["strict"] and prev != ZERO_HEAD and prev not in acct.heads:
                    self.s.violation("head_parent_unknown", account=acct.key, prev=prev)
                raise Refusal(409, "head_stale")
        for b in blobs:
            if b["att"] is None:
                continue
            if b["att"][:32] != b["id"]:
                raise Refusal(400, "bad_request")
            att = acct.attachments.get(b["att"])
            if att is None or len(att["data"]) != att["total"]:
                raise Refusal(409, "attachment_incomplete")
        if keep is not None:
            blobs = blobs[:keep]
        growth = sum(len(b["ct"]) - (acct.blobs[b["id"]]["size"] if b["id"] in acct.blobs else 0)
                     for b in blobs)
        if acct.quota is not None and acct.stored_bytes() + growth > acct.quota:
            raise Refusal(507, "quota_exceeded")
        if self.s.config["strict"]:
            self.strict_blob_checks(acct, blobs)
        results = []
        for b in blobs:
            acct.seq += 1
            acct.blobs[b["id"]] = {"version": acct.seq, "nonce": b["nonce"], "size": len(b["ct"]),
                                   "ct": b["ct"], "tombstone": b["tombstone"], "att": b["att"],
                                   "seq": acct.seq, "reclaimed": False}
            results.append({"blob_id_hex": b["id"], "version": acct.seq})
        if new_head is not None:
            head_id = hashlib.sha256(record).hexdigest()
            acct.head = {"record": record, "id": head_id}
            acct.heads[head_id] = record
            acct.head_history.append(head_id)
        if results or new_head is not None:
            self.s.deliver(acct.key, "poke", "poke", skip_device=req.device)
        return json_answer(200, {"results": results,
                                 "head_id_hex": acct.head["id"] if acct.head else ""})

    def strict_blob_checks(self, acct, blobs):
        for b in blobs:
            carried = content_nonce_of(b["ct"])
            if carried is not None and carried.hex() != b["nonce"]:
                self.s.violation("blob_nonce_mismatch", account=acct.key, blob=b["id"],
                                 declared=b["nonce"], carried=carried.hex())
            if b["att"] is not None and not b["tombstone"]:   # a tombstone carries no bytes
                data = bytes(acct.attachments[b["att"]]["data"])
                inner = content_nonce_of(data)
                held = inner.hex() == b["nonce"] if inner is not None else bytes.fromhex(b["nonce"]) in data
                if not held:
                    self.s.violation("attachment_nonce_missing", account=acct.key, blob=b["id"],
                                     attachment=b["att"], declared=b["nonce"])

    def do_blob(self, req, tls):
        self.want(req, "GET")
        acct = self.scope(req)
        bid = req.query.get("id")
        if not is_hex(bid, 32) or set(req.query) - {"id", "account"}:
            raise Refusal(400, "bad_request")
        if bid in acct.retired_ids and self.s.config["retired_ids_gone"]:
            raise Refusal(410, "namespace_retired")
        blob = acct.blobs.get(bid)
        if blob is None:
            raise Refusal(404, "not_found")
        if blob["reclaimed"]:
            raise Refusal(410, "blob_reclaimed")
        return json_answer(200, {"ciphertext_b64": b64(blob["ct"])})

    def do_blobs(self, req, tls):
        if self.s.config["batch_route"] != "on":
            raise Refusal(int(self.s.config["batch_off_status"]), "not_found")
        self.want(req, "POST")
        acct = self.scope(req)
        body = self.read_json(req)
        ids = body.get("blob_ids_hex")
        if set(body) != {"blob_ids_hex"} or not isinstance(ids, list) or len(ids) > 256:
            raise Refusal(400, "bad_request")
        served, omitted = [], []
        for bid in ids:
            if not is_hex(bid, 32):
                raise Refusal(400, "bad_request")
            blob = acct.blobs.get(bid)
            if blob is None:
                omitted.append({"blob_id_hex": bid, "error_code": "not_found"})
            elif blob["reclaimed"]:
                omitted.append({"blob_id_hex": bid, "error_code": "blob_reclaimed"})
            else:
                served.append({"blob_id_hex": bid, "ciphertext_b64": b64(blob["ct"])})
        return json_answer(200, {"blobs": served, "omitted": omitted})

    def do_attachment(self, req, tls):
        self.want(req, "HEAD", "PUT", "GET")
        acct = self.scope(req)
        aid = req.path[len("/attachments/"):]
        if not is_hex(aid, 64):
            raise Refusal(400, "bad_request")
        att = acct.attachments.get(aid)
        if req.method == "HEAD":
            if att is None:
                raise Refusal(404, None)
            return Answer(200, b"", attachment_headers(att))
        if req.method == "PUT":
            return self.attachment_put(req, acct, aid, att)
        if att is None or not att["data"]:
            raise Refusal(404, "not_found")
        data = bytes(att["data"])
        rng = req.headers.get("Range")
        if rng is None:
            return Answer(200, data, {"Content-Type": "application/octet-stream"})
        m = re.fullmatch(r"bytes=([0-9]+)-([0-9]+)", rng)
        if m is None or int(m.group(1)) > int(m.group(2)):
            raise Refusal(400, "bad_request")
        first, last = int(m.group(1)), int(m.group(2))
        if first >= len(data):
            raise Refusal(416, "range_not_satisfiable", {"Content-Range": "bytes */%d" % len(data)})
        last = min(last, len(data) - 1)
        return Answer(206, data[first:last + 1], {
            "Content-Type": "application/octet-stream",
            "Content-Range": "bytes %d-%d/%d" % (first, last, att["total"])})

    def attachment_put(self, req, acct, aid, att):
        offset, total = req.query.get("offset"), req.query.get("total")
        if (offset is None or total is None or not offset.isdigit() or not total.isdigit()
                or set(req.query) - {"offset", "total", "account"}):
            raise Refusal(400, "bad_request")
        offset, total = int(offset), int(total)
        held = len(att["data"]) if att else 0
        if (att is not None and att["total"] != total) or offset != held:
            raise Refusal(409, "offset_mismatch", {"x-uploaded-length": str(held)})
        if held + len(req.body) > total:
            raise Refusal(400, "bad_request")
        if acct.quota is not None and acct.stored_bytes() + len(req.body) > acct.quota:
            raise Refusal(507, "quota_exceeded")
        if att is None:
            att = acct.attachments[aid] = {"data": bytearray(), "total": total}
        att["data"] += req.body
        return Answer(200, b"", attachment_headers(att))

    def do_poke(self, req, tls):
        self.want(req, "GET")
        acct = self.scope(req)
        return Answer(200, stream=Stream("poke", acct.key, req.device, set(), {}))

    def do_awareness(self, req, tls):
        self.want(req, "GET", "POST")
        acct = self.scope(req)
        if req.method == "GET":
            rooms = req.query.get("rooms")
            room_set = set(rooms.split(",")) if rooms else set()
            if any(not is_hex(r, 32) for r in room_set):
                raise Refusal(400, "bad_request")
            return Answer(200, stream=Stream("awareness", acct.key, req.device, room_set, {}))
        body = self.read_json(req)
        frames = body.get("frames")
        if set(body) != {"frames"} or not isinstance(frames, list):
            raise Refusal(400, "bad_request")
        for frame in frames:
            if not isinstance(frame, dict) or set(frame) != {"room_id_hex", "frame_b64"}:
                raise Refusal(400, "bad_request")
            self.check_order("awareness_frame", frame)
            need_hex(frame, "room_id_hex", 32)
            b64decode_strict(frame["frame_b64"])
        for frame in frames:
            self.s.deliver(acct.key, dumps(frame).decode("ascii"), "awareness", room=frame["room_id_hex"])
        return json_answer(200, {"accepted": len(frames)})

    # -- person accounts

    def do_b2b(self, req, tls):
        info = self.bearer(req, allow_person=True)
        parts = req.path.split("/")[2:]
        # The routes only a person calls; a vault's device token binding an
        # owner under /b2b/vaults/{acct} stays the vault's.
        if parts == ["vaults"] or (parts and parts[0] == "invites" and not (parts == ["invites"] and req.method == "POST")):
            info = self.as_person(req, info)
        # Under another vault's routes (its group package, a profile) an
        # account token speaks for the person it belongs to, as a real
        # server's person token does.
        elif len(parts) >= 3 and parts[0] == "vaults" and info["kind"] == "account" and info["account"] != parts[1]:
            info = self.as_person(req, info)
        person = info["person"]
        if parts == ["vaults"]:
            self.want(req, "GET")
            if info["kind"] != "person":
                raise Refusal(401, "unauthenticated")
            return json_answer(200, {"vaults": [
                {"account_hash_hex": key, "role": acct.members[person]}
                for key, acct in sorted(self.s.accounts.items()) if person in acct.members]})
        if parts and parts[0] == "invites":
            return self.b2b_invites(req, info, parts[1:])
        if len(parts) >= 3 and parts[0] == "vaults":
            return self.b2b_vault(req, info, parts[1], parts[2:])
        raise Refusal(404, "not_found")

    def strict_body(self, req, empty=False):
        """The request's JSON body (keys in byte order), or nothing for a
        request that must have none; a client fault is recorded and refused."""
        if empty:
            if req.body:
                self.s.violation("body_not_empty", path=req.target)
                raise Refusal(400, "bad_request")
            return None
        try:
            body = parse_strict_json(req.body)
        except Refusal:
            self.s.violation("body_not_strict", path=req.target)
            raise
        if list(body) != sorted(body):
            self.s.violation("member_order", body=req.route, members=list(body))
        return body

    def owner_member(self, info, key):
        """The bearer is an owner's member token of this vault."""
        acct = self.s.accounts.get(key)
        return (acct is not None and info["kind"] == "member" and info["account"] == key
                and acct.members.get(info["person"]) == "owner")

    def b2b_invites(self, req, info, rest):
        person = info["person"] if info["kind"] == "person" else None
        invites = self.s.invites
        if rest == []:
            self.want(req, "GET", "POST")
            if req.method == "GET":
                self.strict_body(req, empty=True)
                if person is None:
                    raise Refusal(401, "unauthenticated")
                return json_answer(200, {"invites": [
                    {"invite_id_hex": iid, "vault_account_hash_hex": inv["vault"], "claimed": inv["claimed"]}
                    for iid, inv in invites.items() if inv["recipient"] == person]})
            body = self.strict_body(req)
            if set(body) != {"payload_b64", "recipient_person_id_hex"}:
                raise Refusal(400, "bad_request")
            payload = b64decode_strict(body["payload_b64"])
            recipient = need_hex(body, "recipient_person_id_hex", 32)
            if info["kind"] != "member" or not self.owner_member(info, info["account"]):
                raise Refusal(403, "forbidden")
            iid = secrets.token_hex(16)
            invites[iid] = {"vault": info["account"], "recipient": recipient, "payload": payload,
                            "claimed": False, "declined": False}
            return json_answer(200, {"invite_id_hex": iid})
        if len(rest) not in (1, 2) or (len(rest) == 2 and rest[1] != "claim"):
            raise Refusal(404, "not_found")
        self.strict_body(req, empty=True)
        if person is None:
            raise Refusal(401, "unauthenticated")
        inv = invites.get(urllib.parse.unquote(rest[0]))
        if len(rest) == 1:
            self.want(req, "DELETE")
            if inv is None or inv["recipient"] != person:
                raise Refusal(404, "not_found")
            if inv["claimed"]:
                raise Refusal(409, "conflict")
            inv["declined"] = True
            return json_answer(200, {})
        self.want(req, "POST")
        if inv is None:
            raise Refusal(404, "not_found")
        if inv["recipient"] != person or inv["declined"]:
            raise Refusal(409, "conflict")
        acct = self.s.account(inv["vault"])
        acct.members.setdefault(person, "member")
        inv["claimed"] = True
        package = acct.packages.get(person)
        if self.s.config["claim_serves_invite_payload"]:
            package = None
        token = self.s.mint_token(inv["vault"], None, kind="member", person=person)
        vault = inv["vault"].upper() if self.s.config["upper_case_accounts"] else inv["vault"]
        return json_answer(200, {"token_hex": token,
                                 "payload_b64": b64(package["package"] if package else inv["payload"]),
                                 "vault_account_hash_hex": vault})

    def b2b_vault(self, req, info, key, rest):
        acct = self.s.accounts.get(key)
        person = info["person"]
        owner = self.owner_member(info, key)
        if rest == ["invites"]:
            self.want(req, "GET")
            self.strict_body(req, empty=True)
            legacy_member = acct is not None and (
                (info["kind"] == "person" and person in acct.members)
                or (info["kind"] == "account" and info["account"] == key))
            if not (owner or legacy_member):
                raise Refusal(403, "forbidden")
            return json_answer(200, {"invites": [
                {"invite_id_hex": iid, "recipient_person_id_hex": inv["recipient"],
                 "claimed": inv["claimed"], "declined": inv["declined"]}
                for iid, inv in self.s.invites.items() if inv["vault"] == key]})
        if len(rest) == 2 and rest[0] == "profiles" and is_hex(rest[1], 32):
            self.want(req, "GET", "PUT")
            member = acct is not None and (
                (person is not None and person in acct.members)
                or (info["kind"] == "account" and info["account"] == key))
            if not member:
                raise Refusal(403, "forbidden")
            if req.method == "PUT":
                acct.profiles[rest[1]] = bytes(req.body)
                return json_answer(200, {})
            if rest[1] not in acct.profiles:
                raise Refusal(404, "not_found")
            return Answer(200, acct.profiles[rest[1]], {"Content-Type": "application/octet-stream"})
        if rest == ["members"]:
            self.want(req, "POST")
            body = self.strict_body(req)
            if set(body) != {"person_id_hex", "role"} or body["role"] != "owner":
                raise Refusal(400, "bad_request")
            bound = need_hex(body, "person_id_hex", 32)
            device_of_vault = info["kind"] == "account" and info["account"] == key
            person_of_vault = (info["kind"] == "person" and bound == person and acct is not None
                               and (acct.owner == person or acct.members.get(person) == "owner"))
            if not (device_of_vault or person_of_vault):
                raise Refusal(403, "forbidden")
            acct = self.s.account(key)
            acct.members[bound] = "owner"
            if acct.owner is None:
                acct.owner = bound
            return json_answer(200, {"token_hex": self.s.mint_token(key, None, kind="member", person=bound)})
        if len(rest) == 2 and rest[0] == "members":
            self.want(req, "DELETE")
            self.strict_body(req, empty=True)
            if not owner:
                raise Refusal(403, "forbidden")
            gone = urllib.parse.unquote(rest[1])
            revoked = [t for t, i in self.s.tokens.items()
                       if i["kind"] == "member" and i["account"] == key and i["person"] == gone]
            if gone not in acct.members and not revoked:
                raise Refusal(404, "not_found")
            for t in revoked:
                del self.s.tokens[t]
            acct.members.pop(gone, None)
            # A removed member is served no group key any more, old or new.
            acct.packages.pop(gone, None)
            self.s.revocations.append({"account": key, "person": gone, "tokens": len(revoked)})
            return json_answer(200, {})
        if rest == ["retire"]:
            self.want(req, "POST")
            body = self.strict_body(req)
            if set(body) != {"namespace_id_hex", "namespace_kind", "reclaim_sync_ids_hex",
                             "replacement_epoch", "retired_epoch"} or body["namespace_id_hex"] != key \
                    or body["namespace_kind"] != "group-key":
                raise Refusal(400, "bad_request")
            ids = body["reclaim_sync_ids_hex"]
            if not isinstance(ids, list) or not all(is_hex(i, 32) for i in ids):
                raise Refusal(400, "bad_request")
            retired, replacement = need_int(body, "retired_epoch"), need_int(body, "replacement_epoch")
            if not owner:
                raise Refusal(403, "forbidden")
            acct.retired_ids.update(ids)
            self.s.retirements.append({"account": key, "retired_epoch": retired,
                                       "replacement_epoch": replacement, "reclaim_sync_ids_hex": ids})
            return json_answer(200, {})
        if len(rest) == 2 and rest[0] == "group-packages":
            self.want(req, "GET", "PUT")
            target = urllib.parse.unquote(rest[1])
            if req.method == "PUT":
                body = self.strict_body(req)
                if set(body) != {"epoch", "package_b64"}:
                    raise Refusal(400, "bad_request")
                epoch = need_int(body, "epoch")
                package = b64decode_strict(body["package_b64"])
                if not owner:
                    raise Refusal(403, "forbidden")
                held = acct.packages.get(target)
                if held is None or epoch >= held["epoch"]:
                    acct.packages[target] = {"epoch": epoch, "package": package}
                return json_answer(200, {})
            self.strict_body(req, empty=True)
            if not (owner or (info["kind"] in ("person", "member") and person == target)):
                raise Refusal(403, "forbidden")
            held = acct.packages.get(target) if acct is not None else None
            if held is None:
                raise Refusal(404, "not_found")
            return json_answer(200, {"epoch": held["epoch"], "package_b64": b64(held["package"])})
        raise Refusal(404, "not_found")


def attachment_headers(att):
    headers = {"x-uploaded-length": str(len(att["data"]))}
    if len(att["data"]) == att["total"]:
        headers["x-complete"] = "1"
    return headers


# ---------------------------------------------------------------- mutations


def _walk_hex(text, length, fn, count=None):
    pattern = re.compile(r'"([0-9a-f]{%d})"' % length)
    done = [0]

    def sub(m):
        if count is not None and done[0] >= count:
            return m.group(0)
        done[0] += 1
        return '"' + fn(m.group(1)) + '"'
    return pattern.sub(sub, text)


def mutate(server, req, answer, action):
    """Bends a computed answer the way the rule says. A refusal, or an answer
    without what the mutation bends, passes unchanged."""
    what = action.get("what")
    obj = answer.obj
    if not 200 <= answer.status < 300:
        return
    if what == "upper_hex":
        text = answer.body.decode("utf-8")
        for length in (64, 48, 32):
            text = _walk_hex(text, length, str.upper)
        answer.body = text.encode("utf-8")
    elif what == "short_id":
        answer.body = _walk_hex(answer.body.decode("utf-8"), 32, lambda h: h[:31], 1).encode("utf-8")
    elif what == "unknown_member" and isinstance(obj, dict):
        obj["x_unknown_member"] = {"nested": [1, 2]}
        for value in obj.values():
            if isinstance(value, list):
                for item in value:
                    if isinstance(item, dict):
                        item["x_unknown_member"] = True
        answer.body = dumps(obj)
    elif what == "duplicate_member" and isinstance(obj, dict) and obj:
        key = next(iter(obj))
        text = dumps(obj).decode("utf-8")
        answer.body = ("{" + dumps({key: obj[key]}).decode("utf-8")[1:-1] + "," + text[1:]).encode("utf-8")
    elif what == "no_size" and obj and "metas" in obj:
        for meta in obj["metas"]:
            meta.pop("size", None)
        answer.body = dumps(obj)
    elif what == "wrong_nonce" and obj:
        def bend(ct_b64):
            data = bytearray(base64.b64decode(ct_b64))
            at = nonce_region(bytes(data))
            if len(data) > at:
                data[at] ^= 0xFF
            return b64(bytes(data))
        if "ciphertext_b64" in obj:
            obj["ciphertext_b64"] = bend(obj["ciphertext_b64"])
        for entry in obj.get("blobs", []) if isinstance(obj.get("blobs"), list) else []:
            if "ciphertext_b64" in entry:
                entry["ciphertext_b64"] = bend(entry["ciphertext_b64"])
        for meta in obj.get("metas", []):
            meta["content_nonce_hex"] = "%048x" % (int(meta["content_nonce_hex"], 16) ^ 1)
        answer.body = dumps(obj)
    elif what == "head_id_mismatch" and obj:
        if obj.get("head"):
            obj["head"]["head_id_hex"] = hashlib.sha256(b"another" + obj["head"]["head_id_hex"].encode()).hexdigest()
        if obj.get("head_id_hex"):
            obj["head_id_hex"] = hashlib.sha256(b"another" + obj["head_id_hex"].encode()).hexdigest()
        answer.body = dumps(obj)
    elif what == "garbage_head" and obj and obj.get("head"):
        garbage = secrets.token_bytes(max(64, len(base64.b64decode(obj["head"]["record_b64"]))))
        obj["head"] = {"record_b64": b64(garbage), "head_id_hex": hashlib.sha256(garbage).hexdigest()}
        answer.body = dumps(obj)
    elif what == "omit_batch_ids" and obj and obj.get("blobs"):
        obj["blobs"] = obj["blobs"][1:]
        answer.body = dumps(obj)
    elif what == "omit_first_not_found" and obj and obj.get("blobs"):
        first = obj["blobs"].pop(0)
        obj["omitted"].append({"blob_id_hex": first["blob_id_hex"], "error_code": "not_found"})
        answer.body = dumps(obj)
    elif what == "extra_batch_ids" and obj is not None and "blobs" in obj:
        obj["blobs"].append({"blob_id_hex": secrets.token_hex(16), "ciphertext_b64": b64(secrets.token_bytes(48))})
        answer.body = dumps(obj)
    elif what == "omit_from_listing" and obj and "metas" in obj:
        target = action.get("blob")
        kept = [m for m in obj["metas"] if target is not None and m["uuid_hex"] != target]
        obj["metas"] = kept if target is not None else obj["metas"][1:]
        answer.body = dumps(obj)
    elif what in ("cursor_runaway", "cursor_below") and obj and "next_cursor" in obj:
        cursor = int(req.query.get("cursor", "0"))
        if what == "cursor_runaway":
            obj["next_cursor"] = max(cursor, obj["next_cursor"]) + 1
        else:
            obj["next_cursor"] = max(cursor - 1, 0)
        with server.lock:
            server.mutated_cursors.add((req.account, obj["next_cursor"]))
        answer.body = dumps(obj)
    elif what == "uploaded_length_huge":
        answer.headers["x-uploaded-length"] = str(1 << 63)
    elif what == "long_206" and answer.status == 206:
        answer.body = answer.body + b"\x00"
    elif what == "200_for_206" and answer.status == 206:
        acct = server.accounts[req.account]
        answer.body = bytes(acct.attachments[req.path[len("/attachments/"):]]["data"])
        answer.status = 200
        answer.headers.pop("Content-Range", None)
    elif what == "no_uploaded_length":
        answer.headers.pop("x-uploaded-length", None)
    elif what == "no_next_cursor" and obj and "next_cursor" in obj:
        del obj["next_cursor"]
        answer.body = dumps(obj)
    elif what == "undecodable_head" and obj and obj.get("head"):
        obj["head"]["record_b64"] = "not base64!"
        answer.body = dumps(obj)
    elif what == "null_attachment_id" and obj and "metas" in obj:
        for meta in obj["metas"]:
            meta.setdefault("attachment_id_hex", None)
        answer.body = dumps(obj)


def fault_answer(action):
    status = int(action.get("status", 500))
    code = action.get("error_code")
    headers = dict(action.get("headers", {}))
    if code == "device_revoked":
        headers.setdefault("x-error-code", "device_revoked")
    body_kind = action.get("body", "json" if code else "empty")
    if body_kind == "json":
        return json_answer(status, {"error_code": code or "injected"}, headers)
    if body_kind == "html":
        return Answer(status, HTML_BODY, dict({"Content-Type": "text/html"}, **headers))
    if body_kind == "raw":
        return Answer(status, action.get("raw", "").encode("utf-8"), headers)
    if body_kind == "fill":
        return Answer(status, b" " * int(action.get("bytes", 0)), headers)
    return Answer(status, b"", headers)


# ---------------------------------------------------------------- HTTP


REASONS = {200: "OK", 206: "Partial Content", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 409: "Conflict",
           410: "Gone", 413: "Payload Too Large", 416: "Range Not Satisfiable",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable",
           507: "Insufficient Storage"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-sync"

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve()

    do_PUT = do_POST = do_HEAD = do_DELETE = do_GET

    def read_body(self, max_body):
        if self.headers.get("Transfer-Encoding"):
            raise Refusal(400, "bad_request")
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.isdigit():
            raise Refusal(400, "bad_request")
        length = int(length)
        if length > max_body:
            # Read and drop the body first: closing on unread bytes resets the
            # connection, and the client would lose the answer.
            self.close_connection = True
            self.connection.settimeout(2)
            try:
                while length > 0:
                    chunk = self.rfile.read(min(length, 1 << 16))
                    if not chunk:
                        break
                    length -= len(chunk)
            except OSError:
                pass
            raise Refusal(413, "payload_too_large")
        data = self.rfile.read(length)
        if len(data) != length:
            self.close_connection = True
            raise ConnectionError("short body")
        return data

    def serve(self):
        srv = self.server.fake
        app = App(srv)
        fired = []
        answer = None
        dropped = False
        try:
            body = self.read_body(srv.config["max_body"])
        except Refusal as r:
            body, answer = b"", error_answer(r.status, r.code, r.headers)
        except ConnectionError:
            return
        req = Request(self.command, self.path, self.headers, body)
        if srv.config["strict"]:
            self.check_framing(srv, req)
        info = srv.tokens.get(req.token) if req.token else None
        if info is not None:
            req.account = info["account"] or req.query.get("account")
            req.device = info["device"]
        with srv.lock:
            before = srv.faults_for(req, "before") if answer is None else []
        after_rules = []
        for rule in before:
            fired.append(rule.id)
            kind = rule.action["kind"]
            if self.pause(srv, req, rule):
                continue
            if kind == "status":
                answer = fault_answer(rule.action)
            elif kind in ("drop", "reset"):
                self.finish_log(srv, req, None, fired)
                self.lose(kind == "reset")
                return
            else:
                after_rules.append(rule)   # shapes of the answer, decided now
        if answer is None:
            with srv.lock:
                # Rules of the after phase count only requests that get applied.
                later = srv.faults_for(req, "after")
                try:
                    keep = next((r.action.get("keep", 1) for r in after_rules + later
                                 if r.action.get("what") == "accept_subset"), None)
                    if keep is not None:
                        answer = app.do_push(req, self.server.tls, keep=keep)
                    else:
                        answer = app.handle(req, self.server.tls)
                except Refusal as r:
                    answer = error_answer(r.status, r.code, r.headers)
                if answer.stream is not None:
                    srv.streams.append(answer.stream)
            after_rules += later
        for rule in after_rules:
            if rule.id not in fired:
                fired.append(rule.id)
        stream_shape = {}
        trickle = None
        truncate = None
        for rule in after_rules:
            kind = rule.action["kind"]
            if self.pause(srv, req, rule):
                continue
            if kind == "status":
                self.drop_stream(srv, answer)
                answer = fault_answer(rule.action)
            elif kind in ("drop", "reset"):
                dropped = kind
            elif kind == "mutate":
                if rule.action.get("what") != "accept_subset":
                    mutate(srv, req, answer, rule.action)
            elif kind == "stream":
                stream_shape.update(rule.action)
            elif kind == "trickle":
                trickle = rule.action
            elif kind == "truncate":
                truncate = rule.action
        if dropped:
            self.drop_stream(srv, answer)
            self.finish_log(srv, req, None, fired)
            self.lose(dropped == "reset")
            return
        if answer.stream is not None and stream_shape.get("status_401"):
            self.drop_stream(srv, answer)
            answer = error_answer(401, "unauthenticated")
        self.finish_log(srv, req, answer, fired)
        if answer.stream is not None:
            answer.stream.shape = stream_shape
            self.run_stream(srv, answer.stream)
            return
        self.write_answer(answer, trickle, truncate)

    def pause(self, srv, req, rule):
        """Holds or delays the request as the rule says; False for other actions."""
        if rule.action["kind"] == "hold":
            srv.hold(req, rule)
        elif rule.action["kind"] == "delay":
            time.sleep(rule.action.get("ms", 0) / 1000)
        else:
            return False
        return True

    def check_framing(self, srv, req):
        """The client writes one bare Host (no port), always one Content-Length,
        and no If-Match."""
        hosts = self.headers.get_all("Host") or []
        lengths = self.headers.get_all("Content-Length") or []
        problems = []
        if len(hosts) != 1 or hosts[0].startswith("[") or re.fullmatch(r"[^:]*:[0-9]+", hosts[0]):
            problems.append("host")
        if len(lengths) != 1:
            problems.append("content_length")
        if self.headers.get("If-Match") is not None:
            problems.append("if_match")   # versions travel as base_version only
        if problems:
            with srv.lock:
                srv.violation("request_framing", method=req.method, path=req.target, problems=problems)

    def finish_log(self, srv, req, answer, fired):
        entry = {"method": req.method, "path": req.target, "route": req.route,
                 "status": None if answer is None else answer.status,
                 "token": fingerprint(req.token),
                 "token_known": req.token is not None and req.token in srv.tokens,
                 "body_length": len(req.body), "range": req.headers.get("Range"),
                 "fault": fired or None}
        if req.route == "blobs":
            try:
                entry["batch_ids"] = len(json.loads(req.body)["blob_ids_hex"])
            except (ValueError, KeyError, TypeError):
                entry["batch_ids"] = None
        if req.route == "push":
            # What a push carried, without the blob bodies.
            try:
                pushed = json.loads(req.body)
                entry["push_ids"] = [b["blob_id_hex"] for b in pushed["blobs"]]
                entry["push_tombstones"] = [b["blob_id_hex"] for b in pushed["blobs"] if b.get("tombstone")]
                head = pushed.get("new_head")
                entry["prev_head_hash_hex"] = head["prev_head_hash_hex"] if head else None
            except (ValueError, KeyError, TypeError):
                entry["push_ids"] = None
        # Who logs in, and on which path a login is finished.
        if req.route in ("scram_init", "scram_final"):
            key = "username" if req.route == "scram_init" else "path"
            try:
                entry[key] = json.loads(req.body).get(key)
            except (ValueError, AttributeError):
                entry[key] = None
        with srv.lock:
            srv.log.append(entry)
        if srv.config["request_events"]:
            srv.emit(dict({"event": "request"}, **entry))

    def drop_stream(self, srv, answer):
        if answer is not None and answer.stream is not None:
            with srv.lock:
                if answer.stream in srv.streams:
                    srv.streams.remove(answer.stream)
            answer.stream = None

    def lose(self, reset):
        self.close_connection = True
        if reset:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            self.connection.shutdown(socket.SHUT_RDWR) if not reset else None
        except OSError:
            pass
        self.connection.close()

    def head_bytes(self, answer, length):
        lines = ["HTTP/1.1 %d %s" % (answer.status, REASONS.get(answer.status, "Status"))]
        headers = dict(answer.headers)
        if length is not None:
            headers["Content-Length"] = str(length)
        for key, value in headers.items():
            lines.append("%s: %s" % (key, value))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def write_answer(self, answer, trickle, truncate):
        body = b"" if self.command == "HEAD" else answer.body
        data = self.head_bytes(answer, len(answer.body)) + body
        if truncate is not None:
            keep = truncate.get("bytes")
            cut = len(data) - len(body) + (len(body) // 2 if keep is None else keep)
            self.wfile.write(data[:cut])
            self.lose(False)
            return
        if trickle is not None:
            step = max(1, int(trickle.get("chunk", 1)))
            pause = trickle.get("ms", 10) / 1000
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                time.sleep(pause)
        else:
            self.wfile.write(data)

    def run_stream(self, srv, stream):
        shape = stream.shape
        chunked = shape.get("framing", srv.config["stream_framing"]) == "chunked"
        crlf = shape.get("line_end") == "crlf"
        headers = {"Content-Type": "text/event-stream", "Cache-Control": "no-cache"}
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
        else:
            headers["Connection"] = "close"
        self.close_connection = True

        def send(text, split=False):
            if crlf:
                text = text.replace("\n", "\r\n")
            raw = text.encode("utf-8")
            pieces = [raw[:len(raw) // 2], raw[len(raw) // 2:]] if split and len(raw) > 1 else [raw]
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                if len(pieces) > 1:
                    time.sleep(0.02)

        events = 0
        try:
            self.wfile.write(self.head_bytes(Answer(200, headers=headers), None))
            while not srv.stopping.is_set():
                try:
                    item = stream.queue.get(timeout=srv.config["ping_ms"] / 1000)
                except queue.Empty:
                    if not shape.get("no_pings"):
                        send(": ping\n\n")
                    continue
                if item is None:
                    break
                if shape.get("pings_only"):
                    continue
                if isinstance(item, tuple):
                    send(item[1], split=shape.get("split_mid_line", False))
                    continue
                send("data: %s\n\n" % item, split=shape.get("split_mid_line", False))
                events += 1
                if shape.get("close_after") and events >= shape["close_after"]:
                    break
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        finally:
            with srv.lock:
                if stream in srv.streams:
                    srv.streams.remove(stream)


class FakeHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that went away mid-answer is part of the tests; anything
        # else is a fault of this server and shows in the test's output.
        if not isinstance(sys.exc_info()[1], OSError):
            traceback.print_exc(file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--config", default="{}",
                        help="settings as a JSON object, or the path of a file holding one")
    args = parser.parse_args()
    text = args.config
    if not text.lstrip().startswith("{"):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    config = json.loads(text)
    unknown = set(config) - set(DEFAULT_CONFIG)
    if unknown:
        parser.error("unknown settings: " + ", ".join(sorted(unknown)))

    fake = Server(config, args.tls is not None)
    httpd = FakeHTTPServer(("127.0.0.1", args.port), Handler)
    httpd.fake = fake
    httpd.tls = args.tls is not None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    serving = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    fake.emit({"event": "listening", "port": httpd.server_address[1]})

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd_id = None
        try:
            cmd = json.loads(line)
            cmd_id = cmd.get("id")
            reply = fake.control(cmd)
            fake.emit(dict({"id": cmd_id, "ok": True}, **reply))
        except Exception as e:   # a bad command is answered, never fatal
            fake.emit({"id": cmd_id, "ok": False, "error": "%s: %s" % (type(e).__name__, e)})
        if fake.stopping.is_set():
            break
    fake.stopping.set()
    fake.close_streams()
    with fake.lock:
        holds = list(fake.holds.values())
    for h in holds:
        h.event.set()
    httpd.shutdown()
    httpd.server_close()


if __name__ == "__main__":
    main()
