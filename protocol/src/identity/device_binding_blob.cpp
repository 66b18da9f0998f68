/*
 * Signs, verifies, merges and stores the rows that tie a device id to a person's key fingerprint.
 * A row's signature covers a fixed byte message that is rebuilt from the row's own fields at
 * verification, so changing a signed field breaks it. Merging two maps asks the signatures first
 * and the version numbers second. For storage a map is checked, written as canonical JSON and
 * sealed in an envelope bound to a vault id and a nonzero epoch; decoding undoes those steps in
 * reverse. Public keys come from the caller through lookups, and no state is kept between calls.
 */
#include "protocol/identity/device_binding_blob.hpp"

#include <algorithm>
#include <cstring>

#include "identity/identity_json_internal.hpp"
#include "kelo/big_endian.hpp"
#include "kelo/hex.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/json/canonical_json.hpp"

namespace protocol::device_binding_blob {
namespace {

namespace env = protocol::blob_envelope;
using json_tree::JsonValue;

constexpr env::Magic kMagic = env::make_magic("KLU5");
// Text lengths at two hex characters per byte: a 16-byte device id takes 32, a 1952-byte ML-DSA
// key 3904.
constexpr std::size_t kKeyHexChars = 2 * kDeviceIdBytes;
constexpr std::size_t kFingerprintHexChars = 2 * person_key::kFingerprintBytes;
constexpr std::size_t kEdPkHexChars = 2 * person_key::kEdPkBytes;
constexpr std::size_t kMldsaVkHexChars = 2 * person_key::kMldsaVkBytes;

// The names do not map one to one: the envelope's TooShort becomes Truncated, its Truncated
// becomes LengthMismatch, and both size limits become TooLarge.
DeviceBindingBlobError from_envelope(env::EnvelopeError e) {
  switch (e) {
    case env::EnvelopeError::TooShort: return DeviceBindingBlobError::Truncated;
    case env::EnvelopeError::MagicMismatch: return DeviceBindingBlobError::BadMagic;
    case env::EnvelopeError::VersionMismatch: return DeviceBindingBlobError::UnsupportedVersion;
    case env::EnvelopeError::FormatNotAllowed: return DeviceBindingBlobError::UnsupportedFormat;
    case env::EnvelopeError::CiphertextTooLarge: return DeviceBindingBlobError::TooLarge;
    case env::EnvelopeError::Truncated: return DeviceBindingBlobError::LengthMismatch;
    case env::EnvelopeError::AeadFailure: return DeviceBindingBlobError::AeadFailure;
    case env::EnvelopeError::PlaintextTooLarge: return DeviceBindingBlobError::TooLarge;
    case env::EnvelopeError::Csprng: return DeviceBindingBlobError::Csprng;
  }
  // Reached only by a value that matches no case above.
  return DeviceBindingBlobError::AeadFailure;
}

// Layout: label at 0, device id at 23, fingerprint at 39, version at 71, tombstone byte at 79.
// Signatures cover these exact offsets, so moving a field would make existing signatures fail.
std::vector<std::uint8_t> message_head(std::string_view label, DeviceIdSpan device_id, FingerprintSpan fingerprint,
                                       std::uint64_t version, bool tombstone) {
  std::vector<std::uint8_t> out(kMessageV1Bytes);
  // Copied without a terminator. The label has 23 bytes of room; the device id is written straight
  // after it and would overwrite anything longer.
  std::memcpy(out.data(), label.data(), label.size());
  std::copy(device_id.begin(), device_id.end(), out.begin() + 23);
  std::copy(fingerprint.begin(), fingerprint.end(), out.begin() + 39);
  // Big-endian, so version 258 ends in the bytes 01 02 at offsets 77 and 78.
  kelo::bytes::put_be64(out.data() + 71, version);
  out[79] = tombstone ? 0x01 : 0x00;
  return out;
}

// The pair as 6746 lower-case hex characters.
std::string signature_text(const PersonSigned& sig) {
  return kelo::hex::encode_lower(sig.to_bytes());
}

// The message must have been built from the same fingerprint, version and tombstone as are passed
// here, because they are copied into the row and the verifier rebuilds the message from them. The
// device keys stay unset; sign_device_binding_v2 fills them in afterwards.
kelo::Result<DeviceBindingEntry, DeviceBindingBlobError> sign_message(const PersonKeyPair& signer,
                                                                      std::span<const std::uint8_t> message,
                                                                      FingerprintSpan fingerprint,
                                                                      std::uint64_t version, bool tombstone,
                                                                      kelo_core::rng::RandomSource& rng) {
  auto sig = signer.sign(message, rng);
  if (!sig) return kelo::err(DeviceBindingBlobError::SigningFailed);
  DeviceBindingEntry entry;
  entry.person_fingerprint = kelo::hex::encode_lower(fingerprint);
  entry.version = version;
  entry.tombstone = tombstone;
  entry.signature_hex = signature_text(*sig);
  return entry;
}

// Steps shared by the two verifications, the fingerprint comparison aside.
bool verify_with(const PersonPublicHalf& signer, DeviceIdSpan device_id, const DeviceBindingEntry& entry,
                 bool require_own_fingerprint) {
  const auto fp = kelo::hex::decode_lower<person_key::kFingerprintBytes>(entry.person_fingerprint);
  if (!fp) return false;
  // For an ordinary binding the signer must be the person named in the row. A removal skips this,
  // since someone else may sign it.
  if (require_own_fingerprint && *fp != signer.fingerprint()) return false;
  const auto sig = signature_from_hex(entry.signature_hex);
  if (!sig) return false;
  // The fingerprint in the message is the row's, not the signer's. A removal signed by another key
  // therefore still names the person whose binding it ends.
  const auto message = binding_message_for_entry(device_id, *fp, entry);
  if (!message) return false;
  return signer.verify(*message, *sig).has_value();
}

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Checks form only, not signatures, and stops at the first bad row. An empty map passes.
kelo::Result<void, DeviceBindingBlobError> check_map(const DeviceBindingsMap& map) {
  for (const auto& [key, entry] : map)
    if (!identity_json::lower_hex_of(key, kKeyHexChars) || !valid_entry(entry)) return kelo::err(DeviceBindingBlobError::InvalidMap);
  return {};
}

// Expects rows that check_map has accepted. An empty map gives "{}".
std::string write_map(const DeviceBindingsMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, entry] : map) {
    if (!first) out.push_back(',');
    first = false;
    canonical_json::push_json_string(out, key);
    out.push_back(':');
    write_entry_json(out, entry);
  }
  out.push_back('}');
  return out;
}

