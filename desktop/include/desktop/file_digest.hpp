// SHA-256 of a regular file, streamed through one 64 KiB buffer so memory
// stays constant whatever the file's size (the build digest, model files).
//
// Thread safety: free of shared state. Blocking.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "kelo/result.hpp"

namespace desktop::file_digest {

inline constexpr const char* kNotARegularFile = "not a regular file";

// The path is opened once and never through a link at its last component
// (a link fails with ELOOP); anything but a regular file fails with
// invalid-argument and kNotARegularFile.
kelo::Result<std::array<std::uint8_t, 32>, std::system_error> sha256_of_file(
    const std::filesystem::path& path);

}  // namespace desktop::file_digest
