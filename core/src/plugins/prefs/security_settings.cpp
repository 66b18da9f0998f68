/*
 * Changes single security and naming settings in a vault's prefs record. The _from_host functions
 * resolve the vault directory through with_security_root and hand it to their _with_dir twins,
 * which do the write. Runtime state, the caches and the log follow only after a successful write,
 * so a failed one leaves them as they were. Device names are validated first, and a name that a
 * device proposes for itself must pass further conditions before it is stored.
 */
#include "kelo_core/prefs.hpp"

#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/plugins/vault_label/writeback.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "plugins/prefs/security_settings.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::security_settings {

namespace {

using commands::kLogTarget;
using protocol::prefs::PrefsView;

// Shared write path of the unconditional setters: `change` edits the record in place, and the
// result carries the error if the write fails. self_name_device_with_dir goes round it, since it
// needs the form of the update that can decide not to write.
WriteResult security_write(const fs::path& root, const CommandEnv& env, const commands::PrefsChange& change) {
  return commands::update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks, change);
}

// R has to be named by the caller, because WriteResult and BoolResult both pass through here and
// the error branch must build the right one. `write` runs at most once, and not at all when no
// root can be resolved.
template <class R, class F>
R with_security_root(const CommandEnv& env, F&& write) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return write(*root);
}

// The vault `root` names while it is still the unlocked one, else none.
std::optional<VaultId> still_unlocked(const CommandEnv& env, const fs::path& root) {
  // The active vault can change or be locked between the write and the cache update. Comparing the
  // id derived from the path with the active one keeps an icon or label from being cached for a
  // vault that is no longer open.
  const VaultId written = paths::vault_id_from_root(root);
  const auto active = env.state.active_vault_id();
  if (!active || *active != written) return std::nullopt;
  return written;
}

// Capital letters are refused, not converted: the id is used as the map key as it stands, so a
// second spelling would make a second entry for the same device.
bool is_lower_hex_id(std::string_view id) noexcept {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Neither the device id nor the name goes into the log.
void log_device_name_written() {
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "device_names"}});
}

// The unlocked vault holds no owner root key: its roster rows are person
// accounts, not devices.
bool on_person_plane(const CommandEnv& env) {
  // The guard stays in scope while `vault` is in use, because the pointer is obtained through it.
  // With no unlocked vault the answer is false, so the caller carries on to the write.
  const SlotReadGuard guard = env.state.slot_read_active();
  const UnlockedVault* vault = guard->unlocked();
  return vault && !vault->root_key;
}

}  // namespace

WriteResult set_screen_capture_protection_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  auto written = security_write(root, env, [&](PrefsView& record) { record.screen_capture_protection = enabled; });
  if (!written) return written;
  kelo::log::info(kLogTarget, "",
                  {{"event", "prefs_written"}, {"field", "screen_capture_protection"}, {"value", enabled}});
  // Applied after the write, so the running app does not switch its capture protection when the
  // setting could not be stored.
  env.hooks.apply_screen_capture(enabled, "runtime_apply");
  return written;
}

WriteResult set_screen_capture_protection_from_host(const CommandEnv& env, bool enabled) {
  return with_security_root<WriteResult>(
      env, [&](const fs::path& root) { return set_screen_capture_protection_with_dir(root, env, enabled); });
}

WriteResult set_auto_lock_timeout_with_dir(const fs::path& root, const CommandEnv& env, std::uint32_t seconds) {
  auto written = security_write(root, env, [&](PrefsView& record) { record.auto_lock_seconds = seconds; });
  if (!written) return written;
  // The record keeps the seconds as sent, while the running timeout takes what
  // effective_auto_lock_secs returns for them; the two may differ.
  env.state.set_auto_lock_timeout_secs(env.hooks.effective_auto_lock_secs(seconds));
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "auto_lock_seconds"}, {"value", seconds}});
  return written;
}

