// Saved-view field writes: one frontmatter field of one note, on behalf of
// a saved view that declares it writable and that this device approved at
// its current version. The write is a compare-and-set against the value
// the caller last saw, made under the note-write lock, and keeps every byte
// outside the field. The markers that hide or remove a note ("archived",
// "deleted", "trashed") are never written this way.
//
// Thread safety: free functions; the write holds the slot read guard and
// then the note-write lock; re-sealing runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/plugins/notes/live_session_check.hpp"
#include "kelo_core/plugins/vault_unlock/neighbours.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::commands {

using error::NoteSetFieldError;
using PrefsSource = vault_unlock::PrefsSource;

struct SetFieldRequest {
  std::string note_id;
  std::string view_id;
  std::string field;
  // The value the caller last saw; none: the caller saw no such field.
  std::optional<std::string> expected_value;
  kelo::SecretString new_value;
};

struct NoteSetFieldOutcome {
  kelo::SecretString markdown;
  // The snapshot taken of a "KL01" note just before it was overwritten.
  std::optional<std::string> snapshot_id;
};

// The variant name.
std::string_view note_set_field_error_kind(const NoteSetFieldError& e) noexcept;

// The compare-and-set on the markdown. `expected` is in comparison form.
// FieldChanged when the stored value differs from it, or (without one) when
// a key line of the field exists at all; InvalidField for a key that is not
// plain; ValueHasLineBreak for a value holding CR, LF, NEL, U+2028 or U+2029.
kelo::Result<std::string, NoteSetFieldError> patch_one_field(std::string_view note, std::string_view field,
                                                            std::string_view new_value,
                                                            const std::optional<std::string>& expected);

// The checks, in order: note id, live session, vault unlocked, preference
// record, view known and approved, field not reserved, declared, plain.
// Reads no note and takes no note-write lock.
kelo::Result<kelo_format::NoteId, NoteSetFieldError> note_set_field_check_with_dir(
    VaultRuntimeState& state, const std::filesystem::path& notes_dir, const kelo_format::VaultIo& io,
    PrefsSource& prefs, const LiveSessionCheck* live, std::string_view note_id, std::string_view view_id,
    std::string_view field);
kelo::Result<kelo_format::NoteId, NoteSetFieldError> note_set_field_check_from_host(
    const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io, PrefsSource& prefs,
    const LiveSessionCheck* live, std::string_view note_id, std::string_view view_id, std::string_view field);

// The checks, then the write; no post-write step.
kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field_with_dir(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, const std::filesystem::path& notes_dir,
    const kelo_format::VaultIo& io, const HostCtx& host, VaultLifecycleHooks& hooks, PrefsSource& prefs,
    const LiveSessionCheck* live, const SetFieldRequest& request);

// Resolves the notes directory, writes, then reindexes (not a drawing) and
// counts the change.
kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    const kelo_format::VaultIo& io, PrefsSource& prefs, const LiveSessionCheck* live,
    const SetFieldRequest& request);

}  // namespace kelo_core::plugins::notes::commands
