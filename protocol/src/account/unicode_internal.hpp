// Unicode helpers the typed-text readers share (recovery phrase, account
// number). Private to the protocol layer.
#pragma once

#include <cstddef>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace protocol::detail {

// NFKD through ICU, into a wiping string; ICU's own UTF-16 buffers are
// overwritten before release. Invalid UTF-8 comes back as U+FFFD.
kelo::SecretString nfkd(std::string_view text);

}  // namespace protocol::detail
