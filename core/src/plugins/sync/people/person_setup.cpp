#include "plugins/sync/people/person_setup.hpp"

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/person_session.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/kdf.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

using account::PersonIdentityError;

constexpr std::string_view kCredentialLogTarget = "kelo_core::plugins::sync::person_account";
constexpr std::string_view kCredentialStage = "person_device_credential";

bool is_exact_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view enroll_error_name(const enroll::EnrollError& e) {
  return to_string(enroll::to_sync_device_error(e));
}

struct RegisterEndpoint {
  std::string url;
  std::optional<std::string> invite_code;
};

kelo::Result<RegisterEndpoint, SyncDeviceError> configured_register_endpoint(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = config::config_path_from_host(host, io);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto record = config::read_config(io, *path);
  if (!record || !record->endpoint_url || record->endpoint_url->empty())
    return kelo::err(SyncDeviceError::NotConfigured);
  return RegisterEndpoint{*record->endpoint_url, record->invite_code};
}

}  // namespace

std::string person_setup_json_text(const PersonSetupView& v) {
  nlohmann::ordered_json j;
  j["phrase"] = v.phrase ? nlohmann::ordered_json(v.phrase->view()) : nullptr;
  j["fingerprint_hex"] = v.fingerprint_hex;
  j["person_id_hex"] = v.person_id_hex;
  j["identity_code"] = v.identity_code;
  j["approved"] = v.approved;
  return j.dump();
}

std::string person_join_json_text(const PersonJoinView& v) {
  nlohmann::ordered_json j;
  j["person_id_hex"] = v.person_id_hex;
  j["approved"] = v.approved;
  return j.dump();
}

SyncDeviceError identity_open_error(PersonIdentityError e) noexcept {
  switch (e) {
    case PersonIdentityError::EmptyPhrase:
    case PersonIdentityError::Invalid:
      return SyncDeviceError::BadRequest;
    case PersonIdentityError::Io:
    case PersonIdentityError::Internal:
      break;
  }
  return SyncDeviceError::Transport;
}

kelo::Result<void, SyncDeviceError> install_session_and_write(const CommandEnv& env, std::uint64_t generation,
                                                              const account::UnlockedPersonIdentity& opened,
                                                              const std::array<std::uint8_t, 16>& person_id,
                                                              const std::filesystem::path& path,
                                                              const person_auth::PersonAuth& record) {
  if (env.before_install && *env.before_install) (*env.before_install)();
  std::optional<std::string> transition;
  if (opened.transition) transition.emplace(opened.transition->begin(), opened.transition->end());
  PersonSessionInstall install{.pending_key_transition = std::move(transition),
                               .key_pair = copy_key_pair(opened.pair),
                               .person_id = person_id,
                               .profile = std::nullopt};
  if (!env.state.install_person_session_if_generation(std::move(install), generation))
    return kelo::err(SyncDeviceError::Transport);
  if (!person_auth::write_person_auth(env.io, path, record)) {
    (void)env.state.clear_person_session_if_generation(generation + 1);
    return kelo::err(SyncDeviceError::Internal);
  }
  return {};
}

// ---- the device credential

CarriedCredential carried_credential(const std::optional<person_auth::PersonAuth>& existing,
                                     std::string_view person_id_hex) {
  CarriedCredential out;
  if (!existing || existing->person_id_hex != person_id_hex) return out;
  if (existing->device_secret_hex) out.secret_hex = existing->device_secret_hex->clone();
  out.salt_hex = existing->device_salt_hex;
  out.iterations = existing->device_iterations;
  return out;
}

kelo::Result<void, SyncDeviceError> ensure_device_credential(const kelo_format::VaultIo& io,
                                                             person_auth::PersonAuth& record,
                                                             kelo_core::rng::RandomSource& rng) {
  if (record.device_secret_hex) return {};
  if (!io.keeps_person_credential_at_rest()) return {};
  kelo::SecretArray<32> secret;
  if (!rng.try_fill_bytes(secret.span())) return kelo::err(SyncDeviceError::Internal);
  auto minted = enroll::mint_device_credential(secret.span(), rng);
  if (!minted) return kelo::err(enroll::to_sync_device_error(minted.error()));
  record.device_secret_hex = kelo::SecretString(kelo::hex::encode_lower(secret.span()));
  record.device_salt_hex = minted->salt_hex;
  record.device_iterations = minted->iterations;
  return {};
}

