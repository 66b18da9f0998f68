/*
 * Reads and changes the switch that hides vault names, and reports whether the keychain can be
 * used. The *_from_host functions resolve paths and the platform keychain, then hand over to the
 * *_at functions, which take them as arguments. Turning the switch on first erases the vault
 * labels and the account record and only then writes the flag; turning it off just writes the
 * flag. Both directions run under names_switch_mutex().
 */
#include "kelo_core/vault_label.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "bool_record.hpp"
#include "vault_label/erase_all.hpp"
#include "vault_label/hide_flag.hpp"

namespace kelo_core::vault_label {

namespace {
constexpr std::string_view kTarget = "kelo_core::vault_label::commands";
constexpr std::string_view kProbeEntry = "availability-probe";
constexpr std::string_view kAccountFileName = "account.json";
using kelo_format::IoFailureKind;

HideVaultNamesError hide_error(HideVaultNamesErrorKind k) { return HideVaultNamesError{k}; }

// Only I/O and missing-keychain causes keep their meaning; every other label error is reported as
// an incomplete erase.
HideVaultNamesError from_label_error(const LabelError& e) {
  if (e.kind == LabelErrorKind::Io) return HideVaultNamesError::io_failure(e.io);
  if (e.kind == LabelErrorKind::KeychainUnavailable) return hide_error(HideVaultNamesErrorKind::KeychainUnavailable);
  return hide_error(HideVaultNamesErrorKind::EraseIncomplete);
}

// The account record goes with the labels: its file, then its key. No file
// and no keyring both count as done.
bool erase_account_record(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                          const std::filesystem::path& config_dir) {
  auto removed = io.remove_file(config_dir / kAccountFileName);
  // A failed file removal returns here with the key still in place, so a later attempt can go
  // through both steps again.
  if (!removed && removed.error() != IoFailureKind::NotFound) return false;
  auto key = keychain.remove(kAccountRecordEntry);
  return key || key.error().kind == LabelErrorKind::KeychainUnavailable;
}
}  // namespace

nlohmann::json to_json_value(const HideVaultNamesView& view) { return {{"hidden", view.hidden}}; }
nlohmann::json to_json_value(const KeychainStatusView& view) { return {{"available", view.available}}; }

// Availability is tested by really writing a one-byte entry, since a keychain may be reachable and
// still refuse writes. The entry is removed afterwards, and the outcome of that removal does not
// affect the answer.
bool keychain_status_with(const LabelKeychain& keychain) {
  constexpr std::uint8_t kProbe[1] = {0x00};
  auto stored = keychain.store(kProbeEntry, kProbe);
  bool available = static_cast<bool>(stored);
  // A refused write gets one more try; an unavailable keychain does not, and is reported as false
  // straight away.
  if (!stored && stored.error().kind != LabelErrorKind::KeychainUnavailable)
    available = static_cast<bool>(keychain.store(kProbeEntry, kProbe));
  (void)keychain.remove(kProbeEntry);
  return available;
}

KeychainStatusView vault_label_keychain_status() { return {keychain_status_with(platform_keychain())}; }

kelo::Result<HideVaultNamesView, HideVaultNamesError> hide_vault_names_at(const kelo_format::VaultIo& io,
                                                                          const std::filesystem::path& path) {
  auto hidden = read_hide_vault_names(io, path);
  // An unreadable or unparsable flag counts as hidden, so a damaged file does not bring names back
  // on screen. A flag that was never written is no error: it reads as false.
  return HideVaultNamesView{hidden ? *hidden : true};
}

kelo::Result<HideVaultNamesView, HideVaultNamesError> hide_vault_names_from_host(const HostCtx& host,
                                                                                 const kelo_format::VaultIo& io) {
  auto path = hide_flag_path_from_host(host, io);
  if (!path) return kelo::err(HideVaultNamesError::io_failure(path.error()));
  return hide_vault_names_at(io, *path);
}

kelo::Result<HideVaultNamesView, HideVaultNamesError> set_hide_vault_names_at(
    const kelo_format::VaultIo& io, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& switch_path, const LabelKeychain& keychain, bool hidden) {
  // Held across the erase and the write, so two switch changes cannot interleave and leave a flag
  // that disagrees with what was erased.
  std::lock_guard lock(names_switch_mutex());
  if (hidden) {
    // Erasing comes before the write: on failure the function returns with the stored flag
    // unchanged, so it does not claim names are hidden while labels are known to remain. Labels
    // already erased by then stay erased.
    if (auto erased = erase_all_labels(io, keychain, app_data_dir); !erased)
      return kelo::err(from_label_error(erased.error()));
    // The account file is looked for beside the switch file, so switch_path must lie directly in
    // the config directory.
    if (!erase_account_record(io, keychain, switch_path.parent_path()))
      return kelo::err(hide_error(HideVaultNamesErrorKind::EraseIncomplete));
  }
  const std::string text = write_bool_record("hidden", hidden);
  if (auto w = io.write(switch_path, kelo_format::Bytes(text.begin(), text.end()),
                        kelo_format::WriteOptions::vault_file());
      !w)
    return kelo::err(HideVaultNamesError::io_failure(w.error()));
  kelo::log::info(kTarget, "", {{"event", "hide_vault_names_set"}, {"hidden", hidden}});
  return HideVaultNamesView{hidden};
}

kelo::Result<HideVaultNamesView, HideVaultNamesError> set_hide_vault_names_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, bool hidden) {
  // Both directories are resolved before the call below, so a missing path fails before anything
  // is erased.
  auto data_dir = host.app_data_dir();
  if (!data_dir) return kelo::err(HideVaultNamesError::io_failure(IoFailureKind::Other));
  auto path = hide_flag_path_from_host(host, io);
  if (!path) return kelo::err(HideVaultNamesError::io_failure(path.error()));
  return set_hide_vault_names_at(io, *data_dir, *path, platform_keychain(), hidden);
}

}  // namespace kelo_core::vault_label
