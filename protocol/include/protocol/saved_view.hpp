// Saved views kept in the preference record, and the stored entries of the
// saved-view array that this version cannot read (kept verbatim so that
// rewriting the record does not lose them).
//
// The view record and its filter tree are still minimal here: the record
// carries its id only, and the array codec reads and writes only views it can
// carry (see saved_view.cpp).
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"

namespace protocol::saved_view {

struct SavedView {
  std::string id;
  friend bool operator==(const SavedView&, const SavedView&) = default;
};

// One stored array entry of a view type this version does not know: its
// "id" text (empty when it has none) and its exact source bytes.
struct OpaqueSavedView {
  std::string id;
  std::string raw;
  friend bool operator==(const OpaqueSavedView&, const OpaqueSavedView&) = default;
};

enum class SavedViewDecodeError : std::uint8_t {
  Malformed = 0,
  MissingField = 1,
  WrongType = 2,
  Unrepresentable = 3,
};

struct SavedViewsRead {
  std::vector<SavedView> views;
  std::vector<OpaqueSavedView> opaque;
  std::size_t consumed = 0;  // bytes up to and including the closing bracket
};

// Reads the stored array that begins `text`.
kelo::Result<SavedViewsRead, SavedViewDecodeError> parse_saved_views_array_with_opaque(
    std::string_view text);

// The canonical array text of the views and the opaque entries.
std::string canonical_encode_saved_views_with_opaque(const std::vector<SavedView>& views,
                                                     const std::vector<OpaqueSavedView>& opaque);

// Record form (IPC, the JSON form of the preference record).
void to_json(nlohmann::ordered_json& j, const SavedView& view);

}  // namespace protocol::saved_view
