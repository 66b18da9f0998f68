// Joining an existing account from this device (see sync.hpp).
#include "plugins/sync/account/join.hpp"

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/net/tls_transport.hpp"
#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "kelo_core/plugins/vault_open/unlock.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::join {

namespace {

namespace fs = std::filesystem;
using transport::TransportError;
using MetaVersion = protocol::vault_meta_v0_2::MetaVersion;

// The bytes of one served vault.meta: far below the transport's cap, and
// anything longer is no vault metadata.
constexpr std::size_t kMaxServedMetaBytes = 1 << 20;

// A root key paired with the AAD version of the vault.meta on disk, because join_login is given
// both.
struct OpenedVault {
  Key32 root_key;
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_1;
};

protocol::aead::AadVersion aad_version_of(MetaVersion v) noexcept {
  return v == MetaVersion::V0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
}

// The container opened with the credential, which it consumes: the unlock
// for a password, the recovery for a phrase. Every refusal is BadRequest.
kelo::Result<OpenedVault, SyncDeviceError> open_joined_vault(const CommandEnv& env,
                                                            const vault_unlock::UnlockNeighbours& neighbours,
                                                            const fs::path& meta_path, const VaultId& id,
                                                            kelo::SecretString credential, bool recovery) {
  // The two openings leave the key in different places of the shared state: recovery in the
  // recovering slot of this id, a password unlock in the unlocked slot, which is not keyed by id.
  // That is why only the password branch compares the active vault first.
  std::optional<Key32> root;
  if (recovery) {
    if (!vault_recover::recover_with_phrase_with_path(env, meta_path, id, std::move(credential)))
      return kelo::err(SyncDeviceError::BadRequest);
    root = env.state.peek_recovering_root_key_clone(id);
  } else {
    if (!vault_unlock::unlock_with_credential(env, neighbours, meta_path, id,
                                              vault_unlock::PasswordCredential{std::move(credential)}))
      return kelo::err(SyncDeviceError::BadRequest);
    // Another unlock may have displaced it meanwhile.
    if (env.state.active_vault_id() == id) root = env.state.peek_unlocked_root_key_clone();
  }
  // The credential was accepted but its key is no longer there to copy, for example because
  // another vault became active in between. That is Internal, so it is not mistaken for a wrong
  // password or phrase.
  if (!root) return kelo::err(SyncDeviceError::Internal);
  // The generation of the file the keys came from, which may be an older
  // copy of this account's that the container already held.
  const auto bytes = env.io.read(meta_path);
  if (!bytes) return kelo::err(SyncDeviceError::Internal);
  const auto version = protocol::vault_meta_v0_2::meta_version_of(*bytes);
  if (!version) return kelo::err(SyncDeviceError::Internal);
  return OpenedVault{std::move(*root), aad_version_of(*version)};
}

// Two results are nested here: the outer one says whether the blocking task ran at all, the inner
// one how the request ended. The lambda captures by reference, which relies on run_blocking
// handing back its result before this function returns.
kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_meta(kelo::runtime::Runtime& runtime,
                                                                   const std::string& url,
                                                                   const std::string& account_hex) {
  auto joined = runtime.run_blocking([&]() -> kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> {
    auto built = http_transport::build_transport(url);
    if (!built) return kelo::err(SyncDeviceError::Transport);
    auto fetched =
        (*built)->request(transport::HttpMethod::Get, "/vault.meta?account=" + account_hex, {}, std::nullopt);
    if (!fetched) return kelo::err(SyncDeviceError::Transport);
    // Any status but 200 gives the same answer, so a 404 and a 500 both arrive at the caller as
    // DeviceNotFound.
    if (fetched->status != 200) return kelo::err(SyncDeviceError::DeviceNotFound);
    // The limit itself still passes: 1048576 bytes are accepted, 1048577 are refused.
    if (fetched->body.size() > kMaxServedMetaBytes) return kelo::err(SyncDeviceError::Internal);
    return std::move(fetched->body);
  });
  if (!joined) return kelo::err(SyncDeviceError::Internal);
  return std::move(*joined);
}

// Removes the container this join made when the credential was refused.
void remove_minted_container(const kelo_format::VaultIo& io, const fs::path& container) {
  // A failed removal is only logged, so the caller still returns the error that made the join
  // fail.
  if (auto removed = io.remove_dir_all(container); !removed)
    kelo::log::warn(kJoinLogTarget, "a refused credential left the container it minted behind",
                    {{"stage", "join_cleanup"},
                     {"event", "orphan_container_left"},
                     {"error", kelo_format::to_string(removed.error())}});
}

// A password join displaced the vault that was open: its features are torn
// down whatever happens after, since its keys are gone already.
struct SwitchFinisher {
  // Held by reference, so the finisher must not outlive the environment of the join. The prior id
  // has to be taken before the unlock, which changes the active vault.
  const CommandEnv& env;
  std::optional<VaultId> prior;
  VaultId target;
  bool armed = false;
  // Runs on each return taken while armed is true, which spares the error paths after the unlock a
  // call of their own.
  ~SwitchFinisher() {
    if (armed) vault_unlock::finish_vault_switch(env.state, env.hooks, prior, target);
  }
};

}  // namespace

