// Associated data for every sealed value: one layout for the whole system,
//   version label (10) | version byte (1) | [be16 label length | purpose label]
//   | bound fields (16-byte ids raw, 64-bit numbers big-endian, bytes as is),
// so a sealed value opened under another purpose, vault, note or key epoch
// fails. The builders only concatenate what they are given; each calling
// format says where its ids come from. Labels live in protocol/crypto/labels.hpp.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/uuid.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::aead {

using Id16 = std::span<const std::uint8_t, 16>;

inline constexpr std::size_t AAD_PREFIX_LEN = 11;  // version label + version byte

// For formats that build associated data of their own in the same layout:
// the version prefix, then (for the labelled form) the be16 length and label.
// The labelled form aborts on a label longer than 65535 bytes (labels are
// constants, so that is a programming error).
std::vector<std::uint8_t> aad_begin(AadVersion version);
std::vector<std::uint8_t> aad_begin(AadVersion version, std::string_view purpose_label);
void aad_push_u64_be(std::vector<std::uint8_t>& out, std::uint64_t value);
void aad_push_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// Wraps of the root key (37 bytes): label then the 11-byte serialized params.
std::vector<std::uint8_t> aad_password_wrap(const types::KdfParams& params);
std::vector<std::uint8_t> aad_recovery_wrap(const types::KdfParams& params);
// `label` is the password-wrap or recovery-wrap label (13 bytes).
std::vector<std::uint8_t> build_wrap_aad(std::string_view label, const types::KdfParams& params);
std::vector<std::uint8_t> aad_password_wrap_v0_2(const types::KdfParams& params);
std::vector<std::uint8_t> aad_recovery_wrap_v0_2(const types::KdfParams& params);

// Items key under the root key (27 bytes, no purpose label).
std::vector<std::uint8_t> aad_vault_items_key_wrap(Id16 items_key_id);
std::vector<std::uint8_t> aad_vault_items_key_wrap_v0_2(Id16 items_key_id);

// Group key in v0.2 metadata (51 bytes). The epoch precedes the id in the
// bytes although it is the second argument.
std::vector<std::uint8_t> aad_vault_group_key_wrap_v0_2(const types::AccountNumberHash& vault_id,
                                                        std::uint64_t epoch);

// Per-vault singleton blobs (29 + label length bytes).
std::vector<std::uint8_t> aad_singleton_blob(std::string_view label,
                                             const types::AccountNumberHash& vault_id);
std::vector<std::uint8_t> aad_singleton_blob_v0_2(std::string_view label,
                                                  const types::AccountNumberHash& vault_id);
// A v0.2 singleton of a shared vault that also binds the group-key epoch
// (device bindings, member names): the singleton bytes, then the epoch.
std::vector<std::uint8_t> aad_epoch_singleton_blob_v0_2(std::string_view label,
                                                        std::span<const std::uint8_t, 16> vault_id,
                                                        std::uint64_t epoch);

// The vault label blob binds the registry directory id, not the
// account-number hash (45 bytes).
std::vector<std::uint8_t> aad_vault_label_blob(const kelo::Uuid& registry_vault_id);

// Quick-unlock blob (47 bytes).
std::vector<std::uint8_t> aad_quick_unlock_blob(Id16 id, std::uint8_t blob_kind);

// Live-presence frame: 44 bytes, or 52 with the group-key epoch of a shared
// vault. A frame sealed with an epoch never opens without it, and the reverse.
std::vector<std::uint8_t> aad_awareness_frame(const types::AccountNumberHash& vault_id,
                                              std::optional<std::uint64_t> group_epoch);

// Extracted-text blob (82 bytes).
std::vector<std::uint8_t> aad_attachment_text_blob(const types::AccountNumberHash& vault_id,
                                                   std::span<const std::uint8_t, 32> attachment_id,
                                                   std::uint8_t extractor_version);

// Per-note item key under the items key (43 bytes).
std::vector<std::uint8_t> aad_note_item_key_wrap(Id16 items_key_id, Id16 note_id);
std::vector<std::uint8_t> aad_nc05_item_key_wrap(Id16 items_key_id, Id16 note_id);

// Note content: the ids, then be16 13 and "text/markdown" (58 bytes).
std::vector<std::uint8_t> aad_note_content_encrypt(Id16 items_key_id, Id16 note_id);
std::vector<std::uint8_t> aad_nc05_content_encrypt(Id16 items_key_id, Id16 note_id);

// Person records (70 and 71 bytes): two 16-byte ids in the given order.
std::vector<std::uint8_t> aad_person_vault_carrier(Id16 first, Id16 second);
std::vector<std::uint8_t> aad_person_member_unlock_store(Id16 first, Id16 second);

// One record of the search delta log (78 bytes).
std::vector<std::uint8_t> aad_search_index_delta_record(const types::AccountNumberHash& vault_id,
                                                        std::uint64_t base_generation,
                                                        Id16 base_tag);

}  // namespace protocol::aead