// Partition may run without a removal signer (a reader that only trusts the
// bound persons); merges always have one.
bool row_verifies(const SignerLookup& lookup, const PersonPublicHalf* removal_signer, std::string_view key,
                  const DeviceBindingEntry& entry) {
  // A key that is not a device id fails before a signer is asked for.
  const auto id = device_id_from_hex(key);
  if (!id) return false;
  bool ok = false;
  // The lookup may be empty, and it may know no signer for this fingerprint; in both cases the
  // removal signer below still gets its turn.
  if (lookup)
    if (const auto half = lookup(entry.person_fingerprint)) ok = verify_device_binding(*half, *id, entry);
  // The removal signer is tried for tombstones only, so through this path it can end a binding but
  // cannot vouch for a live one.
  if (!ok && removal_signer != nullptr && entry.tombstone)
    ok = verify_device_binding_removal(*removal_signer, *id, entry);
  return ok;
}

// How an incoming row X compares with a stored row S, verification aside.
enum class Outcome { Keep, Replace, Conflict };
// The higher version wins: stored 3 against incoming 5 gives Replace, stored 5 against incoming 3
// gives Keep. The later tests matter only at equal versions.
Outcome compare_rows(const DeviceBindingEntry& s, const DeviceBindingEntry& x) {
  if (x.version != s.version) return x.version > s.version ? Outcome::Replace : Outcome::Keep;
  // Two persons claiming one device at the same version cannot be ranked, so the caller has to
  // deal with it.
  if (x.person_fingerprint != s.person_fingerprint) return Outcome::Conflict;
  // At the same version and person a removal beats a live row, whichever side holds it.
  if (x.tombstone != s.tombstone) return x.tombstone ? Outcome::Replace : Outcome::Keep;
  // The last tie-break compares signature text, so two sides holding differently signed rows
  // settle on the same one. With equal signatures the stored row stays.
  return x.signature_hex > s.signature_hex ? Outcome::Replace : Outcome::Keep;
}

