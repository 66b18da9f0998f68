/*
 * Adapts the account, label, device-binding and sync modules to the services that the unlock
 * pipeline is given. The methods mostly forward their arguments and add the keychain, I/O or claim
 * services that the object holds. Where a module answers with a richer result, it is flattened
 * here, so that a failed read reaches the pipeline as nullopt and not as an error.
 */
#include "kelo_core/plugins/vault_unlock/account_services.hpp"

#include <string_view>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo_core/plugins/account/store.hpp"
#include "kelo_core/account.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/plugins/vault_label/writeback.hpp"

namespace kelo_core::plugins::vault_unlock {

void CoreAccountServices::persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                  const std::filesystem::path& root, const VaultId& id,
                                                  const std::optional<std::string>& label) {
  // The view points into the caller's `label`, which outlives the call. A missing label stays
  // nullopt and is not turned into an empty text.
  std::optional<std::string_view> text;
  if (label) text = *label;
  vault_label::persist_label_from_host(host, io, root, keychain_, id, text);
}

std::optional<Id16> CoreAccountServices::ensure_vault_membership(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& data_dir,
                                                                 const VaultId& id) {
  // The data directory goes before the config directory here, the reverse of this method's own
  // parameters. Both are paths, so a mix-up would still compile.
  auto holder = account::ensure_vault_membership(io_, data_dir, config_dir, keychain_, id);
  if (!holder) return std::nullopt;
  return *holder;
}

kelo_format::Bytes CoreAccountServices::stamp_membership_field(KeySpan32 root_key, const Id16& account,
                                                               const protocol::vault_meta::VaultMeta& parsed,
                                                               const kelo_format::Bytes& bytes) {
  // Only the account number hash is taken from `parsed`, while the stamping works on `bytes`; the
  // two must therefore describe the same vault.meta.
  return account::stamp_membership_field(root_key, account, parsed.account_number_hash.span(), bytes);
}

kelo_format::Bytes CoreAccountServices::stamp_person_binding_field(KeySpan32 root_key, const Id16& person_id,
                                                                   const Id16& account_number_hash,
                                                                   const kelo_format::Bytes& bytes) {
  // `person_id` and `account_number_hash` have the same type, so the compiler will not notice if
  // they are swapped.
  return account::stamp_person_binding_field(root_key, person_id, account_number_hash, bytes);
}

std::optional<std::string> CoreAccountServices::read_pending_person_key_transition(const HostCtx& host) {
  auto pending = account::read_pending_person_key_transition(host, io_);
  // `pending` wraps an optional: the first test catches a failed read, the second a record that is
  // not there. Both give nullopt, so the caller cannot tell them apart. The order matters, since
  // the inner optional may only be looked at once the outer test has passed.
  if (!pending || !*pending) return std::nullopt;
  return std::string(pending->value().begin(), pending->value().end());
}

void CoreAccountServices::claim_own_binding_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                                        VaultRuntimeState& state,
                                                        const std::filesystem::path& root) {
  device_binding::claim_own_binding_best_effort(io, state, root, host, claims_);
}

std::optional<std::map<std::string, DeviceBindingRow>> CoreAccountServices::read_device_bindings_in_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 group_key, const VaultId&) {
  // The bindings key comes from what the group part of this root's
  // vault.meta names, so the directory id adds nothing to it.
  auto tier = device_binding::resolve_bindings_from_group_key(io, root, group_key);
  // Here and after the read below, nullopt means that the key or the rows could not be had. An
  // empty map is a different answer: the read worked and found no rows.
  if (!tier) return std::nullopt;
  auto rows = device_binding::read_device_bindings_in_dir(io, root, *tier);
  if (!rows) return std::nullopt;
  std::map<std::string, DeviceBindingRow> out;
  for (const auto& [device_hex, row] : *rows) {
    // The keys are reduced to presence flags: a row with `device_ed_pk` set and no
    // `device_mldsa_vk` gives true and false. The key values themselves are not passed on.
    out.emplace(device_hex, DeviceBindingRow{.tombstone = row.tombstone,
                                             .has_device_ed_pk = row.device_ed_pk.has_value(),
                                             .has_device_mldsa_vk = row.device_mldsa_vk.has_value()});
  }
  return out;
}

std::optional<Id16> CoreEnrolmentServices::durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& root) {
  return sync::device_actor::durable_device_id(host, io, root);
}

}  // namespace kelo_core::plugins::vault_unlock
