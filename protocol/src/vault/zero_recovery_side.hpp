// The recovery side of the core that NTV7 and NTV8 leave empty (no vault
// recovery phrase): salt, nonce and wrapped root key all zero. Private to the
// protocol layer.
#pragma once

#include <algorithm>

#include "protocol/vault/vault_meta.hpp"

namespace protocol::vault_meta_detail {

inline bool recovery_side_zero(const vault_meta::VaultMeta& m) noexcept {
  auto zero = [](const auto& a) { return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; }); };
  return zero(m.recovery_salt) && zero(m.recovery_nonce) && zero(m.recovery_wrapped_root_key);
}

}  // namespace protocol::vault_meta_detail
