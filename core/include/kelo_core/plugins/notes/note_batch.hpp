// Replacing the text of several existing notes as one transaction: every
// note is read, opened and re-sealed before any file changes; the new blobs
// are staged beside their notes, a journal marks the staged set complete,
// and each staged file is then renamed over its note. What a crash or a
// failed publish leaves is finished by the replay at the next unlock, or
// before the next note write of any kind reads or replaces a note.
//
// Thread safety: free functions; the locked part holds the slot read guard
// and then the note-write lock from the reads to the last publish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/crdt_note.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/plugins/notes/live_session_check.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::commands {

// One entry: the note id as the caller sent it and the complete new text.
struct NoteBatchUpdate {
  std::string note_id;
  kelo::SecretString plaintext;
};

struct ParsedBatchEntry {
  kelo_format::NoteId id;
  kelo::SecretString plaintext;
};

// The locked part: slot check, note-write lock (live sessions asked again
// under it), pending transactions finished, every note read and re-sealed
// on the blocking pool, then the commit.
kelo::Result<void, error::NoteBatchError> note_write_batch_with_dir(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const HostCtx& host, const VaultRuntimeState& state,
    const std::filesystem::path& notes_dir, const std::vector<ParsedBatchEntry>& entries,
    const std::optional<crdt_note::DeviceId>& device_id, std::uint64_t now_ms, const LiveSessionCheck* live);

// The whole command: an empty list succeeds at once; then the notes
// directory, the live-session check of every entry, the id parse (two
// entries for one note are DuplicateNoteId), the locked part and, after a
// full commit, the reindex of every note.
kelo::Result<void, error::NoteBatchError> note_write_batch_transactional_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, const LiveSessionCheck* live, std::vector<NoteBatchUpdate> notes);

}  // namespace kelo_core::plugins::notes::commands
