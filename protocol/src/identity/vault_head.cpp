/*
 * Encodes, authenticates and reads back vault heads, each of which names a manifest hash, a
 * sequence number, up to two parent heads and a counter per device. VaultHead::encode_mac_input
 * produces the one canonical body, which is then either followed by a MAC or preceded by a
 * person's or device's signature and signer id. The matching open functions check that MAC or
 * signature over the raw bytes first and only then hand the body to parse_head_canonical. The mode
 * byte inside the body must agree with the way it was authenticated. Head ids are hashes of the
 * complete stored bytes, and vv_dominance compares two heads' counters.
 */
#include "protocol/identity/vault_head.hpp"

#include <sodium.h>

#include <algorithm>

#include "format_bytes.hpp"
#include "kelo/big_endian.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/subkey.hpp"

namespace protocol::vault_head {
namespace fb = protocol::format_bytes;

namespace {

// Offsets into the canonical body, which must match the order of writes in encode_mac_input. The
// prefix length is also the offset of the version byte; the parents start at 69 and push
// everything after them back by 32 bytes each.
constexpr std::size_t kPrefixBytes = 10;
constexpr std::size_t kOffMode = 11;
constexpr std::size_t kOffAccount = 12;
constexpr std::size_t kOffManifest = 28;
constexpr std::size_t kOffSequence = 60;
constexpr std::size_t kOffParentCount = 68;
constexpr std::size_t kOffParents = 69;

// The signed bytes are label, signer id, body. With the id included, a signature cannot be moved
// under another signer's id.
std::vector<std::uint8_t> signature_message(std::string_view label, std::span<const std::uint8_t, 16> signer_id,
                                            std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> msg;
  msg.reserve(label.size() + 16 + body.size());
  const auto l = labels::bytes_of(label);
  msg.insert(msg.end(), l.begin(), l.end());
  msg.insert(msg.end(), signer_id.begin(), signer_id.end());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Stored order is signature, signer id, body, which the open functions split at kSignerIdOffset
// and kSignedHeaderBytes. The head id is taken last because it covers the signature too.
StoredHead finish_signed(const person_key::PersonSigned& sig, std::span<const std::uint8_t, 16> signer_id,
                         std::span<const std::uint8_t> body) {
  StoredHead out;
  out.bytes = sig.to_bytes();
  out.bytes.insert(out.bytes.end(), signer_id.begin(), signer_id.end());
  out.bytes.insert(out.bytes.end(), body.begin(), body.end());
  out.head_id = compute_head_id(out.bytes);
  return out;
}

// Splits a stored signed head; the caller has checked its length.
person_key::PersonSigned signature_of(std::span<const std::uint8_t> stored) {
  person_key::PersonSigned sig;
  std::copy_n(stored.begin(), person_key::kEdSigBytes, sig.ed_sig.begin());
  // The ML-DSA signature is whatever lies between the Ed25519 signature and the signer id.
  sig.mldsa_sig.assign(stored.begin() + person_key::kEdSigBytes, stored.begin() + kSignerIdOffset);
  return sig;
}

}  // namespace

std::string_view to_string(VaultHeadError e) noexcept {
  return KELO_ENUM_NAMES(VaultHeadError, KELO_VAULT_HEAD_ERROR_KINDS).name(e, "TooShort");
}

// Sorts copies of the parents and the version vector, so the caller may list them in any order and
// still get the same bytes. Duplicates are refused rather than merged, because the parser demands
// strictly ascending order.
kelo::Result<std::vector<std::uint8_t>, VaultHeadError> VaultHead::encode_mac_input() const {
  if (parents.size() > 2) return kelo::err(VaultHeadError::TooManyParents);
  if (version_vector.empty()) return kelo::err(VaultHeadError::EmptyVersionVector);
  std::vector<HeadId> ps = parents;
  std::sort(ps.begin(), ps.end());
  // Two equal parents cannot be put in strict order, hence the error name.
  if (ps.size() == 2 && ps[0] == ps[1]) return kelo::err(VaultHeadError::UnsortedParents);
  std::vector<VersionVectorEntry> vv = version_vector;
  std::sort(vv.begin(), vv.end(),
            [](const VersionVectorEntry& a, const VersionVectorEntry& b) { return a.device_id < b.device_id; });
  // After sorting, equal device ids are neighbours, so comparing each entry with the one before
  // finds every duplicate.
  for (std::size_t i = 1; i < vv.size(); ++i)
    if (vv[i - 1].device_id == vv[i].device_id) return kelo::err(VaultHeadError::UnsortedVersionVector);

  std::vector<std::uint8_t> out;
  // 77 is the size without parents and entries: 69 bytes up to the parents, then two 4-byte
  // fields. One parent and two devices give 77 + 32 + 48 = 157.
  out.reserve(77 + 32 * ps.size() + 24 * vv.size());
  const auto prefix = labels::bytes_of(labels::AAD_VERSION_V0_1);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.push_back(0x01);
  out.push_back(auth_mode);
  out.insert(out.end(), account_number_hash.begin(), account_number_hash.end());
  out.insert(out.end(), manifest_hash.begin(), manifest_hash.end());
  kelo::bytes::append_be64(out, sequence);
  out.push_back(static_cast<std::uint8_t>(ps.size()));
  for (const auto& p : ps) out.insert(out.end(), p.begin(), p.end());
  // The section length counts the 4-byte entry count as well as the entries, so two devices give 4
  // + 48 = 52.
  kelo::bytes::append_be32(out, static_cast<std::uint32_t>(4 + 24 * vv.size()));
  kelo::bytes::append_be32(out, static_cast<std::uint32_t>(vv.size()));
  for (const auto& e : vv) {
    out.insert(out.end(), e.device_id.begin(), e.device_id.end());
    kelo::bytes::append_be64(out, e.counter);
  }
  return out;
}

std::array<std::uint8_t, 32> compute_vault_head_mac(std::span<const std::uint8_t, 32> vault_key,
                                                    std::span<const std::uint8_t> bytes) {
  // The vault key never keys the HMAC directly; a subkey with its own purpose does.
  auto mac_key = subkey::derive_subkey(vault_key, subkey::VaultPurpose::VaultHeadMacKey);
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, mac_key.data(), mac_key.size());
  crypto_auth_hmacsha256_update(&st, bytes.data(), bytes.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

// Appends the MAC to the body and takes the head id over both. The mode byte is written as the
// head holds it, and open_vault_head accepts only kModeMac.
kelo::Result<StoredHead, VaultHeadError> VaultHead::seal(std::span<const std::uint8_t, 32> vault_key) const {
  auto body = encode_mac_input();
  if (!body) return kelo::err(body.error());
  const auto mac = compute_vault_head_mac(vault_key, *body);
  StoredHead out;
  out.bytes = std::move(*body);
  out.bytes.insert(out.bytes.end(), mac.begin(), mac.end());
  out.head_id = compute_head_id(out.bytes);
  return out;
}

kelo::Result<VaultHead, VaultHeadError> open_vault_head(std::span<const std::uint8_t, 32> vault_key,
                                                        std::span<const std::uint8_t> stored) {
  if (stored.size() <= 104) return kelo::err(VaultHeadError::TooShort);  // the format's floor; the parser judges the rest
  // The size check above keeps this subtraction from wrapping.
  const auto body = stored.first(stored.size() - kMacBytes);
  const auto expected = compute_vault_head_mac(vault_key, body);
  // A constant-time comparison, made before any field of the body is interpreted.
  if (sodium_memcmp(expected.data(), stored.data() + body.size(), kMacBytes) != 0)
    return kelo::err(VaultHeadError::MacMismatch);
  return parse_head_canonical(body, kModeMac);
}

// Accepts only the exact form encode_mac_input writes, so a given head has one valid encoding.
// Every length is checked before the bytes it covers are read; authenticity is the caller's
// business.
kelo::Result<VaultHead, VaultHeadError> parse_head_canonical(std::span<const std::uint8_t> body,
                                                             std::uint8_t expected_mode) {
  const auto prefix = labels::bytes_of(labels::AAD_VERSION_V0_1);
  if (body.size() < kPrefixBytes) return kelo::err(VaultHeadError::TooShort);
  if (!std::equal(prefix.begin(), prefix.end(), body.begin())) return kelo::err(VaultHeadError::BadPrefix);
  if (body.size() < kPrefixBytes + 1) return kelo::err(VaultHeadError::TooShort);
  if (body[kPrefixBytes] != 0x01) return kelo::err(VaultHeadError::BadVersion);
  if (body.size() < kOffMode + 1) return kelo::err(VaultHeadError::TooShort);
  // Keeps a body made for one kind of authentication from being accepted under another.
  if (body[kOffMode] != expected_mode) return kelo::err(VaultHeadError::ModeMismatch);
  // From here on all fixed fields, up to and including the parent count at offset 68, are known to
  // be present.
  if (body.size() < kOffParentCount + 1) return kelo::err(VaultHeadError::TooShort);

  VaultHead head;
  head.auth_mode = expected_mode;
  head.account_number_hash = fb::take<16>(body, kOffAccount);
  head.manifest_hash = fb::take<32>(body, kOffManifest);
  head.sequence = kelo::bytes::be64(body, kOffSequence);
  const std::size_t p = body[kOffParentCount];
  if (p > 2) return kelo::err(VaultHeadError::TooManyParents);
  // With two parents the section starts at 69 + 64 = 133.
  const std::size_t off_section = kOffParents + 32 * p;
  if (body.size() < off_section + 4) return kelo::err(VaultHeadError::TooShort);
  for (std::size_t i = 0; i < p; ++i) head.parents.push_back(fb::take<32>(body, kOffParents + 32 * i));
  if (p == 2 && !(head.parents[0] < head.parents[1])) return kelo::err(VaultHeadError::UnsortedParents);

  // Held in 64 bits so that 4 + 24 * n below cannot wrap for any 32-bit count.
  const std::uint64_t s = kelo::bytes::be32(body, off_section);
  const std::size_t off_count = off_section + 4;
  // An exact match, so trailing bytes are refused as well as missing ones.
  if (body.size() != off_count + s) return kelo::err(VaultHeadError::LengthMismatch);
  // The body ends s bytes after off_count, so this also guarantees that the 4-byte count can be
  // read.
  if (s < 4) return kelo::err(VaultHeadError::BadVersionVectorLength);
  const std::uint64_t n = kelo::bytes::be32(body, off_count);
  if (s != 4 + 24 * n) return kelo::err(VaultHeadError::BadVersionVectorLength);
  if (n == 0) return kelo::err(VaultHeadError::EmptyVersionVector);
  // By now n is tied to the real body size, so a forged count cannot cause a huge reservation.
  head.version_vector.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t off = off_count + 4 + 24 * i;
    VersionVectorEntry e{fb::take<16>(body, off), kelo::bytes::be64(body, off + 16)};
    // Strictly ascending, which refuses repeated devices along with wrong order.
    if (!head.version_vector.empty() && !(head.version_vector.back().device_id < e.device_id))
      return kelo::err(VaultHeadError::UnsortedVersionVector);
    head.version_vector.push_back(e);
  }
  return head;
}

// Covers the stored bytes whole, MAC or signature included, so the same body authenticated
// differently has a different id.
HeadId compute_head_id(std::span<const std::uint8_t> stored) {
  HeadId id{};
  crypto_hash_sha256(id.data(), stored.data(), stored.size());
  return id;
}

// The id is the first 16 bytes of a hash over the person's three public keys and the scope, so one
// person has a different id in each scope.
Id16 head_author_id(const person_key::PersonPublicHalf& person, std::span<const std::uint8_t, 16> scope_id) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const auto label = labels::bytes_of(labels::HEAD_AUTHOR);
  crypto_hash_sha256_update(&st, label.data(), label.size());
  crypto_hash_sha256_update(&st, person.kem_ek().data(), person.kem_ek().size());
  crypto_hash_sha256_update(&st, person.ed_pk().data(), person.ed_pk().size());
  crypto_hash_sha256_update(&st, person.mldsa_vk().data(), person.mldsa_vk().size());
  crypto_hash_sha256_update(&st, scope_id.data(), scope_id.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  return fb::take<16>(digest, 0);
}

std::vector<std::uint8_t> head_signature_message(std::span<const std::uint8_t, 16> author_id,
                                                 std::span<const std::uint8_t> body) {
  return signature_message(labels::HEAD_SIG_PERSON, author_id, body);
}

std::vector<std::uint8_t> device_head_signature_message(std::span<const std::uint8_t, 16> device_id,
                                                        std::span<const std::uint8_t> body) {
  return signature_message(labels::HEAD_SIG_DEVICE, device_id, body);
}

// author_id must be head_author_id of the signer's public half for the readers' scope, because
// open_signed_vault_head finds the signer by recomputing it.
kelo::Result<StoredHead, VaultHeadError> sign_vault_head(const VaultHead& head,
                                                         std::span<const std::uint8_t, 16> author_id,
                                                         const person_key::PersonKeyPair& signer,
                                                         kelo_core::rng::RandomSource& rng) {
  // The mode becomes part of the signed body, and the opener would refuse any other value after
  // verifying.
  if (head.auth_mode != kModePerson) return kelo::err(VaultHeadError::ModeMismatch);
  auto body = head.encode_mac_input();
  if (!body) return kelo::err(body.error());
  auto sig = signer.sign(head_signature_message(author_id, *body), rng);
  if (!sig) return kelo::err(VaultHeadError::BadSignature);
  return finish_signed(*sig, author_id, *body);
}

// Same steps as sign_vault_head, with the device mode and message; device_id has to be the one the
// reader has bound to this device's key.
kelo::Result<StoredHead, VaultHeadError> sign_device_vault_head(const VaultHead& head,
                                                                std::span<const std::uint8_t, 16> device_id,
                                                                const device_key::DeviceKeyPair& signer,
                                                                kelo_core::rng::RandomSource& rng) {
  if (head.auth_mode != kModeDevice) return kelo::err(VaultHeadError::ModeMismatch);
  auto body = head.encode_mac_input();
  if (!body) return kelo::err(body.error());
  auto sig = signer.sign(device_head_signature_message(device_id, *body), rng);
  if (!sig) return kelo::err(VaultHeadError::BadSignature);
  return finish_signed(*sig, device_id, *body);
}

kelo::Result<PersonSignedHead, VaultHeadError> open_signed_vault_head(
    std::span<const std::uint8_t> stored, std::span<const person_key::PersonPublicHalf> readers,
    std::span<const std::uint8_t, 16> scope_id) {
  // Leaves at least two body bytes after the header, so the fixed offsets used below lie inside
  // the input.
  if (stored.size() <= kSignedHeaderBytes + 1) return kelo::err(VaultHeadError::TooShort);
  const auto signer_id = fb::take<16>(stored, kSignerIdOffset);
  const auto body = stored.subspan(kSignedHeaderBytes);
  const person_key::PersonPublicHalf* signer = nullptr;
  for (const auto& r : readers) {
    // The stored id only selects a candidate among the given readers; the signature check decides.
    if (head_author_id(r, scope_id) == signer_id) {
      signer = &r;
      break;
    }
  }
  if (!signer) return kelo::err(VaultHeadError::UnknownSigner);
  if (!signer->verify(head_signature_message(signer_id, body), signature_of(stored)))
    return kelo::err(VaultHeadError::BadSignature);
  auto head = parse_head_canonical(body, kModePerson);
  if (!head) return kelo::err(head.error());
  return PersonSignedHead{std::move(*head), signer_id};
}

kelo::Result<DeviceSignedHead, VaultHeadError> open_device_signed_vault_head(
    std::span<const std::uint8_t> stored, std::span<const BoundDevice> devices,
    std::span<const std::uint8_t, 16> expected_account_number_hash) {
  if (stored.size() <= kSignedHeaderBytes + 1) return kelo::err(VaultHeadError::TooShort);
  const auto signer_id = fb::take<16>(stored, kSignerIdOffset);
  const auto body = stored.subspan(kSignedHeaderBytes);
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const BoundDevice& d) { return d.device_id == signer_id; });
  if (it == devices.end()) return kelo::err(VaultHeadError::UnknownSigner);
  if (!it->public_half.verify(device_head_signature_message(signer_id, body), signature_of(stored)))
    return kelo::err(VaultHeadError::BadSignature);
  auto head = parse_head_canonical(body, kModeDevice);
  if (!head) return kelo::err(head.error());
  // The signature shows which device wrote the head, not that it belongs to this account, so the
  // hash is compared too. A mismatch is reported as UnknownSigner.
  if (!std::equal(head->account_number_hash.begin(), head->account_number_hash.end(),
                  expected_account_number_hash.begin()))
    return kelo::err(VaultHeadError::UnknownSigner);
  return DeviceSignedHead{std::move(*head), signer_id};
}

