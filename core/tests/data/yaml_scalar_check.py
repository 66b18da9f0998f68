# Reads a JSON list of [value, scalar] pairs and checks that a YAML 1.1
# reader (PyYAML) takes each "k: <scalar>" line back as the string value.
import json
import sys

import yaml

bad = []
for value, scalar in json.load(open(sys.argv[1], encoding="utf-8")):
    got = yaml.safe_load("k: " + scalar + "\n")["k"]
    if not isinstance(got, str) or got != value:
        bad.append((value, scalar, repr(got)))
for b in bad:
    print("not read back as the string:", b)
sys.exit(1 if bad else 0)
