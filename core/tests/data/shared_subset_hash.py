#!/usr/bin/env python3
"""Independent digest of the shared subset of preference records.

Each input line is a record's JSON form, a tab, and the digest to check.
The hashed object holds the 36 shared fields (the provider key always null)
and "field_clocks", written compact with sorted keys and raw UTF-8.
"""
import hashlib
import json
import sys

SHARED = """ai_excluded_folders ai_provider ai_provider_key ai_provider_model archive_disabled
archived_folders attachment_compression_enabled auto_tag_enabled calendar_settings
cli_excluded_folders color_groups daily_date_format daily_folder daily_template date_format
deliberate_attachment_folders deliberate_folders device_names favorites folder_icons
folder_notes_enabled home_cards icon item_colors item_order label meeting_ai_prompt
new_note_location new_note_location_folder periodic_notes saved_views show_task_marker
spell_languages time_format transcription_enabled view_order""".split()
assert len(SHARED) == 36

bad = 0
lines = 0
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if not line:
        continue
    record_text, want = line.rsplit("\t", 1)
    record = json.loads(record_text)
    obj = {k: record.get(k) for k in SHARED}
    obj["ai_provider_key"] = None
    obj["field_clocks"] = record.get("field_clocks")
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    got = hashlib.sha256(text.encode("utf-8")).hexdigest()
    lines += 1
    if got != want:
        bad += 1
        print("mismatch:", want, got, text[:200], file=sys.stderr)
if lines == 0:
    print("no records", file=sys.stderr)
    sys.exit(2)
sys.exit(1 if bad else 0)
