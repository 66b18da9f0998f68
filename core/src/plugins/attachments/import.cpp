/*
 * Brings a file into the vault as a sealed blob with a catalog entry. The JSON readers turn a
 * request into a source; the import then obtains the bytes, checks the cap, sniffs the type and
 * may recompress, all before it takes a lock. Under the slot guard and the catalog lock it derives
 * the id from the content, returns the existing entry if that content is already live, and
 * otherwise stores the blob first and the catalog second. Text extraction follows once the locks
 * are released and can't fail the import.
 */
#include "kelo_core/attachments.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "plugins/attachments/compress.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "plugins/attachments/import.hpp"

namespace kelo_core::plugins::attachments {

namespace {

using ImportKind = AttachmentImportErrorKind;
using ImportResult = kelo::Result<ImportedAttachment, AttachmentImportError>;
using protocol::attachments_catalog::Scope;

AttachmentImportError import_error(ImportKind kind, IoFailureKind io = IoFailureKind::Other) { return {kind, io}; }

std::span<const std::uint8_t> import_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Accepts unsigned integers from 0 to 255: 256, -1 and 1.0 are each refused, and one bad element
// fails the whole array. An empty array is valid and gives empty content. Reserving first keeps
// the buffer from being reallocated while it fills.
kelo::Result<kelo::SecretBytes, std::string> byte_array(const nlohmann::json& j) {
  if (!j.is_array()) return kelo::err(std::string("invalid type: expected a sequence of bytes"));
  kelo::SecretBytes out;
  out.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
      return kelo::err(std::string("invalid value: expected u8"));
    out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  return out;
}

// A null pointer stands for an absent field and is treated like a JSON null: both mean no name.
// Any other type than a string is an error.
kelo::Result<std::optional<std::string>, std::string> optional_name(const nlohmann::json* j) {
  if (j == nullptr || j->is_null()) return std::optional<std::string>();
  if (!j->is_string()) return kelo::err(std::string("invalid type: expected a string for `filename`"));
  return std::optional<std::string>(j->get<std::string>());
}

// True for empty text as well. An invalid byte counts as not being space, so a malformed name is
// still taken as a name and not replaced by an automatic one.
bool is_unicode_space_only(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto one = kelo::utf8::decode_one(text.substr(at));
    if (!one.valid || !kelo::utf8::is_white_space(one.cp)) return false;
    at += one.len;
  }
  return true;
}

// Steps 1 to 3: the content, the given name, the sniffed type.
struct Content {
  kelo::SecretBytes bytes;
  std::optional<std::string> filename;
};

// Takes the source by value so that the bytes can be moved out without a copy. Only the path case
// checks the cap here, since it has to limit its read; the caller checks the size again for all
// three kinds.
kelo::Result<Content, AttachmentImportError> obtain_content(const kelo_format::VaultIo& io, ImportSource source) {
  Content c;
  switch (source.kind) {
    case ImportSource::Kind::Bytes:
      c.bytes = std::move(source.bytes);
      c.filename = std::move(source.filename);
      break;
    case ImportSource::Kind::BytesB64: {
      auto decoded = kelo::base64::decode(source.bytes_b64.view());
      // Text that is not base64 is reported as UnsupportedType, not as an I/O failure.
      if (!decoded) return kelo::err(import_error(ImportKind::UnsupportedType));
      c.bytes.assign(decoded->begin(), decoded->end());
      // The decoder's buffer is an ordinary one holding the same plain content, so it is wiped
      // once the secret buffer has its copy.
      kelo::secure_wipe(decoded->data(), decoded->size());
      c.filename = std::move(source.filename);
      break;
    }
    case ImportSource::Kind::Path: {
      const std::filesystem::path path(source.path);
      // One byte past the cap is enough to tell too large from just fitting: a larger file comes
      // back with kImportCap + 1 bytes and is refused without being read whole.
      auto read = io.read_prefix(path, kImportCap + 1);
      if (!read) return kelo::err(import_error(ImportKind::Io, read.error()));
      c.bytes.assign(read->begin(), read->end());
      kelo::secure_wipe(read->data(), read->size());
      if (c.bytes.size() > kImportCap) return kelo::err(import_error(ImportKind::Oversize));
      const auto name = path.filename().string();
      // A file name that is not valid UTF-8 is left out, and the import then makes up a name from
      // the content type.
      if (!name.empty() && kelo::utf8::is_valid(name)) c.filename = name;
      break;
    }
  }
  return c;
}

// The cheap tests come first so that preferences are read only for a type that can be
// recompressed. Preferences that can't be read, or that came back degraded, count as no:
// recompression replaces the user's bytes and needs a setting that was really read.
bool compression_wanted(VaultRuntimeState& state, const kelo_format::VaultIo& io, const std::filesystem::path& dir,
                        std::string_view content_type, bool skip) {
  if (skip || !is_eligible(content_type)) return false;
  const auto prefs = prefs::commands::prefs_read_with_dir_reporting_origin(dir, state, io);
  if (!prefs || prefs->origin == prefs::commands::PrefsOrigin::Degraded) return false;
  return prefs->record.attachment_compression_enabled;
}

// Reports the stored entry's name, type and creation time, not those of the new request. No
// original size is given, as this import stored nothing.
ImportedAttachment dedup_hit(const std::string& id, const AttachmentMeta& entry) {
  return {id, entry.content_type, entry.filename, entry.size, entry.created_at, true, std::nullopt, false};
}

// What the cache entry written after the import needs: the vault, where its
// catalog is and how it opens, the attachment and its content.
struct TextTarget {
  // Remembered because the user may lock or switch vaults during extraction; the write is skipped
  // unless this vault is still the active, unlocked one.
  VaultId vault;
  std::filesystem::path dir;
  // Both keys are derived while the import holds the key material, which is released before
  // extraction starts.
  Key32 text_key;
  Key32 catalog_key;
  protocol::aead::AadVersion generation;
  protocol::types::AccountNumberHash hash;
  AttachmentId id;
  std::string id_text;
};

// Extraction runs with every lock released; the entry is then written under
// the catalog lock and only while the attachment is still live: a deletion
// meanwhile removed what text it found, and nothing would remove this one.
// Skipped when the vault was locked or switched meanwhile.
void extract_into_cache(kelo::runtime::Runtime& rt, const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                        const TextTarget& t, const std::string& content_type, const std::string& filename,
                        const kelo::SecretBytes& content, const Extractor& extract) {
  if (!extract) return;
  auto extracted = rt.run_blocking([&] { return extract(content_type, filename, content); });
  // Three ways to have nothing to store: the job did not finish, the extractor gave no result, or
  // it does not support the type. None is reported as an error.
  if (!extracted || !*extracted || (*extracted)->status == text_cache::ExtractStatus::Unsupported) return;
  // Wipes the extracted text on every way out below, including the early returns.
  struct Wipe {
    text_cache::ExtractedText& e;
    ~Wipe() { kelo::wipe_string(e.text); }
  } wipe{**extracted};
  // Slot guard, then permit, then catalog mutex: the import releases its own in the reverse of
  // this order, and a different order here could deadlock with it.
  const SlotReadGuard guard = state.slot_read(t.vault);
  if (state.active_vault_id() != t.vault || guard->kind() != SlotKind::Unlocked) return;
  auto permit = singleton_quiesce::shared();
  std::lock_guard lock(catalog_write_mutex());
  // The catalog is read afresh because the import's copy dates from before the extraction. A
  // catalog that fails to read counts as not live, so no text is written.
  const auto catalog = read_catalog(io, t.dir / kCatalogFile, t.catalog_key.span(), t.hash, t.generation);
  const bool live = catalog && [&] {
    const auto entry = catalog->find(t.id_text);
    return entry != catalog->end() && !entry->second.deleted_at;
  }();
  if (!live) {
    kelo::log::debug(kImportLogTarget, "attachment gone before its text was cached", {{"stage", "text_cache_write"}});
    return;
  }
  if (!text_cache::write_extracted(io, t.dir, t.text_key.span(), t.hash, t.id, **extracted))
    kelo::log::debug(kImportLogTarget, "KLE1 cache write failed (non-fatal; lazy backfill retries)",
                     {{"stage", "text_cache_write"}});
}

}  // namespace

