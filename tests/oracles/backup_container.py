#!/usr/bin/env python3
"""An independent reader of the backup container, written from its format
table with nothing but struct and hashlib. Checks every validity rule in
order and every member digest.

Usage: backup_container.py FILE [OUT_DIR]
Prints "ok" and one line per member (path, size, sha256 hex, tab-separated)
or the name of the first broken rule. With OUT_DIR, writes each member's
bytes to OUT_DIR/<path> so a caller can compare them with its sources.

Usage: backup_container.py write FILE SRC_DIR [--magic M] [--version V]
                                                [--damage PATH]...
Writes every file below SRC_DIR as a member, paths sorted by their bytes;
--magic and --version change the header, --damage flips one digest bit of
the member PATH, so readers can be tried on foreign and damaged files."""
import hashlib
import os
import re
import struct
import sys

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
KIB, MIB = 1024, 1024 * 1024
SHAPES = [
    (r"vault\.meta", 64 * KIB + 445),
    (r"vault\.prefs", 64 * KIB + 66),
    (r"vault\.dictionary", 4 * MIB + 66),
    (r"vault\.themes", 4 * MIB + 66),
    (r"notes/" + UUID + r"\.kln", 17 * MIB),
    (r"snapshots/" + UUID + "__" + UUID + r"\.kln", 17 * MIB),
    (r"vault\.attachments", 17 * MIB),
    (r"attachments/[0-9a-f]{64}", 65 * MIB),
    (r"vault\.chats", 4 * MIB + 66),
    (r"chats/[0-9a-f]{32}", 17 * MIB),
    (r"vault\.agent-memory", 1 * MIB + 66),
    (r"memories/[0-9a-f]{32}", 256 * KIB + 66),
    (r"vault\.personality", 256 * KIB + 66),
    (r"vault\.member-names", 4 * MIB + 66),
    (r"vault\.device-bindings", 4 * MIB + 66),
]


def cap_of(path):
    for pattern, cap in SHAPES:
        if re.fullmatch(pattern, path):
            return cap
    return None


def path_ok(raw):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if text.startswith("/") or "\\" in text or "\0" in text:
        return None
    if any(part in ("", ".", "..") for part in text.split("/")):
        return None
    return text


def read(data):
    if len(data) < 22:
        return "TooShort", None
    if data[0:4] != b"KLB1":
        return "BadMagic", None
    if data[4] != 1:
        return "UnsupportedVersion", None
    if data[5] != 0:
        return "ReservedNotZero", None
    count, data_size, table_len = struct.unpack(">IQI", data[6:22])
    if count > 1048576:
        return "TooManyMembers", None
    if table_len > 16777216:
        return "TableTooLarge", None
    if 22 + table_len + data_size >= 2**64 or 22 + table_len + data_size != len(data):
        return "LengthMismatch", None
    table = data[22:22 + table_len]
    pos, total, members, prev = 0, 0, [], None
    for _ in range(count):
        if pos + 2 > len(table):
            return "LengthMismatch", None
        (plen,) = struct.unpack(">H", table[pos:pos + 2])
        pos += 2
        if not 1 <= plen <= 1024:
            return "InvalidPath", None
        if pos + plen + 40 > len(table):
            return "LengthMismatch", None
        raw = table[pos:pos + plen]
        pos += plen
        path = path_ok(raw)
        if path is None:
            return "InvalidPath", None
        cap = cap_of(path)
        if cap is None:
            return "UnrecognisedMember", None
        if prev is not None and raw == prev:
            return "DuplicateMember", None
        if prev is not None and raw < prev:
            return "OutOfOrder", None
        (size,) = struct.unpack(">Q", table[pos:pos + 8])
        digest = table[pos + 8:pos + 40]
        pos += 40
        if size > cap:
            return "MemberTooLarge", None
        total += size
        if total >= 2**64:
            return "LengthMismatch", None
        members.append((path, raw, size, digest))
        prev = raw
    if pos != len(table) or total != data_size:
        return "LengthMismatch", None
    offset = 22 + table_len
    out = []
    for path, raw, size, digest in members:
        body = data[offset:offset + size]
        offset += size
        if hashlib.sha256(struct.pack(">H", len(raw)) + raw + body).digest() != digest:
            return "HashMismatch", None
        out.append((path, size, digest.hex(), body))
    return "ok", out


def write(argv):
    out, src = argv[0], argv[1]
    magic, version, damaged = b"KLB1", 1, set()
    rest = argv[2:]
    while rest:
        flag, value, rest = rest[0], rest[1], rest[2:]
        if flag == "--magic":
            magic = value.encode()
        elif flag == "--version":
            version = int(value)
        elif flag == "--damage":
            damaged.add(value)
    members = []
    for dirpath, _, files in os.walk(src):
        for name in files:
            full = os.path.join(dirpath, name)
            raw = os.path.relpath(full, src).encode("utf-8")
            with open(full, "rb") as f:
                members.append((raw, f.read()))
    members.sort()
    table, body = b"", b""
    for raw, data in members:
        digest = bytearray(hashlib.sha256(struct.pack(">H", len(raw)) + raw + data).digest())
        if raw.decode() in damaged:
            digest[0] ^= 1
        table += struct.pack(">H", len(raw)) + raw + struct.pack(">Q", len(data)) + bytes(digest)
        body += data
    header = magic + bytes([version, 0]) + struct.pack(">IQI", len(members), len(body), len(table))
    with open(out, "wb") as f:
        f.write(header + table + body)


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2:])
        return
    with open(sys.argv[1], "rb") as f:
        verdict, members = read(f.read())
    print(verdict)
    for path, size, digest, body in members or []:
        print("%s\t%d\t%s" % (path, size, digest))
        if len(sys.argv) > 2:
            target = os.path.join(sys.argv[2], path)
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)


if __name__ == "__main__":
    main()