// An ordered object keeps the keys in the order they are assigned here. The fingerprint key is
// present in each answer and is null.
std::string join_result_json_text(const JoinResult& r) {
  nlohmann::ordered_json j;
  j["vault_id"] = r.vault_id;
  j["pending"] = r.pending;
  j["fingerprint"] = nullptr;
  j["device_id_hex"] = r.device_id_hex;
  j["needs_password_reset"] = r.needs_password_reset;
  return j.dump();
}

kelo::Result<void, TransportError> verify_join_tls(kelo::runtime::Runtime& runtime, std::string_view endpoint_url) {
  if (!config::validate_endpoint_url(endpoint_url)) return kelo::err(TransportError::BadRequest);
  const auto parsed = http_transport::parse_endpoint(endpoint_url);
  if (!parsed) return kelo::err(TransportError::BadRequest);
  // Without TLS there is no handshake to check, so a URL of another scheme that passed the
  // validation above counts as reachable.
  if (parsed->scheme != "https") return {};
  auto joined = runtime.run_blocking([&parsed] {
    const tls_transport::TlsTransport t(parsed->host, parsed->port);
    return t.verify_endpoint();
  });
  if (!joined) return kelo::err(TransportError::Network);
  // The handshake's own error is passed on unchanged, because the join reports Tls as TlsFailure
  // and everything else as Transport.
  return *joined;
}

kelo::Result<bool, SyncDeviceError> write_bootstrap_meta(const kelo_format::VaultIo& io, const fs::path& meta_path,
                                                         std::span<const std::uint8_t> meta,
                                                         const enroll::Id16& account_hash) {
  const kelo_format::Bytes bytes(meta.begin(), meta.end());
  // The write is tried first and the reason for a failure is looked up afterwards. Asking for
  // existence first would leave a gap in which another writer could create the file.
  auto written = io.write(meta_path, bytes, {false, true, false});
  if (written) return false;
  const auto exists = io.exists(meta_path);
  // With no file in place, or no answer about it, the failure was a real write error. Only when a
  // file is there does its content decide what happens.
  if (!exists || !*exists) {
    kelo::log::error(kJoinLogTarget, "join_account: vault.meta write failed",
                     {{"stage", "meta_write"}, {"io_failure_kind", kelo_format::to_string(written.error())}});
    return kelo::err(SyncDeviceError::Internal);
  }
  const auto existing = io.read(meta_path);
  if (!existing) return kelo::err(SyncDeviceError::Internal);
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*existing);
  if (!parsed) {
    kelo::log::warn(kJoinLogTarget, "join_account: the local vault.meta does not parse; replacing it with the server's",
                    {{"stage", "meta_write"}, {"event", "replacing_unparseable_meta"}});
    // This write uses the ordinary vault file options, since here a file is meant to be replaced.
    // The answer is false because the disk now holds the served bytes, just as after a first
    // write.
    if (!io.write(meta_path, bytes, kelo_format::WriteOptions::vault_file())) return kelo::err(SyncDeviceError::Internal);
    return false;
  }
  // The local file stays even when the served bytes differ from it. The true answer tells the join
  // that the served copy is not what the disk holds.
  if (parsed->account_number_hash.bytes == account_hash) {
    kelo::log::info(kJoinLogTarget, "join_account: container exists for this account; re-authenticating",
                    {{"stage", "meta_write"}, {"event", "already_bootstrapped"}});
    return true;
  }
  kelo::log::warn(kJoinLogTarget, "join_account refused: this container already holds a different account",
                  {{"stage", "meta_write"}, {"event", "account_mismatch"}});
  return kelo::err(SyncDeviceError::AccountMismatch);
}

