// The live co-editing commands: opening a note into a live session,
// closing it, replacing its text from the editor (patch), reading its text,
// the editor's presence and its queue of remote splices, and the flush that
// writes a session's document back to its note file and re-indexes the note.
//
// A session's text reaches its note file only through a flush. A flush
// holds the slot read guard only while copying the key material and the
// note-write lock only around the write; sealing happens before, the
// re-index after. Under the lock a flush drops its seal when a later seal of
// the session has been written already (two flushes may overtake each other
// between seal and lock), finishes a transaction left committed, writes and
// records the heads written. Opening finishes such a transaction too, then
// reads the note and registers the session under the note-write lock, so no
// note write slips in between.
// Lock order: slot read guard, note-write lock, registry.
//
// Thread safety: free functions over the shared registry and vault state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/live/state.hpp"
#include "kelo_core/plugins/snapshots/commands.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::live::commands {

// Declaration order is the order of the variants.
enum class LiveSessionCommandErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, CannotDecrypt, Malformed, PlaintextTooLarge,
  NotOnCharBoundary, OutOfBounds, NotOpen, DrawingNotApplicable, BaseMismatch, Csprng, Io,
};
std::string_view to_string(LiveSessionCommandErrorKind k) noexcept;

// {"kind": K}, and for Io {"kind": "Io", "detail": <IoFailureKind name>}.
using LiveSessionCommandError = KindError<LiveSessionCommandErrorKind>;
nlohmann::json to_json_value(const LiveSessionCommandError& e);
// A session failure under the command variant of the same name.
LiveSessionCommandError from_session_error(LiveSessionError e) noexcept;

template <class T>
using LiveResult = kelo::Result<T, LiveSessionCommandError>;

// [{"from","to","insert"}, ...] in that key order.
std::string local_splices_json(std::span<const LocalSplice> splices);

// --- Registry halves of the editor commands ---------------------------------

// The session's text (InvalidNoteId, NotOpen, Malformed).
LiveResult<kelo::SecretString> live_session_read_from_host(LiveSessionRegistry& registry, std::string_view note_id);
// The queued remote splices, possibly none (InvalidNoteId).
LiveResult<std::vector<LocalSplice>> live_session_take_remote_splices_from_host(LiveSessionRegistry& registry,
                                                                                std::string_view note_id);
// Sets the device label (also without a session) and replaces the note's
// pending presence; a note without a session is ignored.
void live_session_set_presence(LiveSessionRegistry& registry, AwarenessSignal* signal, std::string_view note_id,
                               std::optional<std::uint32_t> cursor, std::optional<AwarenessSelection> selection,
                               std::optional<std::string> label);
// DrawingNotApplicable for a drawing note; success also when the text
// cannot be read.
LiveResult<void> live_session_applies(const LiveSession& session);
// Replaces the session's text by `markdown` as one edit. A well-formed
// expected hash (64 lower-case hex) guards the current text (BaseMismatch);
// any other value is logged and ignored. A `base` that differs from the
// current text is merged three-way (BaseMismatch when over budget).
// The editor takes the answer of its own save as its text; a change from
// anywhere else (a restore, an agent) is queued for it as splices.
enum class PatchSource : std::uint8_t { Editor, Other };
LiveResult<kelo::SecretString> patch_session(LiveSessionRegistry& registry, std::string_view note_id,
                                             std::string_view markdown,
                                             std::optional<std::string_view> expected_base_hash_hex,
                                             std::optional<std::string_view> base, std::int64_t now_ms,
                                             PatchSource source = PatchSource::Editor);

// --- Commands with files --------------------------------------------------------

// The active vault's notes directory, its root, and the unlocked key
// material (the slot guard is released before this returns).
struct LiveVaultContext {
  std::filesystem::path notes_dir;
  std::filesystem::path vault_root;
  Key32 items_key;
  Id16 binding_id{};
};
LiveResult<LiveVaultContext> resolve(const HostCtx& host, const kelo_format::VaultIo& io,
                                     const VaultRuntimeState& state);

// Opening a note that has a session is a successful no-op.
LiveResult<void> live_session_open_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                             const VaultRuntimeState& state, LiveSessionRegistry& registry,
                                             std::string_view note_id);
// Flushes, then ends the session; a failed flush keeps it open.
LiveResult<void> live_session_close_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                              VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                              LiveSessionRegistry& registry, std::string_view note_id);
// patch_session at the host's time, then a flush; the session's new text.
// A failed flush leaves the patch applied, unflushed.
LiveResult<kelo::SecretString> live_session_patch_frontmatter_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    LiveSessionRegistry& registry, std::string_view note_id, std::string_view markdown,
    std::optional<std::string_view> expected_base_hash_hex, std::optional<std::string_view> base,
    PatchSource source = PatchSource::Editor);

LiveResult<void> flush_session(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                               VaultLifecycleHooks& hooks, LiveSessionRegistry& registry, std::string_view note_id);
// Writes the session's document when its heads moved since the last write
// (nothing otherwise), then re-indexes the note while its vault is still
// unlocked. `bump` counts a local change (off when sync flushes a merge).
// A directory of another vault than the session's is VaultNotUnlocked; a
// session gone before the write is NotOpen.
LiveResult<void> flush_live_session_to_dir(const kelo_format::VaultIo& io, LiveSessionRegistry& registry,
                                           VaultLifecycleHooks& hooks, VaultRuntimeState& state,
                                           const Key32& items_key, const Id16& binding_id,
                                           const std::filesystem::path& notes_dir, std::string_view note_id,
                                           bool bump);

// At lock, while the keys are still in the slot: flushes every session of
// the active vault that has unwritten edits. Failures are logged; answers
// how many flushes failed.
std::size_t flush_live_sessions_before_lock(const HostCtx& host, const kelo_format::VaultIo& io,
                                            VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                            LiveSessionRegistry& registry);

// The live road of a snapshot restore: a patch of the whole text, then a
// flush.
class LiveRegistryRestoreRoad : public snapshots::commands::LiveRestoreRoad {
 public:
  LiveRegistryRestoreRoad(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                          VaultLifecycleHooks& hooks, LiveSessionRegistry& registry)
      : host_(host), io_(io), state_(state), hooks_(hooks), registry_(registry) {}
  bool is_note_open(std::string_view note_id) const override;
  bool patch_and_flush(std::string_view note_id, std::string_view markdown) override;

 private:
  const HostCtx& host_;
  const kelo_format::VaultIo& io_;
  VaultRuntimeState& state_;
  VaultLifecycleHooks& hooks_;
  LiveSessionRegistry& registry_;
};

}  // namespace kelo_core::plugins::live::commands
