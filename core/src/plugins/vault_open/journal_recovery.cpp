#include "kelo_core/plugins/vault_open/journal_recovery.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "log_target.hpp"
#include "note_txn.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

namespace fs = std::filesystem;
namespace v02 = protocol::vault_meta_v0_2;
using kelo_format::IoFailureKind;

constexpr const char* kRekeyDirs[] = {"", "notes", "attachments", "snapshots", "conflicts", "quarantine"};
// The plain temporaries of the sync cycle's small files in the vault root,
// by their exact names.
constexpr std::string_view kSyncFileTemporaries[] = {"vault.meta-dirty.tmp",    "vault.head-state.tmp",
                                                     "vault.content-epoch.tmp", "sync-state.json.tmp",
                                                     "sync-state.journal.tmp"};

kelo::log::Debug kind_field(IoFailureKind kind) { return {std::string(kelo_format::to_string(kind))}; }

void log_rekey_failed() {
  kelo::log::warn(kLogTarget, "left for next-unlock retry", {{"event", "rekey_recovery_failed"}});
}

// Every staged file of one directory; returns false when anything failed.
bool rekey_directory(const kelo_format::VaultIo& io, const fs::path& dir, bool journal) {
  auto entries = io.read_dir(dir);
  if (!entries) return entries.error() == IoFailureKind::NotFound;
  bool ok = true;
  const std::string_view suffix = kRekeyTmpSuffix;
  for (const auto& e : *entries) {
    if (e.is_dir || !std::string_view(e.name).ends_with(suffix)) continue;
    const fs::path staged = dir / e.name;
    if (!journal) {
      (void)io.remove_file(staged);
      continue;
    }
    auto bytes = io.read(staged);
    if (!bytes) {
      ok = false;
      continue;
    }
    const fs::path target = dir / e.name.substr(0, e.name.size() - suffix.size());
    if (!io.write(target, std::move(*bytes), kelo_format::WriteOptions::vault_file())) {
      ok = false;
      continue;
    }
    (void)io.remove_file(staged);
  }
  return ok;
}

// Re-opens the open vault's keys from the vault.meta a rotation published.
void rekey_open_slot(VaultRuntimeState& state, const kelo_format::Bytes& meta) {
  auto held = state.peek_unlocked_root_key_and_hash_clone();
  if (!held) return;  // member-held, or no longer open
  auto core = v02::parse_vault_meta_any(meta);
  if (!core) return;
  const auto id = state.active_vault_id();
  if (!id) return;

  const auto derive_failed = [] {
    kelo::log::warn(kLogTarget, "", {{"event", "rekey_recovery_key_derive_failed"}});
  };
  if (v02::has_b2b_tail(meta)) {
    auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(meta);
    if (!tail) return;
    auto group = v02::unlock_group_key_ntv6(*tail, held->root_key.span());
    if (!group) return derive_failed();
    auto items = v02::unlock_items_key_ntv6(*tail, *group);
    if (!items) return derive_failed();
    state.replace_items_key(*id, items->span());
    state.set_group_key(*id, group->span());
  } else {
    auto items = v02::derive_items_key_versioned(v02::aad_version_of_meta(meta), held->root_key.span(), *core);
    if (!items) return derive_failed();
    state.replace_items_key(*id, items->span());
  }
  state.refresh_meta_hash_if(*id, held->meta_sha256, vault_meta_hash::vault_meta_sha256(meta));
}

}  // namespace

kelo::Result<void, IoFailureKind> recover_pending_rename(const kelo_format::VaultIo& io,
                                                         const fs::path& notes_dir) {
  // A vault without notes/ has no transaction to finish.
  if (const auto present = io.exists(notes_dir); present && !*present) return {};
  const auto outcome = note_txn::recover_pending_rename(io, notes_dir);
  if (outcome.failure) return kelo::err(*outcome.failure);
  return {};
}

void recover_pending_rename_in_dir(const kelo_format::VaultIo& io, const fs::path& notes_dir) {
  if (auto r = recover_pending_rename(io, notes_dir); !r)
    kelo::log::warn(kLogTarget, "pending rename recovery failed; left for next-unlock retry",
                    {{"event", "rename_recovery_failed"}, {"io_failure_kind", kind_field(r.error())}});
  // Both callers keep every note writer out (the vault is not open yet, or
  // the note-write lock is held).
  if (const auto swept = note_txn::sweep_note_temporaries(io, notes_dir); swept > 0)
    kelo::log::info(kLogTarget, "", {{"event", "note_temporaries_removed"}, {"removed", swept}});
}

