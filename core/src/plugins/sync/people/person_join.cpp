#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/join.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/person_setup.hpp"
#include "plugins/sync/people/person_vault_carrier.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/kdf.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

namespace fs = std::filesystem;
using account::PersonIdentityError;

constexpr std::string_view kPersonJoinLogTarget = "kelo_core::plugins::sync::person_account";

void set_public_material(person_auth::PersonAuth& record, const std::string& person_hex, const PersonKeyPair& pair) {
  record.person_id_hex = person_hex;
  record.kem_ek_hex = kelo::hex::encode_lower(pair.kem_ek());
  record.ed_pk_hex = kelo::hex::encode_lower(pair.ed_pk());
  record.mldsa_vk_hex = kelo::hex::encode_lower(pair.mldsa_vk());
}

// True when no identity is sealed here (no file, or an erased one); a file
// that cannot be read counts as an identity, so it is never touched.
bool no_identity_sealed(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = account::sealed_path(host);
  if (!path) return false;
  auto bytes = io.read(*path);
  if (!bytes) return bytes.error() == kelo_format::IoFailureKind::NotFound;
  return account::is_erased_frame(*bytes);
}

// A setup that sealed a new pair and then failed erases it again, so the
// next setup is not refused for an identity whose phrase nobody saw; only
// while the file still opens under this setup's phrase.
void erase_unshown_identity(const HostCtx& host, const kelo_format::VaultIo& io, bool created,
                            std::string_view normalized_phrase) {
  if (!created) return;
  if (!account::open_person_identity_without_mutation(host, io, normalized_phrase)) return;
  if (!account::delete_sealed_file(host, io))
    kelo::log::warn(kPersonJoinLogTarget, "the setup failed and its new person key pair could not be erased",
                    {{"stage", "setup_rollback"}});
}

void offer_for_publishing(const CommandEnv& env) {
  if (env.publish_if_due == nullptr) return;
  const auto root = paths::active_vault_root_io_from_host(env.host, env.state.active_vault_id());
  if (!root) {
    kelo::log::warn(kPersonJoinLogTarget,
                    "registered the identity but the active vault root did not resolve, so the publish was left to "
                    "the next push cycle",
                    {{"stage", "publish_if_due"}});
    return;
  }
  if (auto published = env.publish_if_due->publish_if_due(env.host, env.io, *root); !published)
    kelo::log::warn(kPersonJoinLogTarget, "registered the identity but could not publish this vault; the next push cycle retries",
                    {{"stage", "publish_if_due"}, {"error", to_string(published.error())}});
}

kelo::Result<PersonSetupView, SyncDeviceError> create_blocking(const CommandEnv& env,
                                                               const PersonSetupServices& services) {
  auto generated = protocol::phrase::generate_recovery_phrase();
  if (!generated) return kelo::err(SyncDeviceError::Internal);
  const kelo::SecretString joined = generated->join_normalized();
  const kelo::SecretString normalized = protocol::phrase::normalize_user_phrase(joined.view());
  const Id16 person_id = protocol::kdf::person_id_hash(normalized.bytes());
  const auto generation = env.state.person_session_generation();

  const bool created = no_identity_sealed(env.host, env.io);
  auto opened = account::unlock_person_identity(env.host, env.io, normalized.view(), services.cost);
  if (!opened) {
    switch (opened.error()) {
      case PersonIdentityError::Invalid:
        return kelo::err(SyncDeviceError::AlreadyHeldIdentity);
      case PersonIdentityError::EmptyPhrase:
        return kelo::err(SyncDeviceError::Internal);
      case PersonIdentityError::Io:
      case PersonIdentityError::Internal:
        break;
    }
    return kelo::err(SyncDeviceError::Transport);
  }
  const auto& pair = opened->pair;
  const std::string person_hex = kelo::hex::encode_lower(person_id);
  PersonSetupView view{joined.clone(), kelo::hex::encode_lower(pair.fingerprint()), person_hex,
                       invite::encode_person_identity_code(person_id, pair.public_half()), false};
  person_auth::PersonAuth record;
  set_public_material(record, person_hex, pair);

  auto fail = [&](SyncDeviceError e) {
    erase_unshown_identity(env.host, env.io, created, normalized.view());
    return kelo::err(e);
  };

  person_vault_carrier::refresh_carrier_best_effort(env.host, env.io, env.state, person_id, pair);
  const auto path = person_auth::person_auth_path(env.host, env.io);
  if (!path) return fail(SyncDeviceError::Internal);
  if (auto written = install_session_and_write(env, generation, *opened, person_id, *path, record); !written)
    return fail(written.error());
  person_auth::mark_identity_created(env.host, env.io);
  offer_for_publishing(env);
  return view;
}

