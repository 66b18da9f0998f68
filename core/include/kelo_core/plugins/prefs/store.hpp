// What other features call of the preference store: the read with its
// origin, the write pipeline on a resolved vault directory and the one
// setter a backup records its time with.
#pragma once

#include <functional>
#include <span>

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::prefs::commands {

// The directory of the active vault for a setter; Io when it cannot be
// resolved.
kelo::Result<std::filesystem::path, PrefsWriteError> setter_root(const CommandEnv& env);

// The first candidate copy of the file that decodes, else the defaults.
// Warns "prefs_io_failed" or "prefs_decrypt_failed" on a degraded read.
// Never writes, moves or removes a file.
OriginRead read_or_default_reporting_origin(const kelo_format::VaultIo& io, const std::filesystem::path& prefs_path,
                                            std::span<const std::uint8_t, 32> prefs_key,
                                            const protocol::types::AccountNumberHash& account_number_hash);

kelo::Result<PrefsView, PrefsReadError> prefs_read_from_host(const HostCtx& host, VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io);

using PrefsChange = std::function<void(PrefsView& record)>;

// The change, then the field clocks stamped with the host's clock; always
// writes.
kelo::Result<void, PrefsWriteError> update_prefs_with_dir(const std::filesystem::path& root,
                                                          const kelo_format::VaultIo& io, const HostCtx& host,
                                                          VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                          const PrefsChange& change);

// One optional-text field replaced through the pipeline; logs
// "prefs_written" with the field name, never the value.
kelo::Result<void, PrefsWriteError> set_typography_field_with_dir(
    const std::filesystem::path& root, const kelo_format::VaultIo& io, const HostCtx& host, VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, std::string_view field, std::optional<std::string> value,
    std::optional<std::string> PrefsView::* member);

// last_backup_at, in whole Unix seconds.
kelo::Result<void, PrefsWriteError> record_last_backup_at_with_dir(const std::filesystem::path& root,
                                                                   VaultRuntimeState& state,
                                                                   VaultLifecycleHooks& hooks,
                                                                   const kelo_format::VaultIo& io, const HostCtx& host,
                                                                   std::uint64_t unix_secs);

}  // namespace kelo_core::plugins::prefs::commands
