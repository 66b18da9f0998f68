#include "kelo_core/vault_open.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_sweep.hpp"

namespace kelo_core::plugins::vault_unlock::import_source {

void close_all(VaultRuntimeState& state) {
  // The slot map is held only while the slots are removed; directories are
  // removed and keys wiped after it is released.
  auto removed = state.take_all_import_sources();
  for (const auto& source : removed) remove_staging_for(source.root);
  if (removed.empty()) return;
  kelo::log::info("kelo_core::plugins::vault_unlock::import_source",
                  "import source slots dropped and zeroized with the vault session",
                  {{"event", "import_sources_closed_on_teardown"}, {"count", static_cast<std::uint64_t>(removed.size())}});
}

void remove_staging_for(const std::filesystem::path& root) {
  auto trimmed = root;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // "x/" names x
  if (trimmed.parent_path().filename() != "import-staging") return;
  (void)vault_sweep::sweep(trimmed, /*contents_only=*/false);
}

}  // namespace kelo_core::plugins::vault_unlock::import_source