kelo::Result<PersonSetupView, SyncDeviceError> recover_blocking(const CommandEnv& env,
                                                                const PersonSetupServices& services,
                                                                std::string_view phrase) {
  const kelo::SecretString normalized = protocol::phrase::normalize_user_phrase(phrase);
  const Id16 person_id = protocol::kdf::person_id_hash(normalized.bytes());
  const auto generation = env.state.person_session_generation();

  auto opened = account::unlock_person_identity(env.host, env.io, normalized.view(), services.cost);
  if (!opened) return kelo::err(identity_open_error(opened.error()));
  const auto& pair = opened->pair;
  const std::string person_hex = kelo::hex::encode_lower(person_id);
  PersonSetupView view{std::nullopt, kelo::hex::encode_lower(pair.fingerprint()), person_hex,
                       invite::encode_person_identity_code(person_id, pair.public_half()), false};

  const auto path = person_auth::person_auth_path(env.host, env.io);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto existing = person_auth::read_person_auth(env.io, *path);
  if (!existing) return kelo::err(SyncDeviceError::Internal);
  person_auth::PersonAuth record;
  if (*existing) {
    record = std::move(**existing);
    carry_device_facts(record, person_hex);
  }
  set_public_material(record, person_hex, pair);

  person_vault_carrier::refresh_carrier_best_effort(env.host, env.io, env.state, person_id, pair);
  if (auto written = install_session_and_write(env, generation, *opened, person_id, *path, record); !written)
    return kelo::err(written.error());
  person_auth::mark_identity_created(env.host, env.io);
  return view;
}

// The stored configuration; an absent or unreadable one is none.
std::optional<config::SyncEndpointConfig> stored_config(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = config::config_path_for_read(host);
  if (!path) return std::nullopt;
  auto record = config::read_config(io, *path);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Recovery, then registration with the typed server unless an earlier
// registration of this person still waits for its token.
kelo::Result<PersonJoinView, SyncDeviceError> join_after_check(const CommandEnv& env,
                                                               const PersonSetupServices& services,
                                                               const PersonJoinRequest& request,
                                                               const std::optional<std::string>& invite_code) {
  auto recovered = recover_blocking(env, services, request.phrase.view());
  if (!recovered) return kelo::err(recovered.error());
  PersonJoinView view{recovered->person_id_hex, false};

  const auto path = person_auth::person_auth_path(env.host, env.io);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto existing = person_auth::read_person_auth(env.io, *path);
  if (!existing) return kelo::err(SyncDeviceError::Internal);
  auto& record = *existing;
  if (record && record->registered && record->token_hex.empty() && record->person_id_hex == view.person_id_hex) {
    if (!record->device_secret_hex) {
      kelo_core::rng::OsRng rng;
      if (ensure_device_credential(env.io, *record, rng)) (void)person_auth::write_person_auth(env.io, *path, *record);
    }
  } else {
    auto registered = person_register_blocking(env, services, request.phrase.view(), false,
                                               RegisterTarget{request.endpoint_url, invite_code});
    if (!registered) return kelo::err(registered.error());
    view.approved = registered->approved;
  }
  return view;
}

}  // namespace

void carry_device_facts(person_auth::PersonAuth& record, std::string_view person_id_hex) {
  if (record.person_id_hex == person_id_hex) return;
  record.token_hex = kelo::SecretString();
  record.token_origin.reset();
  record.device_id_hex.clear();
  record.registered = false;
  record.device_secret_hex.reset();
  record.device_salt_hex.reset();
  record.device_iterations.reset();
}

kelo::Result<PersonSetupView, SyncDeviceError> person_recover_identity_from_host(const CommandEnv& env,
                                                                                 const PersonSetupServices& services,
                                                                                 std::string_view phrase) {
  return on_blocking_pool(env.runtime, [&] { return recover_blocking(env, services, phrase); });
}

kelo::Result<PersonSetupView, SyncDeviceError> person_create_identity_from_host(const CommandEnv& env,
                                                                                const PersonSetupServices& services) {
  return on_blocking_pool(env.runtime, [&] { return create_blocking(env, services); });
}

kelo::Result<PersonSetupView, SyncDeviceError> person_setup_from_host(const CommandEnv& env,
                                                                      const PersonSetupServices& services,
                                                                      const std::optional<kelo::SecretString>& phrase) {
  if (phrase) return person_recover_identity_from_host(env, services, phrase->view());
  return person_create_identity_from_host(env, services);
}

