/*
 * Replaces the text of several notes as one transaction. The host entry point resolves the
 * directory, parses the ids and rejects duplicates, then note_write_batch_with_dir checks the
 * vault, takes the write lock and reseals each note in memory before handing the blobs to
 * note_txn. One failing note therefore stops the batch before its own files are written.
 * Reindexing and the change signal follow only after a successful commit.
 */
#include "kelo_core/notes.hpp"

#include <mutex>
#include <set>

#include "kelo/utf8.hpp"
#include "kelo/log/log.hpp"
#include "note_txn.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::commands {
namespace note_batch_impl {
namespace {

namespace fs = std::filesystem;
using error::NoteBatchError;
using error::NoteBatchErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::commands";

NoteBatchError fail(NoteBatchErrorKind k) { return NoteBatchError(k); }

// Reads the current blob and seals the new text on top of it, returning bytes without writing
// anything. The views in text borrow from entry, which must live through the call.
kelo::Result<kelo_format::Bytes, NoteBatchError> reseal_one(const kelo_format::VaultIo& io, const fs::path& path,
                                                            const ParsedBatchEntry& entry, const NoteKeyMaterial& keys,
                                                            const std::optional<crdt_note::DeviceId>& device_id,
                                                            std::uint64_t now_ms, automerge::Executor* executor) {
  auto blob = io.read(path);
  if (!blob) {
    const bool missing = blob.error() == IoFailureKind::NotFound;
    kelo::log::error(kTarget, "note_write_batch blob read failed",
                     {{"stage", "fs_read"}, {"error_kind", missing ? "NoteNotFound" : "Io"}});
    if (missing) return kelo::err(fail(NoteBatchErrorKind::NoteNotFound));
    return kelo::err(NoteBatchError::io_failure(blob.error()));
  }
  bool base_changed = false;
  NewNoteText text{entry.plaintext.view(), {}};
  if (entry.expected_base) {
    // Runs on the note's current text, so the comparison uses exactly what is about to be
    // replaced. Returning nullopt refuses the edit, and the flag records why. Without an expected
    // base no such check is made.
    text.edit = [&](std::string_view current) -> std::optional<std::string_view> {
      if (text_sha256(current) == *entry.expected_base) return entry.plaintext.view();
      base_changed = true;
      return std::nullopt;
    };
  }
  auto sealed = reseal_note_blob(*blob, entry.id, keys, device_id, now_ms, text, executor);
  if (sealed) return std::move(*sealed);
  // Tested before the switch, since a refusal would otherwise be reported as CannotDecrypt.
  if (base_changed) {
    kelo::log::debug(kTarget, "note_write_batch rejected: a note changed since its base was read",
                     {{"stage", "base_guard"}, {"outcome", "mismatch"}});
    return kelo::err(fail(NoteBatchErrorKind::BaseChanged));
  }
  switch (sealed.error()) {
    case ResealFailure::PlaintextTooLarge: return kelo::err(fail(NoteBatchErrorKind::PlaintextTooLarge));
    case ResealFailure::Sealing: return kelo::err(fail(NoteBatchErrorKind::JoinFailure));
    case ResealFailure::CannotDecrypt:
    case ResealFailure::Refused: break;
  }
  return kelo::err(fail(NoteBatchErrorKind::CannotDecrypt));
}

}  // namespace
}  // namespace note_batch_impl

