// The device's client of the sync server's /auth endpoints and of the
// vault.meta upload: the SCRAM-SHA-256 login (always bound to the TLS
// channel when there is one), verifier registration and replacement,
// per-device credentials, device ids, and the identity record that enrolment
// and joining share. Every HTTP outcome becomes one EnrollError.
//
// The SCRAM secret of a vault account is the "server-auth" subkey of the
// vault's root key; it never leaves the device. Secrets are borrowed here and
// copied only into wiping containers; nothing here logs a secret.
//
// Thread safety: stateless; every request blocks its thread, so callers run
// these on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/enroll_error.hpp"
#include "plugins/sync/net/transport.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::enroll {

using Id16 = std::array<std::uint8_t, 16>;
using Secret = std::span<const std::uint8_t>;
using transport::SyncTransport;

inline constexpr std::string_view kEnrollLogTarget = "kelo_core::plugins::sync::enroll";

// The iteration count of every verifier this client registers.
inline constexpr std::uint32_t kVerifierIterations = 4096;
// The bytes a login binds to the TLS channel, and their exporter label.
inline constexpr std::string_view kExporterLabel = "EXPORTER-Channel-Binding";
inline constexpr std::size_t kExporterLength = 32;

struct EnrollOutcome {
  kelo::SecretBytes token;  // empty when the server granted none
  Id16 device_id{};
  bool approved = false;
};

struct DeviceCredential {
  std::string salt_hex;
  std::string stored_key_hex;
  std::string server_key_hex;
  std::uint32_t iterations = kVerifierIterations;

  // Stored key hex and server key hex of `secret` under this salt and count;
  // BadResponse for a salt that is not hex (never an empty salt).
  kelo::Result<std::pair<std::string, std::string>, EnrollError> verifier(Secret secret) const;
};

template <class T>
using EnrollResult = kelo::Result<T, EnrollError>;

// Without the Unicode white space at either end of what the user typed or
// scanned.
std::string_view trim_unicode_space(std::string_view s);

// An even number of hex digits of either case, one byte per pair.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The refusal of a 403 body: its "error_code", Unauthenticated when there is
// none or it is unknown.
EnrollError forbidden_reason(std::span<const std::uint8_t> body);

// The SCRAM login; the username defaults to the account hash in hex. The
// server's first message is checked (its nonce extends ours, a sane
// iteration count) before any proof is computed: a refusal is BadResponse
// and no finish is sent.
EnrollResult<EnrollOutcome> enroll_with_username(const SyncTransport& t, const Id16& account_hash, Secret secret,
                                                 bool recovery, std::string_view client_nonce, const Id16& device_id,
                                                 std::optional<std::string_view> username);
EnrollResult<EnrollOutcome> enroll(const SyncTransport& t, const Id16& account_hash, Secret secret, bool recovery,
                                   std::string_view client_nonce, const Id16& device_id);
// Username "dev:" and the device id in hex, the password path.
EnrollResult<EnrollOutcome> device_login(const SyncTransport& t, const Id16& account_hash, const Id16& device_id,
                                         Secret secret, std::string_view client_nonce);

// Create-only: a 409 (the account has a verifier) is success. An empty code
// is no code.
EnrollResult<void> register_verifier_with_code(const SyncTransport& t, const Id16& account_hash, Secret secret,
                                               std::optional<std::string_view> invite_code,
                                               kelo_core::rng::RandomSource& rng);
EnrollResult<void> register_verifier(const SyncTransport& t, const Id16& account_hash, Secret secret,
                                     kelo_core::rng::RandomSource& rng);
EnrollResult<void> replace_verifier(const SyncTransport& t, std::string_view token_hex, const Id16& account_hash,
                                    Secret secret, kelo_core::rng::RandomSource& rng);

// None when the random source fails.
std::optional<Id16> generate_device_id(kelo_core::rng::RandomSource& rng);
std::optional<Id16> generate_device_id();
// 16 random bytes as 32 lower-case hex digits; none when the source fails.
std::optional<std::string> client_nonce(kelo_core::rng::RandomSource& rng);

EnrollResult<DeviceCredential> mint_device_credential(Secret secret, kelo_core::rng::RandomSource& rng);
// BadResponse, with nothing sent, for a credential whose salt is not hex.
EnrollResult<void> install_device_credential(const SyncTransport& t, std::string_view token_hex,
                                             const Id16& device_id, const DeviceCredential& credential);

EnrollResult<void> put_vault_meta(const SyncTransport& t, std::string_view token_hex,
                                  std::span<const std::uint8_t> meta);

// Internal when the bytes are no vault metadata; BadRequest for invalid KDF
// parameters or another account's hash.
kelo::Result<void, SyncDeviceError> validate_fetched_meta(std::span<const std::uint8_t> meta,
                                                          const Id16& expected_account_hash);

// Sets the account and device ids and, given metadata, its SHA-256 as the
// baseline; nothing else. The caller holds the sync-state write lock.
void record_joined_identity(kelo_format::sync_state::SyncState& state, std::string_view account_hash_hex,
                            std::string_view device_id_hex, std::optional<std::span<const std::uint8_t>> meta);

