/*
 * Lists a vault's attachments and changes their catalog entries: folder, name and deletion. A
 * change parses its input first, then begin_rewrite takes the slot guard and the catalog lock and
 * reads the catalog, the entry is edited in memory, and commit seals the whole catalog and writes
 * it back. The locks live in the Rewrite value, so they stay held until the function returns. The
 * _from_host functions find the active vault's directory, call their _with_dir counterpart and,
 * for changes, signal a local change on success. Listing takes no Rewrite.
 */
#include "kelo_core/attachments.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/attachments/library.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace kelo_core::plugins::attachments {

namespace {

using CK = CrudErrorKind;

// The io part matters for CK::Io alone: to_json_value leaves it out for the other kinds, which can
// keep the default.
CrudError crud_error(CK kind, IoFailureKind io = IoFailureKind::Other) { return {kind, io}; }

// Keeps a catalog that was read but does not decode apart from one that could not be read; the
// second carries its I/O kind along.
CrudError from_catalog_read(const CatalogReadError& e) {
  return e.kind == CatalogReadErrorKind::Undecodable ? crud_error(CK::CatalogUndecodable) : crud_error(CK::Io, e.io);
}

// Makes the same split for the vault's meta file: invalid content has its own kind, any other
// failure becomes Io.
CrudError from_meta(const MetaIdentityError& e) {
  return e.failure == MetaIdentityFailure::Invalid ? crud_error(CK::InvalidVaultMeta) : crud_error(CK::Io, e.io);
}

// Trims Unicode white space from both ends.
std::string_view trim_unicode_space(std::string_view text) {
  // An invalid sequence counts as not being space, so trimming stops at malformed bytes and leaves
  // them in. The length comes back as well because a white space character can take several bytes.
  auto is_space_at = [&](std::size_t at) {
    const auto one = kelo::utf8::decode_one(text.substr(at));
    return std::pair{one.valid && kelo::utf8::is_white_space(one.cp), one.len};
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const auto [space, len] = is_space_at(start);
    if (!space) break;
    start += len;
  }
  // UTF-8 can't be decoded backwards, so each round steps back over continuation bytes (10xxxxxx)
  // to a lead byte and decodes from there. For the bytes 61 C2 A0, end is 3, the step goes from 2
  // to 1, C2 A0 decodes as a no-break space of length 2, and end becomes 1.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    const auto [space, len] = is_space_at(at);
    // The length test refuses a character that does not reach exactly to end, as with stray
    // continuation bytes after a valid space; cutting there would drop bytes that were never
    // judged.
    if (!space || at + len != end) break;
    end = at;
  }
  return text.substr(start, end - start);
}

// A rewrite under way: the slot guard with its key, the vault's identity and
// the catalog as strictly read.
struct Rewrite {
  // Members are destroyed in reverse order, so the catalog lock inside write goes before the slot
  // guard inside material. Import releases its locks in the same order; keep write last.
  SharedSingletonMaterial material;
  MetaIdentity meta;
  CatalogWrite write;
};

// Takes the slot guard before the catalog lock, the order import also uses; reversing it here
// could deadlock the two. The key and the meta identity have to be known first, because the
// catalog is opened with both. A failure on the way releases whatever was taken so far.
CrudResult<Rewrite> begin_rewrite(const VaultRuntimeState& state, const std::filesystem::path& dir,
                                  const kelo_format::VaultIo& io) {
  auto material = state.hold_unlocked_shared_singleton_material();
  if (!material) return kelo::err(crud_error(CK::Locked));
  auto meta = read_account_number_hash(io, dir / kMetaFile);
  if (!meta) return kelo::err(from_meta(meta.error()));
  auto write = begin_catalog_write(io, dir, material->key, generation_of(*meta), meta->account_number_hash);
  if (!write) return kelo::err(from_catalog_read(write.error()));
  return Rewrite{std::move(*material), *meta, std::move(*write)};
}

