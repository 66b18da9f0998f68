// Group packages: one epoch's group key wrapped to one member in an
// owner-signed payload, the owner-device attestation it may carry, and the
// length-prefixed frame shared with signed rosters.
#include <algorithm>

#include "identity/identity_json_internal.hpp"
#include "kelo/big_endian.hpp"
#include "kelo/hex.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/json/canonical_json.hpp"

namespace protocol::person_invite {
namespace {

using json_tree::JsonValue;

}  // namespace

// ---- attestation ------------------------------------------------------------

bool OwnerDeviceAttestation::verifies_against(const PersonPublicHalf& owner) const {
  if (device_id_hex.size() != 32) return false;
  const auto id = kelo::hex::decode_lower<16>(device_id_hex);
  if (!id) return false;
  // An attestation has to name the device's keys and be live. Testing one key is enough, because a
  // row with only one of the two yields no message and fails verification below. That call also
  // requires the row to name the owner's own fingerprint.
  if (!entry.device_ed_pk || entry.tombstone) return false;
  return device_binding_blob::verify_device_binding(owner, *id, entry);
}

// Returns the keys without verifying them; verifies_against does that.
std::optional<DevicePublicHalf> OwnerDeviceAttestation::device_public_half() const {
  return device_binding_blob::device_public_half_from_entry(entry);
}

// This text becomes part of the signed payload, so its field order is fixed.
void write_attestation_json(std::string& out, const OwnerDeviceAttestation& attestation) {
  out += "{\"device_id_hex\":";
  canonical_json::push_json_string(out, attestation.device_id_hex);
  out += ",\"entry\":";
  device_binding_blob::write_entry_json(out, attestation.entry);
  out.push_back('}');
}

// Takes an object or a two-element array. The id is read as plain text here, and its hex form is
// checked in verifies_against.
std::optional<OwnerDeviceAttestation> read_attestation(const JsonValue& value) {
  const JsonValue *id = nullptr, *entry = nullptr;
  if (const auto* arr = value.as_array()) {
    if (arr->size() != 2) return std::nullopt;
    id = &(*arr)[0], entry = &(*arr)[1];
  } else if (const auto* obj = value.as_object()) {
    if (!identity_json::keys_unique(*obj)) return std::nullopt;
    id = json_tree::find(*obj, "device_id_hex");
    entry = json_tree::find(*obj, "entry");
  } else {
    return std::nullopt;
  }
  auto id_text = identity_json::as_text(id);
  if (!id_text || entry == nullptr) return std::nullopt;
  auto row = device_binding_blob::read_entry(*entry);
  if (!row) return std::nullopt;
  return OwnerDeviceAttestation{std::move(*id_text), std::move(*row)};
}

// ---- payload ------------------------------------------------------------------

std::string encode_group_package_payload(const GroupPackagePayload& payload) {
  // The owner signs exactly this text, and verify_group_package writes it again to compare.
  // Changing the order or spacing would make packages already issued fail. An absent owner_device
  // is left out, not written as null.
  std::string out = "{\"account_number_hash_hex\":";
  canonical_json::push_json_string(out, payload.account_number_hash_hex);
  out += ",\"group_key_epoch\":";
  canonical_json::push_json_uint64(out, payload.group_key_epoch);
  out += ",\"recipient_fingerprint_hex\":";
  canonical_json::push_json_string(out, payload.recipient_fingerprint_hex);
  out += ",\"wrapped_group_key_hex\":";
  canonical_json::push_json_string(out, payload.wrapped_group_key_hex);
  if (payload.owner_device) {
    out += ",\"owner_device\":";
    write_attestation_json(out, *payload.owner_device);
  }
  out.push_back('}');
  return out;
}

// More lenient than the writer: it also takes an array, a null owner_device and unknown names.
// verify_group_package rejects those forms afterwards, because writing the payload again does not
// reproduce them.
std::optional<GroupPackagePayload> read_group_package_payload(std::span<const std::uint8_t> json) {
  const auto doc = identity_json::parse_document(json);
  if (!doc) return std::nullopt;
  const JsonValue *anh = nullptr, *epoch = nullptr, *fp = nullptr, *wrapped = nullptr, *device = nullptr;
  if (const auto* arr = doc->as_array()) {
    if (arr->size() != 5) return std::nullopt;
    anh = &(*arr)[0], epoch = &(*arr)[1], fp = &(*arr)[2], wrapped = &(*arr)[3], device = &(*arr)[4];
  } else if (const auto* obj = doc->as_object()) {
    if (!identity_json::keys_unique(*obj)) return std::nullopt;
    anh = json_tree::find(*obj, "account_number_hash_hex");
    epoch = json_tree::find(*obj, "group_key_epoch");
    fp = json_tree::find(*obj, "recipient_fingerprint_hex");
    wrapped = json_tree::find(*obj, "wrapped_group_key_hex");
    device = json_tree::find(*obj, "owner_device");
  } else {
    return std::nullopt;
  }
  GroupPackagePayload p;
  auto a = identity_json::as_text(anh);
  auto e = identity_json::as_u64(epoch);
  auto f = identity_json::as_text(fp);
  auto w = identity_json::as_text(wrapped);
  if (!a || !e || !f || !w) return std::nullopt;
  p.account_number_hash_hex = std::move(*a);
  p.group_key_epoch = *e;
  p.recipient_fingerprint_hex = std::move(*f);
  p.wrapped_group_key_hex = std::move(*w);
  // Absent and null both mean no attestation, but one that is present and malformed fails the
  // whole payload.
  if (device != nullptr && !device->is_null()) {
    auto att = read_attestation(*device);
    if (!att) return std::nullopt;
    p.owner_device = std::move(*att);
  }
  return p;
}

// ---- packages -----------------------------------------------------------------

kelo::Result<SignedGroupPackage, PersonKeyError> create_group_package_with_attestation(
    const PersonKeyPair& owner, const PersonPublicHalf& recipient, Key32 group_key, Id16 account_number_hash,
    std::uint64_t epoch, const std::optional<OwnerDeviceAttestation>& attestation, kelo_core::rng::RandomSource& rng) {
  if (epoch == 0) return kelo::err(PersonKeyError::Malformed);
  // Checked before any key is wrapped, so the owner never signs a payload holding an attestation
  // that does not verify under the owner's own key.
  if (attestation && !attestation->verifies_against(owner.public_half())) return kelo::err(PersonKeyError::BadSignature);
  // The account number hash goes into the wrapping, and open_group_package has to pass the same
  // value to unwrap the key.
  auto wrapped = recipient.wrap_key(group_key, account_number_hash, rng);
  if (!wrapped) return kelo::err(wrapped.error());

  GroupPackagePayload payload;
  payload.account_number_hash_hex = hex_of(account_number_hash);
  payload.group_key_epoch = epoch;
  payload.recipient_fingerprint_hex = hex_of(recipient.fingerprint());
  payload.wrapped_group_key_hex = encode_wrapped_key(*wrapped);
  payload.owner_device = attestation;
  // Encoded once: the same text is signed and stored, so the signature matches the stored bytes
  // exactly.
  const std::string json = encode_group_package_payload(payload);

  auto sig = owner.sign(class_message(labels::GROUP_PACKAGE_SIG, identity_json::bytes_of(json)), rng);
  if (!sig) return kelo::err(sig.error());
  return SignedGroupPackage{std::vector<std::uint8_t>(json.begin(), json.end()), std::move(*sig)};
}

// On success the payload is the owner's and its hex fields are well formed. The owner_device row
// has been parsed but not put through verifies_against, and whether the package is meant for this
// reader is decided in open_group_package.
kelo::Result<GroupPackagePayload, PersonKeyError> verify_group_package(const PersonPublicHalf& owner,
                                                                       const SignedGroupPackage& package) {
  // The signature is checked over the raw bytes before they are parsed, so the JSON reader here
  // sees only what the owner signed.
  if (auto ok = owner.verify(class_message(labels::GROUP_PACKAGE_SIG, package.payload_json), package.signature); !ok)
    return kelo::err(ok.error());
  auto payload = read_group_package_payload(package.payload_json);
  if (!payload) return kelo::err(PersonKeyError::Malformed);
  // Allows one spelling per payload. Extra spaces, reordered names or "owner_device":null parse
  // well but differ from the rewritten text, and so fail.
  if (encode_group_package_payload(*payload) != identity_json::as_view(package.payload_json))
    return kelo::err(PersonKeyError::Malformed);
  // Lengths are in hex characters: 32 for the 16-byte account number hash, 64 for the 32-byte
  // fingerprint.
  if (payload->group_key_epoch == 0 || !identity_json::lower_hex_of(payload->account_number_hash_hex, 32) ||
      !identity_json::lower_hex_of(payload->recipient_fingerprint_hex, 64) ||
      !identity_json::lower_hex_of(payload->wrapped_group_key_hex, kWrappedKeyHexChars))
    return kelo::err(PersonKeyError::Malformed);
  return std::move(*payload);
}

// Verification comes first, then the checks that the package is for this epoch, account and
// recipient, and only then the unwrapping.
kelo::Result<kelo::SecretArray<32>, PersonKeyError> open_group_package(const PersonPublicHalf& owner,
                                                                       const PersonKeyPair& own,
                                                                       const SignedGroupPackage& package,
                                                                       Id16 account_number_hash,
                                                                       std::uint64_t expected_epoch) {
  auto payload = verify_group_package(owner, package);
  if (!payload) return kelo::err(payload.error());
  // A correctly signed package from another epoch is refused: with epoch 4 expected, one for epoch
  // 3 gives Malformed.
  if (payload->group_key_epoch != expected_epoch) return kelo::err(PersonKeyError::Malformed);
  // Both sides are lower-case hex by now, so comparing the text is the same as comparing the
  // bytes.
  if (payload->account_number_hash_hex != hex_of(account_number_hash)) return kelo::err(PersonKeyError::Malformed);
  if (payload->recipient_fingerprint_hex != hex_of(own.fingerprint())) return kelo::err(PersonKeyError::Malformed);
  auto wrapped = decode_wrapped_hex(payload->wrapped_group_key_hex);
  if (!wrapped) return kelo::err(wrapped.error());
  return own.unwrap_key(*wrapped, account_number_hash);
}

// ---- frame --------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> encode_signed_group_package(const SignedGroupPackage& package) {
  const auto n = package.payload_json.size();
  // Refuses what could not be read back: the decoder rejects an empty text, and it finds the
  // signatures by their fixed size.
  if (n == 0 || n > kMaxFrameText || package.signature.mldsa_sig.size() != person_key::kMldsaSigBytes)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(n + kFrameOverhead);
  // Writes the length as four bytes, highest first. A payload of 300 bytes starts with 00 00 01
  // 2C, and its signature pair begins at offset 304.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), package.payload_json.begin(), package.payload_json.end());
  out.insert(out.end(), package.signature.ed_sig.begin(), package.signature.ed_sig.end());
  out.insert(out.end(), package.signature.mldsa_sig.begin(), package.signature.mldsa_sig.end());
  return out;
}

