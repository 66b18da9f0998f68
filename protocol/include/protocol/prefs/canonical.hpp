// The canonical preference text: the byte-stable JSON form of a PrefsView
// that is sealed in `vault.prefs`. Members stand in ascending byte order of
// their keys with no whitespace; every member but "screen_capture_protection"
// is left out at the value an absent member reads as; every text is in NFC,
// every set sorted and duplicate-free, every map sorted by key. One record has
// exactly one text, whichever device writes it.
//
// The reader is a forward-only scanner that knows the keys and the writer's
// order, not a general JSON parser: what the writer produced always reads
// back exactly; other input is read by fixed rules or refused as InvalidJson.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "kelo/result.hpp"
#include "protocol/prefs/prefs_blob_error.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::prefs {

// The canonical text of the record. Cannot fail. The buffer is wiped when
// dropped: it holds the provider key and the pairing tokens.
TextBuffer canonical_json_encode(const PrefsView& view);

// The record of a canonical text, or InvalidJson; never a partial record.
kelo::Result<PrefsView, codec::PrefsBlobError> canonical_json_decode(std::string_view text);

}  // namespace protocol::prefs
