/*
 * Implements the v0.2 vault records: NTV5 with optional membership and person binding sections,
 * and the group generations NTV6 to NTV8 with a group key and a sealed roster. Each is the v0.1
 * core under a new magic and version with further fields appended, so parsing restores the v0.1
 * header on a copy and reuses that parser. The root key comes from the password; the items key
 * then opens either directly from the root key or, for groups, through the group key. Password
 * rewrites wrap the same root key again and serialize the record anew.
 */
#include "protocol/vault/vault_meta_v0_2.hpp"

#include <algorithm>

#include "format_bytes.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/subkey.hpp"

namespace protocol::vault_meta_v0_2 {
namespace fb = protocol::format_bytes;
namespace vm = protocol::vault_meta;

namespace {

constexpr std::size_t kSectionLen = 72;  // nonce (24) + sealed 16-byte value (48)
// In NTV5 the sections follow the 345-byte core: membership nonce at 345, sealed value at 369,
// roster nonce at 417, roster length at 441, roster at 445. The group generations fill the same 96
// bytes after the core with a nonce (24), a wrapped key (64) and an epoch (8), so length and
// roster sit at the same offsets in both.
constexpr std::size_t kOffMembershipNonce = 345;
constexpr std::size_t kOffMembershipSealed = 369;
constexpr std::size_t kOffRosterNonce = 417;

bool is_magic(std::span<const std::uint8_t> b, std::string_view m) { return fb::has_magic(b, m); }

// The first 345 bytes with the v0.1 magic and version put back, so the core's
// own checks (KDF id, Argon2 version) apply. NTV5 keeps its flags in byte 5
// and clears it first; the group generations need it to be 0 already.
kelo::Result<VaultMeta, ProtocolError> parse_core_of(std::span<const std::uint8_t> b, bool clear_flags) {
  // The caller must have made sure that b holds at least kCoreLen bytes.
  vm::CoreBytes core{};
  std::copy_n(b.begin(), vm::kCoreLen, core.begin());
  // Magic and version are overwritten here, so the core parser can no longer judge them; the full
  // parsers test both before calling.
  core[0] = 'K';
  core[1] = 'L';
  core[2] = 'V';
  core[3] = '1';
  core[4] = 0x01;
  if (clear_flags) core[vm::kOffFlags] = 0x00;
  return vm::parse_vault_meta(core);
}

// The core written under a v0.2 magic with the given flags.
std::vector<std::uint8_t> write_core(std::string_view magic, std::uint8_t flags, const VaultMeta& m) {
  const auto core = vm::serialize_vault_meta(m);
  std::vector<std::uint8_t> out(core.begin(), core.end());
  // The magic must be exactly four characters, or it would run into the version byte and beyond.
  // Callers append their own sections to the 345 bytes returned.
  std::copy(magic.begin(), magic.end(), out.begin());
  out[4] = 0x02;
  out[vm::kOffFlags] = flags;
  return out;
}

kelo::Result<kelo::SecretArray<32>, ProtocolError> take_key32(kelo::SecretBytes opened) {
  // A fixed-size span over a buffer of another length is undefined behaviour, so the size is
  // checked before it is built.
  if (opened.size() != 32) return kelo::err(ProtocolError::AeadFailure);
  return kelo::SecretArray<32>(std::span<const std::uint8_t, 32>(opened.data(), 32));
}

// v0.2 prefix, be16 label length, label, 16-byte id.
std::vector<std::uint8_t> membership_aad(std::string_view label, std::span<const std::uint8_t, 16> id) {
  auto aad = protocol::aead::aad_begin(protocol::aead::AadVersion::V0_2, label);
  protocol::aead::aad_push_bytes(aad, id);
  return aad;
}

// Membership value, person binding and roster are all sealed under this one subkey. Their labels
// in the associated data keep one from being opened as another, and a nonce must not repeat across
// the three.
kelo::SecretArray<32> membership_subkey(std::span<const std::uint8_t, 32> key) {
  return protocol::subkey::derive_owner_subkey_v0_2(key, protocol::subkey::OwnerPurpose::MembershipKey);
}

// N is the sealed size, 32 bytes more than the plaintext: 48 for a 16-byte value, 64 for a 32-byte
// key. A plaintext of another length fails the size check instead of overrunning or partly filling
// the array.
template <std::size_t N>
kelo::Result<std::array<std::uint8_t, N>, ProtocolError> seal_fixed(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t, 24> nonce) {
  auto sealed = protocol::aead::aead_seal_ctx(key, nonce, plaintext, aad);
  if (!sealed) return kelo::err(sealed.error());
  if (sealed->size() != N) return kelo::err(ProtocolError::AeadFailure);
  std::array<std::uint8_t, N> out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

}  // namespace

// ---- Dispatch ----

kelo::Result<VaultMeta, ProtocolError> parse_vault_meta_any(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return kelo::err(ProtocolError::InvalidVaultMeta);
  if (is_magic(b, "NTV5")) return parse_vault_meta_v0_2(b);
  if (is_magic(b, "KLV1")) return vm::parse_vault_meta(b);
  if (is_magic(b, "NTV6") || is_magic(b, "NTV7") || is_magic(b, "NTV8")) {
    // For the group generations only the core is read. The tail, roster and trailer are not
    // validated here, so success does not mean that the whole record is well formed.
    if (b.size() < vm::kCoreLen) return kelo::err(ProtocolError::InvalidVaultMeta);
    return parse_core_of(b, false);
  }
  return kelo::err(ProtocolError::InvalidVaultMeta);
}

// Looks at the magic alone, so a recognized version does not promise that the record will parse.
std::optional<MetaVersion> meta_version_of(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  if (is_magic(b, "KLV1")) return MetaVersion::V0_1;
  for (auto m : {"NTV5", "NTV6", "NTV7", "NTV8"})
    if (is_magic(b, m)) return MetaVersion::V0_2;
  return std::nullopt;
}

aead::AadVersion aad_version_of_meta(std::span<const std::uint8_t> b) {
  // An empty optional compares unequal to V0_2, so short or unknown input is reported as V0_1.
  return meta_version_of(b) == MetaVersion::V0_2 ? aead::AadVersion::V0_2 : aead::AadVersion::V0_1;
}

// Zero covers KLV1, NTV5 and unrecognized input alike, which is why has_b2b_tail can simply test
// for non-zero.
std::uint8_t vault_meta_generation(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return 0;
  if (is_magic(b, "NTV8")) return 3;
  if (is_magic(b, "NTV7")) return 2;
  if (is_magic(b, "NTV6")) return 1;
  return 0;
}

bool has_b2b_tail(std::span<const std::uint8_t> b) { return vault_meta_generation(b) != 0; }

// ---- NTV5 ----

kelo::Result<VaultMeta, ProtocolError> parse_vault_meta_v0_2(std::span<const std::uint8_t> b) {
  const auto bad = kelo::err(ProtocolError::InvalidVaultMeta);
  const std::size_t n = b.size();
  // The shortest extended record is the core plus one 72-byte section, 345 + 72 = 417, so lengths
  // in between are refused.
  if (n != vm::kCoreLen && n < 417) return bad;
  if (!is_magic(b, "NTV5") || b[4] != 0x02) return bad;
  const std::uint8_t f = b[vm::kOffFlags];
  // The low two bits select the membership form: 0 none, 1 membership, 2 membership with roster; 3
  // is refused. Person binding has a separate flag and may accompany each of them.
  const std::uint8_t s = f & 0x03;
  const bool binding = (f & kFlagPersonBinding) != 0;
  const std::size_t t = binding ? kSectionLen : 0;
  if ((f & kFlagsReservedMask) != 0 || s == 3) return bad;
  // Flags and length must describe the same layout. Allowed are 345 with no flags, 417 with
  // binding or membership alone, 489 with both, and with a roster of L bytes 445 + L, or 517 + L
  // with binding.
  if (n < 417 && s != 0) return bad;
  if (n != vm::kCoreLen && f == 0) return bad;
  if (s == 0 && binding && n != 417) return bad;
  std::size_t roster_len = 0;
  if (s == 2) {
    // Protects the length read at bytes 441-444. The roster length is then range-checked before it
    // enters the sum below.
    if (n < kOffRoster) return bad;
    roster_len = fb::be32(b, kOffRosterLen);
    if (roster_len < 1 || roster_len > kMaxNtv5RosterLen) return bad;
    if (n != kOffRoster + roster_len + t) return bad;
  }
  if (s == 1 && n != 417 + t) return bad;
  // NTV5 flags can be non-zero, which the core parser would refuse, so they are cleared in the
  // copy.
  auto meta = parse_core_of(b, true);
  if (!meta) return meta;
  if (s != 0) {
    MembershipSection ms;
    ms.nonce = fb::take<24>(b, kOffMembershipNonce);
    ms.sealed = fb::take<48>(b, kOffMembershipSealed);
    if (s == 2) {
      SealedRoster r;
      r.nonce = fb::take<24>(b, kOffRosterNonce);
      r.sealed.assign(b.begin() + kOffRoster, b.begin() + static_cast<std::ptrdiff_t>(kOffRoster + roster_len));
      ms.roster = std::move(r);
    }
    meta->membership = std::move(ms);
  }
  if (binding) {
    PersonBindingSection pb;
    // The binding is the last section, so it is located from the end whatever comes before it.
    // With n = 489 its nonce is at 417 and its sealed value at 441; with n = 417 they are at 345
    // and 369.
    pb.nonce = fb::take<24>(b, n - kSectionLen);
    pb.sealed = fb::take<48>(b, n - 48);
    meta->person_binding = pb;
  }
  return meta;
}

// The flags are derived from which optional sections are present, so they cannot disagree with the
// bytes appended. The order of core, membership, roster and binding is the one the parser expects.
// No error can be returned, so the caller must keep the sealed roster between 1 and
// kMaxNtv5RosterLen bytes for the result to parse.
std::vector<std::uint8_t> serialize_vault_meta_v0_2(const VaultMeta& m) {
  std::uint8_t flags = 0;
  if (m.membership) flags = m.membership->roster ? kFlagMembershipWithRoster : kFlagMembership;
  if (m.person_binding) flags |= kFlagPersonBinding;
  auto out = write_core("NTV5", flags, m);
  if (m.membership) {
    fb::append(out, m.membership->nonce);
    fb::append(out, m.membership->sealed);
    if (m.membership->roster) {
      const auto& r = *m.membership->roster;
      fb::append(out, r.nonce);
      fb::append_be32(out, static_cast<std::uint32_t>(r.sealed.size()));
      fb::append(out, r.sealed);
    }
  }
  if (m.person_binding) {
    fb::append(out, m.person_binding->nonce);
    fb::append(out, m.person_binding->sealed);
  }
  return out;
}

std::vector<std::uint8_t> serialize_vault_meta_versioned(aead::AadVersion version, const VaultMeta& m) {
  if (version == aead::AadVersion::V0_2) return serialize_vault_meta_v0_2(m);
  // The v0.1 record is the core alone, so membership and person binding are left out of the
  // result.
  const auto core = vm::serialize_vault_meta(m);
  return {core.begin(), core.end()};
}

// The 16-byte id is bound as associated data and not stored in the section, so whoever opens it
// must supply the same id. The nonce is stored next to the sealed value.
kelo::Result<MembershipSection, ProtocolError> seal_membership_raw(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> value,
    std::span<const std::uint8_t, 16> id, std::span<const std::uint8_t, 24> nonce) {
  const auto subkey = membership_subkey(key);
  const auto aad = membership_aad(protocol::labels::AAD_MEMBERSHIP_BLOB, id);
  auto sealed = seal_fixed<48>(subkey.span(), value, aad, nonce);
  if (!sealed) return kelo::err(sealed.error());
  MembershipSection ms;
  std::copy(nonce.begin(), nonce.end(), ms.nonce.begin());
  ms.sealed = *sealed;
  return ms;
}

// Same steps and sizes as seal_membership_raw; the label is what prevents one 72-byte section from
// standing in for the other.
kelo::Result<PersonBindingSection, ProtocolError> seal_person_binding_raw(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> value,
    std::span<const std::uint8_t, 16> id, std::span<const std::uint8_t, 24> nonce) {
  const auto subkey = membership_subkey(key);
  const auto aad = membership_aad(protocol::labels::AAD_PERSON_BINDING, id);
  auto sealed = seal_fixed<48>(subkey.span(), value, aad, nonce);
  if (!sealed) return kelo::err(sealed.error());
  PersonBindingSection pb;
  std::copy(nonce.begin(), nonce.end(), pb.nonce.begin());
  pb.sealed = *sealed;
  return pb;
}

kelo::Result<SealedRoster, ProtocolError> seal_membership_roster_raw(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> roster,
    std::span<const std::uint8_t, 16> id, std::span<const std::uint8_t, 24> nonce) {
  // This limits the plaintext, while the parser limits the sealed length, which is 32 bytes more.
  // A 100-byte roster seals to 132 bytes and makes a record of 445 + 132 = 577 bytes without a
  // binding.
  if (roster.empty() || roster.size() > kMaxRosterPlaintextLen)
    return kelo::err(ProtocolError::InvalidVaultMeta);
  const auto subkey = membership_subkey(key);
  const auto aad = membership_aad(protocol::labels::AAD_MEMBERSHIP_ROSTER, id);
  auto sealed = protocol::aead::aead_seal_ctx(subkey.span(), nonce, roster, aad);
  if (!sealed) return kelo::err(sealed.error());
  SealedRoster r;
  r.sealed = std::move(*sealed);
  std::copy(nonce.begin(), nonce.end(), r.nonce.begin());
  return r;
}

// Key and id must be those used for sealing. The roster has no fixed length, so the opened bytes
// are returned as they are.
kelo::Result<kelo::SecretBytes, ProtocolError> unseal_membership_roster(
    std::span<const std::uint8_t, 32> key, const SealedRoster& roster,
    std::span<const std::uint8_t, 16> id) {
  const auto subkey = membership_subkey(key);
  const auto aad = membership_aad(protocol::labels::AAD_MEMBERSHIP_ROSTER, id);
  return protocol::aead::aead_open_ctx(subkey.span(), roster.nonce, roster.sealed, aad);
}

// ---- Group generations ----

kelo::Result<B2bVaultMeta, ProtocolError> parse_group_generation(std::span<const std::uint8_t> b,
                                                                 std::string_view magic,
                                                                 std::size_t trailer_len) {
  // Shared by NTV6 to NTV8. trailer_len is the number of bytes the caller will read itself after
  // the roster, and it counts towards the exact total: a 1000-byte roster needs 1445 bytes with no
  // trailer and 2653 with the 1208-byte one of NTV7.
  const auto bad = kelo::err(ProtocolError::InvalidVaultMeta);
  // Comes first so that the header bytes and the roster length at 441 are within the buffer.
  if (b.size() < kOffRoster + trailer_len) return bad;
  if (!is_magic(b, magic) || b[4] != 0x02 || b[vm::kOffFlags] != 0x00) return bad;
  const std::size_t l = fb::be32(b, kOffRosterLen);
  if (l < kMinGroupRosterLen || l > kMaxGroupRosterLen) return bad;
  if (b.size() != kOffRoster + l + trailer_len) return bad;
  auto core = parse_core_of(b, false);
  if (!core) return kelo::err(core.error());
  B2bVaultMeta out;
  out.meta = std::move(*core);
  out.group_key_nonce = fb::take<24>(b, kOffGroupKeyNonce);
  out.wrapped_group_key = fb::take<64>(b, kOffWrappedGroupKey);
  out.group_key_epoch = fb::be64(b, kOffGroupKeyEpoch);
  // Epoch 0 is invalid on both sides; serialize_group_generation refuses it too.
  if (out.group_key_epoch == 0) return bad;
  out.sealed_group_roster.assign(b.begin() + kOffRoster,
                                 b.begin() + static_cast<std::ptrdiff_t>(kOffRoster + l));
  return out;
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_group_generation(
    std::string_view magic, const B2bVaultMeta& m) {
  // Membership would need flag bits and the bytes after the core, but group records keep the flags
  // at 0 and put the group key there. The epoch and roster limits match the parser's, so it will
  // not reject on those grounds what is written here.
  if (m.meta.membership || m.group_key_epoch == 0 ||
      m.sealed_group_roster.size() < kMinGroupRosterLen ||
      m.sealed_group_roster.size() > kMaxGroupRosterLen)
    return kelo::err(ProtocolError::InvalidVaultMeta);
  auto out = write_core(magic, 0x00, m.meta);
  out.reserve(kOffRoster + m.sealed_group_roster.size());
  fb::append(out, m.group_key_nonce);
  fb::append(out, m.wrapped_group_key);
  // Writes the tail only. NTV7 appends its trailer to the returned bytes.
  fb::append_be64(out, m.group_key_epoch);
  fb::append_be32(out, static_cast<std::uint32_t>(m.sealed_group_roster.size()));
  fb::append(out, m.sealed_group_roster);
  return out;
}

kelo::Result<B2bVaultMeta, ProtocolError> parse_vault_meta_ntv6(std::span<const std::uint8_t> b) {
  return parse_group_generation(b, "NTV6", 0);
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> serialize_vault_meta_ntv6(const B2bVaultMeta& m) {
  return serialize_group_generation("NTV6", m);
}

// ---- Key openings ----

kelo::Result<kelo::SecretArray<32>, ProtocolError> unlock_root_key_v0_2_password(
    const VaultMeta& meta, std::span<const std::uint8_t> password,
    const protocol::types::AccountNumberHash& account_number_hash) {
  // The hash comes from the caller and not from the record. The rewrite functions use the record's
  // own hash, so the two must be equal for a key wrapped there to open here.
  auto wrap_key = protocol::kdf::derive_password_wrap_key_v0_2(password, account_number_hash,
                                                              meta.password_salt, meta.kdf_params);
  if (!wrap_key) return kelo::err(wrap_key.error());
  const auto aad = protocol::aead::aad_password_wrap_v0_2(meta.kdf_params);
  auto opened = protocol::aead::aead_open_ctx(wrap_key->span(), meta.password_nonce,
                                              meta.password_wrapped_root_key, aad);
  // A wrong password derives a different key and shows up as a failed open, just as a damaged
  // wrapped key does.
  if (!opened) return kelo::err(opened.error());
  return take_key32(std::move(*opened));
}

kelo::Result<kelo::SecretArray<32>, ProtocolError> derive_items_key_v0_2(
    std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta) {
  // Mirrors the v0.1 derivation with the v0.2 subkey and associated data. It applies where the
  // items key is wrapped directly under the root key; group records go through
  // unlock_items_key_ntv6.
  const auto subkey =
      protocol::subkey::derive_subkey_v0_2(root_key, protocol::subkey::VaultPurpose::ItemsKeyWrap);
  const auto aad = protocol::aead::aad_vault_items_key_wrap_v0_2(meta.items_key_id);
  auto opened = protocol::aead::aead_open_ctx(subkey.span(), meta.items_key_nonce,
                                              meta.wrapped_items_key, aad);
  if (!opened) return kelo::err(opened.error());
  return take_key32(std::move(*opened));
}

// The version must be the one the items key was wrapped under; aad_version_of_meta reads it from
// the record's magic.
kelo::Result<kelo::SecretArray<32>, ProtocolError> derive_items_key_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta) {
  return version == aead::AadVersion::V0_2 ? derive_items_key_v0_2(root_key, meta)
                                           : vm::derive_items_key(root_key, meta);
}

// First step of the group chain: root key to group key, then unlock_items_key_ntv6 from group key
// to items key. The account number hash and epoch are bound into the associated data, so raising
// the epoch also means wrapping the group key again.
kelo::Result<protocol::subkey::GroupKey, ProtocolError> unlock_group_key_ntv6(
    const B2bVaultMeta& m, std::span<const std::uint8_t, 32> root_key) {
  const auto subkey =
      protocol::subkey::derive_owner_subkey_v0_2(root_key, protocol::subkey::OwnerPurpose::GroupKeyWrap);
  const auto aad =
      protocol::aead::aad_vault_group_key_wrap_v0_2(m.meta.account_number_hash, m.group_key_epoch);
  auto opened = protocol::aead::aead_open_ctx(subkey.span(), m.group_key_nonce, m.wrapped_group_key, aad);
  if (!opened) return kelo::err(opened.error());
  auto key = take_key32(std::move(*opened));
  if (!key) return kelo::err(key.error());
  return protocol::subkey::GroupKey(key->span());
}

kelo::Result<kelo::SecretArray<32>, ProtocolError> unlock_items_key_ntv6(
    const B2bVaultMeta& m, const protocol::subkey::GroupKey& group_key) {
  // The subkey comes from the group key, so the root key is not needed once the group key is at
  // hand.
  const auto subkey =
      protocol::subkey::derive_group_subkey_v0_2(group_key, protocol::subkey::GroupPurpose::ItemsKeyWrap);
  const auto aad = protocol::aead::aad_vault_items_key_wrap_v0_2(m.meta.items_key_id);
  auto opened = protocol::aead::aead_open_ctx(subkey.span(), m.meta.items_key_nonce,
                                              m.meta.wrapped_items_key, aad);
  if (!opened) return kelo::err(opened.error());
  return take_key32(std::move(*opened));
}

// ---- Password rewrites ----

kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_v0_2(
    const VaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce) {
  // The existing KDF parameters are kept and feed both the key derivation and the associated data,
  // so they cannot be changed later without wrapping again.
  auto wrap_key = protocol::kdf::derive_password_wrap_key_v0_2(new_password, meta.account_number_hash,
                                                              new_password_salt, meta.kdf_params);
  if (!wrap_key) return kelo::err(wrap_key.error());
  const auto aad = protocol::aead::aad_password_wrap_v0_2(meta.kdf_params);
  auto sealed = seal_fixed<64>(wrap_key->span(), root_key, aad, new_nonce);
  if (!sealed) return kelo::err(sealed.error());
  VaultMeta next = meta;
  std::copy(new_password_salt.begin(), new_password_salt.end(), next.password_salt.begin());
  std::copy(new_nonce.begin(), new_nonce.end(), next.password_nonce.begin());
  next.password_wrapped_root_key = *sealed;
  // The result is NTV5 whatever record meta was taken from. Membership and person binding in meta
  // are carried along unchanged.
  return serialize_vault_meta_v0_2(next);
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_ntv6(
    const B2bVaultMeta& m, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce) {
  // The helper yields NTV5 bytes, so the new core is parsed back out and placed in a copy that
  // keeps the group key, epoch and roster.
  auto bytes = rewrite_vault_meta_password_side_v0_2(m.meta, root_key, new_password, new_password_salt,
                                                     new_nonce);
  if (!bytes) return bytes;
  auto core = parse_vault_meta_v0_2(*bytes);
  if (!core) return kelo::err(core.error());
  B2bVaultMeta next = m;
  next.meta = std::move(*core);
  return serialize_vault_meta_ntv6(next);
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> rewrite_vault_meta_password_side_versioned(
    aead::AadVersion version, const VaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce) {
  // Produces NTV5 or KLV1 only. Group records also count as V0_2 but would lose their tail here,
  // so they need the rewrite function of their own generation.
  if (version == aead::AadVersion::V0_2)
    return rewrite_vault_meta_password_side_v0_2(meta, root_key, new_password, new_password_salt,
                                                 new_nonce);
  auto core = vm::rewrite_vault_meta_password_side(meta, root_key, new_password, new_password_salt,
                                                   new_nonce);
  if (!core) return kelo::err(core.error());
  return std::vector<std::uint8_t>(core->begin(), core->end());
}

}  // namespace protocol::vault_meta_v0_2
