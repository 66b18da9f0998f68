// The build digest: "sha256:" and the 64 lower-case hex digits of the
// running program file, which identifies the exact build. Computed at most
// once per process, on first use.
//
// Thread safety: concurrent first calls compute the digest once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "desktop/plugins/diagnostics/commands.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"

namespace desktop::diagnostics::measures {

// "sha256:" followed by 64 lower-case hex digits (71 characters).
kelo::Result<std::string, std::system_error> digest_of_file(const std::filesystem::path& path);

// The digest of the running program file; nothing when that failed (the
// failure is logged once and not retried).
std::optional<std::string> cached_digest();

}  // namespace desktop::diagnostics::measures

namespace desktop::diagnostics {

// cached_digest on the blocking pool; every failure is Io Other.
CommandResult<std::string> build_digest(kelo::runtime::Runtime& runtime);

}  // namespace desktop::diagnostics
