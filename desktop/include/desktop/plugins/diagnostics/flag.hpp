// The persisted switch of the diagnostic log file, "diagnostic-log.json" in
// the app config directory: exactly {"enabled":true} or {"enabled":false}.
//
// Thread safety: plain file operations; concurrent writers are serialised by
// the caller (the diagnostics commands).
#pragma once

#include <filesystem>
#include <optional>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::diagnostics::flag {

inline constexpr const char* kFlagFileName = "diagnostic-log.json";

// The `enabled` member; nothing when the file is missing, unreadable, not
// UTF-8, not JSON or has no boolean `enabled` (other members are ignored).
std::optional<bool> read_switch(const std::filesystem::path& path);
// As read_switch, with every failure reading as false (logging off).
bool read_flag(const std::filesystem::path& path);
// Creates the parent directories, then replaces the file atomically.
kelo::Result<void, kelo_format::IoFailureKind> write_flag(const std::filesystem::path& path,
                                                          bool enabled);

}  // namespace desktop::diagnostics::flag
