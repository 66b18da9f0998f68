// The commands with which the user repairs sync by hand (declared in the
// sync door), here over an explicit vault root for the tests: which notes
// have not reached the server, the quarantined notes, the staged conflict
// copies and the queue of note deletions.
//
// Ids the page sends are taken in either letter case and used in lower
// case, the form the cycle names its files and keys by, so that an id
// never names a file or a key the cycle does not see.
//
// Thread safety: any thread; every function calls VaultIo inline and
// belongs on the blocking pool (restore waits for its note's seal there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/cycle/keep_both.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync::repair {

// ---- unsynced edits ----------------------------------------------------------

struct UnsyncedEdits {
  std::vector<std::string> note_ids;  // as named on disk, in byte order
  bool tracking = false;
  bool credential_pending = false;
  friend bool operator==(const UnsyncedEdits&, const UnsyncedEdits&) = default;
};
// {"note_ids":[..],"tracking":..,"credential_pending":..}
std::string unsynced_edits_json(const UnsyncedEdits& edits);

// No blob table at all, no entry for the id, or another nonce (bytes).
bool is_unsynced(const kelo_format::sync_state::SyncState& state, std::string_view blob_id_hex,
                 std::string_view nonce_hex);

// The vault's notes against its sync state, tracking set. An unreadable
// state counts every note, an unlistable notes/ none; the marker whose test
// fails counts as present.
UnsyncedEdits read_unsynced(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

// ---- quarantine --------------------------------------------------------------

// The accepted names only, each with its size and time (0 and none when
// stat tells nothing), sorted by name bytes; nothing when the directory
// cannot be listed.
std::vector<conflict::QuarantineEntry> list_quarantine_entries(const kelo_format::VaultIo& io,
                                                               const std::filesystem::path& vault_root);

// Serialises the restores and deletions of quarantined files, so that one
// file never becomes two notes. Lock order: after the authentication
// permit, before the vault slot map (the note store takes the slot guard
// and the note-write mutex under it).
std::mutex& quarantine_restore_lock();

struct RestoredNote {
  std::string note_id;  // the new note's hyphenated id
  kelo::SecretString text;
  bool file_removed = false;  // false: the quarantined file is still there
};

// Reads the file (as read_quarantine_with_dir answers), creates a new note
// of its text, then removes the file, all under the restore lock: a file a
// concurrent restore already took is BadRequest. A failed creation is
// Internal with the file kept.
kelo::Result<RestoredNote, SyncDeviceError> restore_quarantine_with_dirs(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    const std::filesystem::path& notes_dir, std::string_view file_name, const VaultRuntimeState& state,
    const HostCtx& host);

// Internal unless the active slot is Unlocked, BadRequest for a name the
// grammar refuses, Internal when the removal fails (a missing file too).
kelo::Result<void, SyncDeviceError> delete_quarantine_in(const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& vault_root,
                                                         std::string_view file_name, const VaultRuntimeState& state);

// ---- staged conflicts --------------------------------------------------------

// The staged server copy's text; taking it changes nothing. BadRequest for
// an id that is not 32 hex digits or a copy that cannot be read; Internal
// when no vault is unlocked or the copy does not open as UTF-8 text.
kelo::Result<kelo::SecretString, SyncDeviceError> take_conflict(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& vault_root,
                                                                const VaultRuntimeState& state,
                                                                std::string_view original_id_hex);

// Runs while the resolve holds the staging mutex, after the sync state is
// recorded and before the staged pair is removed (tests only).
struct ResolveSeam {
  std::function<void()> before_removal;
};

// Records the staged copy's version and nonce as the note's blob baseline,
// then removes the pair: under the staging mutex, and only while the
// ".meta" still holds what was recorded (a pair staged meanwhile stays
// pending). A missing or unreadable ".meta" records nothing and removes the
// ".kln". BadRequest for an id that is not 32 hex digits. Internal, with
// nothing removed, for a first line that is not an optional "+" and decimal
// digits up to 2^64 - 1, or a sync state that cannot be read or written.
kelo::Result<void, SyncDeviceError> resolve_conflict(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_root,
                                                     std::string_view original_id_hex, const ResolveSeam& seam = {});

// ---- note deletions ----------------------------------------------------------

// Queues the deletion of the note (32 hex digits of either case, stored in
// lower case) for the next push, under the note queue's lock. A queue that
// cannot be read or is not UTF-8 is replaced by one holding just this id.
// BadRequest for another id; Internal when the queue cannot be written.
kelo::Result<void, SyncDeviceError> mark_tombstone(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_root,
                                                   std::string_view note_id_hex);

}  // namespace kelo_core::plugins::sync::repair
