/*
 * Brings the sealed label file in line with a vault's current label and turns failures into debug
 * log entries, so the callers of the two void functions get no result to handle. The host path
 * takes the names switch mutex, reads the hide flag and only then lets persist_label_at write or
 * remove the file. Forgetting a vault skips the flag and erases key and file together.
 */
#include "kelo_core/plugins/vault_label/writeback.hpp"

#include <mutex>

#include "kelo/log/log.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/plugins/vault_label/store.hpp"

namespace kelo_core::vault_label {

void log_failure(std::string_view reason) {
  kelo::log::debug("kelo_core::vault_label::writeback",
                   "the sealed vault label could not be updated; the picker falls back",
                   {{"stage", "vault_label_writeback"}, {"kind", reason}});
}

LabelResult<void> persist_label_at(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                                   const std::filesystem::path& vault_root, const VaultId& vault,
                                   std::optional<std::string_view> label) {
  // No label and an empty one both mean removal, since write_label would refuse "" with
  // EmptyLabel. The key stays in the keychain.
  if (!label || label->empty()) return remove_label(io, vault_root);
  return write_label(io, keychain, vault_root, vault, *label);
}

void persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                             const std::filesystem::path& vault_root, const LabelKeychain& keychain,
                             const VaultId& vault, std::optional<std::string_view> label) {
  // Held from reading the flag to the end of the file update, so code using the same mutex cannot
  // flip the switch in between.
  std::lock_guard lock(names_switch_mutex());
  auto path = hide_flag_path_from_host(host, io);
  if (!path) {
    log_failure("flag_path_unresolved");
    return;
  }
  auto hidden = read_hide_vault_names(io, *path);
  if (!hidden || *hidden) return;
  if (auto done = persist_label_at(io, keychain, vault_root, vault, label); !done)
    log_failure(log_code(done.error().kind));
}

void forget_label(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                  const std::filesystem::path& vault_root, const VaultId& vault) {
  if (auto done = erase(io, keychain, vault_root, vault); !done) log_failure(log_code(done.error().kind));
}

}  // namespace kelo_core::vault_label
