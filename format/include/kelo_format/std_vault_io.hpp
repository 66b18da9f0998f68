// The vault I/O interface over the local file system. Every operation hands
// its file-system work to the process runtime's blocking pool and waits for
// it there, so a runtime worker never blocks on the disk itself; called from
// a blocking-pool thread (sealing, note writes), it does the work in place,
// since waiting there for another pool thread could wait for ever. Paths and
// buffers are copied or moved into the work before it starts.
//
// read, read_prefix, append and truncate open through open_regular_file
// (fd_io.hpp): never through a link at the last component and never
// waiting, so a link, FIFO, device or directory in a file's place fails at
// once (Other) instead of being followed, waited on or read without end.
//
// A blocking task that cannot deliver (its body threw, or the pool shut down
// under it) reports IoFailureKind::Other. Failures are never logged here.
//
// Thread safety: shared by all workers; no locks, no open files, no caches.
// Concurrent writers of one file must be serialised by their callers.
#pragma once

#include "kelo/runtime/runtime.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_format {

class StdVaultIo final : public VaultIo {
 public:
  // `rt` is the process runtime; it must outlive this object.
  explicit StdVaultIo(kelo::runtime::Runtime& rt) : rt_(&rt) {}

  IoResult<Bytes> read(const std::filesystem::path& path) const override;
  // Opened with O_NOFOLLOW, then checked against a fresh lstat of `dir`:
  // a directory swapped in between is refused (Other).
  IoResult<HeldDir> hold_dir(const std::filesystem::path& dir) const override;
  // By openat on the held descriptor (the path form for one held by path).
  IoResult<Bytes> read_in(const HeldDir& dir, std::string_view name) const override;
  IoResult<void> list_in(const HeldDir& dir,
                         const std::function<void(std::string_view name, bool is_dir)>& each) const override;
  // Opens the file even for max_len 0, so a missing file still fails.
  IoResult<Bytes> read_prefix(const std::filesystem::path& path,
                              std::uint64_t max_len) const override;
  // In runs spread over the blocking pool, the calling thread taking its
  // share: one hop per run rather than one per file.
  std::vector<IoResult<Bytes>> read_prefixes(const std::filesystem::path& dir, std::span<const std::string> names,
                                             std::uint64_t max_len) const override;
  // A local file system whose change times are kept to the nanosecond
  // (ext4, XFS, Btrfs, F2FS, ZFS, tmpfs, overlayfs): now less one second,
  // far more than the clock tick by which the kernel's stamps may lag.
  // Any other file system: none.
  std::optional<std::int64_t> change_horizon(const std::filesystem::path& dir) const override;
  // Both in runs spread over the blocking pool, as read_prefixes.
  std::vector<std::optional<ChangeStamp>> change_stamps(const std::filesystem::path& dir,
                                                        std::span<const std::string> names) const override;
  std::vector<IoResult<StampedPrefix>> read_stamped_prefixes(const std::filesystem::path& dir,
                                                             std::span<const std::string> names,
                                                             std::uint64_t max_len) const override;
  // The listing on one thread of the blocking pool while the stamps are
  // taken in runs on the others.
  StampedListing read_dir_stamped(const std::filesystem::path& dir, std::span<const std::string> names) const override;
  // Writes through any StdVaultIo of this process count: the record is the
  // file system's, kept once per directory.
  std::optional<std::vector<std::string>> take_dir_writes(const std::filesystem::path& dir,
                                                          const void* taker) const override;
  // One of the four atomic writes, chosen by the flags.
  IoResult<void> write(const std::filesystem::path& path, Bytes bytes,
                       WriteOptions opts) const override;
  // Opens for appending (created 0666 before umask), writes, fsyncs. Not
  // atomic: bytes already written stay after a failure.
  IoResult<void> append(const std::filesystem::path& path, Bytes bytes) const override;
  // Never creates the file; cuts or zero-extends it, then fsyncs.
  IoResult<void> truncate(const std::filesystem::path& path, std::uint64_t len) const override;
  IoResult<void> remove_file(const std::filesystem::path& path) const override;
  // No link is followed: links inside the tree are removed, and so is a
  // root that is a link, however it is spelt ("link/" names the link). A
  // root that is neither a directory nor a link fails; so does the whole
  // call when any entry could not be removed (the rest still go).
  IoResult<void> remove_dir_all(const std::filesystem::path& path) const override;
  // Missing directories created 0700 (vault roots, their subdirectories and
  // the app config directory hold only private files); an existing
  // directory is fine and keeps its mode.
  IoResult<void> create_dir_all(const std::filesystem::path& path) const override;
  // In the system's order, without "." and ".."; all or nothing.
  IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const override;
  // Follows links; only a missing path answers false, other failures fail.
  IoResult<bool> exists(const std::filesystem::path& path) const override;
  // Follows links; every failure answers false.
  IoResult<bool> is_dir(const std::filesystem::path& path) const override;
  // Follows links; every failure gives no FileStat, never an error.
  IoResult<std::optional<FileStat>> stat(const std::filesystem::path& path) const override;
  // Then flushes the directory of `to`, and that of `from` when it differs,
  // so a rename that publishes a file survives a power cut. A failed flush
  // is reported although the rename has happened.
  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) const override;

 private:
  kelo::runtime::Runtime* rt_;
};

}  // namespace kelo_format
