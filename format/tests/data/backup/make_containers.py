#!/usr/bin/env python3
"""Writes backup containers from the documented layout with nothing but
struct and hashlib, as an independent writer for the reader's tests, and
cases.tsv: one line per file with the error the reader must give ("ok" for
a container it must accept).

Run from this directory: python3 make_containers.py"""
import hashlib
import struct

NOTE = "notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b.kln"
SNAP = "snapshots/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c.kln"
ATT = "attachments/" + "ab" * 32


def digest(path, data):
    p = path if isinstance(path, bytes) else path.encode()
    return hashlib.sha256(struct.pack(">H", len(p)) + p + data).digest()


def container(members, magic=b"KLB1", version=1, reserved=0, count=None,
              data_len=None, table_len=None, tail=b"", entries_extra=b"",
              digests=None):
    table = b""
    for i, (path, data) in enumerate(members):
        p = path if isinstance(path, bytes) else path.encode()
        d = digests[i] if digests and i in digests else digest(p, data)
        table += struct.pack(">H", len(p)) + p + struct.pack(">Q", len(data)) + d
    table += entries_extra
    data = b"".join(d for _, d in members)
    head = magic + struct.pack(">BBIQI", version, reserved,
                               len(members) if count is None else count,
                               len(data) if data_len is None else data_len,
                               len(table) if table_len is None else table_len)
    return head + table + data + tail


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


VALID = [
    (ATT, pattern(65537, 1)),
    (NOTE, pattern(300, 2)),
    (SNAP, b""),
    ("vault.meta", pattern(200, 3)),
    ("vault.prefs", pattern(1000, 4)),
]

cases = []


def write(name, blob, expected):
    with open(name, "wb") as f:
        f.write(blob)
    cases.append((name, expected))


write("valid.klb", container(VALID), "ok")
write("empty.klb", container([]), "ok")
write("too_short.klb", container([])[:21], "TooShort")
write("bad_magic.klb", container([], magic=b"KLB2"), "BadMagic")
write("bad_version.klb", container([], version=2), "UnsupportedVersion")
write("bad_reserved.klb", container([], reserved=1), "NonZeroReserved")
write("too_many_members.klb", container([], count=1048577), "TooManyMembers")
write("table_too_large.klb", container([], table_len=16777217), "TableTooLarge")
write("trailing_byte.klb", container(VALID[1:2], tail=b"\0"), "Malformed")
write("truncated.klb", container(VALID[1:2])[:-1], "Malformed")
write("length_overflow.klb", container([], data_len=2**64 - 1), "Malformed")
# The header's data length matches the file, but not the sizes in the table.
write("sizes_short_of_data.klb", container(VALID[1:2], data_len=301, tail=b"\0"), "Malformed")
write("entry_past_table.klb", container(VALID[1:2], count=2), "Malformed")
write("table_not_used_up.klb", container(VALID[1:2], count=0), "Malformed")
write("path_len_zero.klb", container([(b"", b"")]), "InvalidMemberPath")
write("path_len_1025.klb", container([(b"a" * 1025, b"")]), "InvalidMemberPath")
for i, bad in enumerate([b"notes/../vault.meta", b"notes//x.kln", b"/vault.meta",
                         b"notes\\x.kln", b"vault\0meta", b"./vault.meta",
                         b"notes/", b"vault.m\xffta"]):
    write("bad_path_%d.klb" % i, container([(bad, b"")]), "InvalidMemberPath")
write("upper_case_note.klb", container([(NOTE.upper().replace("NOTES/", "notes/").replace(".KLN", ".kln"), b"")]),
      "UnrecognisedMemberPath")
write("vault_label.klb", container([("vault.label", b"")]), "UnrecognisedMemberPath")
write("vault_search.klb", container([("vault.search", b"")]), "UnrecognisedMemberPath")
write("out_of_order.klb", container([("vault.meta", b"m"), (NOTE, b"n")]), "MemberPathsOutOfOrder")
write("duplicate.klb", container([("vault.meta", b"a"), ("vault.meta", b"b")]), "DuplicateMemberPath")
write("prefs_too_large.klb", container([("vault.prefs", bytes(65603))]), "MemberTooLarge")
write("hash_mismatch.klb", container(VALID[1:], digests={0: digest(NOTE, pattern(299, 2) + b"\0")}), "HashMismatch")

with open("cases.tsv", "w") as f:
    for name, expected in cases:
        f.write("%s\t%s\n" % (name, expected))
