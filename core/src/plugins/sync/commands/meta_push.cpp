// The immediate vault.meta push after a command rewrote the file.
//
// Lock order: the cycle mutex for the whole push (first of all); the
// vault.meta writer lock only around the final re-read and the marker.

#include <mutex>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::sync::commands {

bool push_vault_meta_now_via_io(std::string_view endpoint_url, std::string_view bearer_hex,
                                std::span<const std::uint8_t> meta) {
  return !enroll::push_vault_meta_now(endpoint_url, bearer_hex, meta);
}

void SyncVaultMetaPusher::push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) {
  std::lock_guard cycle_lock(cycle::sync_cycle_mutex());

  auto config_path = config::config_path_from_host(host, io_);
  if (!config_path) return;
  auto config = config::read_config(io_, *config_path);
  if (!config || !config->endpoint_url) return;

  auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return;

  // The device token, only while the configured server is the one that
  // issued it; it also names the endpoint the push may go to.
  auto device = token_store::read_bound_token(host, io_, *root, token_store::VaultBearer::SyncToken);
  if (!device) return;
  auto member = token_store::read_bound_token(host, io_, *root, token_store::VaultBearer::OwnerMemberToken);
  const auto& bound = member && !member->token_hex.view().empty() ? *member : *device;

  auto meta = io_.read(*root / "vault.meta");
  if (!meta) return;

  auto sent = runtime_.run_blocking(
      [&] { return push_vault_meta_now_via_io(bound.endpoint_url, bound.token_hex.view(), *meta); });
  const bool ok = sent && *sent;

  // The marker says whether the server may hold an older file: a push of
  // bytes the file no longer holds leaves it set.
  std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
  auto now = io_.read(*root / "vault.meta");
  if (ok && now && *now == *meta) {
    (void)state::clear_vault_meta_dirty(io_, *root);
  } else {
    (void)state::mark_vault_meta_dirty(io_, *root);
  }
}

}  // namespace kelo_core::plugins::sync::commands
