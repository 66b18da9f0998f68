/*
 * Turns a map of person ids to signed names into an encrypted blob and back, and decides which of
 * two competing rows survives a merge. sign_member_name makes a row whose signature covers the
 * person id, version, tombstone flag and name. The encoder checks the map's form, writes canonical
 * JSON and seals it with the vault id and epoch as associated data; the decoder runs the same path
 * backwards. Neither direction looks at signatures: merge_member_names weighs them for rows that
 * differ, and partition_verified sorts a map into rows that verify and keys that do not.
 */
#include "protocol/identity/member_names_blob.hpp"

#include <algorithm>

#include "identity/identity_json_internal.hpp"
#include "kelo/big_endian.hpp"
#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/json/canonical_json.hpp"

namespace protocol::member_names_blob {
namespace {

namespace env = protocol::blob_envelope;
using json_tree::JsonValue;

constexpr env::Magic kMagic = env::make_magic("KLO5");
// Two hex digits per byte of the joined signature pair, which is what sign_member_name stores.
constexpr std::size_t kSignatureHexChars = 2 * person_key::kSignaturePairBytes;

// The names shift on the way: the envelope's TooShort becomes Truncated here, while its Truncated
// becomes LengthMismatch. Both size errors, for ciphertext and for plaintext, end up as TooLarge.
MemberNamesBlobError from_envelope(env::EnvelopeError e) {
  switch (e) {
    case env::EnvelopeError::TooShort: return MemberNamesBlobError::Truncated;
    case env::EnvelopeError::MagicMismatch: return MemberNamesBlobError::BadMagic;
    case env::EnvelopeError::VersionMismatch: return MemberNamesBlobError::UnsupportedVersion;
    case env::EnvelopeError::FormatNotAllowed: return MemberNamesBlobError::UnsupportedFormat;
    case env::EnvelopeError::CiphertextTooLarge: return MemberNamesBlobError::TooLarge;
    case env::EnvelopeError::Truncated: return MemberNamesBlobError::LengthMismatch;
    case env::EnvelopeError::AeadFailure: return MemberNamesBlobError::AeadFailure;
    case env::EnvelopeError::PlaintextTooLarge: return MemberNamesBlobError::TooLarge;
    case env::EnvelopeError::Csprng: return MemberNamesBlobError::Csprng;
  }
  // The switch has no default, so a value outside the listed cases lands here.
  return MemberNamesBlobError::AeadFailure;
}

// Rebuilds the signed bytes from the row itself, so a change to the version, flag or name after
// signing makes this return false. Unreadable signature hex gives the same plain false as a bad
// signature.
bool verify_message(const PersonPublicHalf& signer, PersonIdSpan person_id, const MemberNameEntry& entry,
                    bool tombstone) {
  const auto sig = signature_from_hex(entry.signature_hex);
  if (!sig) return false;
  const auto message = member_name_signed_bytes(person_id, entry.version, tombstone, entry.name);
  return signer.verify(message, *sig).has_value();
}

// Shared by the encoder and the parser, so both hold a map to the same rules. Keys must be
// lower-case hex of the full id width, which leaves one spelling for each id. The first bad row
// rejects the whole map, and an empty map passes.
kelo::Result<void, MemberNamesBlobError> check_map(const MemberNamesMap& map) {
  for (const auto& [key, entry] : map)
    if (key.size() != 2 * kPersonIdBytes || !kelo::hex::is_lower_hex(key) || !valid_entry(entry))
      return kelo::err(MemberNamesBlobError::InvalidMap);
  return {};
}

// Rows come out in the map's iteration order, with no whitespace; an empty map gives {}. The
// parser is handed this same function, so both sides share one written form.
std::string write_map(const MemberNamesMap& map) {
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

// Partition may run without a removal signer; merges always have one.
bool row_verifies(const device_binding_blob::SignerLookup& lookup, const PersonPublicHalf* removal_signer,
                  std::string_view key, const MemberNameEntry& entry) {
  const auto id = person_id_from_hex(key);
  if (!id) return false;
  bool ok = false;
  // An empty lookup, or a key with no known member, leaves ok false, and the row can then pass
  // only as a removal.
  if (lookup)
    if (const auto half = lookup(key)) ok = verify_member_name(*half, *id, entry);
  // The removal signer counts for tombstones alone. A live name has to carry the member's own
  // signature.
  if (!ok && removal_signer != nullptr && entry.tombstone) ok = verify_member_removal(*removal_signer, *id, entry);
  return ok;
}

// Whether incoming row X replaces stored row S, verification aside.
bool newer_row(const MemberNameEntry& s, const MemberNameEntry& x) {
  // The first difference decides. Incoming version 4 beats stored version 3 even if the stored row
  // is a tombstone; with both at version 4, the tombstone beats the live row.
  if (x.version != s.version) return x.version > s.version;
  if (x.tombstone != s.tombstone) return x.tombstone;
  if (x.name != s.name) return x.name > s.name;
  // The signature text is the last tie-break, so two rows that differ in any field compared here
  // have a fixed winner, whichever side of the merge they come from.
  return x.signature_hex > s.signature_hex;
}

// Verification ranks first: when exactly one of the two rows verifies, it
// wins whatever the versions say. Only rows that differ are checked.
bool replaces(const NameSigners& signers, const std::string& key, const MemberNameEntry& s,
              const MemberNameEntry& x) {
  if (s == x) return false;
  const bool s_ok = name_verifies(signers, key, s);
  const bool x_ok = name_verifies(signers, key, x);
  // A verified row at version 2 therefore beats an unverified one at version 9.
  if (s_ok != x_ok) return x_ok;
  // Reached when both rows verify or both fail, so two failing rows are still ranked the same way
  // on either side.
  return newer_row(s, x);
}

}  // namespace

std::string_view to_string(MemberNamesBlobError e) noexcept {
  return KELO_ENUM_NAMES(MemberNamesBlobError, KELO_MEMBER_NAMES_BLOB_ERROR_KINDS).name(e, "Unknown");
}

std::optional<PersonId> person_id_from_hex(std::string_view text) {
  return kelo::hex::decode_lower<kPersonIdBytes>(text);
}

std::optional<PersonSigned> signature_from_hex(std::string_view text) {
  return device_binding_blob::signature_from_hex(text);
}

// Layout: label at 0, person id at 20, big-endian version at 36, flag at 44, name from
// kMessageHeadBytes. Version 258 is written as six zero bytes, then 01 02. The name is the only
// part of varying length and comes last, so no length field is needed to tell the parts apart. Any
// change here invalidates existing signatures.
std::vector<std::uint8_t> member_name_signed_bytes(PersonIdSpan person_id, std::uint64_t version, bool tombstone,
                                                   std::string_view name) {
  std::vector<std::uint8_t> out(kMessageHeadBytes + name.size());
  const auto label = labels::bytes_of(labels::MEMBER_NAME_SIG);
  // The label has to fit in the 20 bytes before the id; a longer one would be partly overwritten
  // by the next copy.
  std::copy(label.begin(), label.end(), out.begin());
  std::copy(person_id.begin(), person_id.end(), out.begin() + 20);
  kelo::bytes::put_be64(out.data() + 36, version);
  out[44] = tombstone ? 0x01 : 0x00;
  std::copy(name.begin(), name.end(), out.begin() + kMessageHeadBytes);
  return out;
}

// Signs the name and flag as given, without applying valid_entry. A tombstone with a name, or a
// name over the limit, is refused only later, when the map is encoded.
kelo::Result<MemberNameEntry, MemberNamesBlobError> sign_member_name(const PersonKeyPair& signer,
                                                                     PersonIdSpan person_id, std::uint64_t version,
                                                                     bool tombstone, std::string_view name,
                                                                     kelo_core::rng::RandomSource& rng) {
  const auto message = member_name_signed_bytes(person_id, version, tombstone, name);
  auto sig = signer.sign(message, rng);
  if (!sig) return kelo::err(MemberNamesBlobError::SigningFailed);
  MemberNameEntry entry;
  entry.name = std::string(name);
  entry.version = version;
  entry.tombstone = tombstone;
  entry.signature_hex = kelo::hex::encode_lower(sig->to_bytes());
  return entry;
}

// Uses the row's own flag, so a member can sign both a name and its own removal.
bool verify_member_name(const PersonPublicHalf& member, PersonIdSpan person_id, const MemberNameEntry& entry) {
  return verify_message(member, person_id, entry, entry.tombstone);
}

bool verify_member_removal(const PersonPublicHalf& removal_signer, PersonIdSpan person_id,
                           const MemberNameEntry& entry) {
  // Without this test the removal signer's signature would be tried on a live row, though with the
  // flag forced to true in the message.
  if (!entry.tombstone) return false;
  return verify_message(removal_signer, person_id, entry, true);
}

bool name_verifies(const NameSigners& signers, std::string_view key, const MemberNameEntry& entry) {
  return row_verifies(signers.lookup, &signers.removal_signer, key, entry);
}

// removal_signer may be null; tombstones then pass only if the member signed them. Failing rows
// are reported by key alone, in map order, so the caller has to look in the input map for their
// contents.
PartitionedNames partition_verified(const MemberNamesMap& map, const std::map<std::string, PersonPublicHalf>& members,
                                    const PersonPublicHalf* removal_signer) {
  const auto lookup = device_binding_blob::signer_table(members);
  PartitionedNames out;
  for (const auto& [key, entry] : map) {
    if (row_verifies(lookup, removal_signer, key, entry))
      out.verified.emplace(key, entry);
    else
      out.unverified.push_back(key);
  }
  return out;
}

// For showing names, not for storing. The merged map has to keep its tombstones: one at version 5
// is what stops a live row at version 4 from coming back in a later merge.
MemberNamesMap live_member_names(const MemberNamesMap& map) {
  MemberNamesMap out;
  for (const auto& [key, entry] : map)
    if (!entry.tombstone) out.emplace(key, entry);
  return out;
}

// Starts from the local map and drops no key. A key missing locally is added as it is, with no
// signature check, so the result can hold rows that partition_verified would list as unverified.
MemberNamesMap merge_member_names(const MemberNamesMap& local, const MemberNamesMap& incoming,
                                  const NameSigners& signers) {
  MemberNamesMap out = local;
  for (const auto& [key, x] : incoming) {
    const auto it = out.find(key);
    if (it == out.end())
      out.emplace(key, x);
    else if (replaces(signers, key, it->second, x))
      it->second = x;
  }
  return out;
}

// Checks form only. A tombstone must have an empty name, and a live row needs 1 to kMaxNameBytes
// bytes. The limit counts bytes, not characters, so an accented letter stored as two bytes counts
// twice.
bool valid_entry(const MemberNameEntry& entry) {
  if (entry.tombstone ? !entry.name.empty() : (entry.name.empty() || entry.name.size() > kMaxNameBytes))
    return false;
  // The reader refuses a map holding broken UTF-8, so the encoder must too:
  // one name cut inside a character would make the whole file unreadable.
  if (!kelo::utf8::is_valid(entry.name)) return false;
  // Upper-case hex is refused as well, since rows are compared by their signature text and one
  // signature must not have two spellings.
  return entry.signature_hex.size() == kSignatureHexChars && kelo::hex::is_lower_hex(entry.signature_hex);
}

// The order name, version, tombstone, signature_hex is part of the format, and the array form in
// read_entry takes its values in that order too.
void write_entry_json(std::string& out, const MemberNameEntry& entry) {
  out += "{\"name\":";
  canonical_json::push_json_string(out, entry.name);
  out += ",\"version\":";
  canonical_json::push_json_uint64(out, entry.version);
  out += ",\"tombstone\":";
  out += entry.tombstone ? "true" : "false";
  out += ",\"signature_hex\":";
  canonical_json::push_json_string(out, entry.signature_hex);
  out.push_back('}');
}

// Accepts a row as an object or as an array of four values. Only the JSON types are tested here;
// name length, UTF-8 and signature width are left to check_map.
std::optional<MemberNameEntry> read_entry(const JsonValue& value) {
  using namespace identity_json;
  const JsonValue *name = nullptr, *version = nullptr, *tomb = nullptr, *sig = nullptr;
  if (const auto* arr = value.as_array()) {
    if (arr->size() != 4) return std::nullopt;
    name = &(*arr)[0], version = &(*arr)[1], tomb = &(*arr)[2], sig = &(*arr)[3];
  } else if (const auto* obj = value.as_object()) {
    // With a repeated key, which value counts would depend on the search order.
    if (!keys_unique(*obj)) return std::nullopt;
    name = json_tree::find(*obj, "name");
    version = json_tree::find(*obj, "version");
    tomb = json_tree::find(*obj, "tombstone");
    sig = json_tree::find(*obj, "signature_hex");
  } else {
    return std::nullopt;
  }
  auto n = as_text(name);
  auto v = as_u64(version);
  auto t = as_bool(tomb);
  auto s = as_text(sig);
  if (!n || !v || !t || !s) return std::nullopt;
  return MemberNameEntry{std::move(*n), *v, *t, std::move(*s)};
}

// Passes three steps to the generic parser: read_entry for a row, check_map for the rules and
// write_map for the canonical text. A map in another spelling has its own error, NotCanonical.
kelo::Result<MemberNamesMap, MemberNamesBlobError> parse_member_names_map(std::span<const std::uint8_t> bytes) {
  return identity_json::parse_canonical_map<MemberNamesMap>(bytes, MemberNamesBlobError::InvalidMap,
                                                  MemberNamesBlobError::NotCanonical, read_entry,
                                                  check_map, write_map);
}

kelo::Result<std::string, MemberNamesBlobError> encode_member_names_map(const MemberNamesMap& map) {
  if (auto ok = check_map(map); !ok) return kelo::err(ok.error());
  return write_map(map);
}

// Binds a blob to one vault and one epoch; moved to another, it no longer opens. The copy runs
// over the length of aad, so kBlobAadBytes must match what the helper returns.
std::array<std::uint8_t, kBlobAadBytes> aad_member_names_blob(std::span<const std::uint8_t, 16> vault_id,
                                                              std::uint64_t epoch) {
  const auto aad = aead::aad_epoch_singleton_blob_v0_2(labels::AAD_MEMBER_NAMES, vault_id, epoch);
  std::array<std::uint8_t, kBlobAadBytes> out{};
  std::copy(aad.begin(), aad.end(), out.begin());
  return out;
}

kelo::Result<std::vector<std::uint8_t>, MemberNamesBlobError> encode_member_names_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch,
    const MemberNamesMap& map) {
  kelo_core::rng::OsRng rng;
  return encode_member_names_blob(rng, key, vault_id, epoch, map);
}

// The RandomSource version holds the real work; the overload without one supplies the system
// generator. Checks on the epoch and the map come before the envelope is built, so bad input costs
// no randomness.
kelo::Result<std::vector<std::uint8_t>, MemberNamesBlobError> encode_member_names_blob(
    kelo_core::rng::RandomSource& rng, std::span<const std::uint8_t, 32> key,
    std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch, const MemberNamesMap& map) {
  if (epoch == 0) return kelo::err(MemberNamesBlobError::ZeroEpoch);
  auto text = encode_member_names_map(map);
  if (!text) return kelo::err(text.error());
  const auto aad = aad_member_names_blob(vault_id, epoch);
  auto blob = env::encode_blob_envelope(rng, key, kMagic, 1, aad, kPlaintextCap,
                                        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!blob) return kelo::err(from_envelope(blob.error()));
  return std::move(*blob);
}

kelo::Result<MemberNamesMap, MemberNamesBlobError> decode_member_names_blob(std::span<const std::uint8_t, 32> key,
                                                                           std::span<const std::uint8_t, 16> vault_id,
                                                                           std::uint64_t epoch,
                                                                           std::span<const std::uint8_t> blob) {
  if (epoch == 0) return kelo::err(MemberNamesBlobError::ZeroEpoch);
  const auto aad = aad_member_names_blob(vault_id, epoch);
  // Must contain the format number the encoder passes, which is 1, or freshly written blobs would
  // be refused.
  static constexpr std::uint8_t kFormats[] = {1};
  auto plain = env::decode_blob_envelope_formats(key, kMagic, kFormats, aad, kPlaintextCap, blob);
  if (!plain) return kelo::err(from_envelope(plain.error()));
  // Opening the envelope shows the key, vault and epoch match; the row signatures are still
  // unchecked at this point.
  return parse_member_names_map(*plain);
}

}  // namespace protocol::member_names_blob
