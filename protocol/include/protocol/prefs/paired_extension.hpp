// Browser clipper extensions paired with a vault. The pairing token is a
// secret: it lives in a wiping string and never enters the record form.
// The stored array is read with the general JSON reader (lenient about
// whitespace and member order) and written canonically.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::paired_extension {

struct PairedExtension {
  std::string extension_id;
  kelo::SecretString token_value;
  bool revoked = false;
  std::optional<std::uint64_t> paired_at;

  // The token is a secret: copies are asked for by name.
  PairedExtension clone() const { return {extension_id, token_value.clone(), revoked, paired_at}; }
  friend bool operator==(const PairedExtension&, const PairedExtension&) = default;
};

struct PairedExtensionError {
  enum class Reason : std::uint8_t {
    Malformed,     // not JSON, or nested deeper than 8 levels
    MissingField,  // a required member is absent, or an element has none
    WrongType,     // not an array, an element not an object, a member of the wrong kind
  };
  Reason reason = Reason::Malformed;
  friend bool operator==(const PairedExtensionError&, const PairedExtensionError&) = default;
};

struct PairedExtensionsRead {
  std::vector<PairedExtension> extensions;
  std::size_t consumed = 0;  // bytes up to and including the closing bracket
};

// Reads the array that begins `text`.
kelo::Result<PairedExtensionsRead, PairedExtensionError> parse_paired_extensions_array(
    std::string_view text);

// The canonical array text (it holds the tokens, hence the wiping buffer).
prefs::TextBuffer canonical_encode_paired_extensions(const std::vector<PairedExtension>& list);

// Record form: the token is left out.
void to_json(nlohmann::ordered_json& j, const PairedExtension& ext);

}  // namespace protocol::paired_extension