std::optional<StoredCredential> stored_device_credential(const person_auth::PersonAuth& record) {
  if (!record.device_secret_hex || !record.device_salt_hex || !record.device_iterations) return std::nullopt;
  if (!is_exact_lower_hex(record.device_secret_hex->view(), 64) || !is_exact_lower_hex(*record.device_salt_hex, 32))
    return std::nullopt;
  auto decoded = enroll::hex_decode(record.device_secret_hex->view());
  if (!decoded) return std::nullopt;
  StoredCredential out{{}, kelo::SecretBytes(decoded->begin(), decoded->end())};
  kelo::secure_wipe(decoded->data(), decoded->size());
  out.credential.salt_hex = *record.device_salt_hex;
  out.credential.iterations = *record.device_iterations;
  auto keys = out.credential.verifier(out.secret);
  if (!keys) return std::nullopt;
  out.credential.stored_key_hex = std::move(keys->first);
  out.credential.server_key_hex = std::move(keys->second);
  return out;
}

kelo::SecretString token_after_install(const kelo::Result<enroll::EnrollOutcome, SyncDeviceError>& adopted,
                                       std::string_view current_token_hex) {
  if (!adopted) return kelo::SecretString(current_token_hex);
  if (adopted->approved && !adopted->token.empty()) return token_store::hex_secret(adopted->token);
  kelo::log::debug(kCredentialLogTarget, "device credential installed but the row is not approved yet",
                   {{"stage", kCredentialStage}});
  return kelo::SecretString(current_token_hex);
}

kelo::Result<enroll::EnrollOutcome, SyncDeviceError> install_and_authenticate(
    const transport::SyncTransport& t, std::string_view token_hex, const enroll::Id16& person_id,
    const enroll::Id16& device_id, const StoredCredential& credential, std::string_view client_nonce) {
  auto installed = enroll::install_device_credential(t, token_hex, device_id, credential.credential);
  if (!installed && installed.error().kind != enroll::EnrollErrorKind::AlreadyInstalled) {
    kelo::log::warn(kCredentialLogTarget, "the device credential could not be installed; staying on the account credential",
                    {{"stage", kCredentialStage}, {"error", enroll_error_name(installed.error())}});
    return kelo::err(enroll::to_sync_device_error(installed.error()));
  }
  auto login = enroll::device_login(t, person_id, device_id, credential.secret, client_nonce);
  if (!login) {
    kelo::log::warn(kCredentialLogTarget,
                    "the credential IS installed and this device could not authenticate with it; the account now "
                    "holds a verifier this device cannot prove, and a re-registration answers 409",
                    {{"stage", kCredentialStage}, {"error", enroll_error_name(login.error())}});
    return kelo::err(enroll::to_sync_device_error(login.error()));
  }
  return std::move(*login);
}

kelo::SecretString adopt_own_credential(const person_auth::PersonAuth& record, std::string_view endpoint_url,
                                        const enroll::Id16& person_id, const enroll::Id16& device_id,
                                        std::string_view token_hex) {
  const auto credential = stored_device_credential(record);
  if (!credential) return kelo::SecretString(token_hex);
  kelo_core::rng::OsRng rng;
  std::array<std::uint8_t, 32> nonce_bytes{};
  if (!rng.try_fill_bytes(nonce_bytes)) return kelo::SecretString(token_hex);
  const std::string nonce = kelo::hex::encode_lower(nonce_bytes);
  auto adopted = with_transport(endpoint_url, [&](const transport::SyncTransport& t) {
    return install_and_authenticate(t, token_hex, person_id, device_id, *credential, nonce);
  });
  return token_after_install(adopted, token_hex);
}

// ---- registration

enroll::EnrollResult<enroll::EnrollOutcome> register_and_enroll_person(const transport::SyncTransport& t,
                                                                       const enroll::Id16& account_hash,
                                                                       enroll::Secret secret,
                                                                       std::optional<std::string_view> invite_code,
                                                                       bool recovery_path) {
  kelo_core::rng::OsRng rng;
  if (auto registered = enroll::register_verifier_with_code(t, account_hash, secret, invite_code, rng); !registered)
    return kelo::err(registered.error());
  const auto device = enroll::generate_device_id(rng);
  if (!device) return kelo::err(enroll::EnrollError{enroll::EnrollErrorKind::BadResponse});
  const auto nonce = enroll::client_nonce(rng);
  if (!nonce) return kelo::err(enroll::EnrollError{enroll::EnrollErrorKind::BadResponse});
  return enroll::enroll_with_username(t, account_hash, secret, recovery_path, *nonce, *device, std::nullopt);
}

