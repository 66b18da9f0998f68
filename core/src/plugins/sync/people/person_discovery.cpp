#include "plugins/sync/people/person_discovery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "json_document.hpp"

namespace kelo_core::plugins::sync::person_discovery {

namespace {

namespace fs = std::filesystem;
using transport::HttpMethod;

constexpr std::size_t kMaxDepth = 16;
// Bytes 6..22 of a vault.meta: the vault id, the namespace on the server.
constexpr std::size_t kIdOffset = 6;
constexpr std::size_t kIdEnd = kIdOffset + 16;

bool carries(std::span<const std::uint8_t> meta, const Id16& account_hash) {
  return meta.size() >= kIdEnd && std::equal(account_hash.begin(), account_hash.end(), meta.begin() + kIdOffset);
}

struct LocalVault {
  fs::path root;
  VaultId id;
};

// The vault-named directories under "vaults", by id bytes ascending. A link
// is reported as what it is, not as a directory, so it is never entered.
std::vector<LocalVault> local_vaults(const HostCtx& host, const kelo_format::VaultIo& io) {
  std::vector<LocalVault> out;
  const auto data = host.app_data_dir();
  if (!data) return out;
  const fs::path dir = paths::vaults_dir_under(*data);
  auto entries = io.read_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto id = VaultId::parse(e.name);
    if (id) out.push_back({dir / e.name, *id});
  }
  std::sort(out.begin(), out.end(), [](const LocalVault& a, const LocalVault& b) { return a.id < b.id; });
  return out;
}

std::optional<LocalVault> local_vault(const HostCtx& host, const kelo_format::VaultIo& io, const Id16& account_hash) {
  for (auto& v : local_vaults(host, io)) {
    auto meta = io.read(v.root / "vault.meta");
    if (meta && carries(*meta, account_hash)) return std::move(v);
  }
  return std::nullopt;
}

// A person-born vault found here learns its namespace, unless it has one.
void record_namespace(const kelo_format::VaultIo& io, const fs::path& root, const Id16& account_hash) {
  auto meta = io.read(root / "vault.meta");
  if (!meta || !meta_kind::is_person_born(*meta) || !carries(*meta, account_hash)) return;
  (void)state::update_sync_state(io, root, [&](state::SyncState& s) -> state::Change<bool> {
    if (s.namespace_hex) return {false, false};
    s.namespace_hex = kelo::hex::encode_lower(account_hash);
    return {true, true};
  });
}

}  // namespace

std::optional<DiscoveryBody> DiscoveryBody::decode(std::span<const std::uint8_t> body) {
  auto v = json_document::parse_whole(body, kMaxDepth);
  if (!v) return std::nullopt;
  auto m = json_document::members_of(*v);
  if (!m) return std::nullopt;
  const auto* list = json_document::member(*m, "vaults");
  if (list == nullptr || list->as_array() == nullptr) return std::nullopt;
  DiscoveryBody out;
  out.vaults.reserve(list->as_array()->size());
  for (const auto& e : *list->as_array()) {
    auto rm = json_document::members_of(e);
    if (!rm) return std::nullopt;
    const auto* acct = json_document::member(*rm, "account_hash_hex");
    const auto* role = json_document::member(*rm, "role");
    if (acct == nullptr || acct->as_string() == nullptr || role == nullptr || role->as_string() == nullptr)
      return std::nullopt;
    out.vaults.push_back({*acct->as_string(), *role->as_string()});
  }
  return out;
}

kelo::Result<std::string, SyncDeviceError> endpoint_url(const HostCtx& host, const kelo_format::VaultIo& io) {
  return person_account::endpoint_from_host(host, io);
}

kelo::Result<BoundToken, SyncDeviceError> person_plane(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto person = person_account::person_bearer(host, io);
  if (!person && person.error() == SyncDeviceError::NotEnrolled)
    return kelo::err(SyncDeviceError::PersonSessionRequired);
  return person;
}

