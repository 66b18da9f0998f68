/*
 * Finds attachments that nothing refers to and, on request, deletes them. Listing and deleting
 * gather references from three places: conversations, saved notes and the text of open editing
 * sessions; an id found in one of them is kept. Both refuse unless the sync side proves the corpus
 * complete, since a missing note could hold the last reference. Deleting commits tombstones to the
 * catalog first, under the note-write lock and the catalog mutex, and only then queues them for
 * sync and unlinks files. The from_host functions resolve the vault directory and call the
 * with_dir ones.
 */
#include "kelo_core/attachments.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "plugins/attachments/ref_scan.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/attachments/library.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace kelo_core::plugins::attachments {

namespace {

using UK = CleanupErrorKind;

CleanupError cleanup_error(UK kind, IoFailureKind io = IoFailureKind::Other) { return {kind, io}; }

// Only an invalid meta file gets a kind of its own; other failures stay Io and keep the cause.
CleanupError cleanup_from_meta(const MetaIdentityError& e) {
  return e.failure == MetaIdentityFailure::Invalid ? cleanup_error(UK::InvalidVaultMeta) : cleanup_error(UK::Io, e.io);
}

// A note whose content could not be read is told apart from a plain I/O failure, because its
// references are unknown rather than absent.
CleanupError cleanup_from_scan(const ScanFailure& e) {
  return e.kind == ScanFailureKind::NoteContent ? cleanup_error(UK::NoteScanFailed) : cleanup_error(UK::Io, e.io);
}

// Clamped at zero: with now 100 and created_at 130 the age is 0, not a huge wrapped number, so an
// entry stamped in the future counts as new and is kept.
std::uint64_t age_of(std::uint64_t now, std::uint64_t created_at) { return now > created_at ? now - created_at : 0; }

kelo_format::note_decode::NoteKeys note_keys_of(const AttachmentMaterial& m) {
  return {m.binding_id, m.items_key.span()};
}

std::string io_kind_text(IoFailureKind kind) { return std::string(kelo_format::to_string(kind)); }

// A session whose text cannot be read may embed anything: nothing is
// proven unused then.
kelo::Result<void, CleanupError> add_open_session_embeds(const CleanupNeighbours& neighbours, const VaultId& vault,
                                                         std::set<std::string>& into) {
  auto ids = neighbours.sessions.open_session_attachment_ids(vault.to_string());
  if (!ids) return kelo::err(cleanup_error(UK::NoteScanFailed));
  into.insert(ids->begin(), ids->end());
  return {};
}

}  // namespace

std::string_view to_string(CleanupErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(UK, KELO_ATTACHMENT_CLEANUP_ERROR_KINDS).name(kind, "Io");
}

// Only Io carries the second value, the I/O cause; the other kinds are sent by name alone.
nlohmann::json to_json_value(const CleanupError& e) {
  if (e.kind == UK::Io) return kelo::command_error_json(to_string(e.kind), e.io);
  return kelo::command_error_json(to_string(e.kind));
}

// An ordered object, so the fields are written in the order they are set here.
std::string to_json_text(const CleanUnusedReport& r) {
  nlohmann::ordered_json j;
  j["deleted"] = r.deleted;
  j["skipped"] = r.skipped;
  j["bytes_reclaimed"] = r.bytes_reclaimed;
  return j.dump();
}

// Decides from the first bytes of the meta file whether other people may hold conversations that
// this device cannot check. What cannot be read or parsed gives CannotTell, not No.
PersonScoped vault_conversations_may_be_person_scoped(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& vault_root) {
  const auto bytes = io.read(vault_root / kMetaFile);
  if (!bytes) return PersonScoped::CannotTell;
  // At most 4 bytes are viewed, so a shorter file simply fails to match instead of being read past
  // its end.
  const std::string_view magic(reinterpret_cast<const char*>(bytes->data()), std::min<std::size_t>(bytes->size(), 4));
  if (magic == "NTV6") return PersonScoped::Yes;
  // Comes before the flag byte is touched, so the index below is used only on a file that parsed
  // as vault meta.
  if (!protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes)) return PersonScoped::CannotTell;
  if (magic == "NTV5") {
    // Bit 0 is the owner's own membership, stamped on every vault made
    // while the keychain works; only a roster names other members.
    constexpr std::size_t kFlagsAt = 5;
    const std::uint8_t flags = (*bytes)[kFlagsAt];
    return (flags & protocol::vault_meta_v0_2::kFlagMembershipWithRoster) ? PersonScoped::Yes : PersonScoped::No;
  }
  return PersonScoped::No;
}

