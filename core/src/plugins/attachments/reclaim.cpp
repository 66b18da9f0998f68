/*
 * Deletes attachment blobs and extracted texts that no live catalogue entry accounts for, and
 * returns how many files went. The vault's meta file supplies the account hash and the version
 * from which, with the unlocked key, the catalogue key is derived; the catalogue then supplies the
 * set of live ids. Both directories are compared with that set. Until the catalogue has been
 * decoded, each failure ends the run with a log entry and nothing deleted, since without it every
 * file would look stray.
 */
#include "kelo_core/attachments.hpp"

#include <unordered_set>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::attachments {

namespace {

// Callers pass fixed words, so neither paths nor ids reach the log.
void stray_skipped(std::string_view reason) {
  kelo::log::warn(kReclaimLogTarget, "", {{"event", "stray_scan_skipped"}, {"reason", reason}});
}

void stray_io(IoFailureKind kind) {
  kelo::log::warn(kReclaimLogTarget, "",
                  {{"event", "stray_scan_io"},
                   {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(kind))}}});
}

}  // namespace

std::uint64_t reclaim_stray_attachment_blobs(const HostCtx& host, const kelo_format::VaultIo& io,
                                             const VaultRuntimeState& state) {
  const auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  // The comma operator logs first and then yields 0 as the return value.
  if (!root) return stray_skipped("vault_dir_resolution_failed"), 0;
  const auto key = state.peek_unlocked_shared_singleton_key();
  if (!key) return stray_skipped("slot_not_unlocked"), 0;

  const auto metas = io.read_candidates(*root / kMetaFile);
  // A failed read and an empty list of copies both end here; the empty list is logged as NotFound.
  if (!metas || metas->empty()) {
    kelo::log::warn(kReclaimLogTarget, "",
                    {{"event", "stray_scan_skipped"},
                     {"reason", "meta_io"},
                     {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(
                                              metas ? IoFailureKind::NotFound : metas.error()))}}});
    return 0;
  }
  std::optional<protocol::aead::AadVersion> generation;
  protocol::types::AccountNumberHash hash{};
  // The first copy that parses wins, and hash and version come from that same copy because the
  // catalogue is opened with both.
  for (const auto& copy : *metas) {
    if (auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(copy)) {
      hash = parsed->account_number_hash;
      generation = protocol::vault_meta_v0_2::aad_version_of_meta(copy);
      break;
    }
  }
  if (!generation) return stray_skipped("invalid_vault_meta"), 0;
  const auto catalog_key = catalog_key_for(*key, *generation);

  // Permit first, then the mutex, and both stay held until the return. Reading the catalogue and
  // deleting by it must be one step for other holders of the mutex: an entry added in between
  // would be missing from the live set and its blob would be deleted.
  auto permit = singleton_quiesce::shared();
  std::lock_guard lock(catalog_write_mutex());
  const auto copies = io.read_candidates(*root / kCatalogFile);
  if (!copies) return stray_io(copies.error()), 0;
  if (copies->empty()) return stray_skipped("catalog_missing"), 0;
  std::optional<AttachmentsCatalog> catalog;
  for (const auto& copy : *copies) {
    if (auto opened = protocol::attachments_catalog::decode_attachments_catalog(catalog_key.span(), hash, copy)) {
      catalog = std::move(*opened);
      break;
    }
  }
  if (!catalog) return stray_skipped("catalog_undecodable"), 0;
  std::unordered_set<std::string> live;
  // Entries marked as deleted are left out, so their files count as stray.
  for (const auto& [id, m] : *catalog)
    if (!m.deleted_at) live.insert(id);

  // Blobs, then the extracted texts: an import's extraction that finished
  // after its attachment was deleted may have left a text behind.
  std::uint64_t removed = 0;
  for (const auto& [name, event] : {std::pair{kAttachmentsDir, std::string_view("stray_blobs_reclaimed")},
                                    std::pair{text_cache::kTextDir, std::string_view("stray_texts_reclaimed")}}) {
    const auto dir = *root / name;
    const auto entries = io.read_dir(dir);
    if (!entries) {
      // A directory that does not exist has nothing to reclaim, and the loop moves on to the next.
      if (entries.error() != IoFailureKind::NotFound) return stray_io(entries.error()), removed;
      continue;
    }
    std::uint64_t here = 0;
    for (const auto& entry : *entries) {
      // Names that do not decode as an id are not ours to judge and stay.
      if (!hex_decode_id(entry.name) || live.contains(entry.name)) continue;
      auto gone = io.remove_file(dir / entry.name);
      if (gone) {
        // A file already gone is neither counted nor treated as a failure.
        ++here;
      } else if (gone.error() != IoFailureKind::NotFound) {
        stray_io(gone.error());
        // Earlier deletions still count: three blobs removed and one text before the error give 4.
        return removed + here;
      }
    }
    if (here > 0) kelo::log::info(kReclaimLogTarget, "", {{"event", event}, {"count", here}});
    removed += here;
  }
  return removed;
}

}  // namespace kelo_core::plugins::attachments
