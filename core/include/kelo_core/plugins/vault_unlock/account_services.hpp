#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kelo_core/device_binding.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/vault_unlock.hpp"

// The production account neighbours of an unlock: the vault label, the
// account record and its stamps in vault.meta, the pending person-key
// transition and this device's own row in a shared vault's device bindings,
// each served by the module that owns it.
//
// Thread safety: holds references only; every call is safe from any worker
// as far as the owning modules are (they take their own locks).

namespace kelo_core::plugins::vault_unlock {

class CoreAccountServices final : public AccountServices {
 public:
  // `io` serves the calls whose interface brings none (the account record).
  CoreAccountServices(const kelo_format::VaultIo& io, const vault_label::LabelKeychain& keychain,
                      const device_binding::ClaimServices& claims)
      : io_(io), keychain_(keychain), claims_(claims) {}

  void persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                               const std::filesystem::path& root, const VaultId& id,
                               const std::optional<std::string>& label) override;
  std::optional<Id16> ensure_vault_membership(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& data_dir, const VaultId& id) override;
  kelo_format::Bytes stamp_membership_field(KeySpan32 root_key, const Id16& account,
                                            const protocol::vault_meta::VaultMeta& parsed,
                                            const kelo_format::Bytes& bytes) override;
  kelo_format::Bytes stamp_person_binding_field(KeySpan32 root_key, const Id16& person_id,
                                                const Id16& account_number_hash,
                                                const kelo_format::Bytes& bytes) override;
  std::optional<std::string> read_pending_person_key_transition(const HostCtx& host) override;
  void claim_own_binding_best_effort(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                     const std::filesystem::path& root) override;
  std::optional<std::map<std::string, DeviceBindingRow>> read_device_bindings_in_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 group_key,
      const VaultId& id) override;

 private:
  const kelo_format::VaultIo& io_;
  const vault_label::LabelKeychain& keychain_;
  const device_binding::ClaimServices& claims_;
};

// This installation's durable device id, from the vault's sync state.
class CoreEnrolmentServices final : public EnrolmentServices {
 public:
  std::optional<Id16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                        const std::filesystem::path& root) override;
};

}  // namespace kelo_core::plugins::vault_unlock
