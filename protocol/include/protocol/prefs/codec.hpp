// The preference blob in `vault.prefs` and the size accounting of the
// canonical preference text. The blob is the common envelope (magic "KLP1"
// for protocol v0.1, "KLP5" for v0.2; envelope version 1; format 0) sealed
// with the key-committing cipher under the vault's preference key and bound
// to the singleton associated data of its version for "prefs-blob" and the
// vault id. Its plaintext is the canonical text, at most 65,536 bytes, and is
// wiped on every path.
//
// Thread safety: pure functions; the random source is the only outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/prefs/prefs_blob_error.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace protocol::prefs::codec {

inline constexpr std::string_view kPrefsBlobLabel = "prefs-blob";
inline constexpr std::size_t kMaxPlaintextLen = 65536;
inline constexpr std::size_t kMaxCiphertextLen = kMaxPlaintextLen + 32;

using PrefsVersion = aead::AadVersion;

using KeySpan = std::span<const std::uint8_t, 32>;

// Seals the record for the chosen version with a fresh nonce. A record whose
// text the reader would refuse or read differently (a string that is not
// UTF-8, a folders-model MCP grant with write folders or disabled verbs, a
// saved-view filter nested deeper than the stored reader reads) is refused
// with the reader's own error, InvalidJson, before any nonce is drawn.
kelo::Result<std::vector<std::uint8_t>, PrefsBlobError> encode_prefs_blob_versioned(
    PrefsVersion version, KeySpan key, const types::AccountNumberHash& vault_id,
    const PrefsView& view);
kelo::Result<std::vector<std::uint8_t>, PrefsBlobError> encode_prefs_blob_versioned(
    kelo_core::rng::RandomSource& rng, PrefsVersion version, KeySpan key,
    const types::AccountNumberHash& vault_id, const PrefsView& view);

// Opens a blob of the stated version only.
kelo::Result<PrefsView, PrefsBlobError> decode_prefs_blob_versioned(
    PrefsVersion version, KeySpan key, const types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);

// Opens a blob of either version, chosen by its magic.
kelo::Result<PrefsView, PrefsBlobError> decode_prefs_blob(KeySpan key,
                                                          const types::AccountNumberHash& vault_id,
                                                          std::span<const std::uint8_t> blob);

// Exact byte length of the record's canonical text.
std::uint64_t canonical_plaintext_len(const PrefsView& view);

// Bytes one more element adds to a set that already has one: the escaped
// length of its NFC form (quotes included) plus the comma.
std::uint64_t canonical_set_entry_cost(std::string_view element);

// Bytes one clock member adds to (or removes from) a non-empty field_clocks
// object: the escaped NFC key with quotes, the digits, the colon and a comma.
std::uint64_t canonical_clock_member_cost(std::string_view key, std::uint64_t digit_count);

}  // namespace protocol::prefs::codec
