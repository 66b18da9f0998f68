/*
 * Creates a note: seals the given text under a fresh id and writes it as a new file in the notes
 * directory. note_create_from_host resolves the directory, hands the work to note_create_with_dir
 * and, once that succeeds, reindexes the note and counts the change. In between, the key is copied
 * out of the unlocked slot, the prefix of vault.meta decides between the plain blob and the CRDT
 * blob, and the sealing runs on the blocking pool. The note-write lock is taken only after the
 * sealing, just before the directory changes.
 */
#include "kelo_core/notes.hpp"

#include <array>
#include <mutex>

#include "kelo/utf8.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "note_txn.hpp"
#include "kelo_format/note_id.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::commands {
namespace note_create_impl {
namespace {

namespace fs = std::filesystem;
using error::NoteCreateError;
using error::NoteCreateErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::commands";

// Only an oversized text is kept apart, since it is reported as PlaintextTooLarge;
// note_create_with_dir turns Other into JoinFailure.
enum class SealFailure : std::uint8_t { TooLarge, Other };

using protocol::labels::bytes_of;

// The CRDT actor of a new note: this device's durable id, else random bytes.
kelo::Result<crdt_note::ActorId, kelo_core::rng::OsRngError> new_note_actor(
    const std::optional<crdt_note::DeviceId>& device) {
  auto bytes = crdt_note::note_actor_bytes(device);
  if (!bytes) return kelo::err(bytes.error());
  return crdt_note::device_actor(*bytes, 0);
}

// The actor chooses the format. Without one the text is sealed directly; with one it first becomes
// a CRDT document stamped with `now_ms`, and that document is sealed. Both ways use the same items
// key, binding id and note id. Nothing here touches the disk, so it can run without the note-write
// lock.
kelo::Result<kelo_format::Bytes, SealFailure> seal_new(std::string_view text, const NoteKeyMaterial& keys,
                                                       const NoteId& id,
                                                       const std::optional<crdt_note::ActorId>& actor,
                                                       std::uint64_t now_ms) {
  if (!actor) {
    auto blob = protocol::blob::encode_new_note(keys.items_key.span(), keys.binding_id, id.bytes(), bytes_of(text));
    if (blob) return std::move(*blob);
    return kelo::err(blob.error() == protocol::ProtocolError::PlaintextTooLarge ? SealFailure::TooLarge
                                                                                : SealFailure::Other);
  }
  auto doc = crdt_note::encode_note_at_millis(text, *actor, static_cast<std::int64_t>(now_ms));
  if (!doc) {
    return kelo::err(doc.error() == crdt_note::CrdtNoteError::PlaintextTooLarge ? SealFailure::TooLarge
                                                                                : SealFailure::Other);
  }
  // The encoded document still holds the note's text unencrypted. It is copied into a SecretBytes
  // and the ordinary buffer is overwritten at once, so no readable copy is left in freed memory,
  // even when the sealing below fails.
  const kelo::SecretBytes wiped(doc->begin(), doc->end());
  kelo::secure_wipe(doc->data(), doc->size());
  auto blob = protocol::crdt_note_blob::encode_crdt_note_blob(keys.items_key.span(), keys.binding_id, id.bytes(),
                                                              wiped);
  if (blob) return std::move(*blob);
  return kelo::err(blob.error() == protocol::ProtocolError::PlaintextTooLarge ? SealFailure::TooLarge
                                                                              : SealFailure::Other);
}

// Finds the reason for a failed write by looking at the disk afterwards. An existing target is
// reported first, then a notes path that is not a directory; a probe that itself fails counts as
// no answer, and the write's own kind stands. If a regular file has taken the place of notes/, the
// target cannot exist, is_dir gives false, and the result is NotesDirNotADirectory.
NoteCreateError classify_write_failure(const kelo_format::VaultIo& io, const fs::path& notes_dir,
                                       const fs::path& target, IoFailureKind kind) {
  if (const auto present = io.exists(target); present && *present) {
    return NoteCreateError(NoteCreateErrorKind::NoteAlreadyExists);
  }
  if (const auto dir = io.is_dir(notes_dir); dir && !*dir) {
    return NoteCreateError(NoteCreateErrorKind::NotesDirNotADirectory);
  }
  return NoteCreateError::io_failure(kind);
}

}  // namespace
}  // namespace note_create_impl

// Every answer of meta_version_of other than V0_2 gives false, and so the non-CRDT format.
bool vault_meta_calls_for_crdt(std::span<const std::uint8_t> prefix) noexcept {
  return protocol::vault_meta_v0_2::meta_version_of(prefix) == protocol::vault_meta_v0_2::MetaVersion::V0_2;
}