WriteResult set_auto_lock_timeout_from_host(const CommandEnv& env, std::uint32_t seconds) {
  return with_security_root<WriteResult>(
      env, [&](const fs::path& root) { return set_auto_lock_timeout_with_dir(root, env, seconds); });
}

WriteResult set_cli_rate_limit_disabled_with_dir(const fs::path& root, const CommandEnv& env, bool disabled) {
  auto written = security_write(root, env, [&](PrefsView& record) { record.cli_rate_limit_disabled = disabled; });
  if (written) {
    kelo::log::info(kLogTarget, "",
                    {{"event", "prefs_written"}, {"field", "cli_rate_limit_disabled"}, {"disabled", disabled}});
  }
  return written;
}

WriteResult set_cli_rate_limit_disabled_from_host(const CommandEnv& env, bool disabled) {
  return with_security_root<WriteResult>(
      env, [&](const fs::path& root) { return set_cli_rate_limit_disabled_with_dir(root, env, disabled); });
}

WriteResult set_developer_mode_with_dir(const fs::path& root, const CommandEnv& env, bool enabled) {
  auto written = security_write(root, env, [&](PrefsView& record) { record.developer_mode = enabled; });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "developer_mode"}, {"enabled", enabled}});
  }
  return written;
}

WriteResult set_developer_mode_from_host(const CommandEnv& env, bool enabled) {
  return with_security_root<WriteResult>(
      env, [&](const fs::path& root) { return set_developer_mode_with_dir(root, env, enabled); });
}

WriteResult vault_set_icon_with_dir(const fs::path& root, const CommandEnv& env, std::optional<std::string> icon) {
  // The lambda copies the icon instead of moving it, since the same value is needed again below
  // for the cache.
  auto written = security_write(root, env, [&](PrefsView& record) { record.icon = icon; });
  if (!written) return written;
  // When another vault is active by now, or none, just the cache update is skipped; the stored
  // icon stands and the call still succeeds.
  if (const auto vault = still_unlocked(env, root)) env.state.set_cached_icon(*vault, icon);
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "icon"}, {"cleared", !icon.has_value()}});
  return written;
}

WriteResult vault_set_icon_from_host(const CommandEnv& env, std::optional<std::string> icon) {
  // The inner lambda moves `icon` away, which works because with_security_root calls it no more
  // than once.
  return with_security_root<WriteResult>(
      env, [&](const fs::path& root) { return vault_set_icon_with_dir(root, env, std::move(icon)); });
}

WriteResult vault_set_label_with_dir(const fs::path& root, const CommandEnv& env,
                                     const vault_label::LabelKeychain& keychain, std::optional<std::string> label) {
  auto written = security_write(root, env, [&](PrefsView& record) { record.label = label; });
  if (!written) return written;
  // Both follow-up steps need the vault to be still active. The cached label is set first, then
  // the label is passed on to be kept outside the prefs record.
  if (const auto vault = still_unlocked(env, root)) {
    env.state.set_cached_label(*vault, label);
    // Nothing that comes of this call is looked at: the prefs write has already succeeded, so the
    // result stays a success.
    vault_label::persist_label_from_host(env.host, env.io, root, keychain, *vault,
                                         label ? std::optional<std::string_view>(*label) : std::nullopt);
  }
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "label"}, {"cleared", !label.has_value()}});
  return written;
}

WriteResult vault_set_label_from_host(const CommandEnv& env, std::optional<std::string> label) {
  // The platform keychain is chosen here and passed down, so the _with_dir form works with
  // whichever keychain its caller supplies.
  const vault_label::LabelKeychain& keychain = vault_label::platform_keychain();
  return with_security_root<WriteResult>(
      env, [&](const fs::path& root) { return vault_set_label_with_dir(root, env, keychain, std::move(label)); });
}

// ---- device names ------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> validated_device_name(std::string device_id_hex,
                                                                         std::string name) {
  if (!is_lower_hex_id(device_id_hex)) return std::nullopt;
  std::string trimmed(kelo_format::title_extract::trim_unicode_ws(name));
  if (trimmed.empty()) return std::nullopt;
  return std::pair{std::move(device_id_hex), std::move(trimmed)};
}

