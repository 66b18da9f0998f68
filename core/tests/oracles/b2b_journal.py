#!/usr/bin/env python3
"""Reads a migration journal file with nothing but struct, as an independent
reader of its layout, and prints one line per field:

  version V
  meta_len L
  count N
  meta_head <first 4 meta bytes as text>
  entry <name> <sha256 hex>      (N lines, in file order)
  end <offset after the last entry> <file length>

Exits 1 with a message on standard error when the file does not follow the
layout (short header, wrong magic, a field running past the end).
"""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if len(data) < 11:
        sys.exit("short header")
    magic, version, meta_len, count = struct.unpack_from(">4sBIH", data, 0)
    if magic != b"B2BJ":
        sys.exit("bad magic")
    print("version", version)
    print("meta_len", meta_len)
    print("count", count)
    off = 11
    if off + meta_len > len(data):
        sys.exit("meta past the end")
    print("meta_head", data[off:off + 4].decode("ascii"))
    off += meta_len
    for _ in range(count):
        (n,) = struct.unpack_from(">B", data, off)
        off += 1
        name = data[off:off + n].decode("utf-8")
        off += n
        digest = data[off:off + 32]
        if len(digest) != 32:
            sys.exit("entry past the end")
        off += 32
        print("entry", name, digest.hex())
    print("end", off, len(data))


if __name__ == "__main__":
    main(sys.argv[1])
