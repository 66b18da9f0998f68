// Installing a self-update package: a tar archive of the whole install
// directory, unpacked into a staging directory beside the install (same
// file system), then exchanged with the install in one rename, so a crash at
// any moment leaves either the old program or the new one, never a mix.
// Leftovers of an interrupted install are removed before the next one.
//
// Only a directory that is the program's own is exchanged: one holding
// nothing but what the new package names or the last install recorded
// (kInstallRecordName, written into every installed tree). A directory
// shared with other files is left as it is and the install is Unsupported.
//
// Unpacking refuses absolute paths, "..", writing through links and links
// that lead outside the package when followed through its own links, and
// bounds the number of entries and the bytes written.
//
// Thread safety: one install at a time (the caller's in-flight flag).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::update {

enum class InstallError {
  Unsupported,  // the install directory cannot be written by this user, or is not the program's own
  BadPackage,   // not a tar archive, or an entry it may not hold
  Io,
};

struct InstallFailure {
  InstallError error = InstallError::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
};

// Steps of an install, for tests that stop the process at each one.
enum class InstallStep { Cleaned, Unpacked, Exchanged, Done };

inline constexpr std::uint64_t kMaxPackageEntries = 100'000;
// The record of the names an install put in place, one per line, at the
// top of the installed tree.
inline constexpr std::string_view kInstallRecordName = ".kelo-install-names";
inline constexpr std::size_t kMaxInstallRecordBytes = 64u << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// Replaces `install_dir` by the package's contents. `at_step` (may be empty)
// runs after each step. With `required_program`, a package without that
// regular file at its top is refused (BadPackage) before anything is swapped.
kelo::Result<void, InstallFailure> install_package(const std::filesystem::path& install_dir,
                                                   std::span<const std::uint8_t> package,
                                                   const std::function<void(InstallStep)>& at_step = {},
                                                   std::string_view required_program = {});

}  // namespace desktop::update
