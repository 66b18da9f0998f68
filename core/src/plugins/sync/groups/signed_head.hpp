// The signed-head context of the active vault for one cycle: who may author
// its heads (the person, this device as a bound signer) and whose heads are
// accepted. It never fails; every missing piece narrows the result, down to
// no context at all (no group tail, no sync state, no owner identity), a
// reader of the one owner's heads (owner-tier key, a roster that does not
// open or verify), or an unbound device with its reason.
//
// Thread safety: no state of its own; blocking (VaultIo inline, the key
// store read). In a cycle it runs under the cycle mutex.
#pragma once

#include <filesystem>

#include "kelo_core/device_binding.hpp"
#include "plugins/sync/cycle/cycle.hpp"

namespace kelo_core::plugins::sync::signed_head {

inline constexpr std::string_view kSite = "signed_head_ctx";

class CoreHeadContext final : public cycle::HeadContextSource {
 public:
  explicit CoreHeadContext(const device_binding::DeviceKeyStore& store) : store_(store) {}
  cycle::HeadAuthority signed_head_ctx(const HostCtx& host, const kelo_format::VaultIo& io,
                                       const std::filesystem::path& vault_root, const VaultRuntimeState& state,
                                       const SharedSingletonKey& key, bool owner_key_held) const override;

 private:
  const device_binding::DeviceKeyStore& store_;
};

// Over the session's secret-service key store; the cycle's default.
const cycle::HeadContextSource& core_head_context();

}  // namespace kelo_core::plugins::sync::signed_head
