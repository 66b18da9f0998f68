// Creating a note: a fresh time-ordered id, the text sealed in the format the
// vault's generation calls for ("NC05" for the CRDT generations, "KL01"
// otherwise), written as a new file that never replaces an existing one,
// then announced to the search index and the sync loop.
//
// A new id names no existing note and the write refuses to replace a file,
// so the note-write lock is taken only around the write, where a
// transaction left committed is published first like before every note
// write. The slot read guard is held until the file is written, and its
// vault must be the one owning the notes directory.
//
// Thread safety: free functions; sealing runs on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::commands {

// The note format of a new note, from the first bytes of "vault.meta".
bool vault_meta_calls_for_crdt(std::span<const std::uint8_t> meta_prefix) noexcept;

// Seals and writes the new note; runs no hooks. Success: the new id text.
kelo::Result<std::string, error::NoteCreateError> note_create_with_dir(kelo::runtime::Runtime& rt,
                                                                       const std::filesystem::path& notes_dir,
                                                                       std::string_view plaintext,
                                                                       const VaultRuntimeState& state,
                                                                       const kelo_format::VaultIo& io,
                                                                       const HostCtx& host);

// Resolves the notes directory, creates, then reindexes the note and counts
// the change.
kelo::Result<std::string, error::NoteCreateError> note_create_from_host(kelo::runtime::Runtime& rt,
                                                                        std::string_view plaintext,
                                                                        const HostCtx& host, VaultRuntimeState& state,
                                                                        VaultLifecycleHooks& hooks,
                                                                        const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::notes::commands
