/*
 * Seals and opens vault heads for one cycle, either under the vault key's MAC or by person and
 * device signatures. Unsigned calls the vault_head functions with its borrowed key, while Signed
 * forwards to a SignedHeadCtx, which picks the signer when sealing and the signer list when
 * opening. Sealing works on a copy whose mode is overwritten, so the caller's head is left
 * unchanged. The pull's opening reduces errors to HeadOpenError, while the baseline's opening
 * keeps the detailed ones.
 */
#include "plugins/sync/cycle/head_authority.hpp"

#include <algorithm>

namespace kelo_core::plugins::sync::head_authority {

namespace vh = protocol::vault_head;

kelo::Result<vh::StoredHead, vh::VaultHeadError> Unsigned::seal(const vh::VaultHead& head) const {
  // The mode travels in the sealed body: a head handed in with another mode
  // is sealed as a MAC head, never as what it claims.
  vh::VaultHead copy = head;
  copy.auth_mode = vh::kModeMac;
  return copy.seal(key_);
}

// Every failure becomes Invalid, since without signatures there is no unknown author or mismatched
// signature to tell apart.
kelo::Result<vh::VaultHead, HeadOpenError> Unsigned::open_with(std::span<const std::uint8_t> record,
                                                               std::span<const vh::BoundDevice>) const {
  auto head = vh::open_vault_head(key_, record);
  if (!head) return kelo::err(HeadOpenError::Invalid);
  return std::move(*head);
}

kelo::Result<vh::VaultHead, vh::VaultHeadError> Unsigned::open(std::span<const std::uint8_t> stored_head) const {
  return vh::open_vault_head(key_, stored_head);
}

namespace {

// Only these two errors say something about the signer; framing, length and the rest fall to
// Invalid.
HeadOpenError open_error(vh::VaultHeadError e) {
  if (e == vh::VaultHeadError::BadSignature) return HeadOpenError::SignatureMismatch;
  if (e == vh::VaultHeadError::UnknownSigner) return HeadOpenError::AuthorUnknown;
  return HeadOpenError::Invalid;
}

// A signed record is the 3389-byte block of signatures and signer id, then
// a body whose third byte is the mode: anything of 3400 bytes or fewer
// cannot carry a body's mode byte at offset 3400.
bool too_short_for_signed(std::span<const std::uint8_t> record) { return record.size() <= vh::kSignatureFormatOffset; }

kelo::Result<vh::VaultHead, vh::VaultHeadError> open_device(std::span<const std::uint8_t> record,
                                                            std::span<const vh::BoundDevice> signers,
                                                            const SignedHeadCtx::Id16& vault_id) {
  auto opened = vh::open_device_signed_vault_head(record, signers, vault_id);
  if (!opened) return kelo::err(opened.error());
  return std::move(opened->head);
}

}  // namespace

SignedHeadCtx SignedHeadCtx::create(std::optional<PersonKeyPair> person, const Id16& vault_id,
                                    std::vector<PersonPublicHalf> readers) {
  SignedHeadCtx ctx;
  ctx.vault_id_ = vault_id;
  // The author id is derived from the key pair before the next line moves it away. Without a
  // person it stays unset, and seal answers NoSigner unless a device is added.
  if (person) ctx.author_id_ = vh::head_author_id(person->public_half(), vault_id);
  ctx.person_ = std::move(person);
  ctx.readers_ = std::move(readers);
  return ctx;
}

SignedHeadCtx SignedHeadCtx::person_only_reader(std::optional<PersonKeyPair> person, const Id16& vault_id,
                                                PersonPublicHalf reader) {
  std::vector<PersonPublicHalf> readers;
  readers.push_back(std::move(reader));
  SignedHeadCtx ctx = create(std::move(person), vault_id, std::move(readers));
  // seal tests this flag before it looks at any key, so the context refuses to sign even when it
  // holds a person or is later given a device.
  ctx.may_sign_ = false;
  return ctx;
}

SignedHeadCtx SignedHeadCtx::with_device(SignedHeadCtx ctx, protocol::device_key::DeviceKeyPair key,
                                         const Id16& device_id, std::vector<BoundSigner> signers) {
  // Copies the public half while key is still whole; key is moved into the context further down.
  BoundSigner own{key.public_half(), device_id};
  // Both id and key must match. An entry with this device's id but another public key does not
  // count, and the own entry is added beside it.
  const bool listed = std::any_of(signers.begin(), signers.end(), [&](const BoundSigner& s) {
    return s.device_id == own.device_id && s.public_half == own.public_half;
  });
  if (!listed) signers.push_back(std::move(own));
  ctx.signers_ = std::move(signers);
  // A device already held is wiped as the optional is reassigned.
  ctx.device_.reset();
  ctx.device_.emplace(Device{std::move(key), device_id});
  return ctx;
}

// Replaces the whole signer list and keeps any device key. Unlike with_device it does not add the
// own entry, so the caller's list must hold it if this device's heads are to open.
SignedHeadCtx SignedHeadCtx::with_readers(SignedHeadCtx ctx, std::vector<BoundSigner> signers) {
  ctx.signers_ = std::move(signers);
  return ctx;
}

kelo::Result<vh::VaultHead, vh::VaultHeadError> SignedHeadCtx::open_with(
    std::span<const std::uint8_t> record, std::span<const BoundSigner> extra_signers) const {
  // Must come before the mode byte is read, as the index below is not checked.
  if (too_short_for_signed(record)) return kelo::err(vh::VaultHeadError::TooShort);
  if (record[vh::kSignatureFormatOffset] == vh::kModeDevice) {
    auto first = open_device(record, signers_, vault_id_);
    // Any failure leads to the second try, not only an unknown signer, and the second try's error
    // is then the one returned.
    if (first || extra_signers.empty()) return first;
    return open_device(record, extra_signers, vault_id_);
  }
  // Every mode byte other than the device one ends here and is judged against the readers alone.
  auto opened = vh::open_signed_vault_head(record, readers_, vault_id_);
  if (!opened) return kelo::err(opened.error());
  return std::move(opened->head);
}

// The device key is tried first, then the person key, matching Signed::baseline_byte. The mode is
// set on the copy before signing, so the signed head names the kind of key that signed it.
kelo::Result<vh::StoredHead, vh::VaultHeadError> SignedHeadCtx::seal(const vh::VaultHead& head,
                                                                    kelo_core::rng::RandomSource& rng) const {
  if (!may_sign_) return kelo::err(vh::VaultHeadError::NoSigner);
  vh::VaultHead copy = head;
  if (device_) {
    copy.auth_mode = vh::kModeDevice;
    return vh::sign_device_vault_head(copy, device_->id, device_->key, rng);
  }
  if (person_ && author_id_) {
    copy.auth_mode = vh::kModePerson;
    return vh::sign_vault_head(copy, *author_id_, *person_, rng);
  }
  return kelo::err(vh::VaultHeadError::NoSigner);
}

kelo::Result<vh::VaultHead, HeadOpenError> Signed::open_with(std::span<const std::uint8_t> record,
                                                             std::span<const vh::BoundDevice> extra_signers) const {
  auto head = ctx_.open_with(record, extra_signers);
  if (!head) return kelo::err(open_error(head.error()));
  return std::move(*head);
}

// Passes no extra signers, so a stored baseline is judged by the context's own lists only.
kelo::Result<vh::VaultHead, vh::VaultHeadError> Signed::open(std::span<const std::uint8_t> stored_head) const {
  return ctx_.open_with(stored_head, {});
}

}  // namespace kelo_core::plugins::sync::head_authority