// Logs the failed update (ERROR for a record that did not parse, else WARN)
// and answers Internal; the caller then stores no token.
SyncDeviceError identity_persist_failed(const config::SyncConfigError& error, std::string_view operation);

// Records the identity, the issuing server's origin and, when given, the
// token, in one change under the sync-state write lock: the record is
// written first and the token stored only once it is on disk, so a token
// never sits beside another login's device id. Without a token the previous
// device's token is removed for the same reason. Internal (logged by
// identity_persist_failed) when the record cannot be read or written, or the
// token cannot be stored.
struct IdentityWrite {
  std::string account_hash_hex;
  std::string device_id_hex;
  std::string token_origin;
  std::optional<std::span<const std::uint8_t>> token;
  // Given: the metadata this operation wrote, whose SHA-256 becomes the
  // baseline.
  std::optional<std::span<const std::uint8_t>> baseline_meta;
};
kelo::Result<void, SyncDeviceError> record_identity_and_token(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& vault_dir,
                                                              const IdentityWrite& write,
                                                              std::string_view operation);

// Stores a token the sync cycle claimed for `device_id_hex` at the server
// of `token_origin`: the identity, that origin and the token in one change
// under the sync-state write lock (the record first, the token once it is
// on disk), only while the record still names that device. False when it
// does not (a newer enrolment replaced the identity meanwhile).
kelo::Result<bool, SyncDeviceError> store_claimed_token(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir,
                                                        std::string_view account_hash_hex,
                                                        std::string_view device_id_hex, std::string_view token_origin,
                                                        std::span<const std::uint8_t> token);

// ---- login steps other operations run on the blocking pool --------------

// The sync cycle's token claim: a fresh login as the recorded device, the
// password path. The token when the login succeeds, is approved and the
// token is not empty; none on any failure.
std::optional<kelo::SecretBytes> try_claim_token(std::string_view endpoint_url, const Id16& account_hash,
                                                 const Id16& device_id, Secret root_key,
                                                 protocol::aead::AadVersion version);

// ---- enrolling the open vault -------------------------------------------

// KdfTooLargeForHost, with its ERROR line, when a ceiling is given and is
// below the parameters' memory cost.
kelo::Result<void, SyncDeviceError> check_kdf_host_capability(const protocol::types::KdfParams& params,
                                                              std::optional<std::uint32_t> ceiling_kib);

// The root key sealed under the password or the recovery wrap: BadRequest
// for a failing derivation or a credential that does not open it, Internal
// for an opened key of the wrong size.
kelo::Result<kelo::SecretArray<32>, SyncDeviceError> unwrap_root_key_for_enrol(
    protocol::vault_meta_v0_2::MetaVersion version, const protocol::vault_meta::VaultMeta& meta,
    EnrollCredential kind, const kelo::SecretString& credential);

// What the network part of an enrolment gets and gives back.
struct EnrolStep {
  std::string endpoint_url;
  kelo::SecretString credential;
  std::filesystem::path vault_root;
  std::optional<std::vector<std::uint8_t>> local_meta;
  std::optional<std::string> invite_code;
  std::optional<std::uint32_t> kdf_ceiling_kib;
  Id16 account_hash{};
  EnrollCredential kind = EnrollCredential::Password;
};
struct EnrolStepOutcome {
  bool approved = false;
  std::string device_id_hex;
  std::optional<kelo::SecretBytes> token;  // approved with a non-empty token only
  std::filesystem::path vault_root;
};
// Blocking: fetch or take the metadata, check it, open the root key, derive
// the secret, register, mint a device id, log in and, approved, upload the
// metadata.
kelo::Result<EnrolStepOutcome, SyncDeviceError> run_enrol_step(EnrolStep step, kelo_core::rng::RandomSource& rng);

// Joining an account: the verifier registered without an invite code (an
// existing one answers 409; any failure is Transport), a fresh device id, a
// login with the caller's recovery flag. Internal when the random source
// fails; otherwise the converted EnrollError.
struct JoinLogin {
  bool approved = false;
  std::string device_id_hex;
  std::optional<kelo::SecretBytes> token;  // approved with a non-empty token only
  bool recovery = false;                   // passed through unchanged
};
kelo::Result<JoinLogin, SyncDeviceError> join_login(std::string_view endpoint_url, const Id16& account_hash,
                                                    Secret root_key, protocol::aead::AadVersion version,
                                                    bool recovery);

// A person account's device claim with the secret the caller gives (the
// password path): Transport when no transport can be built, Internal when
// the random source fails, else the converted EnrollError.
kelo::Result<EnrollOutcome, SyncDeviceError> person_claim_device(std::string_view endpoint_url,
                                                                 const Id16& account_hash, const Id16& device_id,
                                                                 kelo::SecretBytes secret);

// The immediate metadata push: true (still dirty) unless the upload
// succeeded.
bool push_vault_meta_now(std::string_view endpoint_url, std::string_view token_hex,
                         std::span<const std::uint8_t> meta);

}  // namespace kelo_core::plugins::sync::enroll