// Verification ranks first: when exactly one of the two rows verifies, it
// wins whatever the versions say. Only rows that differ are checked.
Outcome merge_outcome(const BindingSigners& signers, const std::string& key, const DeviceBindingEntry& s,
                      const DeviceBindingEntry& x) {
  // Identical rows return before the signature checks, which are the costly part.
  if (s == x) return Outcome::Keep;
  const bool s_ok = binding_verifies(signers, key, s);
  const bool x_ok = binding_verifies(signers, key, x);
  // A stored row at version 9 that fails loses to an incoming row at version 2 that verifies. If
  // both verify, or neither does, compare_rows decides.
  if (s_ok != x_ok) return x_ok ? Outcome::Replace : Outcome::Keep;
  return compare_rows(s, x);
}

}  // namespace

std::string_view to_string(DeviceBindingBlobError e) noexcept {
  return KELO_ENUM_NAMES(DeviceBindingBlobError, KELO_DEVICE_BINDING_BLOB_ERROR_KINDS).name(e, "Unknown");
}

// Here n counts bytes, not characters: with n = 2, "0aff" is accepted, while "0af" and "0AFF" are
// refused.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text, std::size_t n) {
  if (text.size() != 2 * n || !kelo::hex::is_lower_hex(text)) return std::nullopt;
  return kelo::hex::decode_lower_vec(text);
}

std::optional<DeviceId> device_id_from_hex(std::string_view text) {
  return kelo::hex::decode_lower<kDeviceIdBytes>(text);
}

// Gives nullopt both for text of the wrong length or case and for bytes that PersonSigned does not
// accept as a pair.
std::optional<PersonSigned> signature_from_hex(std::string_view text) {
  auto bytes = hex_bytes(text, person_key::kSignaturePairBytes);
  if (!bytes) return std::nullopt;
  auto sig = PersonSigned::from_bytes(*bytes);
  if (!sig) return std::nullopt;
  return std::move(*sig);
}

// Tests the form of the fields, not the signature. The version may take any value, zero included.
bool valid_entry(const DeviceBindingEntry& entry) {
  if (!identity_json::lower_hex_of(entry.person_fingerprint, kFingerprintHexChars)) return false;
  if (!identity_json::lower_hex_of(entry.signature_hex, kSignatureHexChars)) return false;
  // The device keys come as a pair or not at all. This must precede the next test, which looks at
  // the Ed25519 key alone and then dereferences both.
  if (entry.device_ed_pk.has_value() != entry.device_mldsa_vk.has_value()) return false;
  if (entry.device_ed_pk && (!identity_json::lower_hex_of(*entry.device_ed_pk, kEdPkHexChars) ||
                             !identity_json::lower_hex_of(*entry.device_mldsa_vk, kMldsaVkHexChars)))
    return false;
  return true;
}

