// Reading a release manifest of the self-update: the offered version, its
// notes and, for this platform, the package URL and its minisign signature;
// and the rule that only a strictly newer semantic version is an update.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace desktop::update {

// The finer failure classes, as logged.
#define KELO_UPDATE_FAILURE_KINDS(X) X(Unreachable) X(Verification) X(Unsupported) X(Install) X(Other)
enum class UpdateFailureKind { KELO_UPDATE_FAILURE_KINDS(KELO_ENUM_ENUMERATOR) };
// "Unreachable" ...
std::string_view failure_kind_name(UpdateFailureKind kind) noexcept;
// The bare string the web UI receives: "unreachable", "verification",
// "unsupported" or "other" (Install and Other both give "other").
std::string_view check_error_text(UpdateFailureKind kind) noexcept;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
};
// MAJOR.MINOR.PATCH[-pre][+build], no leading zeros, an optional "v" first.
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence (build metadata ignored): <0, 0, >0.
int compare(const SemVer& a, const SemVer& b);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the minisign signature file, decoded from base64
};

// This build's target in the manifest's "platforms" ("linux-x86_64").
std::string_view platform_target() noexcept;

// The release for `target`, from the platform entry or the top-level url and
// signature. Verification for text that is not a manifest (bad JSON, a
// missing or unparsable version, bad base64); Other when the target has no
// package, or its URL is not HTTPS.
kelo::Result<Release, UpdateFailureKind> parse_manifest(std::string_view text, std::string_view target);

// The release when its version is strictly newer than `current`, else none.
kelo::Result<std::optional<Release>, UpdateFailureKind> offered_update(std::string_view manifest,
                                                                       std::string_view current,
                                                                       std::string_view target);

}  // namespace desktop::update
