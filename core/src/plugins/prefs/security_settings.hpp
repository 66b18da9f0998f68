// The security and naming settings on a resolved vault directory.
#pragma once

#include <utility>

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::prefs::security_settings {

WriteResult set_screen_capture_protection_with_dir(const fs::path& root, const CommandEnv& env, bool enabled);

WriteResult set_auto_lock_timeout_with_dir(const fs::path& root, const CommandEnv& env, std::uint32_t seconds);

WriteResult set_cli_rate_limit_disabled_with_dir(const fs::path& root, const CommandEnv& env, bool disabled);

WriteResult set_developer_mode_with_dir(const fs::path& root, const CommandEnv& env, bool enabled);

WriteResult vault_set_icon_with_dir(const fs::path& root, const CommandEnv& env, std::optional<std::string> icon);

// label := the text as sent, or absent; then the vault's label cache entry
// and, best effort, its vault.label through `keychain`.
WriteResult vault_set_label_with_dir(const fs::path& root, const CommandEnv& env,
                                     const vault_label::LabelKeychain& keychain, std::optional<std::string> label);

// (id, name trimmed of Unicode white space) when the id is 32 lower-case hex
// digits and the trimmed name is not empty.
std::optional<std::pair<std::string, std::string>> validated_device_name(std::string device_id_hex,
                                                                         std::string name);
// device_names holds a name for the id that is not blank.
bool has_stored_device_name(const protocol::prefs::PrefsView& record, std::string_view device_id_hex);

// Bad texts: false, nothing read or written. Otherwise the entry is set
// (true).
BoolResult set_device_name_with_dir(const fs::path& root, const CommandEnv& env, std::string device_id_hex,
                                    std::string name);
BoolResult set_device_name_from_host(const CommandEnv& env, std::string device_id_hex, std::string name);
// As above, but false with nothing written when the unlocked vault speaks for
// a person account, when there is no stored record or when the device has a
// name already; the new entry gets no clock.
BoolResult self_name_device_with_dir(const fs::path& root, const CommandEnv& env, std::string device_id_hex,
                                     std::string name);
BoolResult self_name_device_from_host(const CommandEnv& env, std::string device_id_hex, std::string name);

}  // namespace kelo_core::plugins::prefs::security_settings
