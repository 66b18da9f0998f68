// What a vault command body runs with, all borrowed from the host that
// dispatches it.
#pragma once

namespace kelo::runtime {
class Runtime;
}
namespace kelo_format {
class VaultIo;
}

namespace kelo_core {

class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;

struct CommandEnv {
  kelo::runtime::Runtime& runtime;
  VaultRuntimeState& state;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  VaultLifecycleHooks& hooks;
};

}  // namespace kelo_core
