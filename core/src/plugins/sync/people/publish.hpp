// Publishing a vault born under a person account: the server keeps its
// vault.meta under the vault's namespace (the vault id, 32 lower-case hex
// digits) and this device records that namespace in sync-state.json, after
// which every request of the vault is scoped to it. Publishing is
// idempotent: a server copy that is not newer than the local file is left
// alone and only the local record is brought up to date. A vault the server
// stopped listing is published again, at most one check per ten minutes.
//
// The person token is read from the app config directory's person record
// and presented only while the configured endpoint is the server that
// issued it.
//
// Thread safety: stateless; the network exchange runs on the runtime's
// blocking pool without a lock, each sync-state change under the sync-state
// write lock. From a cycle it runs under the cycle mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core::plugins::sync::publish {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::sync::publish";
// How long a check of the server's listing stands.
inline constexpr std::uint64_t kRepairIntervalMs = 600'000;

struct PublishReceipt {
  std::string namespace_hex;
  bool changed = false;  // the recorded namespace changed
  friend bool operator==(const PublishReceipt&, const PublishReceipt&) = default;
};
using PublishResult = kelo::Result<PublishReceipt, SyncDeviceError>;
using MaybePublished = kelo::Result<std::optional<PublishReceipt>, SyncDeviceError>;

// The host's wall clock cut to a whole minute.
std::uint64_t now_unix_millis(const HostCtx& host) noexcept;

// sync-config.json through the host: none without a file; NotConfigured
// without a config directory or for a file that does not read.
kelo::Result<std::optional<config::SyncEndpointConfig>, SyncDeviceError> endpoint_config(
    const HostCtx& host, const kelo_format::VaultIo& io);

// The person token of the record: PersonSessionRequired without a record,
// PersonNotRegistered for an empty token.
kelo::Result<kelo::SecretString, SyncDeviceError> person_publish_token(
    const std::optional<person_auth::PersonAuth>& record);

// The server's copy, probed and uploaded when it has none (403 or 404).
// The remote hash (SHA-256 of the server's bytes, lower-case hex) is set
// when the server already held a copy that is not newer than `local`; a
// newer one is NotOwner. Blocking.
struct RemoteMeta {
  transport::TransportResponse response;
  std::optional<std::string> remote_hash;
};
kelo::Result<RemoteMeta, SyncDeviceError> reconcile_remote_meta(const transport::SyncTransport& t,
                                                                std::string_view namespace_hex,
                                                                std::string_view bearer,
                                                                std::span<const std::uint8_t> local);

// Brings the record up to date; true when the recorded namespace changed.
bool record_publish(state::SyncState& s, bool person_born, std::string_view namespace_hex,
                    const std::optional<std::string>& remote_hash, std::string_view local_meta_hash_hex,
                    std::uint64_t now_ms);

// Whether the server lost the vault: a recorded namespace that the listing
// (either case) does not name; an empty listing names nothing.
bool needs_repair(const std::optional<std::string>& namespace_hex, std::span<const std::string> listed);

// Published: sync-state.json reads and records a namespace, or the vault
// has a device token.
bool is_published(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

// A null runtime runs the exchange inline, for a caller already on the
// blocking pool.
struct PublishEnv {
  kelo::runtime::Runtime* runtime;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
};

// Publishes unconditionally; emits "sync://enrollment-changed" once recorded.
PublishResult publish_vault(const PublishEnv& env, const std::filesystem::path& vault_root);
// Publishes a person-born vault that is not published yet; none when there
// is nothing to do, no endpoint, no person token, or the server holds a
// newer copy.
MaybePublished publish_if_due(const PublishEnv& env, const std::filesystem::path& vault_root);


// Re-publishes a published vault the server no longer lists, checking at
// most once per kRepairIntervalMs (a stored check time further ahead of now
// than that counts as due: the clock went back). The check time is stored
// before the server is asked.
MaybePublished repair_if_unbound(const PublishEnv& env, const std::filesystem::path& vault_root,
                                 const state::SyncState& working);

// The cycle's publication steps over these.
class CorePublicationSteps final : public cycle::PublicationSteps {
 public:
  Published publish_if_due(const cycle::CycleEnv& env, const std::filesystem::path& vault_root,
                           const state::SyncState& sync_state) const override;
  Published repair_if_unbound(const cycle::CycleEnv& env, const std::filesystem::path& vault_root,
                              const state::SyncState& sync_state) const override;
};
const cycle::PublicationSteps& core_publication_steps();

}  // namespace kelo_core::plugins::sync::publish