// Seals the catalog under the generation, key and account hash it was opened with, so the next
// reader derives the same key. The encoding is complete before the write starts, so a failed
// encode leaves the stored catalog untouched. The caller must still hold the Rewrite's locks.
CrudResult<void> commit(const kelo_format::VaultIo& io, const std::filesystem::path& dir, const Rewrite& r) {
  auto sealed = protocol::attachments_catalog::encode_attachments_catalog_versioned(
      generation_of(r.meta), r.write.catalog_key.span(), r.meta.account_number_hash, r.write.catalog);
  if (!sealed) return kelo::err(crud_error(CK::EncodeFailed));
  auto stored = io.write(dir / kCatalogFile, std::move(*sealed), kelo_format::WriteOptions::vault_file());
  if (!stored) return kelo::err(crud_error(CK::Io, stored.error()));
  return {};
}

// Decodes and encodes again, so that the id has the spelling hex_encode gives. Import uses that
// spelling for the catalog's keys, and the map lookup compares text.
CrudResult<std::string> parsed_id(std::string_view id) {
  const auto bytes = hex_decode_id(id);
  if (!bytes) {
    kelo::log::debug(kCrudLogTarget, "", {{"stage", "id_parse"}, {"error_kind", "InvalidId"}});
    return kelo::err(crud_error(CK::InvalidId));
  }
  return hex_encode(*bytes);
}

CrudResult<std::filesystem::path> crud_vault_dir(const HostCtx& host, const VaultRuntimeState& state) {
  auto dir = prefs::commands::vault_dir_from_host(host, state.active_vault_id());
  if (!dir) return kelo::err(crud_error(CK::Io, dir.error().kind));
  return *dir;
}

// Signals the change after the inner function has returned, by which time its locks are released.
// It looks at success alone, so a call that succeeded without altering anything, such as an empty
// list of assignments, is signalled too.
template <class T>
CrudResult<T> bumped(CrudResult<T> result, VaultLifecycleHooks& hooks) {
  if (result) hooks.bump_local_change();
  return result;
}

}  // namespace

// Filled by position, so the order here must follow the members of CatalogEntry; two neighbouring
// strings swapped would still compile.
CatalogEntry catalog_entry(const std::string& id, const AttachmentMeta& meta) {
  return {id, meta.content_type, meta.created_at, meta.filename, meta.folder, meta.size};
}

