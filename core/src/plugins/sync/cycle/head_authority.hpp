// What a pull needs of the vault's head authority: opening a served head
// record. The authority decides how (by its MAC, or by a person's or a
// bound device's signature); the pull only needs to tell a signature it
// could not check apart from a head that is simply bad.
//
// Unsigned is the authority of a vault without the group tail: its heads
// are sealed and opened under the head MAC subkey of the vault's key. It
// borrows the key, which must outlive it.
//
// Signed is the authority of a shared vault: it borrows the cycle's
// SignedHeadCtx, which knows who may sign (the person, or this device as a
// bound signer) and whose heads are accepted (readers for person-signed
// heads, bound signers for device-signed ones). The device key wins over
// the person key whenever both are held.
//
// Thread safety: implementations are called from the cycle's blocking
// thread and must not keep state between calls. A context belongs to one
// cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelo/rng.hpp"

#include "kelo/result.hpp"
#include "kelo_core/sync_state.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/person_key.hpp"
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

class SignedHeadCtx;

// What one cycle needs of its authority: the pull's opening, the judging of
// the stored baseline, and the push's sealing of the new head.
class CycleAuthority : public HeadAuthority, public state::HeadBaselineAuthority {
 public:
  virtual kelo::Result<protocol::vault_head::StoredHead, protocol::vault_head::VaultHeadError> seal(
      const protocol::vault_head::VaultHead& head, kelo_core::rng::RandomSource& rng) const = 0;
  // The head baseline's authority byte: 1 unsigned, 2 person-signed, 3
  // device-signed.
  virtual std::uint8_t baseline_byte() const = 0;
  // The signed-head context behind it; none for an unsigned vault.
  virtual const SignedHeadCtx* signed_ctx() const { return nullptr; }
};

class Unsigned final : public CycleAuthority {
 public:
  explicit Unsigned(std::span<const std::uint8_t, 32> vault_key) noexcept : key_(vault_key) {}

  kelo::Result<protocol::vault_head::StoredHead, protocol::vault_head::VaultHeadError> seal(
      const protocol::vault_head::VaultHead& head) const;
  kelo::Result<protocol::vault_head::StoredHead, protocol::vault_head::VaultHeadError> seal(
      const protocol::vault_head::VaultHead& head, kelo_core::rng::RandomSource&) const override {
    return seal(head);
  }
  std::uint8_t baseline_byte() const override { return protocol::vault_head::kModeMac; }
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

// Who signs and whose heads open, for one cycle of one shared vault.
class SignedHeadCtx {
 public:
  using Id16 = std::array<std::uint8_t, 16>;
  using PersonKeyPair = protocol::person_key::PersonKeyPair;
  using PersonPublicHalf = protocol::person_key::PersonPublicHalf;
  using BoundSigner = protocol::vault_head::BoundDevice;

  // May sign (as the person, when one is given); no signers, no device.
  static SignedHeadCtx create(std::optional<PersonKeyPair> person, const Id16& vault_id,
                              std::vector<PersonPublicHalf> readers);
  // Never signs; accepts only `reader`'s person-signed heads.
  static SignedHeadCtx person_only_reader(std::optional<PersonKeyPair> person, const Id16& vault_id,
                                          PersonPublicHalf reader);
  // Signs as this device; its own entry joins `signers` unless already there.
  static SignedHeadCtx with_device(SignedHeadCtx ctx, protocol::device_key::DeviceKeyPair key, const Id16& device_id,
                                   std::vector<BoundSigner> signers);
  static SignedHeadCtx with_readers(SignedHeadCtx ctx, std::vector<BoundSigner> signers);

  // A device-signed head that the own signers refuse is tried once more
  // against `extra_signers`, when there are any; person-signed heads never
  // consult them.
  kelo::Result<protocol::vault_head::VaultHead, protocol::vault_head::VaultHeadError> open_with(
      std::span<const std::uint8_t> record, std::span<const BoundSigner> extra_signers) const;
  kelo::Result<protocol::vault_head::StoredHead, protocol::vault_head::VaultHeadError> seal(
      const protocol::vault_head::VaultHead& head, kelo_core::rng::RandomSource& rng) const;

  std::span<const PersonPublicHalf> readers() const { return readers_; }
  std::span<const BoundSigner> signers() const { return signers_; }
  bool may_sign() const { return may_sign_; }
  bool holds_device() const { return device_.has_value(); }
  bool holds_person_with_author_id() const { return person_.has_value() && author_id_.has_value(); }

 private:
  struct Device {
    protocol::device_key::DeviceKeyPair key;
    Id16 id{};
  };
  SignedHeadCtx() = default;

  std::vector<PersonPublicHalf> readers_;
  std::vector<BoundSigner> signers_;
  Id16 vault_id_{};
  std::optional<PersonKeyPair> person_;
  std::optional<Id16> author_id_;
  std::optional<Device> device_;
  bool may_sign_ = true;
};

// The head authority over a borrowed context, which must outlive it.
class Signed final : public CycleAuthority {
 public:
  explicit Signed(const SignedHeadCtx& ctx) noexcept : ctx_(ctx) {}

  kelo::Result<protocol::vault_head::StoredHead, protocol::vault_head::VaultHeadError> seal(
      const protocol::vault_head::VaultHead& head, kelo_core::rng::RandomSource& rng) const override {
    return ctx_.seal(head, rng);
  }
  // The device key signs whenever it is held, as seal does.
  std::uint8_t baseline_byte() const override {
    return ctx_.holds_device() ? protocol::vault_head::kModeDevice : protocol::vault_head::kModePerson;
  }
  const SignedHeadCtx* signed_ctx() const override { return &ctx_; }
  kelo::Result<protocol::vault_head::VaultHead, HeadOpenError> open_with(
      std::span<const std::uint8_t> record,
      std::span<const protocol::vault_head::BoundDevice> extra_signers) const override;
  bool has_signed_head_context() const override { return true; }
  // By the mode the head carries, against the context's own lists.
  kelo::Result<protocol::vault_head::VaultHead, protocol::vault_head::VaultHeadError> open(
      std::span<const std::uint8_t> stored_head) const override;

 private:
  const SignedHeadCtx& ctx_;
};

}  // namespace kelo_core::plugins::sync::head_authority
