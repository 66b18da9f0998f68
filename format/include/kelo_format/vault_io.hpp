// The vault I/O interface: every read and write of a vault file goes through
// a VaultIo, so the core never touches the file system itself and tests can
// put an in-memory store with scripted failures in its place.
//
// Calls are made from the runtime's worker threads. Each operation runs to
// completion before it returns; an implementation that touches the disk does
// the work on the blocking pool and only parks the calling worker meanwhile
// (StdVaultIo, std_vault_io.hpp). Errors are the coarse IoFailureKind; the
// operating system's error text is dropped.
//
// Thread safety: implementations are shared by all threads and must be safe
// for concurrent calls. The interface holds no lock: serialising the writers
// of one file is the caller's business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo_format {

// The coarse I/O failure reported to the UI. The order is part of the
// contract (stored and compared by value).
// The values are the list order, from 0.
#define KELO_IO_FAILURE_KINDS(X) \
  X(PermissionDenied)            \
  X(NotFound)                    \
  X(NoSpace)                     \
  X(Other)
enum class IoFailureKind : std::uint8_t { KELO_IO_FAILURE_KINDS(KELO_ENUM_ENUMERATOR) };

// The variant name: "PermissionDenied", "NotFound", "NoSpace", "Other".
std::string_view to_string(IoFailureKind kind) noexcept;
// The inverse of to_string(IoFailureKind); nothing for any other text.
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

// Which version of a file a stat saw. Every change to the file's content
// sets its change time to the moment of the change, and a file put in its
// place is another inode or, when the inode number is reused, one made
// later; so a stamp equal to one taken earlier shows the file untouched
// since, provided that earlier stamp's change time lay before the horizon
// (VaultIo::change_horizon) of the scan that took it. A stamp taken of a
// file changed after its horizon may be matched by a rewrite in the same
// clock tick, and proves nothing.
struct ChangeStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};

// A leading read and the stamp of the very file read, taken after the read.
struct StampedPrefix {
  Bytes bytes;
  std::optional<ChangeStamp> stamp;  // none when the file system gave none
};