std::string to_json_text(const std::vector<CatalogEntry>& rows) {
  // Starting from an explicit array makes an empty list come out as [] and not as null. The
  // ordered type keeps the fields in the order they are set.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["content_type"] = r.content_type;
    j["created_at"] = r.created_at;
    j["filename"] = r.filename;
    j["folder"] = r.folder;
    j["size"] = r.size;
    out.push_back(std::move(j));
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler, one bad
  // filename would make dump throw and lose the whole list.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The second argument is the name given for a value outside the list.
std::string_view to_string(CrudErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(CK, KELO_ATTACHMENT_CRUD_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const CrudError& e) {
  if (e.kind == CK::Io) return kelo::command_error_json(to_string(e.kind), e.io);
  return kelo::command_error_json(to_string(e.kind));
}

// Reads under the peeked key without the catalog lock, so it shows the catalog as it stood at the
// read. A locked vault or bad meta is an error, but a catalog that does not read gives an empty
// list.
CrudResult<std::vector<CatalogEntry>> catalog_list_with_dir(const HostCtx&, const VaultRuntimeState& state,
                                                            const std::filesystem::path& dir,
                                                            const kelo_format::VaultIo& io) {
  const auto key = state.peek_unlocked_shared_singleton_key();
  if (!key) return kelo::err(crud_error(CK::Locked));
  const auto meta = read_account_number_hash(io, dir / kMetaFile);
  if (!meta) return kelo::err(from_meta(meta.error()));
  const auto generation = generation_of(*meta);
  const auto catalog_key = catalog_key_for(*key, generation);
  auto catalog = read_catalog(io, dir / kCatalogFile, catalog_key.span(), meta->account_number_hash, generation);
  std::vector<CatalogEntry> rows;
  if (catalog) {
    // Tombstones stay in the catalog after a deletion and have to be skipped here, as do
    // attachments of chat scope.
    for (const auto& [id, m] : *catalog)
      if (!m.deleted_at && m.scope != protocol::attachments_catalog::Scope::Chat) rows.push_back(catalog_entry(id, m));
  }
  kelo::log::debug(kCrudLogTarget, "", {{"stage", "success"}, {"event", "catalog_listed"}, {"count", rows.size()}});
  return rows;
}

// Brings a folder to one form: no leading or doubled slashes, one trailing slash, NFC, and the
// empty string for no folder. " /a//b/ " is trimmed to "/a//b/", splits into "", "a", "", "b", "",
// and gives "a/b/". nullopt means the folder is refused, which differs from the empty string.
std::optional<std::string> canonical_display_folder(std::string_view folder) {
  const auto trimmed = trim_unicode_space(folder);
  if (trimmed.empty()) return std::string();
  if (trimmed.find('\0') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  // The bound includes size() so that a trailing slash still yields its last, empty piece; substr
  // accepts that position. The loop ends at the piece with no slash after it.
  while (at <= trimmed.size()) {
    const auto slash = trimmed.find('/', at);
    const auto piece = trimmed.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Dot segments are refused and not resolved, so "a/../b" is an error, never "b". White space
    // inside the path is kept, as trimming covers the two outer ends alone.
    if (piece == "." || piece == "..") return std::nullopt;
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (out.empty()) return std::string();
  out.push_back('/');
  // Normalizing makes composed and decomposed spellings of one name equal, so the comparison with
  // the stored folder sees no false change.
  return kelo_core::text::nfc(out);
}

// All or nothing: each assignment is parsed before a lock is taken, and an unknown or deleted id
// returns before commit, which discards the edits made in memory. An id given twice is applied in
// order, so "x/" then "y/" ends in "y/" with the version raised by 2 if neither step matched the
// folder at that point.
CrudResult<void> attachment_set_folders_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                                 const std::filesystem::path& dir, const kelo_format::VaultIo& io,
                                                 const std::vector<FolderAssignment>& assignments) {
  if (assignments.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& a : assignments) {
    auto id = parsed_id(a.id);
    if (!id) return kelo::err(id.error());
    auto folder = canonical_display_folder(a.folder);
    if (!folder) {
      kelo::log::debug(kCrudLogTarget, "", {{"stage", "folder_parse"}, {"error_kind", "InvalidFolder"}});
      return kelo::err(crud_error(CK::InvalidFolder));
    }
    pairs.emplace_back(std::move(*id), std::move(*folder));
  }
  auto rewrite = begin_rewrite(state, dir, io);
  if (!rewrite) return kelo::err(rewrite.error());
  const std::uint64_t now = host.now_unix_secs();
  std::uint64_t changed = 0;
  for (const auto& [id, folder] : pairs) {
    const auto entry = rewrite->write.catalog.find(id);
    if (entry == rewrite->write.catalog.end() || entry->second.deleted_at)
      return kelo::err(crud_error(CK::AttachmentNotFound));
    // An unchanged folder keeps its time and version, so repeating a request does not look like a
    // new edit.
    if (entry->second.folder == folder) continue;
    entry->second.folder = folder;
    entry->second.updated_at = now;
    entry->second.version += 1;
    ++changed;
  }
  // With nothing changed the catalog is not sealed and written again.
  if (changed == 0) return {};
  if (auto done = commit(io, dir, *rewrite); !done) return done;
  kelo::log::info(kCrudLogTarget, "", {{"stage", "success"}, {"event", "attachments_placed"}, {"changed", changed}});
  return {};
}

// Checks the id and the trimmed name before taking locks. Unlike the folder change, it does not
// compare with the old value: the same name given again still raises the version and writes the
// catalog.
CrudResult<void> attachment_rename_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                            const std::filesystem::path& dir, const kelo_format::VaultIo& io,
                                            std::string_view id_text, std::string_view filename) {
  auto id = parsed_id(id_text);
  if (!id) return kelo::err(id.error());
  const auto name = trim_unicode_space(filename);
  if (name.empty()) return kelo::err(crud_error(CK::EmptyFilename));
  auto rewrite = begin_rewrite(state, dir, io);
  if (!rewrite) return kelo::err(rewrite.error());
  const auto entry = rewrite->write.catalog.find(*id);
  if (entry == rewrite->write.catalog.end() || entry->second.deleted_at)
    return kelo::err(crud_error(CK::AttachmentNotFound));
  entry->second.filename = std::string(name);
  entry->second.updated_at = host.now_unix_secs();
  entry->second.version += 1;
  if (auto done = commit(io, dir, *rewrite); !done) return done;
  kelo::log::info(kCrudLogTarget, "", {{"stage", "success"}, {"event", "attachment_renamed"}});
  return {};
}

// Can be repeated after a failure at any step: an entry already turned into a tombstone is not
// rewritten, but queueing and both removals run again. An id the catalog does not know still has
// its files removed and succeeds. The Rewrite is held to the end, so an import of the same content
// can't add the blob back halfway through.
CrudResult<void> attachment_delete_with_dir(const HostCtx& host, const VaultRuntimeState& state,
                                            const std::filesystem::path& dir, const kelo_format::VaultIo& io,
                                            AttachmentSyncQueue& queue, std::string_view id_text) {
  const auto bytes = hex_decode_id(id_text);
  if (!bytes) {
    kelo::log::debug(kCrudLogTarget, "", {{"stage", "id_parse"}, {"error_kind", "InvalidId"}});
    return kelo::err(crud_error(CK::InvalidId));
  }
  const std::string id = hex_encode(*bytes);
  auto rewrite = begin_rewrite(state, dir, io);
  if (!rewrite) return kelo::err(rewrite.error());
  bool was_present = false;
  const auto entry = rewrite->write.catalog.find(id);
  if (entry != rewrite->write.catalog.end()) {
    if (!entry->second.deleted_at) {
      // The catalog is stored before the blob is removed. The other order could leave a live entry
      // without its content if the commit failed.
      entry->second = std::move(entry->second).into_tombstone(host.now_unix_secs());
      if (auto done = commit(io, dir, *rewrite); !done) return done;
      was_present = true;
    }
    // Outside the inner if, so that a retry queues the tombstone even when an earlier call stored
    // the catalog and then failed here.
    if (!queue.add_pending_attachment_tombstone(io, dir, *bytes)) return kelo::err(crud_error(CK::Io));
  }
  // A missing blob is what the deletion wants, so NotFound passes; any other failure is reported
  // and leaves the extracted text for a retry.
  if (auto removed = io.remove_file(dir / kAttachmentsDir / id);
      !removed && removed.error() != IoFailureKind::NotFound) {
    kelo::log::error(kCrudLogTarget, "attachment_delete blob unlink failed",
                     {{"stage", "blob_unlink"},
                      {"error_kind", "Io"},
                      {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(removed.error()))}}});
    return kelo::err(crud_error(CK::Io, removed.error()));
  }
  if (auto removed = text_cache::remove_extracted(io, dir, *bytes); !removed) {
    kelo::log::error(kCrudLogTarget, "attachment_delete extracted-text cache unlink failed",
                     {{"stage", "text_cache_unlink"},
                      {"error_kind", "Io"},
                      {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(removed.error()))}}});
    return kelo::err(crud_error(CK::Io, removed.error()));
  }
  // was_present is false both for an unknown id and for a repeated deletion.
  kelo::log::info(kCrudLogTarget, "",
                  {{"stage", "success"}, {"event", "attachment_deleted"}, {"was_present", was_present}});
  return {};
}

