// The Argon2id primitive (RFC 9106, version 0x13) with its optional secret
// key and associated data, all lanes on the calling thread. The public
// derivations never pass a secret or associated data; they exist here so the
// primitive can be checked against the RFC's own vector. Private to the
// protocol layer.
#pragma once

#include <cstdint>
#include <span>

namespace protocol::detail {

// True on success; on failure `out` may hold partial output and the caller
// wipes it.
bool argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad,
                  std::uint32_t t_cost, std::uint32_t m_cost_kib, std::uint32_t lanes,
                  std::span<std::uint8_t> out);

}  // namespace protocol::detail
