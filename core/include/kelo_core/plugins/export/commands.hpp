// The markdown export commands: export the unlocked vault, or one folder of
// it, to a markdown folder tree, and cancel a running export. One export runs
// at a time (it holds the authentication permit). While the notes are
// decrypted the export holds a slot read guard of the vault, so the vault
// cannot be locked or switched under the walk, while readers of the slot map
// carry on. Progress goes out as "export://progress" through the host.
//
// Thread safety: both commands may be called from any thread; the export
// blocks its caller (a worker) until it ends.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "kelo/result.hpp"
#include "kelo_core/plugins/export/export_error.hpp"
#include "kelo_core/plugins/export/export_walk.hpp"

namespace kelo::runtime {
class Runtime;
}
namespace kelo_format {
class VaultIo;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::export_::commands {

inline constexpr std::string_view kProgressEvent = "export://progress";

// One per process: the cancel flag every export and command shares.
struct ExportRuntime {
  std::atomic<bool> cancel{false};
};

// The hooks of an export started by the command: progress throttled to
// done = 1, multiples of 25 and done = total, emitted through the host; the
// shared cancel flag.
class HostExportHooks final : public export_walk::ExportHooks {
 public:
  HostExportHooks(const HostCtx* host, std::atomic<bool>* cancel) : host_(host), cancel_(cancel) {}
  void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) const override;
  kelo::Result<void, VaultExportError> check_cancel() const override;
  void reset_cancel() const;

 private:
  const HostCtx* host_;
  std::atomic<bool>* cancel_;
};

struct ExportArgs {
  std::optional<std::string> vault_id;  // a malformed id counts as absent
  std::string destination;
  std::optional<std::string> scope;
};

// The services an export uses.
struct ExportEnv {
  kelo::runtime::Runtime& rt;
  const HostCtx& host;
  VaultRuntimeState& state;
  const kelo_format::VaultIo& io;
  ExportRuntime& exports;
};

kelo::Result<export_walk::VaultExportSummary, VaultExportError> vault_export_markdown(const ExportEnv& env,
                                                                                     const ExportArgs& args);

// The export itself, after the vault root and the forbidden roots are known.
kelo::Result<export_walk::VaultExportSummary, VaultExportError> vault_export_core(
    const ExportEnv& env, const std::filesystem::path& vault_root,
    std::vector<std::optional<std::filesystem::path>> forbidden_roots, const std::string& destination,
    const std::optional<std::string>& scope);

// Raises the cancel flag; a running export stops at its next check.
void vault_export_cancel(ExportRuntime& exports);

}  // namespace kelo_core::plugins::export_::commands