// The form without device keys. Its head is exactly kMessageV1Bytes long, so it fills the array.
std::array<std::uint8_t, kMessageV1Bytes> device_binding_signed_bytes(DeviceIdSpan device_id,
                                                                      FingerprintSpan fingerprint,
                                                                      std::uint64_t version, bool tombstone) {
  const auto head = message_head(labels::DEVICE_BINDING_SIG_V1, device_id, fingerprint, version, tombstone);
  std::array<std::uint8_t, kMessageV1Bytes> out{};
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

// Appends both device keys to the head, so the signature covers them too. The separate label keeps
// a signature over one form from being valid for the other. The length is kMessageV1Bytes + 32 +
// 1952.
std::vector<std::uint8_t> device_binding_signed_bytes_v2(DeviceIdSpan device_id, FingerprintSpan fingerprint,
                                                         std::uint64_t version, bool tombstone,
                                                         std::span<const std::uint8_t, 32> device_ed_pk,
                                                         std::span<const std::uint8_t, 1952> device_mldsa_vk) {
  auto out = message_head(labels::DEVICE_BINDING_SIG_V2, device_id, fingerprint, version, tombstone);
  out.insert(out.end(), device_ed_pk.begin(), device_ed_pk.end());
  out.insert(out.end(), device_mldsa_vk.begin(), device_mldsa_vk.end());
  return out;
}

// The row itself selects the form: no device keys means the first message, both keys the second.
// Signing and verifying have to agree on this choice, so stripping the keys from a signed row
// makes its signature fail.
std::optional<std::vector<std::uint8_t>> binding_message_for_entry(DeviceIdSpan device_id,
                                                                   FingerprintSpan fingerprint,
                                                                   const DeviceBindingEntry& entry) {
  if (!entry.device_ed_pk && !entry.device_mldsa_vk) {
    const auto m = device_binding_signed_bytes(device_id, fingerprint, entry.version, entry.tombstone);
    return std::vector<std::uint8_t>(m.begin(), m.end());
  }
  // The case of no keys has already returned, so this catches a row with just one of them.
  if (!entry.device_ed_pk || !entry.device_mldsa_vk) return std::nullopt;
  const auto ed = kelo::hex::decode_lower<32>(*entry.device_ed_pk);
  const auto vk = kelo::hex::decode_lower<1952>(*entry.device_mldsa_vk);
  if (!ed || !vk) return std::nullopt;
  return device_binding_signed_bytes_v2(device_id, fingerprint, entry.version, entry.tombstone, *ed, *vk);
}

// The fingerprint is not compared with the signer's. If they differ, the row fails
// verify_device_binding and can pass only as a removal, which needs the tombstone set.
kelo::Result<DeviceBindingEntry, DeviceBindingBlobError> sign_device_binding(
    const PersonKeyPair& signer, DeviceIdSpan device_id, FingerprintSpan fingerprint, std::uint64_t version,
    bool tombstone, kelo_core::rng::RandomSource& rng) {
  const auto message = device_binding_signed_bytes(device_id, fingerprint, version, tombstone);
  return sign_message(signer, message, fingerprint, version, tombstone, rng);
}

kelo::Result<DeviceBindingEntry, DeviceBindingBlobError> sign_device_binding_v2(
    const PersonKeyPair& signer, DeviceIdSpan device_id, FingerprintSpan fingerprint, std::uint64_t version,
    bool tombstone, const device_key::DevicePublicHalf& device, kelo_core::rng::RandomSource& rng) {
  const auto message =
      device_binding_signed_bytes_v2(device_id, fingerprint, version, tombstone, device.ed_pk(), device.mldsa_vk());
  auto entry = sign_message(signer, message, fingerprint, version, tombstone, rng);
  if (!entry) return entry;
  // The row must carry the keys that were just signed, or binding_message_for_entry would rebuild
  // the form without them and verification would fail.
  entry->device_ed_pk = device.ed_pk_hex();
  entry->device_mldsa_vk = device.mldsa_vk_hex();
  return entry;
}

// Passes only if the row names the signer's own fingerprint and the signature matches.
bool verify_device_binding(const PersonPublicHalf& signer, DeviceIdSpan device_id, const DeviceBindingEntry& entry) {
  return verify_with(signer, device_id, entry, true);
}

bool verify_device_binding_removal(const PersonPublicHalf& removal_signer, DeviceIdSpan device_id,
                                   const DeviceBindingEntry& entry) {
  // Without this test, the relaxed fingerprint rule below would let the removal signer create live
  // bindings for other persons.
  if (!entry.tombstone) return false;
  return verify_with(removal_signer, device_id, entry, false);
}

// Ignores the fingerprint asked for and returns the same signer. Rows naming someone else are
// still refused, by the fingerprint comparison in verify_with.
SignerLookup fixed_signer(PersonPublicHalf signer) {
  return [signer = std::move(signer)](std::string_view) -> std::optional<PersonPublicHalf> { return signer; };
}

// Table keys must be lower-case hex: the query is lowered before the search, the keys are not.
SignerLookup signer_table(std::map<std::string, PersonPublicHalf> by_fingerprint_hex) {
  return [table = std::move(by_fingerprint_hex)](std::string_view fp) -> std::optional<PersonPublicHalf> {
    const auto it = table.find(ascii_lower(fp));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Compares with lower-case hex as given, so unlike signer_table an upper-case query finds nothing.
// The first match wins.
SignerLookup signer_list(std::vector<PersonPublicHalf> signers) {
  return [list = std::move(signers)](std::string_view fp) -> std::optional<PersonPublicHalf> {
    for (const auto& half : list)
      if (kelo::hex::encode_lower(half.fingerprint()) == fp) return half;
    return std::nullopt;
  };
}

bool binding_verifies(const BindingSigners& signers, std::string_view key, const DeviceBindingEntry& entry) {
  return row_verifies(signers.lookup, &signers.removal_signer, key, entry);
}

// Each key lands in exactly one of the two results. Rows that fail are reported by key alone. A
// null removal signer means that only the lookup can vouch for a row.
PartitionedBindings partition_verified_bindings(const DeviceBindingsMap& map, const SignerLookup& lookup,
                                                const PersonPublicHalf* removal_signer) {
  PartitionedBindings out;
  for (const auto& [key, entry] : map) {
    if (row_verifies(lookup, removal_signer, key, entry))
      out.verified.emplace(key, entry);
    else
      out.unverified.push_back(key);
  }
  return out;
}

// Filters on the tombstone flag alone; signatures are not looked at.
DeviceBindingsMap live_device_bindings(const DeviceBindingsMap& map) {
  DeviceBindingsMap out;
  for (const auto& [key, entry] : map)
    if (!entry.tombstone) out.emplace(key, entry);
  return out;
}

// Lists the ids on which merge_device_bindings would fail with the same signers. Ids present in
// one map only cannot conflict.
std::vector<std::string> conflicting_device_ids(const DeviceBindingsMap& first, const DeviceBindingsMap& second,
                                                const BindingSigners& signers) {
  std::vector<std::string> out;
  for (const auto& [key, x] : second) {
    const auto it = first.find(key);
    // merge_outcome can report Conflict only where compare_rows does, so this cheap test avoids
    // signature checks for all other rows.
    if (it == first.end() || compare_rows(it->second, x) != Outcome::Conflict) continue;
    if (merge_outcome(signers, key, it->second, x) == Outcome::Conflict) out.push_back(key);
  }
  return out;
}

// Works on a copy, so the local map is untouched when the merge fails. One unresolved conflict
// fails the whole merge, not just its row.
kelo::Result<DeviceBindingsMap, DeviceBindingBlobError> merge_device_bindings(const DeviceBindingsMap& local,
                                                                              const DeviceBindingsMap& incoming,
                                                                              const BindingSigners& signers) {
  DeviceBindingsMap out = local;
  for (const auto& [key, x] : incoming) {
    const auto it = out.find(key);
    // An id known only to the incoming map is taken as it is. Signatures are consulted where both
    // maps hold differing rows; partition_verified_bindings is what sorts rows by signature.
    if (it == out.end()) {
      out.emplace(key, x);
      continue;
    }
    const auto outcome = merge_outcome(signers, key, it->second, x);
    if (outcome == Outcome::Conflict) return kelo::err(DeviceBindingBlobError::ConflictingBinding);
    if (outcome == Outcome::Replace) it->second = x;
  }
  return out;
}

// Field order and the omission of absent keys are part of the format. Group packages embed this
// text, and verify_group_package compares it byte for byte, so a change here would make it reject
// payloads already signed.
void write_entry_json(std::string& out, const DeviceBindingEntry& entry) {
  out += "{\"person_fingerprint\":";
  canonical_json::push_json_string(out, entry.person_fingerprint);
  out += ",\"version\":";
  canonical_json::push_json_uint64(out, entry.version);
  out += ",\"tombstone\":";
  out += entry.tombstone ? "true" : "false";
  if (entry.device_ed_pk) {
    out += ",\"device_ed_pk\":";
    canonical_json::push_json_string(out, *entry.device_ed_pk);
  }
  if (entry.device_mldsa_vk) {
    out += ",\"device_mldsa_vk\":";
    canonical_json::push_json_string(out, *entry.device_mldsa_vk);
  }
  out += ",\"signature_hex\":";
  canonical_json::push_json_string(out, entry.signature_hex);
  out.push_back('}');
}

// Accepts an object, or an array holding the fields in the order write_entry_json uses. It reads
// types only; hex form and key pairing are left to valid_entry.
std::optional<DeviceBindingEntry> read_entry(const JsonValue& value) {
  using namespace identity_json;
  const JsonValue *fp = nullptr, *version = nullptr, *tomb = nullptr, *ed = nullptr, *vk = nullptr, *sig = nullptr;
  if (const auto* arr = value.as_array()) {
    // The array form has no names to tell fields apart, so all six positions must be there.
    if (arr->size() != 6) return std::nullopt;
    fp = &(*arr)[0], version = &(*arr)[1], tomb = &(*arr)[2], ed = &(*arr)[3], vk = &(*arr)[4], sig = &(*arr)[5];
  } else if (const auto* obj = value.as_object()) {
    // Duplicate names are refused, so that each lookup below has one possible answer.
    if (!keys_unique(*obj)) return std::nullopt;
    fp = json_tree::find(*obj, "person_fingerprint");
    version = json_tree::find(*obj, "version");
    tomb = json_tree::find(*obj, "tombstone");
    ed = json_tree::find(*obj, "device_ed_pk");
    vk = json_tree::find(*obj, "device_mldsa_vk");
    sig = json_tree::find(*obj, "signature_hex");
  } else {
    return std::nullopt;
  }
  DeviceBindingEntry entry;
  auto fp_text = as_text(fp);
  auto ver = as_u64(version);
  auto tb = as_bool(tomb);
  auto sig_text = as_text(sig);
  if (!fp_text || !ver || !tb || !sig_text) return std::nullopt;
  if (!optional_text(ed, entry.device_ed_pk) || !optional_text(vk, entry.device_mldsa_vk)) return std::nullopt;
  entry.person_fingerprint = std::move(*fp_text);
  entry.version = *ver;
  entry.tombstone = *tb;
  entry.signature_hex = std::move(*sig_text);
  return entry;
}

// Bad content and non-canonical text are reported apart, as InvalidMap and NotCanonical. The
// writer handed over here is the one encode_device_bindings_map uses, so both directions share one
// definition of the text.
kelo::Result<DeviceBindingsMap, DeviceBindingBlobError> parse_device_bindings_map(std::span<const std::uint8_t> bytes) {
  return identity_json::parse_canonical_map<DeviceBindingsMap>(bytes, DeviceBindingBlobError::InvalidMap,
                                                  DeviceBindingBlobError::NotCanonical, read_entry,
                                                  check_map, write_map);
}

// Checks first, so text is never produced from a map with a malformed row.
kelo::Result<std::string, DeviceBindingBlobError> encode_device_bindings_map(const DeviceBindingsMap& map) {
  if (auto ok = check_map(map); !ok) return kelo::err(ok.error());
  return write_map(map);
}

// Ties the sealed blob to one vault and epoch: opening it with a different vault id or epoch fails
// authentication, even with the right key.
std::array<std::uint8_t, kBlobAadBytes> aad_device_bindings_blob(std::span<const std::uint8_t, 16> vault_id,
                                                                 std::uint64_t epoch) {
  const auto aad = aead::aad_epoch_singleton_blob_v0_2(labels::AAD_DEVICE_BINDINGS, vault_id, epoch);
  std::array<std::uint8_t, kBlobAadBytes> out{};
  std::copy(aad.begin(), aad.end(), out.begin());
  return out;
}

// Takes its randomness from the operating system; the overload with an rng argument does the work.
kelo::Result<std::vector<std::uint8_t>, DeviceBindingBlobError> encode_device_binding_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch,
    const DeviceBindingsMap& map) {
  kelo_core::rng::OsRng rng;
  return encode_device_binding_blob(rng, key, vault_id, epoch, map);
}

kelo::Result<std::vector<std::uint8_t>, DeviceBindingBlobError> encode_device_binding_blob(
    kelo_core::rng::RandomSource& rng, std::span<const std::uint8_t, 32> key,
    std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch, const DeviceBindingsMap& map) {
  // Zero is not a usable epoch, and decoding refuses it as well.
  if (epoch == 0) return kelo::err(DeviceBindingBlobError::ZeroEpoch);
  auto text = encode_device_bindings_map(map);
  if (!text) return kelo::err(text.error());
  const auto aad = aad_device_bindings_blob(vault_id, epoch);
  const bool with_keys = std::any_of(map.begin(), map.end(), [](const auto& kv) {
    return kv.second.device_ed_pk.has_value() || kv.second.device_mldsa_vk.has_value();
  });
  // One row with device keys makes the whole blob format 2. Three rows of which one has keys give
  // 2; an empty map gives 1.
  const std::uint8_t format = with_keys ? 2 : 1;
  auto blob = env::encode_blob_envelope(
      rng, key, kMagic, format, aad, kPlaintextCap,
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!blob) return kelo::err(from_envelope(blob.error()));
  return std::move(*blob);
}

kelo::Result<DeviceBindingsMap, DeviceBindingBlobError> decode_device_binding_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch,
    std::span<const std::uint8_t> blob) {
  if (epoch == 0) return kelo::err(DeviceBindingBlobError::ZeroEpoch);
  // Six bytes are the least that allow reading the format at index 5.
  if (blob.size() < 6) return kelo::err(DeviceBindingBlobError::Truncated);
  // Tested before the full header length, so a 10-byte blob with format 3 reports
  // UnsupportedFormat, while the same blob with format 1 reports Truncated.
  if (blob[5] != 1 && blob[5] != 2) return kelo::err(DeviceBindingBlobError::UnsupportedFormat);
  if (blob.size() < env::ENVELOPE_HEADER_LEN) return kelo::err(DeviceBindingBlobError::Truncated);
  // Reads bytes 30 to 33, which the header length check above has made available. Held in 64 bits,
  // so adding the header length below cannot wrap.
  const std::uint64_t sealed_len = kelo::bytes::be32(blob, 30);
  const auto aad = aad_device_bindings_blob(vault_id, epoch);
  static constexpr std::uint8_t kFormats[] = {1, 2};
  auto plain = env::decode_blob_envelope_formats(key, kMagic, kFormats, aad, kPlaintextCap, blob);
  if (!plain) return kelo::err(from_envelope(plain.error()));
  // Refuses trailing bytes: with a stated length of 100, a blob one byte longer than the header
  // plus 100 fails.
  if (blob.size() > env::ENVELOPE_HEADER_LEN + sealed_len) return kelo::err(DeviceBindingBlobError::LengthMismatch);
  return parse_device_bindings_map(*plain);
}

// Converts the keys without checking the row's signature, so verify the row first if the keys are
// to be relied on.
std::optional<device_key::DevicePublicHalf> device_public_half_from_entry(const DeviceBindingEntry& entry) {
  if (!entry.device_ed_pk || !entry.device_mldsa_vk) return std::nullopt;
  auto half = device_key::DevicePublicHalf::from_parts_hex(*entry.device_ed_pk, *entry.device_mldsa_vk);
  if (!half) return std::nullopt;
  return *half;
}

}  // namespace protocol::device_binding_blob