kelo::Result<std::string, error::NoteCreateError> note_create_with_dir(kelo::runtime::Runtime& rt,
                                                                       const std::filesystem::path& notes_dir,
                                                                       std::string_view plaintext,
                                                                       const VaultRuntimeState& state,
                                                                       const kelo_format::VaultIo& io,
                                                                       const HostCtx& host) {
  using namespace note_create_impl;
  // Comes before the slot check, so badly encoded text is reported as such even while the vault is
  // locked.
  if (!kelo::utf8::is_valid(plaintext)) {
    return kelo::err(NoteCreateError(NoteCreateErrorKind::InvalidPlaintextEncoding));
  }
  // Held until the function returns, through sealing and writing. The slot guard comes before the
  // note-write lock, as in note_delete_with_dir and note_set_field_with_dir; taking the two in the
  // opposite order somewhere could deadlock.
  const SlotReadGuard guard = state.slot_read_active();
  const UnlockedVault* unlocked = unlocked_owner(guard, notes_dir);
  if (!unlocked) {
    kelo::log::debug(kTarget, "note_create rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteCreateError(NoteCreateErrorKind::VaultNotUnlocked));
  }
  const NoteKeyMaterial keys{copy_key(unlocked->items_key), unlocked->binding_id};
  kelo::log::debug(kTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});

  const NoteId id = NoteId::new_v7();
  // Stays false when notes_dir has no parent or vault.meta cannot be read: the note is then
  // created in the non-CRDT format rather than refused.
  bool crdt = false;
  if (notes_dir.has_parent_path()) {
    if (auto meta = io.read_prefix(notes_dir.parent_path() / "vault.meta", 4)) crdt = vault_meta_calls_for_crdt(*meta);
  }
  // Set exactly when `crdt` is true; seal_new goes by its presence alone.
  std::optional<crdt_note::ActorId> actor;
  if (crdt) {
    auto drawn = new_note_actor(note_device_id(host, io, notes_dir));
    if (!drawn) {
      kelo::log::error(kTarget, "note_create failed to derive an NC05 actor id for this device",
                       {{"stage", "encode"}, {"error_kind", "JoinFailure"}});
      return kelo::err(NoteCreateError(NoteCreateErrorKind::JoinFailure));
    }
    actor = std::move(*drawn);
  }
  // Two clocks: the monotonic one only measures the duration for the log, while the Unix time goes
  // into the CRDT change.
  const std::uint64_t started = host.monotonic_millis();
  const std::uint64_t now_ms = host.now_unix_millis();
  // The task borrows the text, keys, id and actor by reference, so this frame must outlive it.
  auto joined = rt.run_blocking([&] { return seal_new(plaintext, keys, id, actor, now_ms); });
  // Failure has two layers: the outer result tells whether the task ran to its end, the inner one
  // whether the sealing worked.
  if (!joined) {
    kelo::log::error(kTarget, "note_create encode panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(NoteCreateError(NoteCreateErrorKind::JoinFailure));
  }
  if (!*joined) {
    if (joined->error() == SealFailure::TooLarge) {
      kelo::log::debug(kTarget, "note_create rejected: plaintext exceeds MAX_PLAINTEXT_LEN",
                       {{"stage", "encode"}, {"error_kind", "PlaintextTooLarge"}});
      return kelo::err(NoteCreateError(NoteCreateErrorKind::PlaintextTooLarge));
    }
    kelo::log::error(kTarget, "note_create encode_new_note returned an unreachable ProtocolError under v0.1 fixed params",
                     {{"stage", "encode"}, {"error_kind", "JoinFailure"}});
    return kelo::err(NoteCreateError(NoteCreateErrorKind::JoinFailure));
  }
  const std::uint64_t now_mono = host.monotonic_millis();
  // The times are unsigned: with 100 before and 90 after, a bare subtraction would wrap to a huge
  // number, so 0 is logged instead.
  kelo::log::debug(kTarget, "note_create AEAD seal succeeded",
                   {{"stage", "encode"}, {"duration_ms", now_mono > started ? now_mono - started : 0}});

  const fs::path target = notes_dir / id.file_name();
  // Taken only around the write (the seal ran without it): what a
  // transaction left committed is published before the directory changes.
  std::lock_guard lock(notes_write_mutex());
  if (auto pending = note_txn::publish_committed(io, notes_dir); !pending) {
    kelo::log::error(kTarget, "note_create pending transaction could not be finished",
                     {{"stage", "pending_batch"}, {"error_kind", "Io"}});
    return kelo::err(NoteCreateError::io_failure(pending.error()));
  }
  if (auto written = io.write(target, std::move(**joined), kelo_format::WriteOptions{false, true, false});
      !written) {
    // Probed with the note-write lock still held, so no command that takes that lock can change
    // the directory between the failed write and the answer.
    const NoteCreateError e = classify_write_failure(io, notes_dir, target, written.error());
    kelo::log::error(kTarget, "note_create atomic_write failed",
                     {{"stage", "atomic_write"}, {"error_kind", error::to_string(e)}});
    return kelo::err(e);
  }
  kelo::log::debug(kTarget, "", {{"stage", "success"}, {"event", "note_created"}});
  return id.to_string();
}

kelo::Result<std::string, error::NoteCreateError> note_create_from_host(kelo::runtime::Runtime& rt,
                                                                        std::string_view plaintext,
                                                                        const HostCtx& host, VaultRuntimeState& state,
                                                                        VaultLifecycleHooks& hooks,
                                                                        const kelo_format::VaultIo& io) {
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(error::map_notes_dir_error<error::NoteCreateErrorKind>(notes_dir.error()));
  const kelo::SecretString text(plaintext);
  auto id = note_create_with_dir(rt, *notes_dir, text.view(), state, io, host);
  // A failed creation returns before the index and the change count are touched, so neither learns
  // of a note that was not written.
  if (!id) return id;
  reindex_note(hooks, state, *id, text.view(), true);
  hooks.bump_local_change();
  return id;
}

}  // namespace kelo_core::plugins::notes::commands