// Accepts an object with a `kind` field or an array that starts with the kind, such as ["bytes",
// [1, 2], "a.txt"] or ["path", "/x"]. Both shapes are first reduced to pointers into j, then
// checked by one piece of code, so the errors for fields agree. The returned source owns its data
// and does not depend on j.
kelo::Result<ImportSource, std::string> read_import_source(const nlohmann::json& j) {
  ImportSource s;
  const nlohmann::json* bytes = nullptr;
  const nlohmann::json* b64 = nullptr;
  const nlohmann::json* path = nullptr;
  const nlohmann::json* name = nullptr;
  std::string kind;
  if (j.is_object()) {
    const auto k = j.find("kind");
    if (k == j.end()) return kelo::err(std::string("missing field `kind`"));
    if (!k->is_string()) return kelo::err(std::string("invalid type: expected variant identifier"));
    kind = k->get<std::string>();
    // Returns a null pointer for an absent field, which the checks below tell apart from a field
    // that is present but null.
    auto field = [&](const char* key) -> const nlohmann::json* {
      const auto f = j.find(key);
      return f == j.end() ? nullptr : &*f;
    };
    bytes = field("bytes");
    b64 = field("bytes_b64");
    path = field("path");
    name = field("filename");
  } else if (j.is_array() && !j.empty() && j[0].is_string()) {
    kind = j[0].get<std::string>();
    const std::size_t want = kind == "path" ? 2 : 3;
    // The message leaves the kind out of its count: ["bytes", [1]] has size 2 and is reported as
    // length 1 where 2 elements are expected. The indexing below depends on this check.
    if (j.size() != want)
      return kelo::err("invalid length " + std::to_string(j.size() - 1) + ", expected struct variant ImportSource with " +
                       std::to_string(want - 1) + " elements");
    if (kind == "bytes") bytes = &j[1];
    if (kind == "bytes_b64") b64 = &j[1];
    if (kind == "path") path = &j[1];
    if (kind != "path") name = &j[2];
  } else {
    return kelo::err(std::string("invalid type: expected internally tagged enum ImportSource"));
  }
  if (kind == "bytes") {
    if (bytes == nullptr) return kelo::err(std::string("missing field `bytes`"));
    auto read = byte_array(*bytes);
    if (!read) return kelo::err(read.error());
    s.kind = ImportSource::Kind::Bytes;
    s.bytes = std::move(*read);
  } else if (kind == "bytes_b64") {
    if (b64 == nullptr) return kelo::err(std::string("missing field `bytes_b64`"));
    if (!b64->is_string()) return kelo::err(std::string("invalid type: expected a string for `bytes_b64`"));
    s.kind = ImportSource::Kind::BytesB64;
    // get_ref borrows the string inside the JSON, where get would make one more ordinary copy of
    // the content.
    s.bytes_b64 = kelo::SecretString(b64->get_ref<const std::string&>());
  } else if (kind == "path") {
    if (path == nullptr) return kelo::err(std::string("missing field `path`"));
    if (!path->is_string()) return kelo::err(std::string("invalid type: expected a string for `path`"));
    s.kind = ImportSource::Kind::Path;
    s.path = path->get<std::string>();
    // Returns before the name is looked at, so a `filename` given with a path is ignored even if
    // it has the wrong type; the name comes from the path.
    return s;
  } else {
    return kelo::err("unknown variant `" + kind + "`, expected one of `bytes`, `bytes_b64`, `path`");
  }
  auto filename = optional_name(name);
  if (!filename) return kelo::err(filename.error());
  s.filename = std::move(*filename);
  return s;
}