// A directory held open by VaultIo::hold_dir, so that many files in it are
// read by name (VaultIo::read_in) without walking its path for each one.
// Moves only; closes what it holds when it goes.
class HeldDir {
 public:
  // Only the path: reads go through it (an implementation without
  // descriptors, and the default hold_dir).
  explicit HeldDir(std::filesystem::path path) : path_(std::move(path)) {}
  // The path and the open directory it named when held; `fd` is taken over.
  HeldDir(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  HeldDir(HeldDir&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  HeldDir& operator=(HeldDir&&) = delete;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The open directory, or -1 when only the path is held.
  int fd() const noexcept { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether `name` names an entry of a directory by itself: not empty, not
// "." or "..", no '/' and no NUL, at most 255 bytes. read_in refuses any
// other name.
bool is_plain_file_name(std::string_view name) noexcept;

// Every read and write of a vault file. Paths are absolute; buffers handed
// back are owned by the caller. "Fails" below means the call returns the
// IoFailureKind of what went wrong (from_io_error_kind for the file system);
// NotFound is the usual way of saying a file is absent, and callers treat it
// apart from the other three kinds.
//
// Every method may be called concurrently with any other, on the same path
// too; what concurrent writers of one file leave behind is the callers' to
// prevent (the default append and truncate are read-modify-write and lose
// against a concurrent writer).
class VaultIo {
 public:
  virtual ~VaultIo() = default;

  // Reads the whole file. Success: its bytes. Missing file: NotFound.
  // Fails when the file cannot be opened or read (a directory included).
  virtual IoResult<Bytes> read(const std::filesystem::path& path) const = 0;

  // Reads at most max_len leading bytes. Success: those bytes, fewer when
  // the file is shorter, none for max_len 0. Missing file: NotFound, even
  // for max_len 0. Fails like read. Callers pass small limits (a header, a
  // magic): an implementation may allocate max_len bytes up front.
  virtual IoResult<Bytes> read_prefix(const std::filesystem::path& path,
                                      std::uint64_t max_len) const = 0;

  // read_prefix of `dir / name` for each of `names`, the results in the
  // order of `names`. An implementation may read them concurrently; the
  // default reads one after the other.
  virtual std::vector<IoResult<Bytes>> read_prefixes(const std::filesystem::path& dir,
                                                     std::span<const std::string> names,
                                                     std::uint64_t max_len) const;

  // Holds the directory `dir` for read_in, for a caller about to read many
  // of its files. Success: the held directory; the file-system
  // implementation opens it without following a link at its last
  // component and checks that what it opened is what `dir` names. Missing
  // directory: NotFound; a link, or anything but a directory: Other. Default:
  // only the path is held, never failing.
  virtual IoResult<HeldDir> hold_dir(const std::filesystem::path& dir) const;

  // read(dir.path() / name), with the same answers and refusals, for a
  // `name` is_plain_file_name accepts (any other: Other, nothing opened).
  // The file-system implementation opens it relative to the held
  // directory, never following a link. Default: read of the joined path.
  virtual IoResult<Bytes> read_in(const HeldDir& dir, std::string_view name) const;

  // read_dir(dir.path()), each entry handed to `each` as it is listed (its
  // name good only for the call) rather than gathered: the same entries and
  // answers. A failure while listing fails the call once some entries may
  // have been handed on; the caller drops what it made of them. The
  // file-system implementation lists the held directory itself (one removed
  // since it was held lists as empty).
  virtual IoResult<void> list_in(const HeldDir& dir,
                                 const std::function<void(std::string_view name, bool is_dir)>& each) const;

  // An instant, in the change times of `dir`'s file system (nanoseconds
  // since the Unix epoch), before which no change made from this call on
  // can be stamped; later than every change time this call could see as
  // final. None when the file system's stamps promise no such thing (a
  // remote or coarse-grained one, or an unknown one): a caller then trusts
  // no stamp. Default: none.
  virtual std::optional<std::int64_t> change_horizon(const std::filesystem::path& dir) const;

  // The stamp of `dir / name` for each of `names`, in their order, never
  // following a link; none for an entry that is not a regular file or
  // cannot be stat'ed. Default: none for each.
  virtual std::vector<std::optional<ChangeStamp>> change_stamps(const std::filesystem::path& dir,
                                                                std::span<const std::string> names) const;

  // read_dir(dir) and change_stamps(dir, names) in one call, for a caller
  // that knows which names it will want stamped before the listing is in
  // (the files of the last listing): an implementation may take the stamps
  // while it lists. The stamps are those change_stamps gives, in the order
  // of `names`, each taken after this call began; none for each when the
  // listing fails. Default: read_dir, then change_stamps.
  struct StampedListing {
    IoResult<std::vector<DirEntry>> entries = kelo::err(IoFailureKind::Other);
    std::vector<std::optional<ChangeStamp>> stamps;
  };
  virtual StampedListing read_dir_stamped(const std::filesystem::path& dir, std::span<const std::string> names) const;

  // read_prefixes, each result with the stamp of the file it read. The
  // default reads through read_prefixes and gives no stamps.
  virtual std::vector<IoResult<StampedPrefix>> read_stamped_prefixes(const std::filesystem::path& dir,
                                                                     std::span<const std::string> names,
                                                                     std::uint64_t max_len) const;

  // The names in `dir` written, replaced, renamed, appended to, cut or
  // removed through this program's vault I/O since `taker`'s last call for
  // `dir`, when those writes account for every change to the directory's
  // entries since that call; none when they may not (the first call, a
  // taker other than the last one, an entry changed another way or by
  // another program, a file system whose stamps promise nothing), and the
  // caller then reads the whole directory. A file's content rewritten in
  // place by another program changes no entry and is not seen here. Each
  // call starts the record afresh for `taker`. Default: none.
  virtual std::optional<std::vector<std::string>> take_dir_writes(const std::filesystem::path& dir,
                                                                  const void* taker) const;

  // Replaces the file with `bytes` as one atomic step, under the rules of
  // `opts` (see WriteOptions): after a crash the path holds the old content
  // or the new, never a mix. Success: the new content is in place. Missing
  // parent directory: NotFound. An existing target with overwrite clear:
  // Other, and the file is left alone. Other failures leave the old content.
  virtual IoResult<void> write(const std::filesystem::path& path, Bytes bytes,
                               WriteOptions opts) const = 0;

  // Adds `bytes` at the end of the file. Missing file: created holding just
  // `bytes`. Not atomic: after a failure part of `bytes` may be there.
  // Default: read (NotFound counts as empty, other failures are returned),
  // append in memory, write the whole buffer back with overwrite + private.
  virtual IoResult<void> append(const std::filesystem::path& path, Bytes bytes) const;

  // Cuts the file to `len` bytes, or pads it with zero bytes up to `len`.
  // Missing file: NotFound, and nothing is created. Not atomic.
  // Default: read (every failure returned), resize, write back with
  // overwrite + private.
  virtual IoResult<void> truncate(const std::filesystem::path& path, std::uint64_t len) const;

  // Whether this storage keeps the person's device credential at rest (a
  // credential is minted only where it does). Never fails. Default: true.
  virtual bool keeps_person_credential_at_rest() const;

  // The stored copies of one logical file, newest first, for readers that
  // fall back to an older copy. Missing file: an empty list, not a failure.
  // Other failures are returned. Default: read, as the single copy.
  virtual IoResult<std::vector<Bytes>> read_candidates(const std::filesystem::path& path) const;

  // Removes one file. Missing file: NotFound.
  virtual IoResult<void> remove_file(const std::filesystem::path& path) const = 0;

  // Removes a directory and everything under it; no link is followed (a
  // link inside the tree, or a root that is a link, is removed itself).
  // Missing path: NotFound. On failure part of the tree may be gone already.
  virtual IoResult<void> remove_dir_all(const std::filesystem::path& path) const = 0;

  // Creates the directory and every missing parent. An existing directory
  // is success; an existing file in the way fails.
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) const = 0;

  // Lists a directory, without "." and "..", in no promised order. Success:
  // every entry (see DirEntry: links are not followed). Missing directory:
  // NotFound. Any failure while listing fails the whole call; no partial
  // list is returned.
  virtual IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const = 0;

  // Whether the path exists, following links. Missing path: false, not a
  // failure. Fails when it cannot find out (a parent it may not search).
  virtual IoResult<bool> exists(const std::filesystem::path& path) const = 0;

  // Whether the path is a directory, following links. Missing path: false.
  // The file-system implementation answers false for every failure instead
  // of failing.
  virtual IoResult<bool> is_dir(const std::filesystem::path& path) const = 0;

  // The file's length and modification time. Success with no FileStat means
  // "unknown" (callers read it as size and time unavailable, never as a
  // missing file); the file-system implementation answers so for a missing
  // path and every other failure too. Default: no FileStat.
  virtual IoResult<std::optional<FileStat>> stat(const std::filesystem::path& path) const;

  // Renames in one step, replacing an existing file at `to`; both paths lie
  // on one file system. Missing `from`: NotFound. When the rename itself
  // fails both names are as they were; a failure to make it durable (the
  // file-system implementation flushes the directories afterwards) is
  // reported although the rename has happened.
  virtual IoResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) const = 0;
};

}  // namespace kelo_format