// A preview that deletes nothing, so it can go on when the conversation scan fails, where the
// delete has to stop.
kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list_with_dir(
    const HostCtx& host, const VaultRuntimeState& state, const std::filesystem::path& dir,
    const kelo_format::VaultIo& io, const CleanupNeighbours& neighbours) {
  const std::uint64_t now = host.now_unix_secs();
  if (neighbours.sync.corpus_state(io, dir) != CorpusState::Proven) {
    kelo::log::info(kCleanupLogTarget, "attachment_unused_list refused: corpus not proven complete",
                    {{"stage", "corpus_gate"}, {"event", "unused_list_refused"}});
    return kelo::err(cleanup_error(UK::CorpusIncomplete));
  }
  if (vault_conversations_may_be_person_scoped(io, dir) == PersonScoped::Yes)
    return kelo::err(cleanup_error(UK::ConversationsNotProvable));
  // Empty means the scan failed, which is not the same as a scan that found no references; the two
  // are treated differently below.
  std::optional<std::set<std::string>> chat_refs;
  {
    // The peeked material ends with this block, before the hold on the unlocked slot is taken.
    const auto peeked = state.peek_unlocked_attachment_material();
    if (!peeked) return kelo::err(cleanup_error(UK::Locked));
    auto scanned = neighbours.conversations.referenced_attachment_ids_with_dir(io, dir, *peeked);
    if (scanned) {
      chat_refs = std::move(*scanned);
    } else {
      kelo::log::debug(kCleanupLogTarget, "",
                       {{"event", "unused_list_chat_scan_failed"}, {"error_kind", scanned.error()}});
    }
  }
  // Held until return, so the note keys, the catalog key and the vault id used for the sessions
  // all come from one unlocked slot.
  auto hold = state.hold_unlocked_attachment_material();
  if (!hold) return kelo::err(cleanup_error(UK::Locked));
  const auto meta = read_account_number_hash(io, dir / kMetaFile);
  if (!meta) return kelo::err(cleanup_from_meta(meta.error()));
  const auto generation = generation_of(*meta);
  const auto key = catalog_key_for(hold->material.key, generation);
  const auto catalog = read_catalog(io, dir / kCatalogFile, key.span(), meta->account_number_hash, generation);
  if (!catalog) return kelo::err(cleanup_error(UK::Io, catalog.error()));
  auto referenced = collect_referenced_attachment_ids(io, dir / "notes", note_keys_of(hold->material));
  if (!referenced) return kelo::err(cleanup_from_scan(referenced.error()));
  if (auto r = add_open_session_embeds(neighbours, hold->guard.id(), *referenced); !r) return kelo::err(r.error());
  if (chat_refs) {
    referenced->insert(chat_refs->begin(), chat_refs->end());
  } else {
    // Without a conversation scan each chat attachment counts as referenced, so only note
    // attachments can still be listed.
    for (const auto& [id, m] : *catalog)
      if (m.scope == protocol::attachments_catalog::Scope::Chat) referenced->insert(id);
  }
  std::vector<CatalogEntry> rows;
  for (const auto& [id, m] : *catalog) {
    // Left out are entries already deleted, those still referenced and those inside the grace
    // period. The delete applies the same three tests again to fresh data.
    if (m.deleted_at || referenced->contains(id) || age_of(now, m.created_at) < kUnusedGraceSecs) continue;
    rows.push_back(catalog_entry(id, m));
  }
  kelo::log::debug(kCleanupLogTarget, "",
                   {{"stage", "success"}, {"event", "attachment_unused_listed"}, {"count", rows.size()}});
  return rows;
}

