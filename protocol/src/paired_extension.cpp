// Placeholder codec of the paired-extension array: reads and writes the empty
// array only. The full codec replaces this file.
#include "protocol/paired_extension.hpp"

#include <nlohmann/json.hpp>

namespace protocol::paired_extension {

kelo::Result<PairedExtensionsRead, PairedExtensionError> parse_paired_extensions_array(
    std::string_view text) {
  if (text.starts_with("[]")) return PairedExtensionsRead{{}, 2};
  return kelo::err(PairedExtensionError{});
}

prefs::TextBuffer canonical_encode_paired_extensions(const std::vector<PairedExtension>&) {
  return prefs::TextBuffer("[]");
}

void to_json(nlohmann::ordered_json& j, const PairedExtension& ext) {
  j = nlohmann::ordered_json::object();
  j["extension_id"] = ext.extension_id;
  j["revoked"] = ext.revoked;
  if (ext.paired_at) j["paired_at"] = *ext.paired_at;
  else j["paired_at"] = nullptr;
}

}  // namespace protocol::paired_extension
