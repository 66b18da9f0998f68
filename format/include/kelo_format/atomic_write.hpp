// Atomic replacement of a file: write a temporary beside the target, flush
// it, rename it over the target, flush the directory. A reader sees the old
// content or the new one, never a torn file, and a completed write survives
// a crash. The functions block; callers run them on the blocking pool.
//
// Thread safety: reentrant. Two plain writes of one target share one
// temporary name, so callers serialise the writers of one file; the
// unclobbered variants never share a name within or across processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "kelo/result.hpp"

namespace kelo_format::atomic_write {

// The operating-system error with its code (map it with from_io_error_kind)
// and, for the few errors raised here, a message of our own.
using WriteResult = kelo::Result<void, std::system_error>;

// Incremented once per temporary-name attempt of the unclobbered variants.
extern std::atomic<std::uint64_t> UNCLOBBERED_TEMP_COUNTER;

inline constexpr const char* kCollisionMessage =
    "could not allocate a collision-free temp name at the export destination";
inline constexpr const char* kNoParentMessage =
    "atomic_write paths always have a parent directory";

// notes/abc.kln -> notes/abc.kln.tmp; a target without a file name -> ".tmp"
// in its directory.
std::filesystem::path tmp_path(const std::filesystem::path& target);
// <dir>/<name>.<pid>-<counter>.tmp, <name> cut on a character boundary so
// the whole stays within 255 bytes.
std::filesystem::path unclobbered_tmp_path(const std::filesystem::path& target,
                                           std::uint64_t counter);

// With overwrite false, an existing target (links followed) fails with EEXIST
// and nothing is written. The temporary is always created exclusively and
// never through a link: whatever sits at the plain temporary name is removed
// first, and the unclobbered variants step past a taken name. A failed write leaves the target as it was and no
// temporary file behind; a failure after the rename (directory flush, final
// chmod) leaves the new content in place while reporting the error.
WriteResult atomic_write(const std::filesystem::path& target,
                         std::span<const std::uint8_t> bytes, bool overwrite);
// As atomic_write, temporary created 0600 and the target chmod-ed to 0600.
WriteResult atomic_write_private(const std::filesystem::path& target,
                                 std::span<const std::uint8_t> bytes, bool overwrite);
// Temporary created exclusively under a collision-free name (16 attempts).
WriteResult atomic_write_unclobbered(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> bytes, bool overwrite);
WriteResult atomic_write_unclobbered_private(const std::filesystem::path& target,
                                             std::span<const std::uint8_t> bytes,
                                             bool overwrite);

// Renames `tmp` over `target` (files and directories alike), then opens the
// target's parent directory and fsyncs it so the rename is durable. A failure
// to flush the directory is returned although the rename has happened.
WriteResult finalize_atomic(const std::filesystem::path& tmp,
                            const std::filesystem::path& target);

}  // namespace kelo_format::atomic_write
