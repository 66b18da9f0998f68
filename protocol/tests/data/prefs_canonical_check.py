#!/usr/bin/env python3
"""Independent check of canonical preference texts, one per line of the file
named on the command line: each must equal Python's sorted compact dump of
itself (json.dumps(sort_keys=True, separators=(',', ':'),
ensure_ascii=False)), hold only NFC strings, and hold its sets sorted without
repeats. Prints one line per bad text and exits 1 if there is any."""
import json
import sys
import unicodedata

SETS = {"ai_excluded_folders", "archived_folders", "cli_excluded_folders",
        "deliberate_attachment_folders", "deliberate_folders", "editor_slash_hidden",
        "editor_toolbar_hidden", "hidden_bar_items", "right_panel_hidden_tabs",
        "spell_languages"}


def strings(v):
    if isinstance(v, str):
        yield v
    elif isinstance(v, list):
        for e in v:
            yield from strings(e)
    elif isinstance(v, dict):
        for k, e in v.items():
            yield k
            yield from strings(e)


bad = 0
with open(sys.argv[1], encoding="utf-8", newline="\n") as f:
    for n, line in enumerate(f.read().split("\n")):
        if not line:
            continue
        obj = json.loads(line)
        problems = []
        if json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False) != line:
            problems.append("not the sorted compact dump")
        if not all(unicodedata.is_normalized("NFC", s) for s in strings(obj)):
            problems.append("string not in NFC")
        for key in SETS:
            if key in obj:
                s = obj[key]
                if not s or s != sorted(set(s), key=lambda x: x.encode()):
                    problems.append(key + " not a canonical set")
        for key in ("keymap",):
            for v in obj.get(key, {}).values():
                if v != sorted(set(v), key=lambda x: x.encode()):
                    problems.append(key + " value not a canonical set")
        if problems:
            bad += 1
            print(n, "; ".join(problems))
print(bad, "bad")
sys.exit(1 if bad else 0)
