/*
 * Handles the NTV7 record: a v0.2 core with a group tail, followed by a 1208-byte trailer that
 * holds the root key wrapped for a person key. The core and tail go through the shared
 * group-generation code, and this code adds the trailer and the rule on the recovery side. The
 * trailer is opened separately with the owner's key pair. parse_b2b_tail_any gives callers one
 * view of the NTV6, NTV7 and NTV8 tails.
 */
#include "protocol/vault/vault_meta_ntv7.hpp"

#include <algorithm>

#include "format_bytes.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "vault/zero_recovery_side.hpp"

namespace protocol::vault_meta_ntv7 {

namespace v02 = protocol::vault_meta_v0_2;
namespace fb = protocol::format_bytes;

namespace {

constexpr std::size_t kMinLen = v02::kOffRoster + kPersonWrappedRootKeyBytes;  // 1653 with L = 0

bool has_magic(std::span<const std::uint8_t> b, std::string_view magic) {
  return b.size() >= 4 && std::equal(magic.begin(), magic.end(), b.begin());
}

}  // namespace

// Drops the person-wrapped root key, so a full NTV7 record cannot be rebuilt from the result.
B2bVaultMeta PersonWrappedVaultMeta::as_ntv6_tail() const {
  return B2bVaultMeta{sealed_group_roster, meta, group_key_nonce, wrapped_group_key, group_key_epoch};
}

kelo::Result<PersonWrappedVaultMeta, ProtocolError> parse_vault_meta_ntv7(std::span<const std::uint8_t> bytes) {
  const auto bad = kelo::err(ProtocolError::InvalidVaultMeta);
  if (bytes.size() < kMinLen) return bad;
  // The trailer size is passed in so that the exact length check covers it, which keeps the
  // trailer reads below in bounds.
  auto tail = v02::parse_group_generation(bytes, "NTV7", kPersonWrappedRootKeyBytes);
  if (!tail) return bad;
  if (!vault_meta_detail::recovery_side_zero(tail->meta)) return bad;

  PersonWrappedVaultMeta out;
  // Must be computed before the roster is moved out, since the moved-from vector no longer has a
  // dependable size. A 1000-byte roster gives 445 + 1000 = 1445, with the sealed key at 2589 and
  // the end at 2653.
  const std::size_t off = v02::kOffRoster + tail->sealed_group_roster.size();
  out.sealed_group_roster = std::move(tail->sealed_group_roster);
  out.meta = std::move(tail->meta);
  out.group_key_nonce = tail->group_key_nonce;
  out.wrapped_group_key = tail->wrapped_group_key;
  out.group_key_epoch = tail->group_key_epoch;
  auto& pw = out.person_wrapped_root_key;
  pw.kem_ct = fb::take<1088>(bytes, off);
  pw.ephemeral_pk = fb::take<32>(bytes, off + 1088);
  pw.nonce = fb::take<24>(bytes, off + 1120);
  pw.sealed.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off + 1144),
                   bytes.begin() + static_cast<std::ptrdiff_t>(off + 1208));
  return out;
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_vault_meta_ntv7(const PersonWrappedVaultMeta& m) {
  const auto& pw = m.person_wrapped_root_key;
  // sealed is a vector, so its size needs a check; the parser reads exactly 64 bytes there.
  if (!vault_meta_detail::recovery_side_zero(m.meta) || pw.sealed.size() != 64)
    return kelo::err(ProtocolError::InvalidVaultMeta);
  auto out = v02::serialize_group_generation("NTV7", m.as_ntv6_tail());
  if (!out) return out;
  // This order fixes the offsets the parser uses: 0, 1088, 1120 and 1144 from the start of the
  // trailer.
  fb::append(*out, pw.kem_ct);
  fb::append(*out, pw.ephemeral_pk);
  fb::append(*out, pw.nonce);
  fb::append(*out, std::span<const std::uint8_t>(pw.sealed.data(), pw.sealed.size()));
  return out;
}

std::array<std::uint8_t, kPersonWrappedRootKeyAadBytes> aad_person_wrapped_root_key(
    std::span<const std::uint8_t, 32> owner_fingerprint, std::span<const std::uint8_t, 16> context_id) {
  auto v = aead::aad_begin(aead::AadVersion::V0_2, labels::AAD_PERSON_WRAPPED_ROOT_KEY);
  aead::aad_push_bytes(v, owner_fingerprint);
  aead::aad_push_bytes(v, context_id);
  std::array<std::uint8_t, kPersonWrappedRootKeyAadBytes> out{};
  // The copy is bounded by both sizes, so the constant must equal the length built above: a longer
  // buffer would be cut and a shorter one padded with zeros.
  std::copy_n(v.begin(), std::min(v.size(), out.size()), out.begin());
  return out;
}

// The fingerprint in the associated data comes from the opening key pair itself, so a key wrapped
// for another owner or another context id does not open. Each failure is reported as AeadFailure.
kelo::Result<kelo::SecretArray<32>, ProtocolError> open_person_wrapped_root_key(
    const person_key::PersonKeyPair& owner, const person_key::PersonWrappedKey& wrapped,
    std::span<const std::uint8_t, 16> context_id) {
  const auto aad = aad_person_wrapped_root_key(owner.fingerprint(), context_id);
  auto plain = owner.open_sealed_with_aad(wrapped, aad);
  if (!plain || plain->size() != 32) return kelo::err(ProtocolError::AeadFailure);
  return kelo::SecretArray<32>(std::span<const std::uint8_t, 32>(plain->data(), 32));
}

// The v0.2 helper returns NTV5 bytes, so they are parsed back to get the updated core, which then
// replaces the one in a copy of the record. The person-wrapped root key stays valid because the
// root key does not change.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_ntv7(
    const PersonWrappedVaultMeta& m, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce) {
  auto ntv5 = v02::rewrite_vault_meta_password_side_v0_2(m.meta, root_key, new_password, new_password_salt,
                                                          new_nonce);
  if (!ntv5) return kelo::err(ntv5.error());
  auto core = v02::parse_vault_meta_v0_2(*ntv5);
  if (!core) return kelo::err(core.error());
  PersonWrappedVaultMeta next = m;
  next.meta = std::move(*core);
  return serialize_vault_meta_ntv7(next);
}

// Runs the full parser for the generation named by the magic, then reduces the result to the
// common tail. KLV1 and NTV5 have no such tail and are refused.
kelo::Result<B2bVaultMeta, ProtocolError> parse_b2b_tail_any(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return kelo::err(ProtocolError::InvalidVaultMeta);
  if (has_magic(bytes, "NTV8")) {
    auto m = vault_meta_ntv8::parse_vault_meta_ntv8(bytes);
    if (!m) return kelo::err(m.error());
    return m->as_ntv6_tail();
  }
  if (has_magic(bytes, "NTV7")) {
    auto m = parse_vault_meta_ntv7(bytes);
    if (!m) return kelo::err(m.error());
    return m->as_ntv6_tail();
  }
  if (has_magic(bytes, "NTV6")) return v02::parse_vault_meta_ntv6(bytes);
  return kelo::err(ProtocolError::InvalidVaultMeta);
}

}  // namespace protocol::vault_meta_ntv7
