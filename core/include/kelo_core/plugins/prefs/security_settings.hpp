// The settings that act on the running program or name what the user sees:
// screen-capture protection and the auto-lock timeout (applied at once, after
// the write), the command-line rate limit, the vault's icon and label (with
// their caches and the sealed label file), developer mode and the names of
// the vault's devices. The command-line switch and its excluded folders are
// a switch and a folder set of note_settings.hpp.
//
// What follows a write (the screen-capture hook, the applied timeout, the
// caches, the label file) runs after the pipeline released its locks. The
// icon and label caches and the label file belong to the vault written, and
// are updated only while that vault is still the unlocked one: after a switch
// in between they would name the wrong vault.
//
// Thread safety: every function may be called from any worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelo_core/plugins/prefs/note_settings.hpp"

namespace protocol::prefs {
struct PrefsView;
}

namespace kelo_core::vault_label {
class LabelKeychain;
}

namespace kelo_core::plugins::prefs::security_settings {

using note_settings::CommandEnv;
using note_settings::WriteResult;
namespace fs = std::filesystem;
using BoolResult = kelo::Result<bool, PrefsWriteError>;

// screen_capture_protection := enabled, then apply_screen_capture(enabled,
// "runtime_apply"), also when the value did not change.
WriteResult set_screen_capture_protection_with_dir(const fs::path& root, const CommandEnv& env, bool enabled);
WriteResult set_screen_capture_protection_from_host(const CommandEnv& env, bool enabled);

// auto_lock_seconds := seconds, unclamped; then the applied timeout becomes
// the hooks' effective_auto_lock_secs of it.
WriteResult set_auto_lock_timeout_with_dir(const fs::path& root, const CommandEnv& env, std::uint32_t seconds);
WriteResult set_auto_lock_timeout_from_host(const CommandEnv& env, std::uint32_t seconds);

// cli_rate_limit_disabled := disabled, always present.
WriteResult set_cli_rate_limit_disabled_with_dir(const fs::path& root, const CommandEnv& env, bool disabled);
WriteResult set_cli_rate_limit_disabled_from_host(const CommandEnv& env, bool disabled);

// developer_mode := enabled.
WriteResult set_developer_mode_with_dir(const fs::path& root, const CommandEnv& env, bool enabled);
WriteResult set_developer_mode_from_host(const CommandEnv& env, bool enabled);

// icon := the text as sent, or absent; then the vault's icon cache entry.
WriteResult vault_set_icon_with_dir(const fs::path& root, const CommandEnv& env, std::optional<std::string> icon);
WriteResult vault_set_icon_from_host(const CommandEnv& env, std::optional<std::string> icon);

// label := the text as sent, or absent; then the vault's label cache entry
// and, best effort, its vault.label through `keychain`.
WriteResult vault_set_label_with_dir(const fs::path& root, const CommandEnv& env,
                                     const vault_label::LabelKeychain& keychain, std::optional<std::string> label);
// Takes the platform keychain first.
WriteResult vault_set_label_from_host(const CommandEnv& env, std::optional<std::string> label);

// ---- device names ------------------------------------------------------------------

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
// The "set_device_name" command's body.
BoolResult set_device_name(const CommandEnv& env, std::string device_id_hex, std::string name, bool self_name);

}  // namespace kelo_core::plugins::prefs::security_settings
