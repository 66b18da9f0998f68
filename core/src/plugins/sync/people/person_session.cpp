#include "plugins/sync/people/person_session.hpp"

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/device_identity.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/person_setup.hpp"
#include "plugins/sync/people/person_vault_carrier.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

namespace fs = std::filesystem;
using account::PersonIdentityError;
using kelo_format::IoFailureKind;

constexpr std::string_view kSessionLogTarget = "kelo_core::plugins::sync::person_account";

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The code person-auth.json's person id and public keys name; none when
// either does not decode.
std::optional<std::string> recorded_identity_code(const person_auth::PersonAuth& auth) {
  const auto person = devices::hex16(trim_ascii(auth.person_id_hex));
  if (!person) return std::nullopt;
  auto half = protocol::person_key::PersonPublicHalf::from_parts_hex(auth.kem_ek_hex, auth.ed_pk_hex, auth.mldsa_vk_hex);
  if (!half) return std::nullopt;
  return invite::encode_person_identity_code(*person, *half);
}

// The code of the unlocked pair, stored when the vault's state lacks it or
// names another; an unreadable state is left alone.
void store_own_identity_code(const kelo_format::VaultIo& io, const fs::path& root, const std::string& code) {
  (void)state::update_sync_state(io, root, [&](state::SyncState& s) {
    const bool differs = s.own_identity_code != code;
    if (differs) s.own_identity_code = code;
    return state::Change<bool>{true, differs};
  });
}

void run_before_install(const CommandEnv& env) {
  if (env.before_install && *env.before_install) (*env.before_install)();
}

kelo::Result<PersonUnlockView, SyncDeviceError> unlock_on_blocking_pool(const CommandEnv& env,
                                                                        const PersonSessionServices& services,
                                                                        std::string_view phrase) {
  const kelo::SecretString normalized = protocol::phrase::normalize_user_phrase(phrase);
  const auto generation = env.state.person_session_generation();

  auto opened = account::unlock_person_identity(env.host, env.io, normalized.view(), services.cost);
  if (!opened) return kelo::err(identity_open_error(opened.error()));
  std::optional<std::vector<std::uint8_t>> transition = std::move(opened->transition);
  if (!transition) {
    auto pending = account::read_pending_person_key_transition(env.host, env.io);
    if (!pending) return kelo::err(SyncDeviceError::Transport);
    transition = std::move(*pending);
  }

  const Id16 person_id = protocol::kdf::person_id_hash(normalized.bytes());
  const auto& pair = opened->pair;
  const auto half = pair.public_half();
  PersonUnlockView view{kelo::hex::encode_lower(pair.fingerprint()), kelo::hex::encode_lower(person_id),
                        invite::encode_person_identity_code(person_id, half)};

  auto profile = derive_person_profile_key(env.host, env.io, env.state, normalized.view());
  person_vault_carrier::refresh_carrier_best_effort(env.host, env.io, env.state, person_id, pair);

  run_before_install(env);
  PersonSessionInstall install{
      .pending_key_transition =
          transition ? std::optional<std::string>(std::string(transition->begin(), transition->end())) : std::nullopt,
      .key_pair = copy_key_pair(pair),
      .person_id = person_id,
      .profile = std::move(profile)};
  if (!env.state.install_person_session_if_generation(std::move(install), generation))
    return kelo::err(SyncDeviceError::Transport);

  if (const auto data = env.host.app_data_dir()) {
    const auto root = paths::active_vault_root_from_base(*data, env.state.active_vault_id());
    store_own_identity_code(env.io, root, view.identity_code);
    (void)adopt_person_device_identity_best_effort(env.host, env.io, root);
    if (services.account) services.account->claim_own_binding_best_effort(env.host, env.io, env.state, root);
  }

  if (!refresh_person_auth_public_material(env.host, env.io, person_id, pair)) {
    (void)env.state.clear_person_session_if_generation(generation + 1);
    return kelo::err(SyncDeviceError::Transport);
  }
  return view;
}

}  // namespace

std::string person_unlock_json_text(const PersonUnlockView& v) {
  nlohmann::ordered_json j;
  j["fingerprint_hex"] = v.fingerprint_hex;
  j["person_id_hex"] = v.person_id_hex;
  j["identity_code"] = v.identity_code;
  return j.dump();
}

std::optional<PersonProfile> derive_person_profile_key(const HostCtx& host, const kelo_format::VaultIo& io,
                                                       const VaultRuntimeState& state,
                                                       std::string_view normalized_phrase) {
  const auto data = host.app_data_dir();
  if (!data) return std::nullopt;
  const auto root = paths::active_vault_root_from_base(*data, state.active_vault_id());
  const auto bytes = io.read(root / "vault.meta");
  if (!bytes) return std::nullopt;
  const auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes);
  if (!meta) return std::nullopt;
  const std::span<const std::uint8_t> phrase(reinterpret_cast<const std::uint8_t*>(normalized_phrase.data()),
                                             normalized_phrase.size());
  const auto person_id = protocol::kdf::person_id_hash(phrase);
  const Id16 profile_id = protocol::kdf::person_profile_id(person_id, meta->account_number_hash.bytes);
  auto key = protocol::kdf::derive_person_vault_profile_key(phrase, profile_id, meta->kdf_params);
  if (!key) return std::nullopt;
  return PersonProfile{profile_id, std::move(*key)};
}