// Shortens a head id to eight characters for people to compare: the first 40 bits of a labelled
// hash, five bits per character, highest first. A digest starting 00 44 32 14 C7 gives 0123-4567.
std::string head_fingerprint(const HeadId& head_id) {
  static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const auto label = labels::bytes_of(labels::HEAD_FINGERPRINT);
  crypto_hash_sha256_update(&st, label.data(), label.size());
  crypto_hash_sha256_update(&st, head_id.data(), head_id.size());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  const std::uint64_t bits = kelo::bytes::be_uint(digest, 0, 5);  // 40 bits
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out.push_back('-');
    out.push_back(kCrockford[(bits >> (35 - 5 * i)) & 0x1F]);
  }
  return out;
}

// Puts a six-byte header before the stored head: four magic bytes, a version and the state.
std::vector<std::uint8_t> encode_head_state(std::span<const std::uint8_t> stored, std::uint8_t state) {
  std::vector<std::uint8_t> out{'K', 'L', 'H', '1', 0x01, state};
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

kelo::Result<HeadState, VaultHeadError> decode_head_state(std::span<const std::uint8_t> record) {
  constexpr std::size_t kHeader = 6;
  if (record.size() < kHeader) return kelo::err(VaultHeadError::TooShort);
  if (record[0] != 'K' || record[1] != 'L' || record[2] != 'H' || record[3] != '1')
    return kelo::err(VaultHeadError::BadMagic);
  if (record[4] != 0x01) return kelo::err(VaultHeadError::BadVersion);
  // The state byte is passed on as read, whatever its value, and a record of just six bytes yields
  // an empty head.
  return HeadState{record[5], record.subspan(kHeader)};
}

// Tells whether a is ahead of b, and whether b is also ahead somewhere. With a = {X:3, Y:1} and b
// = {X:2, Z:1}, a leads on X and Y but b leads on Z, so the result is Concurrent; without Z it is
// Dominates. Equal vectors give NotAhead.
VvDominance vv_dominance(std::span<const VersionVectorEntry> a, std::span<const VersionVectorEntry> b) {
  if (a.empty()) return VvDominance::Empty;
  auto counter = [](std::span<const VersionVectorEntry> v, const Id16& id) -> std::uint64_t {
    for (const auto& e : v)
      if (e.device_id == id) return e.counter;
    // A device missing from a vector counts as 0, so an entry with counter 0 is the same as none.
    return 0;
  };
  bool a_ahead = false, b_ahead = false;
  auto visit = [&](const Id16& id) {
    const auto ca = counter(a, id), cb = counter(b, id);
    a_ahead |= ca > cb;
    b_ahead |= cb > ca;
  };
  for (const auto& e : a) visit(e.device_id);
  // Needed for devices that only b lists; visiting a shared one twice changes nothing.
  for (const auto& e : b) visit(e.device_id);
  if (!a_ahead) return VvDominance::NotAhead;
  return b_ahead ? VvDominance::Concurrent : VvDominance::Dominates;
}

}  // namespace protocol::vault_head
