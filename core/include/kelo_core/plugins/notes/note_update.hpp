// The locked rewrite of one existing note: under the active vault's slot
// read guard and the note-write lock, the note file is read, re-sealed with
// the new text and replaced atomically. A "KL01" note keeps its header and
// item key and offers its previous blob to the snapshot store first; an
// "NC05" note gets the text as one CRDT change by this device's actor, so
// its history is kept in the document. Never creates a note file, and runs
// none of the post-write steps (search index, change counter, events): the
// caller does.
//
// Thread safety: free function; serialised with every other note writer by
// the note-write lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/crdt_note.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::commands {

// Success: true when the note is "KL01" and keeping its previous version
// failed (the caller tells the UI). `device_id` is this installation's
// durable device id for the vault, the actor of an "NC05" edit; without one
// the change takes a random actor.
kelo::Result<bool, error::NoteUpdateError> note_update_with_dir(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const HostCtx& host, VaultLifecycleHooks& hooks,
    const VaultRuntimeState& state, const std::filesystem::path& notes_dir, std::string_view note_id,
    std::string_view plaintext, const std::optional<crdt_note::DeviceId>& device_id);

}  // namespace kelo_core::plugins::notes::commands
