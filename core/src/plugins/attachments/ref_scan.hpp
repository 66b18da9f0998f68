// The attachments a vault's files embed: every note and every version-history
// snapshot opened and read with the strict embed reader. The unused-attachment
// listing and clean-up rest on this alone, so one file that cannot be read or
// opened fails the whole scan rather than giving a partial answer.
//
// Takes no lock; the caller holds the slot guard (and, before deleting, the
// note-write and catalog locks). Decrypted text is wiped before release.
//
// Thread safety: free of shared state; blocking through the VaultIo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::attachments {

enum class ScanFailureKind : std::uint8_t { Io = 0, NoteContent = 1 };
struct ScanFailure {
  ScanFailureKind kind = ScanFailureKind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const ScanFailure&, const ScanFailure&) = default;
};

// The ids one note or snapshot file embeds, distinct, in first-seen order;
// nothing when the file does not exist.
kelo::Result<std::optional<std::vector<std::string>>, ScanFailure> scan_note_attachment_ids(
    const kelo_format::VaultIo& io, const std::filesystem::path& path, const kelo_format::NoteId& note_id,
    const kelo_format::note_decode::NoteKeys& keys);

// As above, for a note file already read.
kelo::Result<std::vector<std::string>, ScanFailure> attachment_ids_of_blob(
    std::span<const std::uint8_t> blob, const kelo_format::NoteId& note_id,
    const kelo_format::note_decode::NoteKeys& keys);

// Every note of `notes_dir` (a missing directory has none; a vanished note is
// passed over).
kelo::Result<std::set<std::string>, ScanFailure> collect_from_notes(const kelo_format::VaultIo& io,
                                                                    const std::filesystem::path& notes_dir,
                                                                    const kelo_format::note_decode::NoteKeys& keys);
// Every snapshot in "snapshots" beside `notes_dir`, added to `into`.
kelo::Result<void, ScanFailure> collect_from_snapshots(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& notes_dir,
                                                       const kelo_format::note_decode::NoteKeys& keys,
                                                       std::set<std::string>& into);
// Notes, then snapshots.
kelo::Result<std::set<std::string>, ScanFailure> collect_referenced_attachment_ids(
    const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
    const kelo_format::note_decode::NoteKeys& keys);

}  // namespace kelo_core::plugins::attachments
