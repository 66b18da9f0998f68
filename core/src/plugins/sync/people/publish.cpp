#include "plugins/sync/people/publish.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_discovery.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::publish {

namespace fs = std::filesystem;
using transport::HttpMethod;

namespace {

constexpr std::string_view kMetaPath = "/vault.meta";

int rank_of(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return 0;
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  if (magic == "NTV8") return 3;
  if (magic == "NTV7") return 2;
  if (magic == "NTV6") return 1;
  return 0;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The person token, only for the server that issued it.
kelo::Result<kelo::SecretString, SyncDeviceError> person_token_for_endpoint(const PublishEnv& env) {
  const auto path = person_auth::person_auth_path_for_read(env.host);
  if (!path) return kelo::err(SyncDeviceError::Transport);
  auto record = person_auth::read_person_auth(env.io, *path);
  if (!record) return kelo::err(SyncDeviceError::Transport);
  auto token = person_publish_token(*record);
  if (!token) return kelo::err(token.error());
  if (!token_store::endpoint_for_origin(env.host, env.io, (**record).token_origin))
    return kelo::err(SyncDeviceError::PersonSessionRequired);
  return token;
}

// The task's result; none when the pool lost it.
template <class F>
auto off_thread(const PublishEnv& env, F&& task) -> std::optional<std::invoke_result_t<F&>> {
  if (env.runtime == nullptr) return task();
  auto joined = env.runtime->run_blocking(std::forward<F>(task));
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

}  // namespace

std::uint64_t now_unix_millis(const HostCtx& host) noexcept { return host.now_unix_millis() / 60'000 * 60'000; }

kelo::Result<std::optional<config::SyncEndpointConfig>, SyncDeviceError> endpoint_config(
    const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = config::config_path_for_read(host);
  if (!path) return kelo::err(SyncDeviceError::NotConfigured);
  // No file reads as the record without an endpoint.
  auto record = config::read_config(io, *path);
  if (!record) return kelo::err(SyncDeviceError::NotConfigured);
  if (!record->endpoint_url) return std::optional<config::SyncEndpointConfig>{};
  return std::optional<config::SyncEndpointConfig>(std::move(*record));
}

kelo::Result<kelo::SecretString, SyncDeviceError> person_publish_token(
    const std::optional<person_auth::PersonAuth>& record) {
  if (!record) return kelo::err(SyncDeviceError::PersonSessionRequired);
  if (record->token_hex.empty()) return kelo::err(SyncDeviceError::PersonNotRegistered);
  return kelo::SecretString(record->token_hex.view());
}

kelo::Result<RemoteMeta, SyncDeviceError> reconcile_remote_meta(const transport::SyncTransport& t,
                                                                std::string_view namespace_hex,
                                                                std::string_view bearer,
                                                                std::span<const std::uint8_t> local) {
  const transport::NamespacedTransport scoped(t, namespace_hex);
  auto probe = scoped.request(HttpMethod::Get, kMetaPath, {}, bearer);
  if (!probe) return kelo::err(SyncDeviceError::Transport);
  if (probe->status == 403 || probe->status == 404) {
    auto upload = scoped.request(HttpMethod::Put, kMetaPath, local, bearer);
    if (!upload) return kelo::err(SyncDeviceError::Transport);
    return RemoteMeta{std::move(*upload), std::nullopt};
  }
  if (probe->status == 401) return kelo::err(SyncDeviceError::Unauthenticated);
  if (probe->status != 200) return kelo::err(SyncDeviceError::Transport);

  const auto& remote = probe->body;
  const int remote_rank = rank_of(remote), local_rank = rank_of(local);
  const auto remote_tail = meta_kind::b2b_tail(remote);
  const auto local_tail = meta_kind::b2b_tail(local);
  const std::uint64_t local_epoch = local_tail ? local_tail->group_key_epoch : 0;
  const bool not_newer = remote_rank < local_rank ||
                         (remote_rank == local_rank && (!remote_tail || remote_tail->group_key_epoch <= local_epoch));
  if (!not_newer) return kelo::err(SyncDeviceError::NotOwner);
  auto hash = orchestrator::sha256_hex(remote);
  return RemoteMeta{std::move(*probe), std::move(hash)};
}

bool record_publish(state::SyncState& s, bool person_born, std::string_view namespace_hex,
                    const std::optional<std::string>& remote_hash, std::string_view local_meta_hash_hex,
                    std::uint64_t now_ms) {
  bool changed = false;
  if (person_born) {
    changed = !remote_hash && s.namespace_hex != namespace_hex;
    s.namespace_hex = std::string(namespace_hex);
  }
  if (!remote_hash) {
    s.published_at_ms = now_ms;
    s.meta_baseline_hex = std::string(local_meta_hash_hex);
  }
  return changed;
}

bool needs_repair(const std::optional<std::string>& namespace_hex, std::span<const std::string> listed) {
  if (!namespace_hex) return false;
  return std::none_of(listed.begin(), listed.end(),
                      [&](const std::string& entry) { return ascii_iequal(entry, *namespace_hex); });
}

bool is_published(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  const auto s = state::read_sync_state(io, vault_root);
  if (!s) return false;
  if (s->namespace_hex) return true;
  const auto token = token_store::FileTokenStore::read(io, vault_root);
  return token && token->has_value();
}

PublishResult publish_vault(const PublishEnv& env, const fs::path& vault_root) {
  // 1. The file and its namespace.
  auto meta = env.io.read(vault_root / "vault.meta");
  if (!meta) return kelo::err(SyncDeviceError::Transport);
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  if (!parsed) return kelo::err(SyncDeviceError::BadRequest);
  const std::string ns = kelo::hex::encode_lower(parsed->account_number_hash.bytes);
  const bool person_born = meta_kind::is_person_born(*meta);

  // 2. The endpoint.
  auto config = endpoint_config(env.host, env.io);
  if (!config) return kelo::err(config.error());
  if (!*config || !(**config).endpoint_url) return kelo::err(SyncDeviceError::NotConfigured);
  const std::string endpoint_url = *(**config).endpoint_url;

  // 3. The bearer, only for the server that issued it.
  kelo::SecretString bearer;
  if (person_born) {
    auto token = person_token_for_endpoint(env);
    if (!token) return kelo::err(token.error());
    bearer = std::move(*token);
  } else {
    auto bound = token_store::read_bound_token(env.host, env.io, vault_root, token_store::VaultBearer::SyncToken);
    if (!bound) return kelo::err(SyncDeviceError::NotEnrolled);
    bearer = std::move(bound->token_hex);
  }

  // 4, 5. The exchange, off the caller's thread.
  const std::string local_hash = orchestrator::sha256_hex(*meta);
  auto joined = off_thread(env, [&]() -> kelo::Result<RemoteMeta, SyncDeviceError> {
    auto built = http_transport::build_transport(endpoint_url);
    if (!built)
      return kelo::err(built.error() == transport::TransportError::Tls ? SyncDeviceError::TlsFailure
                                                                         : SyncDeviceError::Transport);
    return reconcile_remote_meta(**built, ns, bearer.view(), *meta);
  });
  if (!joined) return kelo::err(SyncDeviceError::Transport);
  if (!*joined) return kelo::err(joined->error());
  auto remote = std::move(**joined);

  // 6. The answer.
  switch (remote.response.status) {
    case 200: break;
    case 401: return kelo::err(SyncDeviceError::Unauthenticated);
    case 403: return kelo::err(SyncDeviceError::NotOwner);
    case 404: return kelo::err(SyncDeviceError::NotConfigured);
    default: return kelo::err(SyncDeviceError::Transport);
  }

  // 7. The record.
  const auto now = now_unix_millis(env.host);
  auto recorded = state::update_sync_state(env.io, vault_root, [&](state::SyncState& s) {
    const auto before = s;
    const bool changed = record_publish(s, person_born, ns, remote.remote_hash, local_hash, now);
    return state::Change<bool>{changed, !(s == before)};
  });
  if (!recorded) return kelo::err(SyncDeviceError::Transport);

  // 8. Tell the application.
  env.host.emit("sync://enrollment-changed", EventPayload::empty());
  return PublishReceipt{ns, *recorded};
}

MaybePublished publish_if_due(const PublishEnv& env, const fs::path& vault_root) {
  auto meta = env.io.read(vault_root / "vault.meta");
  const bool person_born = meta && meta_kind::is_person_born(*meta);
  if (!person_born || is_published(env.io, vault_root)) return std::optional<PublishReceipt>{};
  auto config = endpoint_config(env.host, env.io);
  if (!config || !*config || !(**config).endpoint_url) return std::optional<PublishReceipt>{};
  const auto path = person_auth::person_auth_path_for_read(env.host);
  if (!path) return kelo::err(SyncDeviceError::Transport);
  auto record = person_auth::read_person_auth(env.io, *path);
  if (!record) return kelo::err(SyncDeviceError::Transport);
  if (!person_publish_token(*record)) return std::optional<PublishReceipt>{};
  auto published = publish_vault(env, vault_root);
  if (!published) {
    // A person token of another server presents nothing and publishes nothing.
    if (published.error() == SyncDeviceError::NotOwner ||
        published.error() == SyncDeviceError::PersonSessionRequired)
      return std::optional<PublishReceipt>{};
    return kelo::err(published.error());
  }
  return std::optional<PublishReceipt>(std::move(*published));
}

MaybePublished repair_if_unbound(const PublishEnv& env, const fs::path& vault_root, const state::SyncState& working) {
  if (!working.namespace_hex) return std::optional<PublishReceipt>{};
  // 1. At most one check per interval; a check time far in the future was
  // set by a clock that has since gone back and stands no longer.
  const auto now = now_unix_millis(env.host);
  if (const auto last = working.last_bindings_check_ms) {
    const bool ahead = *last > now && *last - now > kRepairIntervalMs;
    const std::uint64_t since = now >= *last ? now - *last : 0;
    if (!ahead && since < kRepairIntervalMs) return std::optional<PublishReceipt>{};
  }

  // 2. The check is recorded before it is made.
  auto stamped = state::update_sync_state(env.io, vault_root, [&](state::SyncState& s) {
    const bool changed = s.last_bindings_check_ms != now;
    s.last_bindings_check_ms = now;
    return state::Change<bool>{true, changed};
  });
  if (!stamped) return kelo::err(SyncDeviceError::Transport);

  // 3..5. The person's listing, with the token of the server that issued it.
  auto person = person_discovery::person_plane(env.host, env.io);
  if (!person) return kelo::err(person.error());
  auto rows = off_thread(env, [&] { return person_discovery::discover_bindings(*person); });
  if (!rows) return kelo::err(SyncDeviceError::Transport);
  if (!*rows) return kelo::err(rows->error());
  std::vector<std::string> listed;
  listed.reserve((**rows).size());
  for (auto& row : **rows) listed.push_back(std::move(row.account_hash_hex));

  // 6, 7.
  if (!needs_repair(working.namespace_hex, listed)) return std::optional<PublishReceipt>{};
  auto published = publish_vault(env, vault_root);
  if (!published) return kelo::err(published.error());
  if (published->changed) {
    kelo::log::info(kLogTarget, "the server no longer listed this vault: published it again",
                    {{"namespace", published->namespace_hex}});
    return std::optional<PublishReceipt>(std::move(*published));
  }
  kelo::log::warn(kLogTarget,
                  "the server still does not list this vault and holds a frame for it, so publishing          cannot "
                  "restore the binding; resetting the account (or being invited again) is the          only remedy",
                  {{"namespace", published->namespace_hex}});
  return std::optional<PublishReceipt>{};
}

namespace {

cycle::PublicationSteps::Published as_step(MaybePublished done) {
  if (!done) return kelo::err(std::string(to_string(done.error())));
  if (!*done) return std::optional<std::string>{};
  return std::optional<std::string>((**done).namespace_hex);
}

}  // namespace

cycle::PublicationSteps::Published CorePublicationSteps::publish_if_due(const cycle::CycleEnv& env,
                                                                        const fs::path& vault_root,
                                                                        const state::SyncState&) const {
  return as_step(publish::publish_if_due({&env.runtime, env.host, env.io}, vault_root));
}

cycle::PublicationSteps::Published CorePublicationSteps::repair_if_unbound(const cycle::CycleEnv& env,
                                                                           const fs::path& vault_root,
                                                                           const state::SyncState& sync_state) const {
  return as_step(publish::repair_if_unbound({&env.runtime, env.host, env.io}, vault_root, sync_state));
}

const cycle::PublicationSteps& core_publication_steps() {
  static const CorePublicationSteps steps;
  return steps;
}

}  // namespace kelo_core::plugins::sync::publish

namespace kelo_core::plugins::sync::person_account {

namespace {

class CorePersonPublisher final : public PublishIfDue {
 public:
  kelo::Result<void, SyncDeviceError> publish_if_due(const HostCtx& host, const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_root) const override {
    auto done = publish::publish_if_due({nullptr, host, io}, vault_root);
    if (!done) return kelo::err(done.error());
    return {};
  }
};

}  // namespace

const PublishIfDue& core_person_publisher() {
  static const CorePersonPublisher publisher;
  return publisher;
}

}  // namespace kelo_core::plugins::sync::person_account

namespace kelo_core::plugins::sync::cycle {

const PublicationSteps& default_publication() { return publish::core_publication_steps(); }

}  // namespace kelo_core::plugins::sync::cycle
