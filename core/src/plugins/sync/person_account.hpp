// The person status behind the UI's commands and vault creation: built from
// person-auth.json, the person session and the sealed person key pair file.
// The session's keys count as this device's person only when its person id
// is the record's.
//
// Thread safety: stateless; the files are read inline through VaultIo, the
// session under its read lock.
#pragma once

#include <optional>
#include <string>

#include "kelo/result.hpp"
#include "kelo_core/sync.hpp"
#include "kelo_core/vault_creation.hpp"
#include "plugins/sync/person_auth.hpp"

namespace kelo_core::plugins::sync::person_account {

kelo::Result<PersonStatusView, SyncDeviceError> person_status_from_host(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const VaultRuntimeState& state);

// The code of the record's id and public keys; none when the keys are not
// exact lower-case hex or the id is not 32 hex digits.
std::optional<std::string> identity_code_from_auth(const person_auth::PersonAuth& auth);

// Vault creation's view of the person account; none when the status fails.
class CorePersonStatusSource final : public vault_creation::PersonStatusSource {
 public:
  explicit CorePersonStatusSource(const kelo_format::VaultIo& io) : io_(io) {}
  std::optional<vault_creation::PersonStatus> person_status_from_host(const HostCtx& host,
                                                                      const VaultRuntimeState& state) override;

 private:
  const kelo_format::VaultIo& io_;
};

}  // namespace kelo_core::plugins::sync::person_account