// Takes the same two shapes as read_import_source but accepts `bytes` alone, so neither a path nor
// base64 text can come in this way. The kind is judged before the fields, so an unknown kind is
// named as such even when `bytes` is absent too.
kelo::Result<EphemeralSource, std::string> read_ephemeral_source(const nlohmann::json& j) {
  const nlohmann::json* bytes = nullptr;
  const nlohmann::json* name = nullptr;
  std::string kind;
  if (j.is_object()) {
    const auto k = j.find("kind");
    if (k == j.end()) return kelo::err(std::string("missing field `kind`"));
    if (!k->is_string()) return kelo::err(std::string("invalid type: expected variant identifier"));
    kind = k->get<std::string>();
    if (const auto b = j.find("bytes"); b != j.end()) bytes = &*b;
    if (const auto f = j.find("filename"); f != j.end()) name = &*f;
  } else if (j.is_array() && !j.empty() && j[0].is_string()) {
    kind = j[0].get<std::string>();
    if (kind == "bytes" && j.size() != 3)
      return kelo::err("invalid length " + std::to_string(j.size() - 1) +
                       ", expected struct variant EphemeralSource::Bytes with 2 elements");
    if (kind == "bytes") {
      bytes = &j[1];
      name = &j[2];
    }
  } else {
    return kelo::err(std::string("invalid type: expected internally tagged enum EphemeralSource"));
  }
  if (kind != "bytes") return kelo::err("unknown variant `" + kind + "`, expected `bytes`");
  if (bytes == nullptr) return kelo::err(std::string("missing field `bytes`"));
  auto read = byte_array(*bytes);
  if (!read) return kelo::err(read.error());
  auto filename = optional_name(name);
  if (!filename) return kelo::err(filename.error());
  return EphemeralSource{std::move(*read), std::move(*filename)};
}

