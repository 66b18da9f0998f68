// Enrolling the open vault with the sync server (see sync.hpp).
#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"

namespace kelo_core::plugins::sync::enroll {

namespace {

using protocol::vault_meta_v0_2::MetaVersion;

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result. Entries are
// compared as whole byte sequences, which keeps a multi-byte character from being cut in half.
// Text made up of nothing but listed entries comes back empty.
std::string_view trim_unicode_space(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
      "\t", "\n", "\v", "\f", "\r", " "};
  auto strip = [&](bool front) {
    // Every removal starts the table scan afresh, because different spaces can follow one another
    // in any order. For "\t 12" the first round drops the tab, the second the blank, and the third
    // finds no match and ends the loop.
    for (bool again = true; again && !s.empty();) {
      again = false;
      for (const auto sp : kSpaces) {
        if (front ? s.starts_with(sp) : s.ends_with(sp)) {
          s = front ? s.substr(sp.size()) : s.substr(0, s.size() - sp.size());
          again = true;
          break;
        }
      }
    }
  };
  strip(true);
  strip(false);
  return s;
}

// The match is exact: "Password" or "password " gives none, and no default credential is assumed.
std::optional<EnrollCredential> parse_enroll_credential(std::string_view text) noexcept {
  if (text == "password") return EnrollCredential::Password;
  if (text == "recovery") return EnrollCredential::Recovery;
  return std::nullopt;
}

std::string enrolled_device_json_text(const EnrolledDevice& d) {
  // The ordered JSON type keeps the keys in the order written here, where the plain one would sort
  // them.
  return nlohmann::ordered_json{{"approved", d.approved}, {"device_id_hex", d.device_id_hex}}.dump();
}

kelo::Result<void, SyncDeviceError> check_kdf_host_capability(const protocol::types::KdfParams& params,
                                                              std::optional<std::uint32_t> ceiling_kib) {
  // An absent ceiling means no limit is applied, and a cost equal to the ceiling still passes:
  // with 65,536 KiB allowed, 65,536 is accepted and 65,537 refused.
  if (!ceiling_kib || *ceiling_kib >= params.memory_kib) return {};
  kelo::log::error(kEnrollLogTarget, "vault KDF memory cost exceeds what this host can service",
                   {{"stage", "kdf_capability"},
                    {"error_kind", "KdfTooLargeForHost"},
                    {"required_kib", params.memory_kib},
                    {"ceiling_kib", *ceiling_kib}});
  return kelo::err(SyncDeviceError::KdfTooLargeForHost);
}

// Derives a wrap key from the credential and opens the matching wrapped root key with it. Metadata
// version and credential kind together select one of four combinations, and the key derivation,
// salt, nonce, wrapped key and associated data must all come from the same one, or the
// authenticated open fails.
kelo::Result<kelo::SecretArray<32>, SyncDeviceError> unwrap_root_key_for_enrol(
    MetaVersion version, const protocol::vault_meta::VaultMeta& meta, EnrollCredential kind,
    const kelo::SecretString& credential) {
  namespace kdf = protocol::kdf;
  namespace aead = protocol::aead;
  const bool v2 = version == MetaVersion::V0_2;
  const bool recovery = kind == EnrollCredential::Recovery;
  const auto derive = [&]() -> kdf::KdfResult {
    if (recovery) {
      // Only the recovery phrase is normalized; a password goes into the derivation byte for byte,
      // so its spaces and letter case count.
      const auto phrase = protocol::phrase::normalize_user_phrase(credential.view());
      return v2 ? kdf::derive_recovery_wrap_key_from_normalized_v0_2(phrase.bytes(), meta.account_number_hash,
                                                                    meta.recovery_salt, meta.kdf_params)
                : kdf::derive_recovery_wrap_key_from_normalized(phrase.bytes(), meta.account_number_hash,
                                                                meta.recovery_salt, meta.kdf_params);
    }
    return v2 ? kdf::derive_password_wrap_key_v0_2(credential.bytes(), meta.account_number_hash, meta.password_salt,
                                                   meta.kdf_params)
              : kdf::derive_password_wrap_key(credential.bytes(), meta.account_number_hash, meta.password_salt,
                                              meta.kdf_params);
  };
  const auto wrap_key = derive();
  if (!wrap_key) return kelo::err(SyncDeviceError::BadRequest);
  const auto aad = recovery ? (v2 ? aead::aad_recovery_wrap_v0_2(meta.kdf_params) : aead::aad_recovery_wrap(meta.kdf_params))
                            : (v2 ? aead::aad_password_wrap_v0_2(meta.kdf_params) : aead::aad_password_wrap(meta.kdf_params));
  auto opened = recovery ? aead::aead_open_ctx(wrap_key->span(), meta.recovery_nonce, meta.recovery_wrapped_root_key, aad)
                         : aead::aead_open_ctx(wrap_key->span(), meta.password_nonce, meta.password_wrapped_root_key, aad);
  // A wrong password or phrase normally shows up here, not in the derivation, which yields a key
  // for any text it accepts.
  if (!opened) return kelo::err(SyncDeviceError::BadRequest);
  // The size has to be settled first: the fixed 32-byte span built next does not check it and
  // would read past a shorter result.
  if (opened->size() != 32) return kelo::err(SyncDeviceError::Internal);
  return kelo::SecretArray<32>(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

// Does the network and key-derivation part of an enrolment: obtain the metadata, unwrap the root
// key, register the verifier, then log in with a new device id. It writes no local file; the
// caller records the outcome.
kelo::Result<EnrolStepOutcome, SyncDeviceError> run_enrol_step(EnrolStep step, kelo_core::rng::RandomSource& rng) {
  auto built = http_transport::build_transport(step.endpoint_url);
  if (!built) return kelo::err(SyncDeviceError::Transport);
  const auto& t = **built;

  const std::string account_hex = kelo::hex::encode_lower(step.account_hash);
  auto fetched = t.request(transport::HttpMethod::Get, "/vault.meta?account=" + account_hex, {}, std::nullopt);
  if (!fetched) return kelo::err(SyncDeviceError::Transport);
  std::vector<std::uint8_t> meta_bytes;
  // The server's copy wins over the local one, which stands in only when the server answers 404. A
  // 404 without a local copy ends the enrolment, as does any other status.
  if (fetched->status == 200) {
    meta_bytes = std::move(fetched->body);
  } else if (fetched->status == 404 && step.local_meta) {
    meta_bytes = std::move(*step.local_meta);
  } else {
    return kelo::err(SyncDeviceError::Transport);
  }

  const auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(meta_bytes);
  if (!meta) return kelo::err(SyncDeviceError::Internal);
  if (meta->account_number_hash.bytes != step.account_hash) return kelo::err(SyncDeviceError::AccountMismatch);
  // Parameters may come from the server, so their validity and memory cost are checked before the
  // derivation spends that memory.
  if (!protocol::types::validate_kdf_params(meta->kdf_params)) return kelo::err(SyncDeviceError::BadRequest);
  if (auto ok = check_kdf_host_capability(meta->kdf_params, step.kdf_ceiling_kib); !ok) return kelo::err(ok.error());
  const auto version = protocol::vault_meta_v0_2::meta_version_of(meta_bytes);
  if (!version) return kelo::err(SyncDeviceError::Internal);
  auto root = unwrap_root_key_for_enrol(*version, *meta, step.kind, step.credential);
  if (!root) return kelo::err(root.error());
  // The server secret comes from the root key, not from the credential typed in, and is derived
  // under the version of the same metadata bytes that were unwrapped.
  const auto secret = protocol::subkey::derive_subkey_versioned(
      root->span(), *version == MetaVersion::V0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1,
      protocol::subkey::VaultPurpose::ServerAuthSecret);

  const std::optional<std::string_view> code =
      step.invite_code ? std::optional<std::string_view>(*step.invite_code) : std::nullopt;
  // Registration comes before the login because the login proves knowledge of the secret this
  // verifier belongs to.
  if (auto r = register_verifier_with_code(t, step.account_hash, secret.span(), code, rng); !r)
    return kelo::err(to_sync_device_error(r.error()));
  const auto device = generate_device_id(rng);
  const auto nonce = client_nonce(rng);
  if (!device || !nonce) return kelo::err(SyncDeviceError::Internal);
  auto login = enroll(t, step.account_hash, secret.span(), step.kind == EnrollCredential::Recovery, *nonce, *device);
  if (!login) return kelo::err(to_sync_device_error(login.error()));

  EnrolStepOutcome out;
  out.approved = login->approved;
  out.device_id_hex = kelo::hex::encode_lower(*device);
  out.vault_root = std::move(step.vault_root);
  // Without approval or a token the step still succeeds: the outcome carries the device id and no
  // token, and no metadata is uploaded.
  if (login->approved && !login->token.empty()) {
    const kelo::SecretString bearer(kelo::hex::encode_lower(login->token));
    // The upload's outcome does not change the enrolment: the sync cycle
    // pushes the metadata again.
    (void)put_vault_meta(t, bearer.view(), meta_bytes);
    out.token = std::move(login->token);
  }
  return out;
}

// Gathers and checks the local inputs first, so a bad number or missing endpoint fails before any
// request is sent. The slow step then runs on the blocking pool, and its result is recorded
// afterwards.
kelo::Result<EnrolledDevice, SyncDeviceError> enroll_device_from_host(const CommandEnv& env,
                                                                      std::string_view account_number,
                                                                      kelo::SecretString credential,
                                                                      EnrollCredential kind) {
  const auto root = paths::active_vault_root_io_from_host(env.host, env.state.active_vault_id());
  if (!root) return kelo::err(SyncDeviceError::Internal);
  const auto config_path = config::config_path_from_host(env.host, env.io);
  if (!config_path) return kelo::err(SyncDeviceError::Internal);
  const auto config = config::read_config(env.io, *config_path);
  if (!config || !config->endpoint_url) return kelo::err(SyncDeviceError::NotConfigured);
  const auto number = protocol::account_number::parse_account_number(trim_unicode_space(account_number));
  if (!number) return kelo::err(SyncDeviceError::BadRequest);

  EnrolStep step;
  step.endpoint_url = *config->endpoint_url;
  step.invite_code = config->invite_code;
  step.vault_root = *root;
  step.account_hash = number->hash.bytes;
  step.kind = kind;
  step.kdf_ceiling_kib = env.host.max_kdf_memory_kib();
  // A failed read is no error here; the step then depends on the server having the metadata.
  if (auto local = env.io.read(*root / "vault.meta")) {
    // The open vault's own metadata names its account: a number of another
    // account must not attach this vault to it, whatever the server holds.
    const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*local);
    if (!parsed) return kelo::err(SyncDeviceError::Internal);
    if (parsed->account_number_hash != number->hash) return kelo::err(SyncDeviceError::AccountMismatch);
    step.local_meta = std::move(*local);
  }
  // Taken before the step is moved into the task, since its endpoint string is gone from here
  // afterwards.
  const auto origin = http_transport::endpoint_origin(step.endpoint_url);
  if (!origin) return kelo::err(SyncDeviceError::Transport);
  step.credential = std::move(credential);

  auto joined = env.runtime.run_blocking([step = std::move(step)]() mutable {
    kelo_core::rng::OsRng rng;
    return run_enrol_step(std::move(step), rng);
  });
  // Two layers of failure: the outer one means the task gave no result, the inner one is the
  // step's own error and is passed on unchanged.
  if (!joined) return kelo::err(SyncDeviceError::Internal);
  if (!*joined) return kelo::err(joined->error());
  auto& done = **joined;

  IdentityWrite write{kelo::hex::encode_lower(number->hash.bytes), done.device_id_hex, *origin, std::nullopt, std::nullopt};
  // The span only views the token inside the joined result, which therefore has to stay alive
  // until the write below is done.
  if (done.token) write.token = std::span<const std::uint8_t>(*done.token);
  // The server has already taken the device in by now, yet a failed write is still reported as an
  // error. Trying again generates another device id.
  if (auto ok = record_identity_and_token(env.io, done.vault_root, write, "enrolment"); !ok)
    return kelo::err(ok.error());
  // A device awaiting approval is recorded and returned as well, but only an approved one signals
  // a local change.
  if (done.approved) env.hooks.bump_local_change();
  return EnrolledDevice{done.approved, done.device_id_hex};
}

}  // namespace kelo_core::plugins::sync::enroll
