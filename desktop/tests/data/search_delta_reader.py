#!/usr/bin/python3
"""Reads a vault's search delta log apart from the program that wrote it.

Arguments: the vault directory. Prints one JSON object: the header fields of
vault.search.delta, whether its base tag is the first 16 bytes of SHA-256
over the first 34 bytes of vault.search, and the on-disk length of each
record, or {"error": ...} for a log that does not parse.
"""
import hashlib
import json
import os
import struct
import sys


def main():
    vault = sys.argv[1]
    with open(os.path.join(vault, "vault.search"), "rb") as f:
        snapshot_head = f.read(34)
    with open(os.path.join(vault, "vault.search.delta"), "rb") as f:
        log = f.read()
    if len(log) < 30:
        print(json.dumps({"error": "short header"}))
        return
    magic, version, kind, generation = struct.unpack(">4sBBQ", log[:14])
    tag = log[14:30]
    records = []
    at = 30
    while at < len(log):
        if at + 4 > len(log):
            print(json.dumps({"error": "torn length at %d" % at}))
            return
        (length,) = struct.unpack(">I", log[at:at + 4])
        if at + 4 + length > len(log):
            print(json.dumps({"error": "torn record at %d" % at}))
            return
        (record_generation,) = struct.unpack(">Q", log[at + 4:at + 12])
        records.append({"length": 4 + length, "generation": record_generation})
        at += 4 + length
    print(json.dumps({
        "magic": magic.decode("latin-1"),
        "version": version,
        "kind": kind,
        "generation": generation,
        "tag_matches": len(snapshot_head) == 34 and tag == hashlib.sha256(snapshot_head).digest()[:16],
        "records": records,
    }))


main()
