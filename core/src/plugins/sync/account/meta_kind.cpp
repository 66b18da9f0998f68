/*
 * Sorts vault.meta files by their first four bytes and writes a group tail back in a chosen frame.
 * A caller typically takes the frame and the parsed tail from a file, changes the tail and passes
 * both to the serializer. The frame then decides which writer runs and whether a person-wrapped
 * key must be present.
 */
#include "plugins/sync/account/meta_kind.hpp"

#include <string_view>

#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"

namespace kelo_core::plugins::sync::meta_kind {

namespace {

// Fewer than four bytes give an empty view, which equals none of the magics. The view points into
// the caller's bytes and copies nothing.
std::string_view magic_of(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return {};
  return {reinterpret_cast<const char*>(bytes.data()), 4};
}

// The shared tail in the record of one person-account generation.
template <class M>
M with_tail(const B2bVaultMeta& tail) {
  // Only the fields the generations share are filled. A field of one generation alone, such as the
  // person-wrapped root key of NTV7, stays at its default until the caller sets it.
  M m;
  m.sealed_group_roster = tail.sealed_group_roster;
  m.meta = tail.meta;
  m.group_key_nonce = tail.group_key_nonce;
  m.wrapped_group_key = tail.wrapped_group_key;
  m.group_key_epoch = tail.group_key_epoch;
  return m;
}

}  // namespace

bool is_person_born(std::span<const std::uint8_t> bytes) noexcept {
  const auto magic = magic_of(bytes);
  return magic == "NTV7" || magic == "NTV8";
}

bool carries_b2b_tail(std::span<const std::uint8_t> bytes) { return protocol::vault_meta_v0_2::has_b2b_tail(bytes); }

std::optional<B2bVaultMeta> b2b_tail(std::span<const std::uint8_t> bytes) {
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(bytes);
  if (!tail) return std::nullopt;
  return std::move(*tail);
}

TailFrame TailFrame::of(std::span<const std::uint8_t> bytes) noexcept {
  const auto magic = magic_of(bytes);
  if (magic == "NTV6") return Ntv6;
  if (magic == "NTV7") return Ntv7;
  if (magic == "NTV8") return Ntv8;
  return NoTail;
}

kelo::Result<std::vector<std::uint8_t>, protocol::ProtocolError> serialize_tail_frame(
    TailFrame frame, const B2bVaultMeta& tail, const std::optional<protocol::person_key::PersonWrappedKey>& person) {
  const auto invalid = [] { return kelo::err(protocol::ProtocolError::InvalidVaultMeta); };
  switch (frame.value) {
    case TailFrame::Ntv6:
      // A key this frame has no place for is an error and is not dropped silently, so the caller
      // learns that it would have been lost.
      if (person) return invalid();
      return protocol::vault_meta_v0_2::serialize_vault_meta_ntv6(tail);
    case TailFrame::Ntv7: {
      if (!person) return invalid();
      auto m = with_tail<protocol::vault_meta_ntv7::PersonWrappedVaultMeta>(tail);
      m.person_wrapped_root_key = *person;
      return protocol::vault_meta_ntv7::serialize_vault_meta_ntv7(m);
    }
    case TailFrame::Ntv8:
      if (person) return invalid();
      return protocol::vault_meta_ntv8::serialize_vault_meta_ntv8(
          with_tail<protocol::vault_meta_ntv8::PasswordOnlyVaultMeta>(tail));
    // Leaves the switch for the shared refusal below, which also catches a value outside the enum.
    case TailFrame::NoTail: break;
  }
  return invalid();
}

}  // namespace kelo_core::plugins::sync::meta_kind
