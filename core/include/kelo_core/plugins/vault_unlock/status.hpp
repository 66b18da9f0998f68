// The read-only commands of the "vault-unlock" plugin through which the web
// UI learns which vaults exist on this device and in what state the active
// one is: vault_active_id, vault_is_unlocked, vault_slot_kind, vault_status,
// vault_is_person_wrapped and vault_list (the storage probe is in
// storage_health.hpp).
//
// None takes the authentication permit, emits an event or writes, except
// that vault_list deletes a label file that can never be opened again. Each
// lookup in the session state holds its read lock only for the lookup;
// files are read through VaultIo. An optional vault id that is not a
// canonical version-7 id counts as absent, never as an error.
//
// Thread safety: run each command on a worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/plugins/vault_unlock/unlock_error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}
namespace kelo_core::vault_label {
class LabelKeychain;
}

namespace kelo_core::plugins::vault_unlock {

// Whether a vault is published on the sync server (the sync engine's
// published-state view); never fails.
class PublicationSource {
 public:
  virtual ~PublicationSource() = default;
  virtual bool published(const kelo_format::VaultIo& io, const std::filesystem::path& root) const = 0;
};

// {"kind":"Exists"}, {"kind":"Missing"}, {"kind":"Corrupted"}.
enum class VaultStatus : std::uint8_t { Exists = 0, Missing = 1, Corrupted = 2 };
std::string_view to_string(VaultStatus s) noexcept;
void to_json(nlohmann::json& j, VaultStatus s);

template <class T>
using StatusResult = kelo::Result<T, VaultStatusError>;

// The canonical text of the Unlocked vault's id, or none.
std::optional<std::string> vault_active_id(const VaultRuntimeState& state);
bool vault_is_unlocked(const VaultRuntimeState& state);
// The named vault's slot kind; without a (valid) id, that of the Unlocked or
// else Recovering vault, else Empty.
SlotKind vault_slot_kind_from_host(const VaultRuntimeState& state, std::optional<std::string_view> vault_id);

// The current vault root's vault.meta: Missing when absent, Exists when one
// of the five generation parsers takes it, else Corrupted (logged). Another
// read failure is logged and returned; no app data directory is IoError(Other).
StatusResult<VaultStatus> vault_status_from_host(const HostCtx& host, const kelo_format::VaultIo& io);
StatusResult<VaultStatus> vault_status_with_path(const kelo_format::VaultIo& io, const std::filesystem::path& meta);

// From the first four bytes of the chosen vault's vault.meta (the named
// vault, else the active one, else the host's sole vault, else the current
// root): "NTV7" Yes (true), "NTV8" Undetermined (null), anything else or a
// read failure No (false).
enum class PersonWrapping : std::uint8_t { No = 0, Yes = 1, Undetermined = 2 };
void to_json(nlohmann::json& j, PersonWrapping w);
StatusResult<PersonWrapping> vault_is_person_wrapped_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                               const VaultRuntimeState& state,
                                                               std::optional<std::string_view> vault_id);

// One row per vault directory under "vaults", in discovery order (id bytes
// ascending), with the label from the session's cache or else the sealed
// label file (a file that can never open again is deleted), the cached icon,
// the registry's last unlock and the publication flag (false without a
// source). The registry is rebuilt when missing or damaged. Only a host
// without an app data directory fails.
StatusResult<std::vector<VaultSummary>> vault_list_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                             const VaultRuntimeState& state,
                                                             const vault_label::LabelKeychain& keychain,
                                                             const PublicationSource* publication);
std::vector<VaultSummary> vault_list_from_base(const std::filesystem::path& data_dir, const kelo_format::VaultIo& io,
                                               const VaultRuntimeState& state,
                                               const vault_label::LabelKeychain& keychain,
                                               const PublicationSource* publication);
// The JSON array text of a list (each row in its own key order).
std::string to_json_text(const std::vector<VaultSummary>& rows);

}  // namespace kelo_core::plugins::vault_unlock
