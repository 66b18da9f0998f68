#!/usr/bin/env python3
"""Writes the golden texts the preference tests compare against.

prefs_kitchen_sink.json: the canonical stored text of the kitchen-sink record
  (every member set), built with Python's own JSON writer from the record's
  values after the stored-form rules (NFC, sets sorted and deduplicated, maps
  sorted by NFC key with the later stored key winning).
prefs_default_record.json: the JSON form of the default record, members in
  declaration order.

Run from this directory: python3 prefs_golden.py
"""
import json
import unicodedata


def nfc(s):
    return unicodedata.normalize("NFC", s)


def canon_set(items):
    return sorted(set(nfc(s) for s in items), key=lambda s: s.encode())


def canon_list(items):
    return [nfc(s) for s in items]


def canon_map(m, value=lambda v: v):
    out = {}
    for k in sorted(m, key=lambda s: s.encode()):
        out[nfc(k)] = value(m[k])
    return out


def text_map(m):
    return canon_map(m, nfc)


record = {
    "active_workspace": "Work Space",
    "ai_enabled": True,
    "ai_excluded_folders": canon_set(["b", "a", "b", "e\u0301"]),
    "ai_provider": "openrouter",
    "ai_provider_consent": "openrouter@device",
    "ai_provider_key": "sk-\"secret\"\\key",
    "ai_provider_model": "gpt/4",
    "archive_disabled": False,
    "archived_folders": canon_set(["Archive/2024", "Archive"]),
    "attachment_compression_enabled": False,
    "attachment_ocr_enabled": False,
    "auto_lock_seconds": 0,
    "auto_tag_enabled": True,
    "bar_items_order": canon_list(["search", "files", "search"]),
    "calendar_settings": text_map({"calendars.work.color": "blue", "b": "2", "a": "1"}),
    "chat_history_budget": 4294967295,
    "cli_enabled": True,
    "cli_excluded_folders": canon_set(["private"]),
    "cli_rate_limit_disabled": True,
    "custom_theme": "Solarized",
    "daily_date_format": "YYYY-MM-DD",
    "daily_folder": "Daily",
    "daily_template": "0190a0b0-0000-7000-8000-000000000001",
    "date_format": "DD.MM.YYYY",
    "deliberate_attachment_folders": canon_set(["att"]),
    "deliberate_folders": canon_set(["Projects", "Inbox"]),
    "developer_mode": True,
    "device_names": text_map({"00ff": "Laptop \u00e9", "a1b2": "Desk\ttop\u0001"}),
    "editor_content_width": "wide",
    "editor_default_view_mode": "live",
    "editor_focus_dim_inactive": False,
    "editor_focus_typewriter": True,
    "editor_font_family": nfc("Cafe\u0301"),
    "editor_layout": {"left_collapsed": False, "left_width": 240,
                      "right_collapsed": True, "right_width": 300},
    "editor_line_numbers": True,
    "editor_line_spacing": "1.6",
    "editor_slash_hidden": canon_set(["b", "a", "b"]),
    "editor_slash_order": canon_list(["b", "a", "b"]),
    "editor_text_size": "m",
    "editor_toolbar_hidden": canon_set(["bold"]),
    "editor_toolbar_order": canon_list(["italic", "bold"]),
    "editor_vim_mode": False,
    "favorites": canon_list(["n2", "n1", "n2"]),
    "field_clocks": canon_map({"favorites": 1700000000000, "device_names/00ff": 1700000000001}),
    "folder_icons": text_map({"Projects": "\U0001F4C1"}),
    "folder_notes_enabled": True,
    "hidden_bar_items": canon_set(["c", "a", "c"]),
    "home_cards": [],
    "home_open_on_start": True,
    "icon": "\U0001F512",
    "item_colors": text_map({"note-1": "#ff0000", "e\u0301": "red", "\u00e9": "blue"}),
    "item_order": canon_map({"Projects": ["b", "a"], "Empty": []}, canon_list),
    "keymap": canon_map({"cmd.save": ["Ctrl+S", "Ctrl+S", "Cmd+S"], "cmd.none": []}, canon_set),
    "label": "My \"Vault\" / \u00fcber",
    "last_backup_at": 18446744073709551615,
    "meeting_ai_prompt": "Summarise\nplease\u007f",
    "new_note_location": "folder",
    "new_note_location_folder": "Inbox",
    "periodic_notes": text_map({"weekly.folder": "Weekly", "daily.format": "YYYY"}),
    "reminder_horizon_days": 14,
    "reminder_show_text": False,
    "reminders_enabled": False,
    "ribbon_items": canon_list(["x", "y", "x"]),
    "ribbon_visible": False,
    "right_panel_active_tab": "outline",
    "right_panel_hidden_tabs": canon_set(["z", "y"]),
    "right_panel_tab_order": canon_list(["c", "a", "c"]),
    "screen_capture_protection": False,
    "show_note_timestamps": False,
    "show_task_marker": False,
    "spell_enabled": False,
    "spell_languages": canon_set(["en-US", "de-DE", "en-US"]),
    "startup_open": "note",
    "startup_open_note": "note-id",
    "theme": "amoled",
    "time_format": "HH:mm",
    "timezone": "Europe/Berlin",
    "transcription_enabled": False,
    "view_approvals": canon_map({"v1": 3, "v0": 0}),
    "view_order": canon_list(["v1", "v0"]),
    # Saved views by id, a readable view before an opaque entry of the same id;
    # the opaque entry is its stored text (already in this form).
    "saved_views": [
        {"card_size": 0,
         "filters": {"children": [{"child": {"kind": "inFolder", "path": "Archive"}, "kind": "not"},
                                  {"kind": "search", "query": "q\""}, {"kind": "all"},
                                  {"children": [], "kind": "and"}], "kind": "or"},
         "group_by": "", "id": "v0", "image": "cover", "image_aspect_ratio": "16:9",
         "lanes": ["todo", "done"], "name": nfc("Cafe\u0301 board"), "template": "tpl-1",
         "view_type": "board"},
        {"filters": {"kind": "later"}, "id": "v0", "name": "Later", "view_type": "list"},
        {"columns": ["title", "due"],
         "filters": {"children": [{"kind": "hasTag", "tag": "work"},
                                  {"key": "status", "kind": "property", "op": "!=", "value": "done"}],
                     "kind": "and"},
         "id": "v1", "name": "Tasks", "sort": {"direction": "desc", "key": "due"}, "version": 3,
         "view_type": "table", "write_fields": ["status"]},
    ],
    # Colour groups keep the user's order.
    "color_groups": [
        {"color": "red", "enabled": False,
         "filter": {"key": "priority", "kind": "property", "op": ">=", "value": "3"},
         "id": "g2", "name": "Urgent"},
        {"color": "#ff0000", "enabled": True, "filter": {"kind": "all"}, "id": "g1", "name": "Work"},
    ],
    # A folders-model grant has no "model" member and always "folders".
    "mcp_connections": {
        "claude": {"approved_at": 1700000000, "folders": canon_set(["b", "a", "b"])},
        "cursor": {"approved_at": 1700000001, "disabled_verbs": canon_set(["move", "delete"]),
                   "excluded_folders": ["Private"], "last_used_at": 1700000002,
                   "model": "exclude", "write_folders": ["Inbox"]},
    },
    # Sorted by connection, folder, verb; only the newest of each triple; write
    # requests carry no "kind", empty summaries are left out.
    "mcp_write_requests": [
        {"connection": "claude", "folder": "Daily", "kind": "read", "requested_at": 1, "verb": "read"},
        {"connection": "cursor", "folder": "Inbox", "kind": "read", "requested_at": 9,
         "summary": "newer", "verb": "write"},
    ],
    # Sorted by extension id, then token.
    "paired_extensions": [
        {"extension_id": "ext-a", "revoked": True, "token_value": "tok2"},
        {"extension_id": "ext-b", "paired_at": 1700000000, "revoked": False, "token_value": "tok\"1"},
    ],
}

