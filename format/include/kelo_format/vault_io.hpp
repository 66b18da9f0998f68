// The vault I/O interface: every read and write of a vault file goes through
// a VaultIo, so the core never touches the file system itself and tests can
// put an in-memory store with scripted failures in its place.
//
// Calls are made from the runtime's worker threads. Each operation runs to
// completion before it returns; an implementation that touches the disk does
// the work on the blocking pool and only parks the calling worker meanwhile
// (StdVaultIo in kelo_core). Errors are the coarse IoFailureKind; the
// operating system's error text is dropped.
//
// Thread safety: implementations are shared by all threads and must be safe
// for concurrent calls. The interface holds no lock: serialising the writers
// of one file is the caller's business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"

namespace kelo_format {

// The coarse I/O failure reported to the UI. The order is part of the
// contract (stored and compared by value).
enum class IoFailureKind : std::uint8_t {
  PermissionDenied = 0,
  NotFound = 1,
  NoSpace = 2,
  Other = 3,
};

// The variant name: "PermissionDenied", "NotFound", "NoSpace", "Other".
std::string_view io_failure_kind_name(IoFailureKind kind) noexcept;
// The inverse of io_failure_kind_name; nothing for any other text.
std::optional<IoFailureKind> io_failure_kind_from_name(std::string_view name) noexcept;

// JSON: a bare string holding the variant name, never an object.
void to_json(nlohmann::json& j, IoFailureKind kind);
// Throws nlohmann's type_error/other_error for anything but one of the names.
void from_json(const nlohmann::json& j, IoFailureKind& kind);

// ENOENT -> NotFound; EPERM, EACCES -> PermissionDenied; ENOSPC and a write
// that accepted zero bytes of a non-empty buffer (std::errc::io_error is not
// it: see write_zero_error) -> NoSpace; everything else -> Other (EEXIST,
// EDQUOT, EROFS, a failed blocking task).
IoFailureKind from_io_error_kind(const std::error_code& ec) noexcept;
IoFailureKind from_errno(int errno_value) noexcept;

// The error a write reports when the system accepted zero bytes of a
// non-empty remainder; from_io_error_kind maps it to NoSpace.
const std::error_category& write_zero_category() noexcept;
std::error_code write_zero_error() noexcept;

template <class T>
using IoResult = kelo::Result<T, IoFailureKind>;

using Bytes = std::vector<std::uint8_t>;

// The flags of VaultIo::write, in this order.
struct WriteOptions {
  // Replace an existing target; when false the write is refused (Other) if
  // the target already exists.
  bool overwrite = false;
  // The written file ends with mode 0600.
  bool private_ = false;
  // The temporary file gets a collision-free name and never replaces a file
  // of that name (for writes into user-chosen export destinations).
  bool unclobbered = false;

  // The usual vault file: overwrite + private.
  static constexpr WriteOptions vault_file() { return {true, true, false}; }
  friend bool operator==(const WriteOptions&, const WriteOptions&) = default;
};

struct DirEntry {
  // File name; bytes that are not valid UTF-8 become U+FFFD.
  std::string name;
  // The entry itself is a directory; a symbolic link is reported by its own
  // type and not followed.
  bool is_dir = false;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct FileStat {
  std::uint64_t len = 0;
  // Milliseconds since the Unix epoch; absent when unknown or before 1970.
  std::optional<std::uint64_t> modified_ms;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// Paths are absolute. Returned buffers are owned by the caller.
class VaultIo {
 public:
  virtual ~VaultIo() = default;

  // 1. The whole file.
  virtual IoResult<Bytes> read(const std::filesystem::path& path) const = 0;
  // 2. At most max_len leading bytes (fewer when the file is shorter).
  virtual IoResult<Bytes> read_prefix(const std::filesystem::path& path,
                                      std::uint64_t max_len) const = 0;
  // 3. Replaces the file atomically as `opts` say.
  virtual IoResult<void> write(const std::filesystem::path& path, Bytes bytes,
                               WriteOptions opts) const = 0;
  // 4. Default: read (NotFound counts as empty), append, write the whole
  // buffer back with overwrite + private. Not atomic against a concurrent
  // writer of the same file.
  virtual IoResult<void> append(const std::filesystem::path& path, Bytes bytes) const;
  // 5. Default: read (every failure, NotFound too, is returned), cut or
  // zero-extend to len, write back with overwrite + private.
  virtual IoResult<void> truncate(const std::filesystem::path& path, std::uint64_t len) const;
  // 6. Whether the storage keeps the person's device credential at rest.
  // Default: true.
  virtual bool keeps_person_credential_at_rest() const;
  // 7. The copies of one logical file, newest first. Default: read as the
  // single copy; NotFound gives an empty list; other failures pass through.
  virtual IoResult<std::vector<Bytes>> read_candidates(const std::filesystem::path& path) const;
  // 8.
  virtual IoResult<void> remove_file(const std::filesystem::path& path) const = 0;
  // 9.
  virtual IoResult<void> remove_dir_all(const std::filesystem::path& path) const = 0;
  // 10. An existing directory is success.
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) const = 0;
  // 11.
  virtual IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const = 0;
  // 12.
  virtual IoResult<bool> exists(const std::filesystem::path& path) const = 0;
  // 13. Never fails in the file-system implementation (false instead).
  virtual IoResult<bool> is_dir(const std::filesystem::path& path) const = 0;
  // 14. Default: no FileStat (the storage cannot tell), which callers read as
  // "size and time unavailable", not as a missing file.
  virtual IoResult<std::optional<FileStat>> stat(const std::filesystem::path& path) const;
  // 15. Replaces an existing target.
  virtual IoResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) const = 0;
};

}  // namespace kelo_format
