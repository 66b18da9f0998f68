#!/usr/bin/env python3
"""Independent writer of the personal-dictionary payload (version 2).

Each input line is a canonical record as JSON ({"personal": [...],
"ignore": [...], "clocks": [[key, clock], ...]}), a tab, and the payload in
hex to check; optionally a further tab and the SHA-256 of the payload in hex.
Varints are LEB128 written from their definition.
"""
import hashlib
import json
import sys


def varint(n):
    assert 0 <= n < 1 << 64
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def text(s):
    b = s.encode("utf-8")
    return varint(len(b)) + b


def payload(rec):
    out = varint(len(rec["personal"])) + b"".join(text(w) for w in rec["personal"])
    out += varint(len(rec["ignore"])) + b"".join(text(w) for w in rec["ignore"])
    clocks = sorted(rec["clocks"], key=lambda kv: kv[0].encode("utf-8"))
    out += varint(len(clocks)) + b"".join(text(k) + varint(c) for k, c in clocks)
    return out


bad = lines = 0
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if not line:
        continue
    fields = line.split("\t")
    rec_text, want = fields[0], fields[1]
    data = payload(json.loads(rec_text))
    got = data.hex()
    lines += 1
    if got != want:
        bad += 1
        print("mismatch:", rec_text, want, got, file=sys.stderr)
    if len(fields) > 2 and hashlib.sha256(data).hexdigest() != fields[2]:
        bad += 1
        print("hash mismatch:", rec_text, fields[2], file=sys.stderr)
sys.exit(2 if lines == 0 else (1 if bad else 0))
