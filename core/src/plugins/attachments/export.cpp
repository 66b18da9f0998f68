/*
 * Decrypts one attachment and writes it as a plain file to a destination the user names.
 * export_body refuses a bad id or destination before it touches key material, then reads the
 * vault's meta, the catalog for the content type, and the sealed blob. open_and_write opens the
 * blob and writes the file as a blocking job on the runtime. Each step turns its failure into one
 * error kind, and export_logged records the outcome once at the end.
 */
#include "kelo_core/attachments.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dest_guard.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "plugins/attachments/library.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace kelo_core::plugins::attachments {

namespace {

using ExportKind = AttachmentExportErrorKind;
using ExportResult = kelo::Result<void, AttachmentExportError>;

AttachmentExportError export_error(ExportKind kind, IoFailureKind io = IoFailureKind::Other) { return {kind, io}; }

// Logs the kind of the error but neither the path nor the id, and hands the result on unchanged.
ExportResult export_logged(ExportResult result) {
  if (result) {
    kelo::log::info(kReadLogTarget, "", {{"stage", "success"}, {"event", "attachment_exported"}});
  } else {
    kelo::log::warn(kReadLogTarget, "",
                    {{"stage", "export"}, {"error_kind", std::string(attachment_export_error_kind(result.error()))}});
  }
  return result;
}

// Touches the file system, so export_body runs it as a blocking job. A destination passes when it
// is no directory, holds no NUL, and satisfies both guard checks against the protected roots.
bool export_destination_allowed(const fs::path& destination, const std::vector<kelo_format::dest_guard::ProtectedRoot>& roots) {
  namespace guard = kelo_format::dest_guard;
  std::error_code ec;
  // The error_code overload does not throw. A destination that does not exist yet gives false and
  // goes on to the other checks.
  if (fs::is_directory(destination, ec)) return false;
  if (destination.native().find('\0') != std::string::npos) return false;
  if (guard::containment_refused(destination, roots) != guard::ContainmentVerdict::Allowed) return false;
  return guard::destination_spares_roots(destination, roots);
}

// The blob opens with the id, content type, items key and binding id that import sealed it with,
// so content_type has to be the catalog's value and not a fresh guess.
ExportResult open_and_write(std::span<const std::uint8_t> sealed, const AttachmentId& id, const std::string& content_type,
                            const AttachmentMaterial& material, const fs::path& destination, bool overwrite) {
  auto plain = protocol::attachment_blob::decode_attachment_blob(
      sealed, id, std::span(reinterpret_cast<const std::uint8_t*>(content_type.data()), content_type.size()),
      material.items_key.span(), material.binding_id);
  if (!plain) return kelo::err(export_error(ExportKind::Corrupt));
  // Whether the target exists is learned from the write itself and not from a check beforehand,
  // which another process could outdate. With overwrite false, an existing file comes back as
  // file_exists and gets its own kind, so the caller can ask and try again.
  auto written = kelo_format::atomic_write::atomic_write_unclobbered(destination, *plain, overwrite);
  if (!written) {
    if (written.error().code() == std::errc::file_exists) return kelo::err(export_error(ExportKind::TargetAlreadyExists));
    return kelo::err(export_error(ExportKind::Io, kelo_format::from_io_error_kind(written.error().code())));
  }
  return {};
}

// The order of the checks decides which error is seen: a bad destination is reported even when the
// vault is locked, and a locked vault before unreadable meta.
ExportResult export_body(kelo::runtime::Runtime& rt, const HostCtx& host, const VaultRuntimeState& state,
                         const kelo_format::VaultIo& io, std::string_view id_text, const fs::path& destination,
                         bool overwrite) {
  const auto vault_dir = prefs::commands::vault_dir_from_host(host, state.active_vault_id());
  if (!vault_dir) return kelo::err(export_error(ExportKind::Io, vault_dir.error().kind));
  const auto id = hex_decode_id(id_text);
  if (!id) return kelo::err(export_error(ExportKind::InvalidId));

  // Every directory of the application's own and the vault itself.
  std::vector<kelo_format::dest_guard::ProtectedRoot> roots{host.app_data_dir(), host.app_config_dir(),
                                                            host.app_log_dir(), *vault_dir};
  // A directory the host does not have is an empty entry; it is dropped here so that the guard
  // functions get real roots only.
  roots.erase(std::remove(roots.begin(), roots.end(), std::nullopt), roots.end());
  const auto allowed = rt.run_blocking([&] { return export_destination_allowed(destination, roots); });
  // A check that did not run to its end counts as a refusal, so the export goes on only after an
  // explicit yes.
  if (!allowed || !*allowed) {
    kelo::log::debug(kReadLogTarget, "", {{"stage", "dest_check"}, {"error_kind", "InvalidDestination"}});
    return kelo::err(export_error(ExportKind::InvalidDestination));
  }

  const auto material = state.peek_unlocked_attachment_material();
  if (!material) {
    kelo::log::debug(kReadLogTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(export_error(ExportKind::Locked));
  }
  const auto meta = read_account_number_hash(io, *vault_dir / kMetaFile);
  if (!meta) {
    if (meta.error().failure == MetaIdentityFailure::Invalid) return kelo::err(export_error(ExportKind::InvalidVaultMeta));
    return kelo::err(export_error(ExportKind::Io, meta.error().io));
  }
  std::string content_type;
  {
    const auto generation = generation_of(*meta);
    auto key = catalog_key_for(material->key, generation);
    auto catalog = read_catalog(io, *vault_dir / kCatalogFile, key.span(), meta->account_number_hash, generation);
    if (!catalog) return kelo::err(export_error(ExportKind::Io, catalog.error()));
    const auto entry = catalog->find(std::string(id_text));
    const bool found = entry != catalog->end();
    // Copied out before the wipe below, which clears the catalog the entry belongs to. Only found
    // and content_type are used afterwards.
    if (found) content_type = entry->second.content_type;
    protocol::attachments_catalog::wipe_attachments_catalog(*catalog);
    if (!found) {
      kelo::log::debug(kReadLogTarget, "", {{"stage", "catalog_lookup"}, {"outcome", "not_found"}});
      return kelo::err(export_error(ExportKind::NotFound));
    }
  }
  const auto sealed = io.read(*vault_dir / kAttachmentsDir / std::string(id_text));
  if (!sealed) {
    // An entry whose blob is absent gives the same kind as an id missing from the catalog; other
    // read failures keep their I/O kind.
    if (sealed.error() == IoFailureKind::NotFound) return kelo::err(export_error(ExportKind::NotFound));
    return kelo::err(export_error(ExportKind::Io, sealed.error()));
  }
  auto joined =
      rt.run_blocking([&] { return open_and_write(*sealed, *id, content_type, *material, destination, overwrite); });
  // Two layers of result: the outer one fails when the job itself did not finish, the inner one is
  // the export's own outcome and is returned as it is.
  if (!joined) {
    kelo::log::error(kReadLogTarget, "", {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(export_error(ExportKind::JoinFailure));
  }
  return std::move(*joined);
}

}  // namespace

std::string_view attachment_export_error_kind(const AttachmentExportError& e) noexcept {
  return KELO_ENUM_NAMES(ExportKind, KELO_ATTACHMENT_EXPORT_ERROR_KINDS).name(e.kind, "Io");
}

// The I/O detail is added for Io alone, since the other kinds carry just the default value there.
nlohmann::json to_json_value(const AttachmentExportError& e) {
  if (e.kind == ExportKind::Io) return kelo::command_error_json(attachment_export_error_kind(e), e.io);
  return kelo::command_error_json(attachment_export_error_kind(e));
}

kelo::Result<void, AttachmentExportError> attachment_export_with_dir(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                     const VaultRuntimeState& state,
                                                                     const kelo_format::VaultIo& io,
                                                                     std::string_view id,
                                                                     const std::filesystem::path& destination,
                                                                     bool overwrite) {
  return export_logged(export_body(rt, host, state, io, id, destination, overwrite));
}

}  // namespace kelo_core::plugins::attachments
