/*
 * Walks the vaults discovered under the data directory and erases each one's label, counting
 * successes and failures for a single log entry. No vaults at all is a success with both counts at
 * 0.
 */
#include "vault_label/erase_all.hpp"

#include <optional>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/vault_label/store.hpp"
#include "kelo_core/vault_registry.hpp"

namespace kelo_core::vault_label {

LabelResult<void> erase_all_labels(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                                   const std::filesystem::path& app_data_dir) {
  std::uint64_t swept = 0;
  std::uint64_t failed = 0;
  std::optional<LabelError> first;
  for (const auto& vault : vault_registry::discover_vaults(app_data_dir)) {
    if (auto done = erase(io, keychain, vault.path, vault.id); done) {
      ++swept;
    } else {
      ++failed;
      // Later errors are only counted. With three vaults where the second fails, the log says
      // swept 2, failed 1, and the caller gets the second vault's error.
      if (!first) first = done.error();
    }
  }
  kelo::log::info("kelo_core::vault_label::erase_all", "",
                  {{"event", "vault_labels_erased"}, {"swept", swept}, {"failed", failed}});
  if (first) return kelo::err(*first);
  return {};
}

}  // namespace kelo_core::vault_label
