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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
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
// A regular file replaced keeps its permission bits; a new file gets 0666
// less the umask.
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

// A writer killed between creating its temporary and the rename leaves the
// temporary behind for good. These remove such leftovers beside a file at
// its next save or open: only names of exactly the shape our writers give
// ("<name>.<pid>-<n>.tmp" as unclobbered_tmp_path makes them, the name
// shortened as it shortens it; or `prefix` "<pid>-<n>" `suffix`), only
// regular files of this user (a link is never followed nor removed), and
// only when that pid is no running process (never this process's own; one
// that has ended but is not yet collected by its parent counts as gone). At
// most kStaleScanLimit entries of the directory are looked at. They give
// the number removed and never fail. Blocking.
inline constexpr std::size_t kStaleScanLimit = 100'000;
std::size_t remove_stale_unclobbered_temporaries(const std::filesystem::path& target);
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix,
                                     std::string_view suffix);

// Renames `tmp` over `target` (files and directories alike), then opens the
// target's parent directory and fsyncs it so the rename is durable. A failure
// to flush the directory is returned although the rename has happened.
WriteResult finalize_atomic(const std::filesystem::path& tmp,
                            const std::filesystem::path& target);

}  // namespace kelo_format::atomic_write
