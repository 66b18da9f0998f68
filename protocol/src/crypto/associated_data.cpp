/*
 * Builds the associated data that a seal and its matching open must both supply byte for byte,
 * because the AEAD's tag and commitment cover it. Each builder starts from aad_begin, which writes
 * a version text, a version byte and, where asked, a length-prefixed purpose label, and then
 * appends its own fields. Fields added with aad_push_bytes carry no length or marker, so their
 * order and widths are the format itself: changing either makes data already sealed fail to open.
 * Nothing is shared between calls; each returns a fresh vector.
 */
#include "protocol/crypto/associated_data.hpp"

#include <cstdio>
#include <cstdlib>

#include "protocol/crypto/labels.hpp"

namespace protocol::aead {
namespace {

// Its 13 bytes are part of the sealed format. content() writes the high byte of the length as a
// constant zero, so this text must stay within 255 bytes.
constexpr std::string_view kContentType = "text/markdown";

std::string_view version_label(AadVersion v) {
  return v == AadVersion::V0_1 ? labels::AAD_VERSION_V0_1 : labels::AAD_VERSION_V0_2;
}

void push_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// The serialised KDF parameters come last, after the label. A wrapped key therefore opens only
// when the caller presents the same serialised parameters it was sealed with.
std::vector<std::uint8_t> wrap(AadVersion v, std::string_view label, const types::KdfParams& p) {
  auto out = aad_begin(v, label);
  aad_push_bytes(out, types::serialize_kdf_params(p));
  return out;
}

// Without a purpose label the ids follow the version byte directly. Swapping `a` and `b` gives
// different bytes, so both sides must agree on the order.
std::vector<std::uint8_t> two_ids(AadVersion v, Id16 a, Id16 b) {
  auto out = aad_begin(v);
  aad_push_bytes(out, a);
  aad_push_bytes(out, b);
  return out;
}

// Starts with the same bytes as the item key wrap for these two ids; the content type after them
// keeps the two uses apart. The suffix is 00 0D, then the 13 characters.
std::vector<std::uint8_t> content(AadVersion v, Id16 items_key_id, Id16 note_id) {
  auto out = two_ids(v, items_key_id, note_id);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(kContentType.size()));
  push_text(out, kContentType);
  return out;
}

std::vector<std::uint8_t> labelled_two_ids(AadVersion v, std::string_view label, Id16 a, Id16 b) {
  auto out = aad_begin(v, label);
  aad_push_bytes(out, a);
  aad_push_bytes(out, b);
  return out;
}

}  // namespace

// The version goes in twice, as text and as the enum's byte value, so renumbering AadVersion would
// change the output. The 64 reserved bytes are only a starting capacity.
std::vector<std::uint8_t> aad_begin(AadVersion version) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  push_text(out, version_label(version));
  out.push_back(static_cast<std::uint8_t>(version));
  return out;
}