// Joins in a fixed order: reach the server, fetch and check the metadata, write it into the
// container, open the vault with the credential, log in, record the identity, then set the
// endpoint. Nothing is written before the served metadata has passed its checks. A refused
// credential removes a container this call minted, while a failure from the login onwards leaves
// the container in place.
kelo::Result<JoinResult, SyncDeviceError> join_account_from_host(const CommandEnv& env,
                                                                 const vault_unlock::UnlockNeighbours& neighbours,
                                                                 JoinRequest request, const VaultId& vault_id) {
  // Only the credential is moved out; the url reference, the account number and the recovery flag
  // are still read from request further down.
  kelo::SecretString credential = std::move(request.credential);
  const std::string& url = request.server_url;
  // The typed server is only used for this join's own requests until the
  // join succeeded; the device-wide setting stays as it is.
  if (auto reachable = verify_join_tls(env.runtime, url); !reachable)
    return kelo::err(reachable.error() == TransportError::Tls ? SyncDeviceError::TlsFailure
                                                              : SyncDeviceError::Transport);
  // The origin is stored with the identity and token later; deriving it here makes an unusable URL
  // fail before anything is fetched.
  const auto origin = http_transport::endpoint_origin(url);
  if (!origin) return kelo::err(SyncDeviceError::Transport);

  const auto number =
      protocol::account_number::parse_account_number(enroll::trim_unicode_space(request.account_number));
  if (!number) return kelo::err(SyncDeviceError::BadRequest);
  const enroll::Id16 account_hash = number->hash.bytes;
  const std::string account_hex = kelo::hex::encode_lower(account_hash);

  std::vector<std::uint8_t> served;
  KELO_TRY(served, fetch_meta(env.runtime, url, account_hex));
  if (auto valid = enroll::validate_fetched_meta(served, account_hash); !valid) return kelo::err(valid.error());
  // The server is not trusted yet: its memory cost must fit this host
  // before anything is created.
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(served);
  if (!parsed) return kelo::err(SyncDeviceError::Internal);
  if (auto fits = enroll::check_kdf_host_capability(parsed->kdf_params, env.host.max_kdf_memory_kib()); !fits)
    return kelo::err(fits.error());

  const auto container = paths::vault_dir_for_id_from_host_io(env.host, env.io, vault_id);
  if (!container) return kelo::err(SyncDeviceError::Internal);
  const fs::path meta_path = *container / "vault.meta";
  const auto present = env.io.exists(meta_path);
  // This has to be known before the bootstrap write, because afterwards the file exists either way
  // and a new container could not be told from an old one.
  const bool minted = !present || !*present;
  bool already = false;
  KELO_TRY(already, write_bootstrap_meta(env.io, meta_path, served, account_hash));

  // Built before the unlock so that prior names the vault that was open until now. The flag armed
  // stays false, so a refused credential triggers no switch.
  SwitchFinisher finisher{env, env.state.active_vault_id(), vault_id};
  OpenedVault opened;
  {
    auto result = open_joined_vault(env, neighbours, meta_path, vault_id, std::move(credential), request.recovery);
    if (!result) {
      // A container that was already there stays, since it may hold the user's vault from an
      // earlier join.
      if (minted) remove_minted_container(env.io, *container);
      return kelo::err(result.error());
    }
    opened = std::move(*result);
  }
  // From here on a password join has replaced the open vault, so each error return below must
  // still finish the switch. Recovery does not arm it.
  finisher.armed = !request.recovery;

  auto login = env.runtime.run_blocking([&] {
    return enroll::join_login(url, account_hash, opened.root_key.span(), opened.version, request.recovery);
  });
  // The login was the last use of the key. It is overwritten before the result is examined, so the
  // error returns below do not keep it for longer.
  opened.root_key = Key32();
  if (!login) return kelo::err(SyncDeviceError::Internal);
  if (!*login) return kelo::err(login->error());
  // A reference into login, and the identity write below holds spans into done.token and served.
  // All of them must stay alive and unchanged until record_identity_and_token returns.
  auto& done = **login;

  enroll::IdentityWrite write{account_hex, done.device_id_hex, *origin, std::nullopt, std::nullopt};
  if (done.token) write.token = std::span<const std::uint8_t>(*done.token);
  // The served bytes become the baseline only if they are what the container holds. With already
  // true the older local file was kept, and recording the served copy would describe a file that
  // is not on disk.
  if (!already) write.baseline_meta = std::span<const std::uint8_t>(served);
  if (auto ok = enroll::record_identity_and_token(env.io, *container, write, "join"); !ok)
    return kelo::err(ok.error());
  // Comes after the identity and token are stored, so a join that fails earlier does not point the
  // device at a server it has no login for.
  if (!config::set_endpoint(url, std::nullopt, std::nullopt, env.host, env.io))
    return kelo::err(SyncDeviceError::NotConfigured);

  if (!request.recovery) {
    // Disarmed before the explicit call, otherwise the destructor would finish the same switch a
    // second time. The call is made here because the old vault's teardown has to come before the
    // new vault's post-unlock work, and the destructor would run after it.
    finisher.armed = false;
    vault_unlock::finish_vault_switch(env.state, env.hooks, finisher.prior, vault_id);
    vault_unlock::run_post_unlock_pipeline(env.host, env.state, env.hooks, env.io, neighbours.services);
  }
  // Without a token there is no signal; the join still succeeds, and its answer says through
  // pending whether approval is outstanding.
  if (done.token) env.hooks.bump_local_change();
  // The second value is pending, the opposite of approved, and the last is needs_password_reset. A
  // phrase join that is not yet approved therefore answers true for both.
  return JoinResult{vault_id.to_string(), !done.approved, done.device_id_hex, request.recovery};
}

kelo::Result<JoinResult, SyncDeviceError> sync_join_account_with_neighbours(
    const CommandEnv& env, const vault_unlock::UnlockNeighbours& neighbours, JoinRequest request) {
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) {
    // On this path the credential is not handed on to the join, so it is wiped here at once.
    request.credential.wipe();
    return kelo::err(SyncDeviceError::Internal);
  }
  const VaultId id = vault_registry::mint_unique_vault_id(*data_dir);
  return join_account_from_host(env, neighbours, std::move(request), id);
}

}  // namespace kelo_core::plugins::sync::join
