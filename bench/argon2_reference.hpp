// The key derivation as the reference Argon2 library runs it on its own
// allocation of the memory matrix, on one thread as the program derives
// (the library's simple calls would start a thread per lane): the floor an
// unlock is measured against beside the program's own derivation.
#pragma once

#include <argon2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/crypto/types.hpp"

namespace bench {

inline void reference_argon2id(std::string_view password, const std::array<std::uint8_t, 16>& salt,
                               const protocol::types::KdfParams& kdf) {
  std::array<std::uint8_t, 32> out{};
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = kdf.iterations;
  ctx.m_cost = kdf.memory_kib;
  ctx.lanes = kdf.parallelism;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) std::abort();
}

}  // namespace bench
