// The production host context: the application's directories, the system's
// clocks and emission through App::emit. One DesktopHost and one StdVaultIo
// live for the whole process, under management, so commands, hooks and tasks
// all reach the same pair; the first to ask creates them.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "kelo_core/host.hpp"

namespace kelo_format {
class StdVaultIo;
}

namespace desktop {

class DesktopHost final : public kelo_core::HostCtx {
 public:
  // `app` must outlive the host (it is managed by the app itself).
  DesktopHost(AppDirs dirs, App& app) : dirs_(std::move(dirs)), app_(app) {}

  std::optional<std::filesystem::path> app_data_dir() const override { return dirs_.data; }
  std::optional<std::filesystem::path> app_config_dir() const override { return dirs_.config; }
  std::optional<std::filesystem::path> app_log_dir() const override { return dirs_.log; }
  // To every window; an event the shell cannot deliver is dropped.
  void emit(std::string_view event, kelo_core::EventPayload payload) const override;
  std::uint64_t now_unix_millis() const override { return kelo_core::system_unix_millis(); }
  std::uint64_t monotonic_millis() const override { return kelo_core::process_monotonic_millis(); }
  // Half the physical memory: a vault asking Argon2id for more than that
  // would push this machine into swap or the OOM killer, so unlock, enrol
  // and join refuse it instead.
  std::optional<std::uint32_t> max_kdf_memory_kib() const override;

  const AppDirs& dirs() const { return dirs_; }
  App& app() const { return app_; }

 private:
  AppDirs dirs_;
  App& app_;
};

// The managed host of `app`, created over `dirs` when none is managed yet
// (a host managed earlier keeps its own directories).
std::shared_ptr<DesktopHost> desktop_host(App& app, const AppDirs& dirs);
// The managed file-system vault I/O of `app` over its runtime, created on
// first use.
std::shared_ptr<kelo_format::StdVaultIo> desktop_vault_io(App& app);

}  // namespace desktop
