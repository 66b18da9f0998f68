/*
 * Loads, merges and rewrites a vault's sync record, and remembers in memory when each vault last
 * synced. A change takes sync_state_write_lock, reads the stored record, alters it and hands it to
 * write_record. The clock stamps and the rebase flag get this from update_sync_state, while
 * persist_cycle_state does it itself to merge a cycle's working copy. The lock is not recursive,
 * so a change function must not call back into any of these. The success times sit in a map with
 * its own mutex and end with the process.
 */
#include "plugins/sync/account/state.hpp"

#include <map>
#include <string>

#include "plugins/sync/account/sync_files.hpp"

namespace kelo_core::plugins::sync::state {

using kelo_format::IoFailureKind;

std::mutex& sync_state_write_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path sync_state_path(const std::filesystem::path& vault_dir) { return vault_dir / kSyncStateFileName; }

StateResult<SyncState> read_sync_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  auto copies = io.read_candidates(sync_state_path(vault_dir));
  if (!copies) return kelo::err(SyncConfigError::from_io(copies.error()));
  // No copy at all means a vault that has not synced yet. Copies that exist but do not parse end
  // in Parse below, so damage is not mistaken for a fresh start.
  if (copies->empty()) return SyncState{};
  for (const auto& copy : *copies)
    if (auto record = kelo_format::sync_state::decode_sync_state(copy)) return std::move(*record);
  return kelo::err(SyncConfigError::of(SyncConfigErrorKind::Parse));
}

// Takes no lock, since its callers already hold it and locking twice would deadlock. The text is
// encoded before the file is touched, so a failed encode leaves the old file in place.
StateResult<void> write_record(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                               const SyncState& record) {
  auto text = kelo_format::sync_state::encode_sync_state(record);
  if (!text) return kelo::err(SyncConfigError::of(SyncConfigErrorKind::Parse));
  if (auto w = io.write(sync_state_path(vault_dir), kelo_format::Bytes(text->begin(), text->end()),
                        kelo_format::WriteOptions::vault_file());
      !w)
    return kelo::err(SyncConfigError::from_io(w.error()));
  return {};
}

StateResult<void> persist_cycle_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                      SyncState& baseline, const SyncState& working) {
  // Nothing of the cycle's own changed since the last fold: the stored
  // record already holds it, and a vault of many notes is not read,
  // encoded and rewritten whole for nothing.
  if (working == baseline) return {};
  {
    // The record is read again under the lock because stamp_clock or arm_rekey_rebase may have
    // written since the cycle loaded its copy. Storing working outright would undo their change.
    std::lock_guard lock(sync_state_write_lock());
    auto disk = read_sync_state(io, vault_dir);
    if (!disk) return kelo::err(disk.error());
    disk->adopt_cycle_changes(baseline, working);
    if (auto w = write_record(io, vault_dir, *disk); !w) return kelo::err(w.error());
  }
  baseline = working;
  return {};
}

// The order of the two values is settled before subtracting, so neither difference wraps. Stored
// at 10,000,000, a stamp is due from 13,600,000 on. One exactly 86,400,000 ahead is kept, and one
// millisecond more makes it due.
bool stamp_due(std::optional<std::uint64_t> stored, std::uint64_t now) noexcept {
  if (!stored) return true;
  if (*stored > now) return *stored - now > kStampFutureToleranceMs;
  return now - *stored >= kStampIntervalMs;
}

// Whether the stamp is due is decided under the lock, so of two callers at the same moment the
// second sees the first one's stamp and writes nothing.
StateResult<bool> stamp_clock(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              std::optional<std::uint64_t> SyncState::*field, std::uint64_t now) {
  return update_sync_state(io, vault_dir, [&](SyncState& s) {
    if (!stamp_due(s.*field, now)) return Change<bool>{false, false};
    s.*field = now;
    return Change<bool>{true, true};
  });
}

namespace {

struct SuccessRecord {
  std::mutex mu;
  std::map<std::string, std::uint64_t> by_vault;  // one entry per vault root this run synced
};
SuccessRecord& success_record() {
  static SuccessRecord r;
  return r;
}

}  // namespace

void record_cycle_success(const std::filesystem::path& vault_dir, std::uint64_t now) noexcept {
  try {
    auto& r = success_record();
    std::lock_guard lock(r.mu);
    // The key is normalised by text alone, so "a/./b" and "a/b" share an entry, but a link and its
    // target do not. last_success must build its key the same way.
    r.by_vault[vault_dir.lexically_normal().string()] = now;
  } catch (...) {
    // Without the record the stored stamp is shown, as before.
  }
}

LastSuccess last_success(const std::filesystem::path& vault_dir, std::optional<std::uint64_t> stored) {
  std::optional<std::uint64_t> recorded;
  {
    auto& r = success_record();
    std::lock_guard lock(r.mu);
    if (auto it = r.by_vault.find(vault_dir.lexically_normal().string()); it != r.by_vault.end()) recorded = it->second;
  }
  // A tie goes to the recorded time. Recorded 7000 against stored 5000 gives 7000, exact; against
  // stored 9000 it gives 9000, not exact.
  if (recorded && (!stored || *recorded >= *stored)) return {recorded, true};
  return {stored, false};
}

StateResult<bool> arm_rekey_rebase(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  return update_sync_state(io, vault_dir, [](SyncState& s) {
    if (s.rekey_rebase_pending) return Change<bool>{false, false};
    s.rekey_rebase_pending = true;
    return Change<bool>{true, true};
  });
}

StateResult<void> clear_device_local_sync(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  // The bookkeeping first, the queues after it: a reset cut short leaves a
  // vault that still starts from nothing, and a second run finishes it.
  constexpr std::string_view kFiles[] = {kSyncStateFileName,           kHeadStateFileName,
                                         "pending-tombstones",         "pending-attachment-tombstones",
                                         "pending-chats-tombstones",   "pending-memory-tombstones"};
  // Turning NotFound into success is what lets a second run pass over what the first one already
  // removed.
  const auto gone = [](const kelo_format::IoResult<void>& removed) -> StateResult<void> {
    if (!removed && removed.error() != IoFailureKind::NotFound)
      return kelo::err(SyncConfigError::from_io(removed.error()));
    return {};
  };
  for (const auto name : kFiles)
    if (auto r = gone(io.remove_file(vault_dir / name)); !r) return r;
  if (auto r = gone(io.remove_dir_all(vault_dir / "conflicts")); !r) return r;
  return clear_vault_meta_dirty(io, vault_dir);
}

}  // namespace kelo_core::plugins::sync::state
