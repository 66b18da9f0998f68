/*
 * Stores the current list of paired extensions in the prefs record and, once the write has
 * succeeded, logs how many there are.
 */
#include "kelo/log/log.hpp"
#include "kelo_core/prefs.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::commands {

kelo::Result<void, PrefsWriteError> persist_paired_extensions_with_dir(const HostCtx& host,
                                                                       const std::filesystem::path& root,
                                                                       const kelo_format::VaultIo& io,
                                                                       VaultRuntimeState& state,
                                                                       VaultLifecycleHooks& hooks,
                                                                       const PairedExtensionsSource& current) {
  std::size_t count = 0;
  auto written = update_prefs_with_dir(root, io, host, state, hooks, [&](PrefsView& record) {
    // The source is asked inside the change callback, so the record gets the list as it stands
    // when the record is changed.
    record.paired_extensions = current();
    count = record.paired_extensions.size();
  });
  // The log gets the count, not the list itself; on failure the error goes back unlogged.
  if (written)
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "paired_extensions"}, {"count", count}});
  return written;
}

}  // namespace kelo_core::plugins::prefs::commands
