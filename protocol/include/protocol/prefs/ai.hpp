// The AI settings family of the preference record: whether AI features are
// on, the folders they must not see, the remote model provider, the user's
// consent to it (device-scoped), its API key and its model. The block opens
// the record text and is read anchored, never searched.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/prefs/decode_error.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::prefs {
struct PrefsView;
}

namespace protocol::prefs::ai {

struct AiFamily {
  bool ai_enabled = false;
  std::vector<std::string> ai_excluded_folders;
  std::optional<std::string> ai_provider;
  std::optional<std::string> ai_provider_consent;
  std::optional<kelo::SecretString> ai_provider_key;
  std::optional<std::string> ai_provider_model;
  // Offsets into the given text: after ai_enabled / ai_excluded_folders as
  // far as read, and after the last member read.
  std::size_t resume_after_folders = 0;
  std::size_t resume_after_block = 0;
};

// Appends the block's members, each followed by a comma. Cannot fail.
void push_ai_family(TextBuffer& out, const PrefsView& view);

// Reads the block at the very start of `text`. A member whose key matched but
// whose value or trailing comma is wrong fails the read (the key read so far
// is wiped with the rest).
kelo::Result<AiFamily, DecodeError> parse_ai_family(std::string_view text);

// The consent value that counts for `provider` on this device: the provider
// identifier followed by "@device".
std::string device_scoped_consent(std::string_view provider);

// True exactly when the stored consent is the device-scoped form of
// `provider`.
bool consent_is_device_scoped(const std::optional<std::string>& stored,
                              std::string_view provider) noexcept;

}  // namespace protocol::prefs::ai
