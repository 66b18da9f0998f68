#!/usr/bin/env python3
# Checks an HTML file exported with its attachments: every src or href that
# is not left as "attachment://" must, percent-decoded, name a file beside
# the HTML. Arguments: the HTML file, then the names expected among those
# references. Prints the references it found; exit 0 when all hold.
import os
import sys
from html.parser import HTMLParser
from urllib.parse import unquote


class Refs(HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("src", "href") and value is not None:
                self.refs.append(value)


def main():
    path = sys.argv[1]
    expected = set(sys.argv[2:])
    with open(path, encoding="utf-8") as f:
        parser = Refs()
        parser.feed(f.read())
    folder = os.path.dirname(path)
    found = set()
    bad = 0
    for ref in parser.refs:
        if ref.startswith("attachment://"):
            continue
        name = unquote(ref)
        found.add(name)
        if not os.path.isfile(os.path.join(folder, name)):
            print("reference %r names no file" % ref)
            bad += 1
    if found != expected:
        print("references %r, expected %r" % (sorted(found), sorted(expected)))
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