std::string to_json_text(const ImportedAttachment& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["content_type"] = a.content_type;
  j["filename"] = a.filename;
  j["size"] = a.size;
  j["created_at"] = a.created_at;
  j["deduplicated"] = a.deduplicated;
  // An absent original size is written as null and not left out, so the object has the same fields
  // in either case.
  j["original_size"] = a.original_size ? nlohmann::ordered_json(*a.original_size) : nlohmann::ordered_json(nullptr);
  j["container_changed"] = a.container_changed;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view to_string(AttachmentImportErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ImportKind, KELO_ATTACHMENT_IMPORT_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const AttachmentImportError& e) {
  // Oversize tells the cap along with the kind, so a user interface can show the limit without
  // knowing it itself.
  if (e.kind == ImportKind::Oversize) return kelo::command_error_json(to_string(e.kind), {{"cap_bytes", kImportCap}});
  if (e.kind == ImportKind::Io) return kelo::command_error_json(to_string(e.kind), {{"io_error_kind", e.io}});
  return kelo::command_error_json(to_string(e.kind));
}

// Stands in where an extractor is required but no text is wanted: with nullopt, extract_into_cache
// stops before it takes a lock.
std::optional<text_cache::ExtractedText> no_op_extract(std::string_view, std::string_view,
                                                       std::span<const std::uint8_t>) {
  return std::nullopt;
}

// Every return before the end gives back the locks through the destructors of write and hold.
// Nothing is stored until the blob is sealed, and the attachment does not count as imported until
// the catalog is written.
kelo::Result<ImportedAttachment, AttachmentImportError> attachment_import_with_dir_ext(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, const kelo_format::VaultIo& io, const HostCtx& host,
    const std::filesystem::path& dir, ImportSource source, const ImportOptions& options) {
  auto obtained = obtain_content(io, std::move(source));
  if (!obtained) return kelo::err(obtained.error());
  // Shared so that the recompression job holds a reference of its own to the content while it
  // runs.
  auto content = std::make_shared<kelo::SecretBytes>(std::move(obtained->bytes));
  // The cap applies to the content as given, before recompression, so a file above it is refused
  // even if it would have shrunk below.
  if (content->size() > kImportCap) {
    kelo::log::debug(kImportLogTarget, "attachment_import rejected: file exceeds 64 MiB cap",
                     {{"stage", "cap_check"}, {"error_kind", "Oversize"}});
    return kelo::err(import_error(ImportKind::Oversize));
  }
  // The type is taken from the bytes; neither the file's extension nor the request has a say in
  // it.
  std::string content_type(sniff_or_octet_stream(*content));
  kelo::log::debug(kImportLogTarget, "", {{"stage", "sniff"}, {"content_type", content_type}});

  std::optional<std::uint64_t> original_size;
  bool container_changed = false;
  if (compression_wanted(state, io, dir, content_type, options.skip_compression)) {
    auto outcome = rt.run_blocking([shared = content, type = content_type] { return compress_for_import(*shared, type); });
    // A job that failed, or one that found nothing to gain, leaves content and type as they were,
    // and the import goes on with the original.
    if (outcome && outcome->recompressed) {
      kelo::log::debug(kImportLogTarget, "",
                       {{"stage", "compress"},
                        {"from_bytes", content->size()},
                        {"to_bytes", outcome->bytes.size()},
                        {"content_type", outcome->content_type}});
      // Both values compare with or measure the original, so they must be set before content and
      // content_type are replaced below.
      container_changed = outcome->content_type != content_type;
      original_size = content->size();
      *content = std::move(outcome->bytes);
      content_type = std::string(outcome->content_type);
    }
  }

  // Taken after the recompression, so that slow work does not keep the slot guard. The guard then
  // pins the vault, and with it the keys, until the catalog is stored.
  auto hold = state.hold_unlocked_attachment_material();
  if (!hold) return kelo::err(import_error(ImportKind::Locked));
  const VaultId vault = hold->guard.id();
  // A request meant for one vault must not land in another that became active meanwhile; the
  // mismatch is reported as if the wanted vault were locked.
  if (options.vault && *options.vault != vault) return kelo::err(import_error(ImportKind::Locked));
  kelo::log::debug(kImportLogTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  const auto meta = read_account_number_hash(io, dir / kMetaFile);
  if (!meta) {
    if (meta.error().failure == MetaIdentityFailure::Invalid) return kelo::err(import_error(ImportKind::InvalidVaultMeta));
    return kelo::err(import_error(ImportKind::Io, meta.error().io));
  }
  const auto generation = generation_of(*meta);
  const UnlockedVault* unlocked = hold->guard->unlocked();
  // The id is computed with the root key, so an unlocked vault without one can't import.
  if (unlocked == nullptr || !unlocked->root_key) return kelo::err(import_error(ImportKind::NotOwner));
  // Computed over the bytes to be stored, thus after recompression. Equal stored content under one
  // root key has one id, which is what makes the lookup below find duplicates.
  const AttachmentId id = protocol::attachment_blob::compute_attachment_id(unlocked->root_key->span(), *content);
  const std::string id_text = hex_encode(id);

  auto write = begin_catalog_write(io, dir, hold->material.key, generation, meta->account_number_hash);
  if (!write) {
    if (write.error().kind == CatalogReadErrorKind::Undecodable)
      return kelo::err(import_error(ImportKind::CatalogUndecodable));
    return kelo::err(import_error(ImportKind::Io, write.error().io));
  }
  // Three cases: a live entry is a duplicate and ends the import, a tombstone is revived under the
  // same id, and no entry at all means a new attachment.
  const auto existing = write->catalog.find(id_text);
  if (existing != write->catalog.end() && !existing->second.deleted_at) {
    kelo::log::debug(kImportLogTarget, "", {{"stage", "dedup"}, {"outcome", "hit"}});
    return dedup_hit(id_text, existing->second);
  }
  const bool revives = existing != write->catalog.end();

  std::string filename;
  // A name made of white space alone counts as none. The extension is changed only if
  // recompression changed the container, so that name and content still agree; otherwise the given
  // name is kept as it is.
  if (obtained->filename && !is_unicode_space_only(*obtained->filename)) {
    filename = container_changed ? rename_extension_for_content_type(*obtained->filename, content_type)
                                 : *obtained->filename;
  } else {
    filename = auto_filename(content_type);
  }
  const std::uint64_t now = host.now_unix_secs();
  // A revived attachment takes the present time and ignores a given one. With created_at 100 and
  // now 500, a new entry gets 100 and a revived one 500.
  const std::uint64_t created_at = revives ? now : options.created_at.value_or(now);
  // Collected here because the meta and the key material are at hand; the extraction at the end
  // runs after hold has been reset.
  const TextTarget text_target{vault,
                               dir,
                               text_cache_key_for(hold->material.key, generation),
                               catalog_key_for(hold->material.key, generation),
                               generation,
                               meta->account_number_hash,
                               id,
                               id_text};

  // The content type is sealed in with the id and the binding id, and export has to present the
  // same values. Therefore the type must be final by now.
  auto sealed = rt.run_blocking([&] {
    return protocol::attachment_blob::encode_attachment_blob_versioned(
        generation, hold->material.items_key.span(), hold->material.binding_id, id, import_text_bytes(content_type),
        *content);
  });
  // The outer result tells whether the job finished, the inner one whether the encoding worked.
  if (!sealed) {
    kelo::log::error(kImportLogTarget, "attachment_import encode worker panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(import_error(ImportKind::JoinFailure));
  }
  if (!*sealed) {
    kelo::log::error(kImportLogTarget, "attachment_import blob encode failed",
                     {{"stage", "blob_encode"}, {"error_kind", "EncodeFailed"}});
    return kelo::err(import_error(ImportKind::EncodeFailed));
  }
  // The blob goes to disk before the catalog names it. A failure in between leaves a blob without
  // an entry, which a later import of the same content can use; the other order could leave an
  // entry without a blob.
  const auto blob_dir = dir / kAttachmentsDir;
  if (auto made = io.create_dir_all(blob_dir); !made) {
    kelo::log::error(kImportLogTarget, "attachment_import could not create the attachments directory",
                     {{"stage", "attachments_dir"},
                      {"error_kind", "Io"},
                      {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(made.error()))}}});
    return kelo::err(import_error(ImportKind::Io, made.error()));
  }
  const auto blob_path = blob_dir / id_text;
  // Never replaces: a blob already under this id holds this very content.
  if (auto stored = io.write(blob_path, std::move(**sealed), {false, true, false}); !stored) {
    // Since the write does not replace, a blob left by an earlier import makes it fail. If the
    // file is there, the failure is ignored; if it is absent, or that can't be found out, the
    // write's own error is returned.
    const auto present = io.exists(blob_path);
    if (!present || !*present) {
      kelo::log::error(kImportLogTarget, "attachment_import blob write failed",
                       {{"stage", "blob_write"},
                        {"error_kind", "Io"},
                        {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(stored.error()))}}});
      return kelo::err(import_error(ImportKind::Io, stored.error()));
    }
  }

  AttachmentMeta entry;
  entry.content_type = content_type;
  entry.created_at = created_at;
  entry.filename = filename;
  entry.scope = options.scope;
  entry.size = content->size();
  // A revived entry continues from the tombstone's version, so 3 becomes 4. Starting again at 1
  // would make it look older than the deletion it replaces.
  entry.version = revives ? existing->second.version + 1 : 1;
  // Replaces a tombstone as a whole, so fields not set above, the folder among them, start from
  // their defaults.
  write->catalog[id_text] = entry;
  auto sealed_catalog = protocol::attachments_catalog::encode_attachments_catalog_versioned(
      generation, write->catalog_key.span(), meta->account_number_hash, write->catalog);
  if (!sealed_catalog) return kelo::err(import_error(ImportKind::EncodeFailed));
  if (auto stored = io.write(dir / kCatalogFile, std::move(*sealed_catalog), kelo_format::WriteOptions::vault_file());
      !stored)
    return kelo::err(import_error(ImportKind::Io, stored.error()));
  kelo::log::info(kImportLogTarget, "", {{"stage", "success"}, {"event", "attachment_imported"}});

  ImportedAttachment imported{id_text, content_type, filename, entry.size, created_at, false, original_size,
                              container_changed};
  // extract_into_cache takes the same locks itself, so these must be gone before the call. This
  // also destroys the catalog that `existing` points into; the iterator must not be used from here
  // on.
  write = kelo::err(CatalogReadError{});  // releases the catalog lock, then the permit
  hold.reset();
  // Gives no result: the attachment is already stored, and missing text does not turn the import
  // into a failure.
  extract_into_cache(rt, state, io, text_target, content_type, filename, *content, options.extract);
  return imported;
}

