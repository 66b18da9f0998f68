// The protocol generation a sealed value belongs to. It picks the version
// label and byte of the associated data, the subkey texts and the magic of
// every format that exists in both generations; its value is the version
// byte those formats write.
#pragma once

#include <cstdint>

namespace protocol::aead {

enum class AadVersion : std::uint8_t { V0_1 = 0x01, V0_2 = 0x02 };

}  // namespace protocol::aead