// A stored name made of white space alone counts as no name, which lets self-naming replace it.
bool has_stored_device_name(const PrefsView& record, std::string_view device_id_hex) {
  const auto it = record.device_names.find(std::string(device_id_hex));
  return it != record.device_names.end() && !kelo_format::title_extract::trim_unicode_ws(it->second).empty();
}

BoolResult set_device_name_with_dir(const fs::path& root, const CommandEnv& env, std::string device_id_hex,
                                    std::string name) {
  auto valid = validated_device_name(std::move(device_id_hex), std::move(name));
  // Unusable input is answered with false, not an error, so a caller can tell it apart from a
  // write that failed.
  if (!valid) return false;
  // insert_or_assign replaces a name that is already there; this is the path by which an existing
  // name can be changed.
  auto written = security_write(root, env, [&](PrefsView& record) {
    record.device_names.insert_or_assign(valid->first, valid->second);
  });
  if (!written) return kelo::err(written.error());
  log_device_name_written();
  return true;
}

BoolResult set_device_name_from_host(const CommandEnv& env, std::string device_id_hex, std::string name) {
  return with_security_root<BoolResult>(env, [&](const fs::path& root) {
    return set_device_name_with_dir(root, env, std::move(device_id_hex), std::move(name));
  });
}

// The conditions run from cheap to costly: the texts, then the kind of vault, then, inside the
// update, whether a record is stored and has no name for this device. Failing one of them gives
// false; an error is returned just for a failed update.
BoolResult self_name_device_with_dir(const fs::path& root, const CommandEnv& env, std::string device_id_hex,
                                     std::string name) {
  auto valid = validated_device_name(std::move(device_id_hex), std::move(name));
  if (!valid) return false;
  if (on_person_plane(env)) {
    kelo::log::info(kLogTarget, "the roster speaks for a person account, so this name would label no row of the vault's roster",
                    {{"event", "prefs_write_refused"}, {"field", "device_names"}, {"reason", "person_plane"}});
    return false;
  }
  // A skipped update and a finished write both come back as success, so this flag, set inside the
  // callback, is what tells them apart.
  bool wrote = false;
  // The first callback admits a stored record alone, so proposing a name does not create one. The
  // check for an existing name sits in the second callback, so it looks at the very record that is
  // about to be changed.
  auto written = commands::update_prefs_with_dir_if(
      root, env.io, env.state, env.hooks,
      [](commands::PrefsOrigin origin) { return origin == commands::PrefsOrigin::Stored; },
      [&](PrefsView& record, const PrefsView&) {
        // A name the user chose, or one proposed before, stays.
        if (has_stored_device_name(record, valid->first)) return commands::Mutated::NothingToWrite;
        // The key may already be there with a blank name. A plain insert would leave that blank in
        // place, so the entry is assigned.
        record.device_names.insert_or_assign(valid->first, valid->second);
        wrote = true;
        return commands::Mutated::Write;
      });
  if (!written) return kelo::err(written.error());
  if (wrote) log_device_name_written();
  return wrote;
}

BoolResult self_name_device_from_host(const CommandEnv& env, std::string device_id_hex, std::string name) {
  return with_security_root<BoolResult>(env, [&](const fs::path& root) {
    return self_name_device_with_dir(root, env, std::move(device_id_hex), std::move(name));
  });
}

// self_name picks how an existing name is treated: true keeps it and gives false, while false
// overwrites it.
BoolResult set_device_name(const CommandEnv& env, std::string device_id_hex, std::string name, bool self_name) {
  if (self_name) return self_name_device_from_host(env, std::move(device_id_hex), std::move(name));
  return set_device_name_from_host(env, std::move(device_id_hex), std::move(name));
}

}  // namespace kelo_core::plugins::prefs::security_settings