kelo::Result<std::vector<DiscoveryRow>, SyncDeviceError> discovery_request(const transport::SyncTransport& t,
                                                                           std::string_view token) {
  auto r = t.request(HttpMethod::Get, "/b2b/vaults", {}, token);
  if (!r) return kelo::err(SyncDeviceError::Transport);
  if (r->status == 401) return kelo::err(SyncDeviceError::Unauthenticated);
  if (r->status == 503) return kelo::err(SyncDeviceError::NotConfigured);
  if (r->status != 200) return kelo::err(SyncDeviceError::Transport);
  auto body = DiscoveryBody::decode(r->body);
  if (!body) return kelo::err(SyncDeviceError::Transport);
  return std::move(body->vaults);
}

kelo::Result<std::vector<DiscoveryRow>, SyncDeviceError> discover_bindings(const BoundToken& person) {
  return person_account::with_transport(person.endpoint_url, [&](const transport::SyncTransport& t) {
    return discovery_request(t, person.token_hex.view());
  });
}

std::optional<VaultId> local_vault_for_namespace(const HostCtx& host, const kelo_format::VaultIo& io,
                                                 const Id16& account_hash) {
  auto found = local_vault(host, io, account_hash);
  if (!found) return std::nullopt;
  return found->id;
}

std::optional<VaultId> materialise_vault(kelo::runtime::Runtime& rt, const HostCtx& host,
                                         const kelo_format::VaultIo& io, const Id16& account_hash) {
  auto url = endpoint_url(host, io);
  if (!url) return std::nullopt;
  const std::string acct = kelo::hex::encode_lower(account_hash);
  auto meta = person_account::on_blocking_pool(rt, [&] {
    return person_account::with_transport(
        *url, [&](const transport::SyncTransport& t) { return person_account::fetch_vault_meta_request(t, acct); });
  });
  if (!meta || !enroll::validate_fetched_meta(*meta, account_hash) || !meta_kind::is_person_born(*meta))
    return std::nullopt;
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  const auto ceiling = host.max_kdf_memory_kib();
  if (!parsed || (ceiling && parsed->kdf_params.memory_kib > *ceiling)) return std::nullopt;

  const VaultId id = VaultId::mint();
  auto root = paths::vault_dir_for_id_from_host_io(host, io, id);
  if (!root || !io.create_dir_all(*root)) return std::nullopt;
  if (!io.write(*root / "vault.meta", std::move(*meta), kelo_format::WriteOptions{false, true, false}))
    return std::nullopt;
  auto named = state::update_sync_state(io, *root, [&](state::SyncState& s) -> state::Change<bool> {
    s.namespace_hex = acct;
    return {true, true};
  });
  if (!named) return std::nullopt;
  return id;
}

kelo::Result<std::vector<PersonVaultRow>, SyncDeviceError> list_person_vaults(kelo::runtime::Runtime& rt,
                                                                              const HostCtx& host,
                                                                              const kelo_format::VaultIo& io) {
  auto person = person_plane(host, io);
  if (!person) return kelo::err(person.error());
  auto rows = person_account::on_blocking_pool(rt, [&] { return discover_bindings(*person); });
  if (!rows) return kelo::err(rows.error());

  std::vector<PersonVaultRow> out;
  out.reserve(rows->size());
  std::size_t attempts = 0;
  for (auto& row : *rows) {
    PersonVaultRow answer{std::move(row.account_hash_hex), std::move(row.role), std::nullopt};
    if (const auto hash = devices::hex16(answer.account_hash_hex)) {
      if (auto found = local_vault(host, io, *hash)) {
        record_namespace(io, found->root, *hash);
        answer.vault_id = found->id.to_string();
      } else if (attempts < kMaterialiseBudget) {
        ++attempts;
        if (auto made = materialise_vault(rt, host, io, *hash)) answer.vault_id = made->to_string();
      }
    }
    out.push_back(std::move(answer));
  }
  return out;
}

std::string person_vaults_json_text(const std::vector<PersonVaultRow>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"account_hash_hex", r.account_hash_hex},
                   {"role", r.role},
                   {"vault_id", r.vault_id ? nlohmann::ordered_json(*r.vault_id) : nlohmann::ordered_json(nullptr)}});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelo_core::plugins::sync::person_discovery