kelo::Result<void, SyncDeviceError> refresh_person_auth_public_material(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const Id16& person_id,
                                                                        const PersonKeyPair& pair) {
  const auto path = person_auth::person_auth_path(host, io);
  if (!path) return kelo::err(SyncDeviceError::Transport);
  auto read = person_auth::read_person_auth(io, *path);
  if (!read) return kelo::err(SyncDeviceError::Transport);
  if (!*read) return {};
  auto& record = **read;
  record.person_id_hex = kelo::hex::encode_lower(person_id);
  record.kem_ek_hex = kelo::hex::encode_lower(pair.kem_ek());
  record.ed_pk_hex = kelo::hex::encode_lower(pair.ed_pk());
  record.mldsa_vk_hex = kelo::hex::encode_lower(pair.mldsa_vk());
  if (!person_auth::write_person_auth(io, *path, record)) return kelo::err(SyncDeviceError::Transport);
  return {};
}

kelo::Result<void, SyncDeviceError> forget_person_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                            const device_binding::DeviceKeyStore* key_store) {
  if (const auto dir = person_vault_carrier::carrier_dir(host)) {
    if (auto removed = io.remove_dir_all(*dir); !removed && removed.error() != IoFailureKind::NotFound)
      return kelo::err(SyncDeviceError::Internal);
  }
  if (!account::delete_sealed_file(host, io)) return kelo::err(SyncDeviceError::BadRequest);
  if (const auto auth = person_auth::person_auth_path_for_read(host)) {
    if (auto removed = io.remove_file(*auth); !removed && removed.error() != IoFailureKind::NotFound)
      return kelo::err(SyncDeviceError::BadRequest);
  }
  if (key_store) key_store->destroy();
  if (const auto config = host.app_config_dir()) {
    if (!device_key_pin::wipe(io, *config))
      kelo::log::warn(kSessionLogTarget, "identity forgotten; the PIN-sealed device key could not be removed",
                      {{"stage", "device_key_pin_wipe"}, {"error_kind", "WipeFailed"}});
  }
  if (const auto marker = person_auth::identity_marker_path(host)) (void)io.remove_file(*marker);
  return {};
}

bool adopt_person_device_identity_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                              const fs::path& root) {
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return false;
  auto read = person_auth::read_person_auth(io, *path);
  if (!read || !*read) return false;
  const auto& auth = **read;
  const auto device = devices::hex16(trim_ascii(auth.device_id_hex));
  if (!device) return false;
  const auto code = recorded_identity_code(auth);
  auto adopted = state::update_sync_state(io, root, [&](state::SyncState& s) {
    bool changed = false;
    if (!s.device_id_hex) {
      s.device_id_hex = kelo::hex::encode_lower(*device);
      changed = true;
    }
    if (code && s.own_identity_code != code) {
      s.own_identity_code = code;
      changed = true;
    }
    return state::Change<bool>{true, changed};
  });
  return adopted.has_value();
}

kelo::Result<PersonUnlockView, SyncDeviceError> unlock_person_session(const CommandEnv& env,
                                                                      const PersonSessionServices& services,
                                                                      std::string_view phrase) {
  return on_blocking_pool(env.runtime, [&] { return unlock_on_blocking_pool(env, services, phrase); });
}

kelo::Result<void, SyncDeviceError> lock_person_session(const CommandEnv& env, const PersonSessionServices& services,
                                                        bool forget) {
  (void)env.state.clear_person_session();
  if (!forget) {
    env.state.set_person_locked(true);
    return {};
  }
  return on_blocking_pool(env.runtime, [&] { return forget_person_from_host(env.host, env.io, services.key_store); });
}

kelo::Result<PersonUnlockView, SyncDeviceError> sync_person_unlock_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const device_binding::DeviceKeyStore* key_store,
    const kelo::SecretString& phrase) {
  return unlock_person_session(env, {account, key_store, {}}, phrase.view());
}

kelo::Result<void, SyncDeviceError> sync_person_lock(const CommandEnv& env, bool forget) {
  return lock_person_session(env, {nullptr, &device_binding::secret_service_device_key_store(), {}}, forget);
}

}  // namespace kelo_core::plugins::sync::person_account

namespace kelo_core::plugins::sync::person_vault_carrier {

vault_migrate::b2b::CarrierRefresher& migration_carrier_refresher() {
  static CoreCarrierRefresher refresher;
  return refresher;
}

}  // namespace kelo_core::plugins::sync::person_vault_carrier

// The person services' adoption, which needs the session of this room (the
// record's reader sits below it, in the account room).
namespace kelo_core::plugins::sync::person_auth {

void CorePersonServices::adopt_person_device_identity_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& root) {
  (void)person_account::adopt_person_device_identity_best_effort(host, io, root);
}

}  // namespace kelo_core::plugins::sync::person_auth
