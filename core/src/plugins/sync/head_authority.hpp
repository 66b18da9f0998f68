// What a pull needs of the vault's head authority: opening a served head
// record. The authority decides how (by its MAC, or by a person's or a
// bound device's signature); the pull only needs to tell a signature it
// could not check apart from a head that is simply bad.
//
// Unsigned is the authority of a vault without the group tail: its heads
// are sealed and opened under the head MAC subkey of the vault's key. It
// borrows the key, which must outlive it.
//
// Thread safety: implementations are called from the cycle's blocking
// thread and must not keep state between calls.
#pragma once

#include <cstdint>
#include <span>

#include "kelo/result.hpp"
#include "plugins/sync/sync_files.hpp"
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

class Unsigned final : public HeadAuthority, public state::HeadBaselineAuthority {
 public:
  explicit Unsigned(std::span<const std::uint8_t, 32> vault_key) noexcept : key_(vault_key) {}

  kelo::Result<protocol::vault_head::StoredHead, protocol::vault_head::VaultHeadError> seal(
      const protocol::vault_head::VaultHead& head) const;
  // Opens only heads of the MAC mode whose MAC verifies; extra signers play
  // no part.
  kelo::Result<protocol::vault_head::VaultHead, HeadOpenError> open_with(
      std::span<const std::uint8_t> record,
      std::span<const protocol::vault_head::BoundDevice> extra_signers) const override;
  bool has_signed_head_context() const override { return false; }
  kelo::Result<protocol::vault_head::VaultHead, protocol::vault_head::VaultHeadError> open(
      std::span<const std::uint8_t> stored_head) const override;

 private:
  std::span<const std::uint8_t, 32> key_;
};

}  // namespace kelo_core::plugins::sync::head_authority
