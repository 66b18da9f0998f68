// What a pull needs of the vault's head authority: opening a served head
// record. The authority decides how (by its MAC, or by a person's or a
// bound device's signature); the pull only needs to tell a signature it
// could not check apart from a head that is simply bad.
//
// Thread safety: implementations are called from the cycle's blocking
// thread and must not keep state between calls.
#pragma once

#include <cstdint>
#include <span>

#include "kelo/result.hpp"
#include "protocol/identity/vault_head.hpp"

namespace kelo_core::plugins::sync::head_authority {

enum class HeadOpenError : std::uint8_t {
  SignatureMismatch = 0,  // a signature that does not verify under the signer it names
  AuthorUnknown = 1,      // the signer is none of the readers or extra signers
  Invalid = 2,            // anything else: framing, MAC, mode, vault
};

class HeadAuthority {
 public:
  virtual ~HeadAuthority() = default;
  // `extra_signers`: device keys the caller learnt beyond the authority's own.
  virtual kelo::Result<protocol::vault_head::VaultHead, HeadOpenError> open_with(
      std::span<const std::uint8_t> record,
      std::span<const protocol::vault_head::BoundDevice> extra_signers) const = 0;
};

}  // namespace kelo_core::plugins::sync::head_authority