with open("prefs_kitchen_sink.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False))

# The JSON form of the default record, in declaration order.
T, F, N, L, M = True, False, None, [], {}
default_form = [
    ("screen_capture_protection", T), ("show_note_timestamps", T), ("reminders_enabled", T),
    ("ribbon_items", N), ("ribbon_visible", T), ("reminder_horizon_days", N),
    ("reminder_show_text", T), ("show_task_marker", T), ("deliberate_folders", L),
    ("developer_mode", F), ("device_names", M), ("auto_lock_seconds", N), ("ai_provider", N),
    ("ai_provider_consent", N), ("ai_provider_model", N), ("auto_tag_enabled", F),
    ("custom_theme", N), ("daily_date_format", N), ("daily_folder", N), ("daily_template", N),
    ("date_format", N), ("favorites", L), ("field_clocks", M), ("item_order", M),
    ("active_workspace", N), ("ai_enabled", F), ("ai_excluded_folders", L),
    ("archive_disabled", N), ("archived_folders", L), ("deliberate_attachment_folders", L),
    ("attachment_compression_enabled", T), ("attachment_ocr_enabled", T), ("editor_layout", N),
    ("editor_line_numbers", N), ("editor_slash_hidden", L), ("editor_slash_order", L),
    ("editor_toolbar_hidden", L), ("editor_toolbar_order", L), ("editor_content_width", N),
    ("editor_default_view_mode", N), ("editor_focus_dim_inactive", N),
    ("editor_focus_typewriter", N), ("editor_font_family", N), ("editor_line_spacing", N),
    ("editor_text_size", N), ("editor_vim_mode", N), ("theme", N), ("time_format", N),
    ("timezone", N), ("transcription_enabled", T), ("folder_icons", M),
    ("folder_notes_enabled", F), ("hidden_bar_items", L), ("home_cards", N),
    ("home_open_on_start", F), ("bar_items_order", L), ("calendar_settings", M),
    ("chat_history_budget", N), ("cli_enabled", F), ("cli_excluded_folders", L),
    ("cli_rate_limit_disabled", N), ("color_groups", L), ("icon", N), ("item_colors", M),
    ("keymap", M), ("label", N), ("last_backup_at", N), ("mcp_connections", M),
    ("mcp_write_requests", L), ("meeting_ai_prompt", N), ("new_note_location", N),
    ("new_note_location_folder", N), ("spell_enabled", N), ("spell_languages", L),
    ("startup_open", N), ("startup_open_note", N), ("paired_extensions", L),
    ("periodic_notes", M), ("right_panel_active_tab", N), ("right_panel_hidden_tabs", L),
    ("right_panel_tab_order", L), ("saved_views", L), ("view_approvals", M), ("view_order", L),
]
assert len(default_form) == 84
with open("prefs_default_record.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(dict(default_form), separators=(",", ":"), ensure_ascii=False))
