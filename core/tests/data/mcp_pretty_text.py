# The pretty text of each value of a JSON array, as Python's standard
# library writes it: an independent writer to hold the tool results' text
# against. Prints a JSON array of the texts (ASCII-escaped, so the bytes
# arrive whole through any pipe).
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    values = json.load(f)
texts = [json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False) for v in values]
sys.stdout.write(json.dumps(texts, ensure_ascii=True))