std::vector<std::uint8_t> aad_begin(AadVersion version, std::string_view purpose_label) {
  // The prefix has two bytes, so a label of 65536 bytes would be recorded as length 0. The process
  // stops instead of producing an ambiguous prefix; callers that pass their own label must keep it
  // within 65535 bytes.
  if (purpose_label.size() > 0xFFFF) {
    std::fputs("length-prefixed bytes longer than u16 length-prefix can encode\n", stderr);
    std::abort();
  }
  auto out = aad_begin(version);
  // Big-endian length: a 300-byte label (0x012C) is written as 01 2C.
  out.push_back(static_cast<std::uint8_t>(purpose_label.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(purpose_label.size()));
  push_text(out, purpose_label);
  return out;
}

void aad_push_u64_be(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Takes the top byte first and always adds eight bytes, so 258 becomes six zero bytes, then 01
  // 02. `shift` must be signed, or the loop condition would never become false.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Adds no length, so a variable-sized field is unambiguous only at the end or with a prefix
// written by the caller. `bytes` must not view `out` itself, as growing the vector can move its
// storage.
void aad_push_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> aad_password_wrap(const types::KdfParams& p) {
  return wrap(AadVersion::V0_1, labels::AAD_PASSWORD_WRAP, p);
}
std::vector<std::uint8_t> aad_recovery_wrap(const types::KdfParams& p) {
  return wrap(AadVersion::V0_1, labels::AAD_RECOVERY_WRAP, p);
}
// Takes the label from the caller; given the password-wrap label it returns the same bytes as
// aad_password_wrap.
std::vector<std::uint8_t> build_wrap_aad(std::string_view label, const types::KdfParams& p) {
  return wrap(AadVersion::V0_1, label, p);
}
std::vector<std::uint8_t> aad_password_wrap_v0_2(const types::KdfParams& p) {
  return wrap(AadVersion::V0_2, labels::AAD_PASSWORD_WRAP, p);
}
std::vector<std::uint8_t> aad_recovery_wrap_v0_2(const types::KdfParams& p) {
  return wrap(AadVersion::V0_2, labels::AAD_RECOVERY_WRAP, p);
}

std::vector<std::uint8_t> aad_vault_items_key_wrap(Id16 items_key_id) {
  auto out = aad_begin(AadVersion::V0_1);
  aad_push_bytes(out, items_key_id);
  return out;
}
std::vector<std::uint8_t> aad_vault_items_key_wrap_v0_2(Id16 items_key_id) {
  auto out = aad_begin(AadVersion::V0_2);
  aad_push_bytes(out, items_key_id);
  return out;
}

// The epoch comes before the vault id here, the reverse of aad_epoch_singleton_blob_v0_2. The two
// orders must not be unified, since existing wraps depend on them.
std::vector<std::uint8_t> aad_vault_group_key_wrap_v0_2(const types::AccountNumberHash& vault_id,
                                                        std::uint64_t epoch) {
  auto out = aad_begin(AadVersion::V0_2, labels::AAD_GROUP_KEY_WRAP);
  aad_push_u64_be(out, epoch);
  aad_push_bytes(out, vault_id.bytes);
  return out;
}

std::vector<std::uint8_t> aad_singleton_blob(std::string_view label,
                                             const types::AccountNumberHash& vault_id) {
  auto out = aad_begin(AadVersion::V0_1, label);
  aad_push_bytes(out, vault_id.bytes);
  return out;
}
std::vector<std::uint8_t> aad_singleton_blob_v0_2(std::string_view label,
                                                  const types::AccountNumberHash& vault_id) {
  auto out = aad_begin(AadVersion::V0_2, label);
  aad_push_bytes(out, vault_id.bytes);
  return out;
}

// Binding the epoch means a blob sealed under epoch 4 does not open when epoch 5 is expected, even
// with the same key, label and vault.
std::vector<std::uint8_t> aad_epoch_singleton_blob_v0_2(std::string_view label,
                                                        std::span<const std::uint8_t, 16> vault_id,
                                                        std::uint64_t epoch) {
  auto out = aad_begin(AadVersion::V0_2, label);
  aad_push_bytes(out, vault_id);
  aad_push_u64_be(out, epoch);
  return out;
}

std::vector<std::uint8_t> aad_vault_label_blob(const kelo::Uuid& registry_vault_id) {
  auto out = aad_begin(AadVersion::V0_1, labels::AAD_VAULT_LABEL);
  aad_push_bytes(out, registry_vault_id.bytes);
  return out;
}

std::vector<std::uint8_t> aad_quick_unlock_blob(Id16 id, std::uint8_t blob_kind) {
  auto out = aad_begin(AadVersion::V0_1, labels::AAD_QUICK_UNLOCK);
  aad_push_bytes(out, id);
  out.push_back(blob_kind);
  return out;
}

std::vector<std::uint8_t> aad_awareness_frame(const types::AccountNumberHash& vault_id,
                                              std::optional<std::uint64_t> group_epoch) {
  auto out = aad_begin(AadVersion::V0_2, labels::AAD_AWARENESS_FRAME);
  aad_push_bytes(out, vault_id.bytes);
  // An absent epoch adds nothing, while epoch 0 adds eight zero bytes, so the two give different
  // associated data and a sender and receiver must agree on which applies.
  if (group_epoch) aad_push_u64_be(out, *group_epoch);
  return out;
}

std::vector<std::uint8_t> aad_attachment_text_blob(const types::AccountNumberHash& vault_id,
                                                   std::span<const std::uint8_t, 32> attachment_id,
                                                   std::uint8_t extractor_version) {
  auto out = aad_begin(AadVersion::V0_1, labels::AAD_ATTACHMENT_TEXT);
  aad_push_bytes(out, vault_id.bytes);
  aad_push_bytes(out, attachment_id);
  out.push_back(extractor_version);
  return out;
}

std::vector<std::uint8_t> aad_note_item_key_wrap(Id16 items_key_id, Id16 note_id) {
  return two_ids(AadVersion::V0_1, items_key_id, note_id);
}
std::vector<std::uint8_t> aad_nc05_item_key_wrap(Id16 items_key_id, Id16 note_id) {
  return two_ids(AadVersion::V0_2, items_key_id, note_id);
}
std::vector<std::uint8_t> aad_note_content_encrypt(Id16 items_key_id, Id16 note_id) {
  return content(AadVersion::V0_1, items_key_id, note_id);
}
std::vector<std::uint8_t> aad_nc05_content_encrypt(Id16 items_key_id, Id16 note_id) {
  return content(AadVersion::V0_2, items_key_id, note_id);
}

// The ids are used in the order given and are not sorted, so the opener has to pass them exactly
// as the sealer did.
std::vector<std::uint8_t> aad_person_vault_carrier(Id16 first, Id16 second) {
  return labelled_two_ids(AadVersion::V0_2, labels::AAD_PERSON_VAULT_CARRIER, first, second);
}
std::vector<std::uint8_t> aad_person_member_unlock_store(Id16 first, Id16 second) {
  return labelled_two_ids(AadVersion::V0_2, labels::AAD_MEMBER_UNLOCK_STORE, first, second);
}

// Includes both the generation and the tag of the base, so a record does not open against a base
// that has the same generation number but another tag.
std::vector<std::uint8_t> aad_search_index_delta_record(const types::AccountNumberHash& vault_id,
                                                        std::uint64_t base_generation,
                                                        Id16 base_tag) {
  auto out = aad_begin(AadVersion::V0_1, labels::AAD_SEARCH_DELTA_RECORD);
  aad_push_bytes(out, vault_id.bytes);
  aad_push_u64_be(out, base_generation);
  aad_push_bytes(out, base_tag);
  return out;
}

}  // namespace protocol::aead
