/*
 * Derives whether a vault is published from what belongs to it on disk: vault.meta, the sync state
 * and the stored token. published_state does the reading, SyncPublication::published narrows its
 * answer to one flag, and sync_published_state writes the whole view as JSON for the root it
 * resolves. Each call reads afresh; nothing is cached or written here.
 */
#include <nlohmann/json.hpp>

#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"

namespace kelo_core::plugins::sync::published {

// nlohmann::json finds this overload by argument-dependent lookup. Its objects sort their keys, so
// this form starts with namespace_hex rather than published.
void to_json(nlohmann::json& j, const PublishedState& s) {
  j = nlohmann::json{{"published", s.published},
                     {"namespace_hex", s.namespace_hex ? nlohmann::json(*s.namespace_hex) : nlohmann::json(nullptr)},
                     {"published_at_ms", s.published_at_ms ? nlohmann::json(*s.published_at_ms) : nlohmann::json(nullptr)},
                     {"person_born", s.person_born}};
}

PublishedState published_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  PublishedState out;
  if (auto meta = io.read(vault_dir / "vault.meta")) out.person_born = meta_kind::is_person_born(*meta);
  auto stored = state::read_sync_state(io, vault_dir);
  // person_born is already set here, so it survives a sync state that cannot be read.
  if (!stored) return out;
  out.published_at_ms = stored->published_at_ms;
  if (stored->namespace_hex) {
    out.published = true;
    out.namespace_hex = stored->namespace_hex;
    return out;
  }
  // Without a recorded namespace the stored token alone decides; a token read that fails counts
  // the same as no token.
  auto token = token_store::FileTokenStore::read(io, vault_dir);
  out.published = token && *token;
  return out;
}

bool SyncPublication::published(const kelo_format::VaultIo& io, const std::filesystem::path& root) const {
  return published_state(io, root).published;
}

std::string sync_published_state(const CommandEnv& env) {
  // No unlock needed: the active vault when one is, else the vault on disk.
  const auto root = kelo_core::paths::active_vault_root_from_host(env.host, env.state.active_vault_id());
  const PublishedState view = root ? published_state(env.io, *root) : PublishedState{};
  // The view's own key order, which a sorted object would not keep.
  nlohmann::ordered_json j;
  j["published"] = view.published;
  j["namespace_hex"] = view.namespace_hex ? nlohmann::ordered_json(*view.namespace_hex) : nullptr;
  j["published_at_ms"] = view.published_at_ms ? nlohmann::ordered_json(*view.published_at_ms) : nullptr;
  j["person_born"] = view.person_born;
  return j.dump();
}

}  // namespace kelo_core::plugins::sync::published
