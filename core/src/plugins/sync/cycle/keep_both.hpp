// Note files kept beside notes/ by the sync cycle: conflict copies in
// "conflicts" (both versions of a note that could not be merged) and pulled
// note blobs set aside in "quarantine". Here: the keep-both plan the cycle
// collects per note, the file-name grammar both directories share, the
// listing row of a quarantined file and the reading of one for the user.
//
// Thread safety: plan_note_keep_both and parse_quarantine_file_name are pure;
// read_quarantine_with_dir calls VaultIo and decrypts inline, so it belongs on
// the blocking pool. It takes no note-write lock and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::sync::conflict {

using NoteIdBytes = std::array<std::uint8_t, 16>;
using CycleRecord = std::array<std::uint8_t, 24>;

inline constexpr std::string_view kQuarantineDirName = "quarantine";
inline constexpr std::string_view kConflictsDirName = "conflicts";

struct ConflictCopyPlan {
  std::string note_id_hex;  // 32 lower-case hex digits, no hyphens
  CycleRecord cycle_record{};  // the cycle's own per-note value, copied unchanged
  friend bool operator==(const ConflictCopyPlan&, const ConflictCopyPlan&) = default;
};

ConflictCopyPlan plan_note_keep_both(std::span<const std::uint8_t, 16> note_id, const CycleRecord& record);

// "<36-character lower-case note id>[-<one or more ASCII digits>].kln"; the
// UUID version and variant digits are not checked. The id, or nothing.
std::optional<NoteIdBytes> parse_quarantine_file_name(std::string_view name) noexcept;

std::filesystem::path quarantine_dir(const std::filesystem::path& vault_dir);

struct QuarantineEntry {
  std::string file_name;
  std::string note_id_hex;  // the name's first 36 characters
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_epoch_ms;
  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

// Compact JSON in member order ("file_name", "note_id_hex", "size",
// "modified_epoch_ms"; null when unknown); a list as an array, [] when empty.
std::string quarantine_entry_json(const QuarantineEntry& entry);
std::string quarantine_entries_json(std::span<const QuarantineEntry> entries);

// A note blob kept beside notes/, opened with the unlocked vault's keys for
// the id it was sealed for. Internal: no vault unlocked, a blob that does
// not open, text that is not UTF-8.
kelo::Result<kelo::SecretString, SyncDeviceError> open_kept_note(std::span<const std::uint8_t> blob,
                                                                 const NoteIdBytes& note_id,
                                                                 const VaultRuntimeState& state);

// The quarantined note's text, opened with the unlocked vault's keys and
// bound to the id its name gives. BadRequest: a name that does not parse
// (the disk is not touched) or a file that cannot be read. Internal: no
// vault unlocked, a blob that does not open, text that is not UTF-8.
kelo::Result<kelo::SecretString, SyncDeviceError> read_quarantine_with_dir(const kelo_format::VaultIo& io,
                                                                           const std::filesystem::path& vault_dir,
                                                                           const VaultRuntimeState& state,
                                                                           std::string_view file_name);

}  // namespace kelo_core::plugins::sync::conflict
