// How a person comes to exist on this device and on the server: setup of a
// new person, identity recovery from a phrase, registration of the person
// account with this device's enrolment and its own device credential, the
// join of a further device and its claim once the server approved it.
//
// Everything the server learns is derived from the phrase: the person id
// (the account hash) and the account secret, an Argon2id derivation at the
// fixed person cost. Nothing done on the server is undone when a later
// local step fails; locally a setup that created the sealed pair erases it
// again when it fails afterwards, so no identity is left that nobody saw
// the phrase of. A device join contacts only the server the user typed and
// stores it as the endpoint only once recovery and registration succeeded.
// A person token is written with the origin of the server that issued it.
//
// Logs: the two WARNs of the device credential's adoption, its DEBUG while
// the row is unapproved, the setup's publish WARNs. Locks: the person
// session's own, each a short section; no authentication permit.
//
// Thread safety: the *_from_host commands run their work on the blocking
// pool; the other functions call VaultIo or the transport inline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::person_account {

// What the commands borrow; a null member's step is skipped.
struct PersonSetupServices {
  // The device-binding claim after a registration.
  vault_unlock::AccountServices* account = nullptr;
  // The cost of the phrase derivations of the sealed pair (not of the
  // account secret, whose cost is fixed).
  account::PersonIdentityCost cost{};
};

// The server a registration talks to, when it is not the configured one
// (a device join's typed URL, before it is stored).
struct RegisterTarget {
  std::string endpoint_url;
  std::optional<std::string> invite_code;
};

// BadRequest for a blank phrase or a sealed pair the phrase does not open;
// Transport when the identity files cannot be read or written.
SyncDeviceError identity_open_error(account::PersonIdentityError e) noexcept;

// Installs the opened pair as the person session while the generation is
// still `generation` (Transport otherwise, nothing installed), then writes
// the record; a failed write clears the session it installed, and only
// that one, and answers Internal.
kelo::Result<void, SyncDeviceError> install_session_and_write(const CommandEnv& env, std::uint64_t generation,
                                                              const account::UnlockedPersonIdentity& opened,
                                                              const std::array<std::uint8_t, 16>& person_id,
                                                              const std::filesystem::path& path,
                                                              const person_auth::PersonAuth& record);

// ---- the device credential

struct CarriedCredential {
  std::optional<kelo::SecretString> secret_hex;
  std::optional<std::string> salt_hex;
  std::optional<std::uint32_t> iterations;
};
// The existing record's credential when its person id is `person_id_hex`
// byte for byte, else nothing.
CarriedCredential carried_credential(const std::optional<person_auth::PersonAuth>& existing,
                                     std::string_view person_id_hex);

// A record without a secret gets a freshly minted credential; one with a
// secret is left alone. Internal when the random source fails.
kelo::Result<void, SyncDeviceError> ensure_device_credential(const kelo_format::VaultIo& io,
                                                             person_auth::PersonAuth& record,
                                                             kelo_core::rng::RandomSource& rng);

struct StoredCredential {
  enroll::DeviceCredential credential;
  kelo::SecretBytes secret;
};
// Only a secret of exactly 64 and a salt of 32 lower-case hex digits with a
// count count as stored; the verifier is rebuilt from them.
std::optional<StoredCredential> stored_device_credential(const person_auth::PersonAuth& record);

// The token to keep after an adoption: the new one only when it succeeded,
// approved, with a token.
kelo::SecretString token_after_install(const kelo::Result<enroll::EnrollOutcome, SyncDeviceError>& adopted,
                                       std::string_view current_token_hex);

// Installs the credential under the bearer (an AlreadyInstalled answer
// counts as installed: an earlier adoption got that far), then logs in as
// the device with it. Each failure is logged at WARN and converted.
kelo::Result<enroll::EnrollOutcome, SyncDeviceError> install_and_authenticate(
    const transport::SyncTransport& t, std::string_view token_hex, const enroll::Id16& person_id,
    const enroll::Id16& device_id, const StoredCredential& credential, std::string_view client_nonce);

// Blocking: the token the device keeps after moving onto its own
// credential at `endpoint_url`; the login token when there is no stored
// credential or any step fails.
kelo::SecretString adopt_own_credential(const person_auth::PersonAuth& record, std::string_view endpoint_url,
                                        const enroll::Id16& person_id, const enroll::Id16& device_id,
                                        std::string_view token_hex);

// ---- registration

// Blocking: the account's verifier (200 or 409), a fresh device id and the
// enrolment on the credential path.
enroll::EnrollResult<enroll::EnrollOutcome> register_and_enroll_person(const transport::SyncTransport& t,
                                                                       const enroll::Id16& account_hash,
                                                                       enroll::Secret secret,
                                                                       std::optional<std::string_view> invite_code,
                                                                       bool recovery_path);

// The registration: `recovery_path` is the final's "recovery" or
// "password"; without a target the configured endpoint (NotConfigured
// before any request when there is none).
kelo::Result<PersonSetupView, SyncDeviceError> person_register_with_path(
    const CommandEnv& env, const PersonSetupServices& services, std::string_view phrase, bool recovery_path,
    const std::optional<RegisterTarget>& target = std::nullopt);
// The same inline, for a caller already on the blocking pool.
kelo::Result<PersonSetupView, SyncDeviceError> person_register_blocking(const CommandEnv& env,
                                                                        const PersonSetupServices& services,
                                                                        std::string_view phrase, bool recovery_path,
                                                                        const std::optional<RegisterTarget>& target);

// ---- setup and recovery

// Drops the device facts (device id, token and its origin, the flag, the
// credential) of a record that belongs to another person.
void carry_device_facts(person_auth::PersonAuth& record, std::string_view person_id_hex);

kelo::Result<PersonSetupView, SyncDeviceError> person_recover_identity_from_host(const CommandEnv& env,
                                                                                 const PersonSetupServices& services,
                                                                                 std::string_view phrase);
kelo::Result<PersonSetupView, SyncDeviceError> person_create_identity_from_host(const CommandEnv& env,
                                                                                const PersonSetupServices& services);
kelo::Result<PersonSetupView, SyncDeviceError> person_setup_from_host(const CommandEnv& env,
                                                                      const PersonSetupServices& services,
                                                                      const std::optional<kelo::SecretString>& phrase);

// ---- join and claim

kelo::Result<PersonJoinView, SyncDeviceError> person_join_device_from_host(const CommandEnv& env,
                                                                           const PersonSetupServices& services,
                                                                           const PersonJoinRequest& request);
kelo::Result<PersonJoinView, SyncDeviceError> person_claim_device_from_host(const CommandEnv& env);

}  // namespace kelo_core::plugins::sync::person_account
