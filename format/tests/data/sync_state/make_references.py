#!/usr/bin/env python3
"""Writes the reference texts of sync-state.json with Python's own
json.dumps(obj, indent=2): the writer must match them byte for byte."""
import json
import pathlib

here = pathlib.Path(__file__).parent

default = {
    "cursor": 0,
    "vv_log": [],
    "blobs": {},
    "last_success_at_ms": None,
    "last_upload_at_ms": None,
    "device_id_hex": None,
    "account_hash_hex": None,
    "owner_identity_code": None,
    "namespace_hex": None,
    "published_at_ms": None,
    "corpus_complete": False,
    "meta_baseline_hex": None,
    "rekey_rebase_pending": False,
}

full = {
    "cursor": 18446744073709551615,
    "vv_log": [
        {"head_id_hex": "ab" * 32,
         "version_vector": [{"device_id_hex": "01" * 16, "counter": 7},
                            {"device_id_hex": "02" * 16, "counter": 0}]},
        {"head_id_hex": "cd" * 32, "version_vector": []},
    ],
    "blobs": {
        "00" * 16: {"version": 3, "content_nonce_hex": "11" * 24},
        "ff" * 16: {"version": 9, "content_nonce_hex": "22" * 24,
                    "doc_heads_hex": ["aa" * 32, "bb" * 32]},
    },
    "last_success_at_ms": 1700000000000,
    "last_upload_at_ms": 1700000003600,
    "device_id_hex": "0a" * 16,
    "account_hash_hex": "0b" * 16,
    "owner_identity_code": "owner-code",
    "own_identity_code": "own \"code\"\t\\",
    "namespace_hex": "0c" * 16,
    "owner_device": {
        "device_id_hex": "0d" * 16,
        "entry": {"person_fingerprint": "0e" * 32, "version": 2, "tombstone": False,
                  "device_ed_pk": "0f" * 32, "signature_hex": "10" * 8},
    },
    "published_at_ms": 1600000000000,
    "last_bindings_check_ms": 1700000000001,
    "corpus_complete": True,
    "meta_baseline_hex": "12" * 32,
    "rekey_rebase_pending": True,
    "pending_orphan_tombstones": [
        {"blob_id_hex": "13" * 16, "base_version": 4, "content_nonce_hex": "14" * 24},
    ],
    "owner_member_token_hex": "15" * 32,
    "owner_member_person_id_hex": "16" * 16,
    "token_origin": "https://sync.example:443",
}

for name, obj in (("default.json", default), ("full.json", full)):
    (here / name).write_text(json.dumps(obj, indent=2))
