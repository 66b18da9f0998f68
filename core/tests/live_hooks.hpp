// Hooks that keep live sessions as the desktop's do: the lock's flush
// writes them, the teardown ends them; and the vault whose search index
// each persist would write.
#pragma once

#include <optional>
#include <vector>

#include "kelo_core/host.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/live/live_commands.hpp"

namespace live_hooks {

struct LiveHooks : kelo_core::testing::RecordingHooks {
  kelo_core::plugins::live::LiveSessionRegistry registry;
  const kelo_core::HostCtx* host = nullptr;
  const kelo_format::VaultIo* io = nullptr;
  void flush_live_sessions(kelo_core::VaultRuntimeState& state) override {
    (void)kelo_core::plugins::live::commands::flush_live_sessions_before_lock(*host, *io, state, *this, registry);
  }
  void live_session_teardown_on_lock() override {
    RecordingHooks::live_session_teardown_on_lock();
    kelo_core::plugins::live::teardown_on_lock(&registry, nullptr);
  }
  std::vector<std::optional<kelo_core::VaultId>> persisted_for;
  void persist_search_index(kelo_core::VaultRuntimeState& state) override {
    RecordingHooks::persist_search_index(state);
    persisted_for.push_back(state.active_vault_id());
  }
};

}  // namespace live_hooks
