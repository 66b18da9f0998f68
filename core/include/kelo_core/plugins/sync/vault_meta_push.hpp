// The immediate push of a rewritten vault.meta to the sync server, which
// the commands that rewrite the file call once it is written. The push runs
// under the sync cycle mutex and only when the device has a sync endpoint
// and the vault a bearer token; a failed push leaves the
// "vault.meta-dirty" marker so the next sync cycle pushes the file, a
// successful one removes it. It reports nothing to its caller.
//
// Thread safety: implementations are called from any worker.
#pragma once

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync {

class VaultMetaPusher {
 public:
  virtual ~VaultMetaPusher() = default;
  virtual void push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) = 0;
};

}  // namespace kelo_core::plugins::sync
