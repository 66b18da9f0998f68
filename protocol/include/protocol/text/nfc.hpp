// Unicode Normalization Form C (canonical decomposition, then canonical
// composition). Every canonical text this layer writes (the preference record,
// saved views, colour groups, home cards) is normalised this way, so two
// devices that type the same name in different forms store the same bytes.
//
// Thread safety: pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// The NFC form of `text`. Text that is not valid UTF-8 is returned unchanged:
// the writers never refuse a stored value, and normalising garbage would only
// replace it with different garbage.
std::string nfc(std::string_view text);

// True when `text` is already in NFC (cheap quick check first).
bool is_nfc(std::string_view text);

}  // namespace protocol
