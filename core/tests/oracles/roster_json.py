#!/usr/bin/env python3
"""Reads a local roster text with Python's json module, as an independent
reader of its form, and prints one line per field of every entry:

  <key> <field> <value>

in key order, then in the fixed field order. Texts are printed as the hex of
their UTF-8 bytes, an absent optional text as "-", numbers in decimal,
`deleted` as true/false and `role` as owner/member (the defaults filled in).

Exits 1 with a message on standard error when the text is not strict JSON,
repeats a key, has whitespace, is not written in the compact form with
sorted top-level keys and entry keys in the fixed order, writes `deleted`
false or `role` member, or does not read back to the same bytes.
"""
import json
import sys

ORDER = ["fingerprint_hex", "display_name", "wrapped_items_key_hex", "member_kem_ek_hex",
         "member_ed_pk_hex", "member_mldsa_vk_hex", "version", "deleted", "role",
         "previous_fingerprint_hex", "transition_hex", "joined_at"]
REQUIRED = {"fingerprint_hex", "display_name", "wrapped_items_key_hex", "member_kem_ek_hex",
            "member_ed_pk_hex", "member_mldsa_vk_hex", "version", "joined_at"}


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        sys.exit("a key is repeated")
    return dict(pairs)


def refuse_constant(name):
    sys.exit("not a JSON number: " + name)


def text(v):
    if not isinstance(v, str):
        sys.exit("expected a string")
    return v.encode("utf-8").hex()


def main(path):
    raw = open(path, "rb").read()
    doc = json.loads(raw.decode("utf-8"), object_pairs_hook=no_repeats, parse_constant=refuse_constant)
    if not isinstance(doc, dict):
        sys.exit("top level is not an object")
    keys = list(doc.keys())
    if [k.encode("utf-8") for k in keys] != sorted(k.encode("utf-8") for k in keys):
        sys.exit("top-level keys are not in byte order")
    again = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    if again != raw:
        sys.exit("not the compact form of what it holds")
    for key in keys:
        entry = doc[key]
        if not isinstance(entry, dict):
            sys.exit("an entry is not an object")
        fields = list(entry.keys())
        if fields != [f for f in ORDER if f in entry] or not REQUIRED <= set(fields):
            sys.exit("entry keys out of order or missing: %r" % fields)
        if entry.get("deleted", True) is not True or entry.get("role", "owner") != "owner":
            sys.exit("a default was written")
        for f in ORDER:
            v = entry.get(f)
            if f in ("version", "joined_at"):
                if not isinstance(v, int) or isinstance(v, bool) or not 0 <= v < 2 ** 64:
                    sys.exit("bad number")
                out = str(v)
            elif f == "deleted":
                out = "true" if v else "false"
            elif f == "role":
                out = v or "member"
            elif f in ("previous_fingerprint_hex", "transition_hex"):
                out = "-" if v is None else text(v)
            else:
                out = text(v)
            print(key, f, out)


if __name__ == "__main__":
    main(sys.argv[1])
