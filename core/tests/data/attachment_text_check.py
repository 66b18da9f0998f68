#!/usr/bin/env python3
# Checks pairs the attachment store computed against Python's own Unicode
# handling. Argument: a JSON file {"folders": [[input, output or null], ...],
# "finalized": [[input, text, char_count], ...]}. Exit 0 when all agree.
import json
import sys
import unicodedata


def canonical_folder(folder):
    trimmed = folder.strip()
    if not trimmed:
        return ""
    if "\0" in trimmed or "\\" in trimmed:
        return None
    pieces = []
    for piece in trimmed.split("/"):
        if piece in (".", ".."):
            return None
        if piece:
            pieces.append(piece)
    if not pieces:
        return ""
    return unicodedata.normalize("NFC", "/".join(pieces) + "/")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    bad = 0
    for given, got in data["folders"]:
        want = canonical_folder(given)
        if want != got:
            print("folder %r: got %r, want %r" % (given, got, want))
            bad += 1
    for given, text, count in data["finalized"]:
        nfc = unicodedata.normalize("NFC", given)
        if text != nfc or count != len(nfc):
            print("finalize %r: got %r/%d, want %r/%d" % (given, text, count, nfc, len(nfc)))
            bad += 1
    sys.exit(1 if bad else 0)


main()