kelo::Result<PersonSetupView, SyncDeviceError> person_register_blocking(const CommandEnv& env,
                                                                         const PersonSetupServices& services,
                                                                         std::string_view phrase,
                                                                         bool recovery_path,
                                                                         const std::optional<RegisterTarget>& target) {
  const kelo::SecretString normalized = protocol::phrase::normalize_user_phrase(phrase);
  const enroll::Id16 person_id = protocol::kdf::person_id_hash(normalized.bytes());

  auto opened = account::unlock_person_identity(env.host, env.io, normalized.view(), services.cost);
  if (!opened) return kelo::err(identity_open_error(opened.error()));
  const auto& pair = opened->pair;

  auto secret = protocol::kdf::derive_person_server_auth_key(normalized.bytes(), person_id,
                                                             protocol::types::PERSON_KDF_PARAMS);
  if (!secret) return kelo::err(SyncDeviceError::Internal);

  RegisterEndpoint endpoint;
  if (target) {
    endpoint = {target->endpoint_url, target->invite_code};
  } else {
    auto configured = configured_register_endpoint(env.host, env.io);
    if (!configured) return kelo::err(configured.error());
    endpoint = std::move(*configured);
  }
  const auto origin = http_transport::endpoint_origin(endpoint.url);
  if (!origin) return kelo::err(SyncDeviceError::Transport);

  std::optional<std::string_view> code;
  if (endpoint.invite_code && !endpoint.invite_code->empty()) code = *endpoint.invite_code;
  auto outcome = with_transport(endpoint.url, [&](const transport::SyncTransport& t)
                                    -> kelo::Result<enroll::EnrollOutcome, SyncDeviceError> {
    auto enrolled = register_and_enroll_person(t, person_id, secret->span(), code, recovery_path);
    if (!enrolled) return kelo::err(enroll::to_sync_device_error(enrolled.error()));
    return std::move(*enrolled);
  });
  if (!outcome) return kelo::err(outcome.error());

  const std::string person_hex = kelo::hex::encode_lower(person_id);
  PersonSetupView view{std::nullopt, kelo::hex::encode_lower(pair.fingerprint()), person_hex,
                       invite::encode_person_identity_code(person_id, pair.public_half()), outcome->approved};

  const auto path = person_auth::person_auth_path(env.host, env.io);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto existing = person_auth::read_person_auth(env.io, *path);
  if (!existing) return kelo::err(SyncDeviceError::Internal);
  auto carried = carried_credential(*existing, person_hex);

  person_auth::PersonAuth record;
  record.person_id_hex = person_hex;
  record.device_id_hex = kelo::hex::encode_lower(outcome->device_id);
  record.registered = true;
  record.kem_ek_hex = kelo::hex::encode_lower(pair.kem_ek());
  record.ed_pk_hex = kelo::hex::encode_lower(pair.ed_pk());
  record.mldsa_vk_hex = kelo::hex::encode_lower(pair.mldsa_vk());
  record.device_secret_hex = std::move(carried.secret_hex);
  record.device_salt_hex = std::move(carried.salt_hex);
  record.device_iterations = carried.iterations;
  kelo_core::rng::OsRng rng;
  if (auto ensured = ensure_device_credential(env.io, record, rng); !ensured) return kelo::err(ensured.error());
  const bool has_token = outcome->approved && !outcome->token.empty();
  if (has_token) {
    record.token_hex = token_store::hex_secret(outcome->token);
    record.token_origin = *origin;
  }

  const auto generation = env.state.person_session_generation();
  if (auto written = install_session_and_write(env, generation, *opened, person_id, *path, record); !written)
    return kelo::err(written.error());

  if (has_token) {
    auto kept = adopt_own_credential(record, endpoint.url, person_id, outcome->device_id, record.token_hex.view());
    if (kept.view() != record.token_hex.view()) {
      record.token_hex = std::move(kept);
      if (!person_auth::write_person_auth(env.io, *path, record)) {
        (void)env.state.clear_person_session_if_generation(generation + 1);
        return kelo::err(SyncDeviceError::Internal);
      }
    }
  }

  person_auth::mark_identity_created(env.host, env.io);

  if (const auto active = env.state.active_vault_id()) {
    if (const auto data = env.host.app_data_dir()) {
      const auto root = paths::vault_root_for_id_from_base(*data, *active);
      (void)adopt_person_device_identity_best_effort(env.host, env.io, root);
      if (services.account) services.account->claim_own_binding_best_effort(env.host, env.io, env.state, root);
    }
  }
  return view;
}

kelo::Result<PersonSetupView, SyncDeviceError> person_register_with_path(
    const CommandEnv& env, const PersonSetupServices& services, std::string_view phrase, bool recovery_path,
    const std::optional<RegisterTarget>& target) {
  return on_blocking_pool(env.runtime,
                          [&] { return person_register_blocking(env, services, phrase, recovery_path, target); });
}

}  // namespace kelo_core::plugins::sync::person_account