CrudResult<std::vector<CatalogEntry>> catalog_list_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io) {
  auto dir = crud_vault_dir(host, state);
  if (!dir) return kelo::err(dir.error());
  return catalog_list_with_dir(host, state, *dir, io);
}

CrudResult<void> attachment_set_folders_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                                  const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                                  const std::vector<FolderAssignment>& assignments) {
  auto dir = crud_vault_dir(host, state);
  if (!dir) return kelo::err(dir.error());
  return bumped(attachment_set_folders_with_dir(host, state, *dir, io, assignments), hooks);
}

CrudResult<void> attachment_rename_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                             const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                             std::string_view id, std::string_view filename) {
  auto dir = crud_vault_dir(host, state);
  if (!dir) return kelo::err(dir.error());
  return bumped(attachment_rename_with_dir(host, state, *dir, io, id, filename), hooks);
}

// The change is signalled only if every step succeeded. A deletion that stored its tombstone but
// failed to remove a file is signalled by the retry that completes it.
CrudResult<void> attachment_delete_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                             const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                             AttachmentSyncQueue& queue, std::string_view id) {
  auto dir = crud_vault_dir(host, state);
  if (!dir) return kelo::err(dir.error());
  return bumped(attachment_delete_with_dir(host, state, *dir, io, queue, id), hooks);
}

}  // namespace kelo_core::plugins::attachments