RekeyOutcome recover_pending_rekey(const kelo_format::VaultIo& io, const fs::path& root) {
  const fs::path journal_path = root / kRekeyJournal;
  const auto present = io.exists(journal_path);
  if (!present) return {RekeyOutcome::Kind::Failed, {}};
  const bool journal = *present;

  bool ok = true;
  for (const char* sub : kRekeyDirs) ok = rekey_directory(io, *sub ? root / sub : root, journal) && ok;
  if (!journal) return {RekeyOutcome::Kind::NothingToDo, {}};
  if (!ok) return {RekeyOutcome::Kind::Failed, {}};

  auto meta = io.read(journal_path);
  if (!meta) return {RekeyOutcome::Kind::Failed, {}};
  {
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    if (!io.write(root / "vault.meta", *meta, kelo_format::WriteOptions::vault_file()))
      return {RekeyOutcome::Kind::Failed, {}};
  }
  if (auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*meta))
    (void)sync::state::write_content_epoch(io, root, tail->group_key_epoch);
  // Which notes the killed run had published already is not known: every
  // note goes out again, re-keyed or not, so none stays on the server under
  // the retired key.
  if (auto listed = io.read_dir(root / "notes")) {
    std::vector<fs::path> notes;
    for (const auto& e : *listed)
      if (!e.is_dir) notes.push_back(root / "notes" / e.name);
    sync::member_removal::resend_rekeyed_notes(io, root, notes);
  }
  (void)io.remove_file(journal_path);
  return {RekeyOutcome::Kind::Completed, std::move(*meta)};
}

void recover_journals_before_install(const kelo_format::VaultIo& io, const fs::path& root) {
  recover_pending_rename_in_dir(io, root / "notes");
  if (recover_pending_rekey(io, root).kind == RekeyOutcome::Kind::Failed) log_rekey_failed();
  // No snapshot writer runs before the vault is open, so every snapshot
  // temporary left now is a crash's (a restore's safety copy, say).
  if (const auto swept = snapshot_store::sweep_snapshot_temporaries(io, root / "snapshots"); swept > 0) {
    kelo::log::info(kLogTarget, "", {{"event", "snapshot_temporaries_removed"}, {"removed", swept}});
  }
  // Nor does the sync cycle, whose small files in the root a kill can leave
  // as temporaries (a rotation killed at its end leaves the marker's).
  remove_sync_file_temporaries(io, root);
}

void remove_sync_file_temporaries(const kelo_format::VaultIo& io, const fs::path& root) {
  for (const std::string_view name : kSyncFileTemporaries) (void)io.remove_file(root / name);
}

void recover_pending_rename_on_unlock(const HostCtx& host, const kelo_format::VaultIo& io,
                                      VaultRuntimeState& state) {
  const auto id = state.active_vault_id();
  auto notes_dir = paths::notes_dir_for_host_io(host, io, id);
  if (!notes_dir) {
    kelo::log::warn(kLogTarget, "",
                    {{"event", "rename_recovery_skipped"},
                     {"reason", "notes_dir_resolution_failed"},
                     {"io_failure_kind", kind_field(notes_dir.error().kind)}});
    return;
  }
  // Lock order: the slot read guard, then the note-write mutex, as every
  // note writer takes them; while both are held no writer of this vault's
  // notes runs beside the publish.
  std::optional<SlotReadGuard> guard;
  if (id) guard.emplace(state.slot_read(*id));
  std::lock_guard notes_lock(notes::commands::notes_write_mutex());
  recover_pending_rename_in_dir(io, *notes_dir);
}

void recover_pending_rekey_on_unlock(const HostCtx& host, const kelo_format::VaultIo& io,
                                     VaultRuntimeState& state) {
  const auto base = host.app_data_dir();
  if (!base) return;
  const auto id = state.active_vault_id();
  const auto root = paths::active_vault_root_from_base(*base, id);

  RekeyOutcome outcome;
  {
    // Lock order: slot read guard, quiesce (exclusive: singletons are among
    // the rotated files), note-write mutex; vault.meta's own lock inside.
    std::optional<SlotReadGuard> guard;
    if (id) guard.emplace(state.slot_read(*id));
    auto quiesce = singleton_quiesce::exclusive();
    std::lock_guard notes_lock(notes::commands::notes_write_mutex());
    outcome = recover_pending_rekey(io, root);
  }
  if (outcome.kind == RekeyOutcome::Kind::Failed) return log_rekey_failed();
  if (outcome.kind == RekeyOutcome::Kind::Completed) rekey_open_slot(state, outcome.meta);
}

}  // namespace kelo_core::plugins::vault_unlock