// Splits a frame into text and signature pair without verifying either.
std::optional<SignedGroupRoster> decode_signed_group_frame(std::span<const std::uint8_t> frame) {
  // The lower bound also guarantees the four length bytes that are read next.
  if (frame.size() < kFrameOverhead || frame.size() > kMaxFrameBytes) return std::nullopt;
  const std::size_t n = kelo::bytes::be32(frame, 0);
  // The total must match exactly, so a cut-off frame and one with trailing bytes are both refused.
  if (n == 0 || frame.size() != n + kFrameOverhead) return std::nullopt;
  auto sig = PersonSigned::from_bytes(frame.subspan(4 + n));
  if (!sig) return std::nullopt;
  SignedGroupRoster out;
  out.roster_text.assign(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  out.signature = std::move(*sig);
  return out;
}

// Rosters and packages share one frame, which carries no mark of its kind, so the package text
// passes through roster_text on its way. What tells them apart is the GROUP_PACKAGE_SIG label that
// verify_group_package puts into the signed message.
std::optional<SignedGroupPackage> decode_signed_group_package(std::span<const std::uint8_t> frame) {
  auto decoded = decode_signed_group_frame(frame);
  if (!decoded) return std::nullopt;
  return SignedGroupPackage{std::move(decoded->roster_text), std::move(decoded->signature)};
}

}  // namespace protocol::person_invite
