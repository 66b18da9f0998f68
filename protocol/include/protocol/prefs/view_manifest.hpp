// View manifests (one saved view in a file of its own, so a view definition
// can move between vaults) and the approval check of versioned views.
// Reading is strict because a manifest may come from anywhere.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace protocol::view_manifest {

inline constexpr std::size_t kMaxManifestBytes = 65536;

struct ViewManifestError {
#define KELO_VIEW_MANIFEST_ERROR_KINDS(X)                 \
    X(UnknownKey) /* detail: the key */                   \
    X(ReservedWriteField) /* detail: the reserved name */ \
    X(VersionRequired)                                    \
    X(TooLarge)                                           \
    X(Malformed)                                          \
    X(MissingField)                                       \
    X(WrongType)                                          \
    X(Unrepresentable)
  enum class Kind : std::uint8_t { KELO_VIEW_MANIFEST_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::Malformed;
  std::string detail;  // only for UnknownKey and ReservedWriteField
  friend bool operator==(const ViewManifestError&, const ViewManifestError&) = default;
};

// "UnknownKey", "ReservedWriteField", ...
std::string_view to_string(ViewManifestError::Kind k) noexcept;

// {"kind":...} with "detail" for the two kinds that carry one.
void to_json(nlohmann::ordered_json& j, const ViewManifestError& e);
std::string error_json_text(const ViewManifestError& e);

// The saved view in a manifest's bytes. Callers reading a file need pass no
// more than kMaxManifestBytes + 1 bytes of it. A filter nested deeper than
// the stored preference record holds (saved_view::kMaxFilterNesting) is
// Unrepresentable.
kelo::Result<saved_view::SavedView, ViewManifestError> parse_view_manifest(std::string_view bytes);

// Whether this device approved the view's current version: a view without a
// version needs no approval; otherwise the map must hold its id with exactly
// that version.
bool is_view_approved(const std::map<std::string, std::uint64_t>& approvals,
                      const saved_view::SavedView& view) noexcept;

}  // namespace protocol::view_manifest
