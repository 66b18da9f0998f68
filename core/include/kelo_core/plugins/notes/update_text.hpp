// The full-text update of a note's CRDT text: the new text is compared with
// the current one as sequences of extended grapheme clusters (Unicode
// UAX #29, from ICU) by a Myers diff, and only the differing stretches are
// spliced. Clusters the diff finds unchanged keep their CRDT identity, so
// edits made elsewhere in the note by other devices still merge cleanly.
//
// Pure functions over the document they are given; any thread, one document
// per thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"

namespace kelo_core::plugins::notes::update_text {

// One replacement, in Unicode code points of the text as it stands when the
// splice is applied (the splices of one diff are applied in order).
struct TextSplice {
  std::size_t pos = 0;
  std::size_t del = 0;
  std::string insert;
  friend bool operator==(const TextSplice&, const TextSplice&) = default;
};

// The byte lengths of the extended grapheme clusters of a UTF-8 text, in
// order. Invalid UTF-8 gives none.
std::vector<std::size_t> grapheme_lengths(std::string_view text);

// The splices that turn `from` into `to`: common leading and trailing
// clusters are kept, the rest is diffed; each stretch of deleted clusters
// next to a stretch of inserted ones becomes one splice. When the diff
// would cost more than a fixed budget (two long texts with little in
// common), the remaining stretch is replaced as one splice instead of
// searching on: the result is still exact, only less fine-grained.
std::vector<TextSplice> diff_splices(std::string_view from, std::string_view to);

// Replaces the text under the root key "text" by `to` inside the document's
// open transaction (nothing is committed here). NoText when there is no
// text object; Malformed when `to` is not UTF-8; TooLarge, with nothing
// applied, when the document has no room for the whole edit.
automerge::Result<void> update_text(automerge::Document& doc, std::string_view to);

}  // namespace kelo_core::plugins::notes::update_text
