// The command plugins of kelo-desktop, as one list in the application's
// fixed registration order. Every adapter reads its arguments with
// the one ArgReader, takes the managed states it needs (StateNotManaged
// otherwise), builds the core's environment over the managed DesktopHost and
// StdVaultIo, and runs the core's body as a task on the worker pool, except
// the few commands that are answered on the delivering thread.
//
// Managed by the set-ups of the table: ExportRuntime ("export"),
// VaultCreationState and its expiry sweep ("vault-creation"),
// VaultRuntimeState ("vault-unlock"), ImportHold ("importer"). The lifecycle
// hooks, the search and index states and the live-session registry come from
// the setup sequence (setup.hpp).
//
// Thread safety: the plugins' handlers may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"
#include "desktop/updater.hpp"
#include "protocol/crypto/types.hpp"

namespace desktop {

namespace framework {
class FrameworkPlatform;
}

struct PluginTableOptions {
  AppDirs dirs;
  // Asks the desktop's file manager to show one item.
  diagnostics::RevealItem reveal{};
  // The Argon2id cost of new vaults; lowered only by tests.
  std::optional<protocol::types::KdfParams> creation_kdf{};
  // The self-update's endpoint, key, version and install directory; empty:
  // the build's own (tests give a loopback server and their own key).
  std::function<update::UpdaterSettings()> updater_settings{};
  // Ends the program and starts the newly installed one; called once, from
  // a worker, after an install. Empty: nothing restarts.
  std::function<void()> restart{};
  // The file dialogs of the plain-file commands. Empty: those commands
  // answer io "Other" without a dialog.
  std::shared_ptr<framework::FrameworkPlatform> dialogs{};
};

std::vector<Plugin> plugin_table(const PluginTableOptions& options);

// The importer's hold: a promise to the idle auto-lock that an import runs,
// good for 60 s from its last renewal.
class ImportHold {
 public:
  static constexpr std::chrono::milliseconds kHoldFor{60000};
  // Now plus 60 s when `active`, else no hold.
  void set(bool active, std::uint64_t now_monotonic_ms);
  // True while a deadline is set and `now` is strictly before it.
  bool is_held(std::uint64_t now_monotonic_ms) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::uint64_t> deadline_ms_;
};

}  // namespace desktop