kelo::Result<PersonJoinView, SyncDeviceError> person_join_device_from_host(const CommandEnv& env,
                                                                           const PersonSetupServices& services,
                                                                           const PersonJoinRequest& request) {
  const auto person_id = devices::hex16(enroll::trim_unicode_space(request.person_id_hex));
  if (!person_id) return kelo::err(SyncDeviceError::BadRequest);

  auto secret = on_blocking_pool(env.runtime, [&]() -> kelo::Result<kelo::SecretArray<32>, SyncDeviceError> {
    const kelo::SecretString normalized = protocol::phrase::normalize_user_phrase(request.phrase.view());
    if (protocol::kdf::person_id_hash(normalized.bytes()) != *person_id)
      return kelo::err(SyncDeviceError::PersonMismatch);
    auto derived = protocol::kdf::derive_person_server_auth_key(normalized.bytes(), *person_id,
                                                                protocol::types::PERSON_KDF_PARAMS);
    if (!derived) return kelo::err(SyncDeviceError::Internal);
    return std::move(*derived);
  });
  if (!secret) return kelo::err(secret.error());

  if (auto checked = join::verify_join_tls(env.runtime, request.endpoint_url); !checked)
    return kelo::err(checked.error() == transport::TransportError::Tls ? SyncDeviceError::TlsFailure
                                                                       : SyncDeviceError::Transport);

  // The invite code the stored endpoint would end up with, used for this
  // registration before anything is stored.
  const auto stored = stored_config(env.host, env.io);
  const auto invite_code = config::resolve_invite_code(request.invite_code, stored ? stored->endpoint_url : std::nullopt,
                                                       request.endpoint_url,
                                                       stored ? stored->invite_code : std::nullopt);

  auto joined = on_blocking_pool(env.runtime, [&] { return join_after_check(env, services, request, invite_code); });
  if (!joined) return kelo::err(joined.error());

  if (!config::set_endpoint(request.endpoint_url, std::nullopt, request.invite_code, env.host, env.io))
    return kelo::err(SyncDeviceError::NotConfigured);
  env.state.set_pending_claim_secret(secret->span());
  return joined;
}

kelo::Result<PersonJoinView, SyncDeviceError> person_claim_device_from_host(const CommandEnv& env) {
  return on_blocking_pool(env.runtime, [&]() -> kelo::Result<PersonJoinView, SyncDeviceError> {
    const auto path = person_auth::person_auth_path_for_read(env.host);
    if (!path) return kelo::err(SyncDeviceError::Internal);
    auto read = person_auth::read_person_auth(env.io, *path);
    if (!read) return kelo::err(SyncDeviceError::Internal);
    if (!*read) return kelo::err(SyncDeviceError::PersonSessionRequired);
    auto& record = **read;
    if (!record.token_hex.empty()) {
      env.state.clear_pending_claim_secret();
      return PersonJoinView{record.person_id_hex, true};
    }
    const auto person_id = devices::hex16(record.person_id_hex);
    const auto device_id = devices::hex16(record.device_id_hex);
    if (!person_id || !device_id) return kelo::err(SyncDeviceError::Internal);
    auto secret = env.state.clone_pending_claim_secret();
    if (!secret) return kelo::err(SyncDeviceError::PersonSessionRequired);
    const auto config_path = config::config_path_from_host(env.host, env.io);
    if (!config_path) return kelo::err(SyncDeviceError::Internal);
    auto configured = config::read_config(env.io, *config_path);
    if (!configured || !configured->endpoint_url || configured->endpoint_url->empty())
      return kelo::err(SyncDeviceError::NotConfigured);
    const std::string url = *configured->endpoint_url;
    const auto origin = http_transport::endpoint_origin(url);
    if (!origin) return kelo::err(SyncDeviceError::Transport);

    auto outcome = enroll::person_claim_device(url, *person_id, *device_id, std::move(*secret));
    if (!outcome) return kelo::err(outcome.error());
    if (!outcome->approved || outcome->token.empty()) return PersonJoinView{record.person_id_hex, false};

    const auto login_token = token_store::hex_secret(outcome->token);
    record.token_hex = adopt_own_credential(record, url, *person_id, outcome->device_id, login_token.view());
    record.token_origin = *origin;
    record.device_id_hex = kelo::hex::encode_lower(outcome->device_id);
    record.registered = true;
    if (!person_auth::write_person_auth(env.io, *path, record)) return kelo::err(SyncDeviceError::Internal);
    env.state.clear_pending_claim_secret();
    return PersonJoinView{record.person_id_hex, true};
  });
}

// ---- the commands

kelo::Result<PersonSetupView, SyncDeviceError> sync_person_setup(const CommandEnv& env,
                                                                 const std::optional<kelo::SecretString>& phrase) {
  return person_setup_from_host(env, {}, phrase);
}

kelo::Result<PersonSetupView, SyncDeviceError> sync_person_register_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const kelo::SecretString& phrase) {
  return person_register_with_path(env, {account, {}}, phrase.view(), true);
}

kelo::Result<PersonJoinView, SyncDeviceError> sync_person_join_device_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const PersonJoinRequest& request) {
  return person_join_device_from_host(env, {account, {}}, request);
}

kelo::Result<PersonJoinView, SyncDeviceError> sync_person_claim_device(const CommandEnv& env) {
  return person_claim_device_from_host(env);
}

}  // namespace kelo_core::plugins::sync::person_account
