// The embedded BIP-39 English word list. Private to the protocol layer;
// reach it through protocol::phrase::bip39_english_words().
#pragma once

#include <array>
#include <string_view>

namespace protocol::phrase::detail {

extern const std::array<std::string_view, 2048> kBip39English;

}  // namespace protocol::phrase::detail
