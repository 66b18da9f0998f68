// Which vaults the person holds on the sync server, matched with the vault
// directories of this device; the person's own (person-born) vaults that
// are missing here are made as new vault directories holding the served
// vault.meta, so that they can be opened and synchronised. The door
// declares list_person_vaults and its row.
//
// The served vault.meta is unauthenticated: a directory is made only for
// one that validates for the row's vault id at a cost this host can derive,
// and is person-born; at most kMaterialiseBudget attempts per call.
//
// Thread safety: stateless; files through VaultIo, the two requests on the
// runtime's blocking pool one at a time, every sync-state change under the
// sync-state write lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_id.hpp"
#include "plugins/sync/people/person_account.hpp"

namespace kelo_core::plugins::sync::person_discovery {

using person_account::Id16;
using token_store::BoundToken;

inline constexpr std::size_t kMaterialiseBudget = 50;

struct DiscoveryRow {
  std::string account_hash_hex;
  std::string role;
  friend bool operator==(const DiscoveryRow&, const DiscoveryRow&) = default;
};
struct DiscoveryBody {
  std::vector<DiscoveryRow> vaults;  // required
  static std::optional<DiscoveryBody> decode(std::span<const std::uint8_t> body);
};

// Identical to person_account::endpoint_from_host.
kelo::Result<std::string, SyncDeviceError> endpoint_url(const HostCtx& host, const kelo_format::VaultIo& io);

// The person token and its server: Internal without a config directory or
// for an unreadable record; PersonSessionRequired without a record, without
// a token, or when the endpoint is not the server that issued it; else the
// endpoint's error.
kelo::Result<BoundToken, SyncDeviceError> person_plane(const HostCtx& host, const kelo_format::VaultIo& io);

// GET "/b2b/vaults" with the person token: the rows in the server's order;
// 401 Unauthenticated, 503 NotConfigured, anything else Transport.
kelo::Result<std::vector<DiscoveryRow>, SyncDeviceError> discovery_request(const transport::SyncTransport& t,
                                                                           std::string_view token);
// The same on a fresh transport (blocking).
kelo::Result<std::vector<DiscoveryRow>, SyncDeviceError> discover_bindings(const BoundToken& person);

// The local vault whose vault.meta carries the account hash, the smallest
// id first; none when there is none or nothing can be listed. Only real
// directories under "vaults" are looked at, never links.
std::optional<VaultId> local_vault_for_namespace(const HostCtx& host, const kelo_format::VaultIo& io,
                                                 const Id16& account_hash);

// Fetches the namespace's vault.meta and, when it validates for the hash
// within the host's derivation ceiling and is person-born, writes it into a
// new vault directory (never over a file) with a sync state naming the
// namespace. None on any failure.
std::optional<VaultId> materialise_vault(kelo::runtime::Runtime& rt, const HostCtx& host,
                                         const kelo_format::VaultIo& io, const Id16& account_hash);

}  // namespace kelo_core::plugins::sync::person_discovery