// Adapts the import above to the interface of the unlock code, for attachments taken over from
// another source. The error is handed on as the JSON text of its kind.
kelo::Result<vault_unlock::import_source::ImportedAttachment, std::string>
CoreAttachmentImportTarget::attachment_import_with_dir_ext(
    const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& target_root,
    const vault_unlock::import_source::ResealedAttachment& attachment) {
  // Bound by position, so these names must follow the member order of ResealedAttachment.
  const auto& [filename, content, created_at, scope] = attachment;
  ImportSource source;
  source.kind = ImportSource::Kind::Bytes;
  source.bytes.assign(content.begin(), content.end());
  source.filename = std::string(filename);
  ImportOptions options;
  options.created_at = created_at;
  // The content is stored byte for byte as it arrives, whatever the vault's compression setting
  // says.
  options.skip_compression = true;
  // An attachment that names no scope becomes a note attachment, which the catalog list shows;
  // chat scope is hidden there.
  options.scope = scope.value_or(Scope::Note);
  auto imported = attachments::attachment_import_with_dir_ext(rt_, state_, io, host, target_root, std::move(source),
                                                              options);
  if (!imported) return kelo::err(to_json_value(imported.error()).dump());
  return vault_unlock::import_source::ImportedAttachment{imported->id, imported->deduplicated};
}

}  // namespace kelo_core::plugins::attachments