// Ids that no longer qualify are skipped and counted rather than failing the call, since the list
// the user chose from may be out of date by now.
kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused_with_dir(
    const HostCtx& host, const VaultRuntimeState& state, const std::filesystem::path& dir,
    const kelo_format::VaultIo& io, const CleanupNeighbours& neighbours, const std::vector<std::string>& ids) {
  // Each id once, in the order first given.
  std::vector<std::pair<std::string, AttachmentId>> wanted;
  for (const auto& text : ids) {
    // One malformed id refuses the whole request before anything is read or changed.
    const auto id = hex_decode_id(text);
    if (!id) return kelo::err(cleanup_error(UK::InvalidId));
    // Re-encoded so that duplicates are compared, and catalog entries looked up, in one spelling.
    // An id given twice is handled once and counts once in the report.
    auto canonical = hex_encode(*id);
    if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == canonical; }))
      wanted.emplace_back(std::move(canonical), *id);
  }
  if (neighbours.sync.corpus_state(io, dir) != CorpusState::Proven) {
    kelo::log::warn(kCleanupLogTarget, "attachment_clean_unused refused: corpus not proven complete",
                    {{"stage", "corpus_gate"}, {"event", "clean_unused_refused"}});
    return kelo::err(cleanup_error(UK::CorpusIncomplete));
  }
  // A cheap early answer only; the vault can lock right after it, so the peek and the hold below
  // check again.
  if (state.slot_kind_active() != SlotKind::Unlocked) return kelo::err(cleanup_error(UK::Locked));
  if (vault_conversations_may_be_person_scoped(io, dir) == PersonScoped::Yes)
    return kelo::err(cleanup_error(UK::ConversationScanFailed));
  std::set<std::string> referenced;
  {
    const auto peeked = state.peek_unlocked_attachment_material();
    if (!peeked) return kelo::err(cleanup_error(UK::Locked));
    auto scanned = neighbours.conversations.referenced_attachment_ids_with_dir(io, dir, *peeked);
    // Unlike in the listing, a failed scan ends the call: an unseen reference would mean deleting
    // a file that is still in use.
    if (!scanned) {
      kelo::log::debug(kCleanupLogTarget, "",
                       {{"event", "clean_unused_chat_scan_failed"}, {"error_kind", scanned.error()}});
      return kelo::err(cleanup_error(UK::ConversationScanFailed));
    }
    referenced = std::move(*scanned);
  }
  auto hold = state.hold_unlocked_attachment_material();
  if (!hold) return kelo::err(cleanup_error(UK::Locked));
  const auto meta = read_account_number_hash(io, dir / kMetaFile);
  if (!meta) return kelo::err(cleanup_from_meta(meta.error()));
  const auto generation = generation_of(*meta);

  // No note may be saved between the scan and the catalog commit.
  auto permit = singleton_quiesce::shared();
  // Locks are taken in the order permit, notes, catalog; begin_catalog_write gets the permit and
  // adds the catalog mutex. Code that takes these locks in another order could deadlock with this
  // one.
  std::unique_lock notes_lock(notes::commands::notes_write_mutex());
  auto scanned = collect_referenced_attachment_ids(io, dir / "notes", note_keys_of(hold->material));
  if (!scanned) return kelo::err(cleanup_from_scan(scanned.error()));
  referenced.insert(scanned->begin(), scanned->end());
  // A live session's unsaved text reaches its file only at the next flush,
  // which waits for the note-write lock held here.
  if (auto r = add_open_session_embeds(neighbours, hold->guard.id(), referenced); !r) return kelo::err(r.error());
  // The catalog is read anew under its lock, so the checks below see entries as they are at the
  // commit, not as they were when listed.
  auto write = begin_catalog_write(io, dir, hold->material.key, generation, meta->account_number_hash, std::move(permit));
  if (!write) {
    return kelo::err(write.error().kind == CatalogReadErrorKind::Undecodable ? cleanup_error(UK::CatalogUndecodable)
                                                                              : cleanup_error(UK::Io, write.error().io));
  }

  const std::uint64_t now = host.now_unix_secs();
  CleanUnusedReport report;
  // Points into wanted, which is not changed from here on. The size is noted now, before the entry
  // becomes a tombstone, and is used for the reclaimed total.
  std::vector<std::pair<const std::pair<std::string, AttachmentId>*, std::uint64_t>> deletions;
  for (const auto& w : wanted) {
    const auto entry = write->catalog.find(w.first);
    // Younger than the grace period: perhaps just imported into a note not
    // saved yet.
    if (entry == write->catalog.end() || entry->second.deleted_at || referenced.contains(w.first) ||
        age_of(now, entry->second.created_at) < kUnusedGraceSecs) {
      ++report.skipped;
      continue;
    }
    deletions.emplace_back(&w, entry->second.size);
  }
  if (!deletions.empty()) {
    for (const auto& [w, size] : deletions) {
      // The entry is replaced by a tombstone and not erased, so the catalog still says that this
      // id was deleted.
      auto& entry = write->catalog.at(w->first);
      entry = std::move(entry).into_tombstone(now);
    }
    // Encoded here rather than through write_catalog, which would report an encoding failure as an
    // I/O error; this way it stays EncodeFailed. Nothing is on disk yet, so a failure leaves the
    // vault as it was.
    auto sealed = protocol::attachments_catalog::encode_attachments_catalog_versioned(
        generation, write->catalog_key.span(), meta->account_number_hash, write->catalog);
    if (!sealed) return kelo::err(cleanup_error(UK::EncodeFailed));
    if (auto stored = io.write(dir / kCatalogFile, std::move(*sealed), kelo_format::WriteOptions::vault_file());
        !stored)
      return kelo::err(cleanup_error(UK::Io, stored.error()));
  }
  // The catalog is committed, so notes may be saved again. The catalog mutex inside write stays
  // held until return, through the unlinks below.
  notes_lock.unlock();

  for (const auto& [w, size] : deletions) {
    // From here on failures are only logged. The deletion is already in the catalog and one item's
    // trouble must not stop the others.
    if (!neighbours.sync.add_pending_attachment_tombstone(io, dir, w->second))
      kelo::log::warn(kCleanupLogTarget, "attachment_clean_unused tombstone queue write failed",
                      {{"stage", "tombstone_queue"}});
  }
  for (const auto& [w, size] : deletions) {
    if (auto removed = text_cache::remove_extracted(io, dir, w->second); !removed)
      kelo::log::warn(kCleanupLogTarget, "attachment_clean_unused KLE1 cache unlink failed; left as a stray",
                      {{"stage", "text_cache_unlink"}, {"io_failure_kind", kelo::log::Debug{io_kind_text(removed.error())}}});
    // Runs after the commit on purpose: a crash in between leaves a stray file, while the other
    // order could leave a live entry without its blob.
    auto removed = io.remove_file(dir / kAttachmentsDir / w->first);
    if (removed) {
      // Counts only blobs removed by this call. If three entries are deleted and one blob was
      // already gone, deleted is 3 and the bytes are those of the other two; a blob not found is
      // not logged.
      report.bytes_reclaimed += size;
    } else if (removed.error() != IoFailureKind::NotFound) {
      kelo::log::warn(kCleanupLogTarget,
                      "attachment_clean_unused blob unlink failed post-catalog-commit; left as a stray file for the "
                      "unlock-time scan",
                      {{"stage", "blob_unlink"}, {"io_failure_kind", kelo::log::Debug{io_kind_text(removed.error())}}});
    }
  }
  report.deleted = deletions.size();
  kelo::log::info(kCleanupLogTarget, "",
                  {{"stage", "success"},
                   {"event", "attachment_cleanup_done"},
                   {"deleted", report.deleted},
                   {"skipped", report.skipped}});
  return report;
}

kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list_from_host(
    const HostCtx& host, const VaultRuntimeState& state, const kelo_format::VaultIo& io,
    const CleanupNeighbours& neighbours) {
  auto dir = prefs::commands::vault_dir_from_host(host, state.active_vault_id());
  if (!dir) return kelo::err(cleanup_error(UK::Io, dir.error().kind));
  return attachment_unused_list_with_dir(host, state, *dir, io, neighbours);
}

kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused_from_host(
    const HostCtx& host, const VaultRuntimeState& state, const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
    const CleanupNeighbours& neighbours, const std::vector<std::string>& ids) {
  auto dir = prefs::commands::vault_dir_from_host(host, state.active_vault_id());
  if (!dir) return kelo::err(cleanup_error(UK::Io, dir.error().kind));
  auto report = attachment_clean_unused_with_dir(host, state, *dir, io, neighbours, ids);
  // Sync is told of a local change only if something was deleted; a run that skipped every id
  // changed no file.
  if (report && report->deleted > 0) hooks.bump_local_change();
  return report;
}

}  // namespace kelo_core::plugins::attachments