kelo::Result<void, error::NoteBatchError> note_write_batch_with_dir(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const HostCtx& host, const VaultRuntimeState& state,
    const std::filesystem::path& notes_dir, const std::vector<ParsedBatchEntry>& entries,
    const std::optional<crdt_note::DeviceId>& device_id, std::uint64_t now_ms, const LiveSessionCheck* live) {
  using namespace note_batch_impl;
  // All texts are checked before any lock is taken or file read, so one invalid text rejects the
  // batch early.
  for (const auto& e : entries) {
    if (!kelo::utf8::is_valid(e.plaintext.view())) return kelo::err(fail(NoteBatchErrorKind::InvalidPlaintextEncoding));
  }
  // The guard stays until the function returns, and unlocked is obtained through it. The order is
  // slot guard first, then write mutex; taking them the other way round elsewhere could deadlock.
  const SlotReadGuard guard = state.slot_read_active();
  const UnlockedVault* unlocked = unlocked_owner(guard, notes_dir);
  if (!unlocked) {
    kelo::log::debug(kTarget, "note_write_batch rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(fail(NoteBatchErrorKind::VaultNotUnlocked));
  }
  kelo::log::debug(kTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  const NoteKeyMaterial keys{copy_key(unlocked->items_key), unlocked->binding_id};

  std::lock_guard lock(notes_write_mutex());
  // The host entry point has asked this already, but a session may have opened since. This check
  // runs under the write mutex and uses the parsed id.
  for (const auto& e : entries) {
    if (live_session_open(live, e.id.to_string())) return kelo::err(fail(NoteBatchErrorKind::LiveSessionOpen));
  }
  // An earlier batch's committed files go in before these notes are read,
  // so this batch builds on them rather than publishing over them.
  if (auto pending = note_txn::finish_pending(io, notes_dir); !pending) {
    kelo::log::error(kTarget, "note_write_batch transactional commit failed",
                     {{"stage", "write_batch_transactional"}, {"error_kind", "Io"}});
    return kelo::err(NoteBatchError::io_failure(pending.error()));
  }
  const std::uint64_t started = host.monotonic_millis();
  kelo_format::CrdtExecutor executor(rt.blocking());
  // There are two layers of failure: the outer one means the job did not finish, the inner one
  // that a note was rejected. The lambda borrows locals by reference, which works because the
  // result is awaited here.
  auto joined = rt.run_blocking([&]() -> kelo::Result<std::vector<note_txn::TxnBlob>, NoteBatchError> {
    std::vector<note_txn::TxnBlob> blobs;
    blobs.reserve(entries.size());
    for (const auto& e : entries) {
      const fs::path path = notes_dir / e.id.file_name();
      auto sealed = reseal_one(io, path, e, keys, device_id, now_ms, &executor);
      // The first failure discards the blobs sealed so far, none of which has reached the disk.
      if (!sealed) return kelo::err(sealed.error());
      blobs.push_back({path, std::move(*sealed)});
    }
    return blobs;
  });
  if (!joined) {
    kelo::log::error(kTarget, "note_write_batch pipeline panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(fail(NoteBatchErrorKind::JoinFailure));
  }
  if (!*joined) return kelo::err(joined->error());
  const std::uint64_t now_mono = host.monotonic_millis();

  if (auto committed = note_txn::write_batch_inner(io, notes_dir, std::move(**joined)); !committed) {
    // Tells apart a batch that was not committed from one that was committed but not fully
    // published. After CommittedPendingPublish the new texts count as accepted, and finish_pending
    // completes them at a later batch, so callers should not treat it as "nothing changed".
    const bool pending = committed.error().committed;
    kelo::log::error(kTarget, "note_write_batch transactional commit failed",
                     {{"stage", "write_batch_transactional"},
                      {"error_kind", pending ? "CommittedPendingPublish" : "Io"}});
    return kelo::err(NoteBatchError(pending ? NoteBatchErrorKind::CommittedPendingPublish : NoteBatchErrorKind::Io,
                                    committed.error().kind));
  }
  // The subtraction is unsigned: a reading of 5 after a start of 9 logs 0 instead of a huge
  // number.
  kelo::log::debug(kTarget, "note_write_batch read + AEAD + transactional commit succeeded",
                   {{"stage", "encode_commit"}, {"duration_ms", now_mono > started ? now_mono - started : 0}});
  return {};
}

kelo::Result<void, error::NoteBatchError> note_write_batch_transactional_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, const LiveSessionCheck* live, std::vector<NoteBatchUpdate> notes) {
  using namespace note_batch_impl;
  // An empty batch succeeds at once, without needing a vault and without signalling a change.
  if (notes.empty()) return {};
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(error::map_notes_dir_error<NoteBatchErrorKind>(notes_dir.error()));
  // Read once, so the notes of one batch share the same timestamp.
  const std::uint64_t now_ms = host.now_unix_millis();
  for (const auto& n : notes) {
    // An early refusal that saves the work below; the check that counts is repeated under the
    // write mutex.
    if (live_session_open(live, n.note_id)) return kelo::err(fail(NoteBatchErrorKind::LiveSessionOpen));
  }
  const auto device_id = note_device_id(host, io, *notes_dir);
  std::vector<ParsedBatchEntry> entries;
  entries.reserve(notes.size());
  std::set<std::string> seen;
  for (auto& n : notes) {
    auto id = NoteId::parse(n.note_id);
    if (!id) {
      kelo::log::debug(kTarget, "note_write_batch note_id strict-parse failed",
                       {{"stage", kelo_format::to_string(id.error())}});
      return kelo::err(fail(NoteBatchErrorKind::InvalidNoteId));
    }
    // Two entries for one note would stage one file twice; the batch would
    // land but report a failed publish.
    if (!seen.insert(id->to_string()).second) return kelo::err(fail(NoteBatchErrorKind::DuplicateNoteId));
    // Moves the text out of notes, which this function owns by value; from here on entries holds
    // it, for sealing and for reindexing later.
    entries.push_back({*id, std::move(n.plaintext), n.expected_base});
  }
  if (auto done = note_write_batch_with_dir(rt, io, host, state, *notes_dir, entries, device_id, now_ms, live); !done) {
    return done;
  }
  // Runs after the commit, with the slot guard and write mutex already released. On an error
  // return, including a pending publish, neither the index nor the change signal is touched.
  for (const auto& e : entries) reindex_note(hooks, state, e.id.to_string(), e.plaintext.view(), true);
  // Signalled once for the whole batch, not for each note.
  hooks.bump_local_change();
  kelo::log::debug(kTarget, "note_write_batch committed + re-indexed", {{"stage", "success"}, {"count", entries.size()}});
  return {};
}

}  // namespace kelo_core::plugins::notes::commands
