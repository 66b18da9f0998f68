/*
 * Carries out vault file operations on the local file system, running the blocking calls on the
 * runtime's pool while the caller waits, and turns errno values into IoFailureKind. write, append,
 * truncate, remove_file and rename hold a TrackedWrite, which stamps the directory before and
 * after and adds the names to a shared record. take_dir_writes later hands those names to a taker
 * if nothing else changed the directory. The batch readers spread their names over the pool in
 * runs and fill one result slot per name, so results keep the order of the names.
 */
#include "kelo_format/std_vault_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "kelo/runtime/in_order.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dir_writes.hpp"
#include "kelo_format/fs_walk.hpp"
#include "kelo_format/fd_io.hpp"

namespace fs = std::filesystem;

namespace kelo_format {

namespace {

kelo::Unexpected<IoFailureKind> os_fail(int e) { return kelo::err(from_errno(e)); }

using fs_walk::Fd;

// Runs `f` on the blocking pool and waits (in place when already there); a
// task that cannot deliver is Other.
template <class F>
auto on_pool(kelo::runtime::Runtime& rt, F&& f) -> std::invoke_result_t<std::decay_t<F>&> {
  auto joined = rt.run_blocking(std::forward<F>(f));
  if (!joined) return kelo::err(IoFailureKind::Other);
  return std::move(*joined);
}

// Opens and fsyncs a directory, so renames in it survive a power cut.
IoResult<void> flush_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_fail(errno);
  if (::fsync(fd.get()) != 0) return os_fail(errno);
  // close can report an error of its own, so its result counts as well.
  if (int e = fs_walk::close_now(fd)) return os_fail(e);
  return {};
}

// A bare "a.md" lies in "."; normalising makes "x/./a" and "x/a" give the same directory, which
// rename relies on when it compares the two.
fs::path dir_of(const fs::path& p) {
  fs::path d = p.parent_path();
  return d.empty() ? fs::path(".") : d.lexically_normal();
}

IoResult<Bytes> read_file(const fs::path& path) {
  Bytes out;
  if (const auto ec = read_file_nofollow(path, out)) return kelo::err(from_io_error_kind(ec));
  return out;
}

// Device and inode tell a replaced file from one changed in place, and ctime moves even when a
// program sets mtime back.
ChangeStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The leading bytes of an open file.
IoResult<Bytes> read_prefix_fd(int fd, std::uint64_t max_len) {
  if (max_len == 0) return Bytes{};
  // Allocated for max_len whatever the file's size, then cut below to the bytes really read.
  Bytes buf(static_cast<std::size_t>(max_len), 0);
  std::size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) return os_fail(errno);
    // A file shorter than max_len ends here; that is a short result, not an error.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  buf.resize(filled);
  return buf;
}

IoResult<StampedPrefix> read_stamped_prefix_file(const fs::path& path, std::uint64_t max_len) {
  Fd fd(open_regular_file(path, O_RDONLY));
  if (fd.get() < 0) return os_fail(errno);
  auto bytes = read_prefix_fd(fd.get(), max_len);
  if (!bytes) return kelo::err(bytes.error());
  // After the read: a change made meanwhile shows in the stamp.
  struct stat st{};
  std::optional<ChangeStamp> stamp;
  // A failed fstat costs the stamp alone: the bytes are still returned, with an empty stamp beside
  // them.
  if (::fstat(fd.get(), &st) == 0) stamp = stamp_of(st);
  return StampedPrefix{std::move(*bytes), stamp};
}

// Calls one(i) for every i < n, in runs of 64 spread over the blocking
// pool, the calling thread taking its share.
template <class One>
void in_runs(kelo::runtime::Runtime& rt, std::size_t n, One&& one) {
  constexpr std::size_t kRun = 64;
  // Rounded up: 130 items make 3 runs, of 64, 64 and 2, and 0 items make none.
  const auto runs = (n + kRun - 1) / kRun;
  const auto joined = rt.run_blocking([&] {
    // Runs may go on at the same time in several threads, so one(i) must touch nothing but what
    // belongs to i. The callers here write to out[i] of a vector sized beforehand, which needs no
    // lock.
    kelo::runtime::for_each_in_order(
        rt, runs,
        [&](std::size_t run) {
          for (std::size_t i = run * kRun; i < std::min(n, (run + 1) * kRun); ++i) one(i);
        },
        [](std::size_t) {});
  });
  (void)joined;  // a pool gone leaves the rest as they were
}

IoResult<Bytes> read_prefix_file(const fs::path& path, std::uint64_t max_len) {
  Fd fd(open_regular_file(path, O_RDONLY));
  if (fd.get() < 0) return os_fail(errno);
  return read_prefix_fd(fd.get(), max_len);
}

// Hands each entry of `dir`, but "." and "..", to `each` as it is read, its
// name good only for the call; closes `dir`.
template <class Each>
IoResult<void> each_entry(DIR* dir, Each&& each) {
  std::string lossy;
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart, and only if it
    // was cleared before the call.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return os_fail(e);
      return {};
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    // Some file systems leave d_type unknown, and then the entry is asked itself. Either way a
    // link to a directory is reported as not a directory.
    if (ent->d_type != DT_UNKNOWN) {
      is_dir = ent->d_type == DT_DIR;
    } else {
      struct stat st{};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        ::closedir(dir);
        return os_fail(e);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    // A name of ASCII alone, as every vault file's is, is valid as it stands.
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      lossy = kelo::utf8::decode_lossy(name);
      name = lossy;
    }
    each(name, is_dir);
  }
}

IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_fail(errno);
  std::vector<DirEntry> out;
  const auto listed = each_entry(dir, [&](std::string_view name, bool is_dir) {
    out.push_back(DirEntry{std::string(name), is_dir});
  });
  // Entries read before the error are dropped, so a listing is either whole or failed.
  if (!listed) return kelo::err(listed.error());
  return out;
}


// Gives the time before which a stamp is old enough to rely on: a change made from now on would be
// stamped later than that. The result is empty for a file system not in the list, or when statfs
// or the clock fails, and dir_writes::take then vouches for nothing.
std::optional<std::int64_t> horizon_of(const fs::path& d) {
  // Change times kept to the nanosecond and taken from this machine's clock.
  static constexpr long kFine[] = {
      0xEF53,      // ext2/3/4
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0xF2F52010,  // F2FS
      0x2FC12FC1,  // ZFS
      0x01021994,  // tmpfs
      0x794C7630,  // overlayfs
  };
  struct statfs sf{};
  if (::statfs(d.c_str(), &sf) != 0) return std::nullopt;
  if (std::find(std::begin(kFine), std::end(kFine), static_cast<long>(sf.f_type)) == std::end(kFine))
    return std::nullopt;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  // The kernel stamps from a clock that lags by up to a tick; a second
  // covers that many times over.
  constexpr std::int64_t kLag = 1'000'000'000;
  // In nanoseconds: at 100.5 s the horizon is 99,500,000,000, so a file changed at 99.8 s is still
  // too fresh.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - kLag;
}

// The directories' records, by normalised path. A leaf lock: held for
// bookkeeping, and by a take across its listing of one directory.
std::mutex& tracks_mutex() {
  // Built on first use, so it does not depend on the order in which other files set up their
  // statics.
  static std::mutex m;
  return m;
}
std::map<std::string, dir_writes::Record>& tracks() {
  static std::map<std::string, dir_writes::Record> t;
  return t;
}

// Works on the text of the path alone: "v/" and "v/." both give "v", but a relative and an
// absolute spelling of one directory get separate records.
std::string track_key(const fs::path& dir) {
  return fs_walk::without_trailing_separators(dir.lexically_normal()).string();
}

std::optional<ChangeStamp> dir_stamp(const fs::path& dir) {
  struct stat st{};
  // lstat, so a link to a directory has no stamp, and a take on it returns no names.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

// Never through a link: the directory itself, as dir_stamp stamps it.
std::optional<dir_writes::Listing> list_inodes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  dir_writes::Listing out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) break;
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // The inode shows a file replaced under the same name, as an atomic write does, which names
    // alone would miss.
    out.emplace_back(std::string(name), static_cast<std::uint64_t>(ent->d_ino));
  }
  // Saved before closedir, which may overwrite errno. A partial listing must not pass for a whole
  // one, as its gaps would look like removed files.
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return std::nullopt;
  // differs_only_in merges two listings and needs both in name order.
  std::sort(out.begin(), out.end());
  return out;
}

// One write's names in one directory: the directory stamped before and
// after, so the record follows only a change it can put down to the write.
class TrackedWrite {
 public:
  // `also`: another name in the same directory (a rename's other side).
  explicit TrackedWrite(const fs::path& path, const fs::path* also = nullptr) : dir_(dir_of(path)) {
    names_.push_back(path.filename().string());
    if (also != nullptr) names_.push_back(also->filename().string());
    {
      std::lock_guard lock(tracks_mutex());
      const auto it = tracks().find(track_key(dir_));
      // A directory that no taker has asked about needs no history, so its writes skip both
      // stamps. This also means that a taker must not be null.
      tracked_ = it != tracks().end() && it->second.taker != nullptr;
    }
    // Stamped outside the lock, so writes are not held up by each other. Overlap is found
    // afterwards: if two writes both start from stamp A and the first moves the record to B, the
    // second brings A, does not match, and breaks the chain.
    if (tracked_) before_ = dir_stamp(dir_);
  }
  TrackedWrite(const TrackedWrite&) = delete;
  TrackedWrite& operator=(const TrackedWrite&) = delete;
  // Called once the write is over, whether or not it succeeded.
  ~TrackedWrite() {
    if (!tracked_) return;
    // Runs when the write's scope ends, after its result has been made, so this stamp covers the
    // write's last step.
    const auto after = dir_stamp(dir_);
    std::lock_guard lock(tracks_mutex());
    // The names go in even after a failed write, since it may have changed something before it
    // failed.
    dir_writes::wrote(tracks()[track_key(dir_)], names_, before_, after);
  }

 private:
  fs::path dir_;
  std::vector<std::string> names_;
  bool tracked_ = false;
  std::optional<ChangeStamp> before_;
};

}  // namespace

IoResult<Bytes> StdVaultIo::read(const fs::path& path) const {
  return on_pool(*rt_, [p = path] { return read_file(p); });
}

IoResult<void> StdVaultIo::list_in(const HeldDir& dir,
                                   const std::function<void(std::string_view name, bool is_dir)>& each) const {
  // A HeldDir without a descriptor goes to the base class.
  if (dir.fd() < 0) return VaultIo::list_in(dir, each);
  // Capturing by reference is fine here because on_pool waits for the task before it returns.
  return on_pool(*rt_, [&]() -> IoResult<void> {
    // A description of its own: reading a directory moves its offset.
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int e = errno;
      ::close(fd);
      return os_fail(e);
    }
    return each_entry(d, each);
  });
}

IoResult<HeldDir> StdVaultIo::hold_dir(const fs::path& dir) const {
  return on_pool(*rt_, [&]() -> IoResult<HeldDir> {
    // "notes/" would have the kernel follow a link named "notes".
    const fs::path named = fs_walk::without_trailing_separators(dir);
    // O_NOFOLLOW guards the last component; links earlier in the path are still followed.
    Fd fd(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    struct stat held{}, now{};
    if (::fstat(fd.get(), &held) != 0 || ::lstat(named.c_str(), &now) != 0) return os_fail(errno);
    // The name could have been given to another directory between the two calls, so the descriptor
    // is kept only if both show the same device and inode.
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) return os_fail(EINVAL);
    // release hands the descriptor over to the HeldDir; otherwise fd would close it on return.
    return HeldDir(dir, fd.release());
  });
}

IoResult<Bytes> StdVaultIo::read_in(const HeldDir& dir, std::string_view name) const {
  if (dir.fd() < 0) return VaultIo::read_in(dir, name);
  if (!is_plain_file_name(name)) return os_fail(EINVAL);
  return on_pool(*rt_, [&]() -> IoResult<Bytes> {
    char z[256];  // is_plain_file_name: at most 255 bytes
    // A string_view need not end in a NUL, which openat requires. The 256 bytes hold the longest
    // name and its NUL.
    std::memcpy(z, name.data(), name.size());
    z[name.size()] = '\0';
    Bytes out;
    if (const auto ec = read_file_nofollow_at(dir.fd(), z, out)) return kelo::err(from_io_error_kind(ec));
    return out;
  });
}

IoResult<Bytes> StdVaultIo::read_prefix(const fs::path& path, std::uint64_t max_len) const {
  return on_pool(*rt_, [p = path, max_len] { return read_prefix_file(p, max_len); });
}

std::vector<IoResult<Bytes>> StdVaultIo::read_prefixes(const fs::path& dir, std::span<const std::string> names,
                                                       std::uint64_t max_len) const {
  // Slots start as failures, so a name whose run did not take place reads as Other and not as an
  // empty file.
  std::vector<IoResult<Bytes>> out(names.size(), kelo::err(IoFailureKind::Other));
  in_runs(*rt_, names.size(), [&](std::size_t i) { out[i] = read_prefix_file(dir / names[i], max_len); });
  return out;
}

std::optional<std::int64_t> StdVaultIo::change_horizon(const fs::path& dir) const {
  auto joined = rt_->run_blocking([d = dir] { return horizon_of(d); });
  if (!joined) return std::nullopt;
  return *joined;
}

std::optional<std::vector<std::string>> StdVaultIo::take_dir_writes(const fs::path& dir, const void* taker) const {
  auto joined = rt_->run_blocking([&]() -> std::optional<std::vector<std::string>> {
    // The horizon before the stamp, as a scan's before its stamps.
    const auto horizon = horizon_of(dir);
    const auto now = dir_stamp(dir);
    std::lock_guard lock(tracks_mutex());
    // The first take creates the record and sets its taker, and from then on writes in this
    // directory are tracked. That first call returns nothing, as there is no earlier stamp to
    // chain from. The lock is kept through the listing, so no write can update the record between
    // its names being taken and its new state being stored.
    return dir_writes::take(tracks()[track_key(dir)], taker, horizon, now, [&] { return list_inodes(dir); });
  });
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

std::vector<std::optional<ChangeStamp>> StdVaultIo::change_stamps(const fs::path& dir,
                                                                  std::span<const std::string> names) const {
  // An empty slot stands for a missing name, something other than a regular file, or a failed
  // stat; the caller cannot tell these apart.
  std::vector<std::optional<ChangeStamp>> out(names.size());
  const auto joined = rt_->run_blocking([&] {
    // Names are looked up from one open descriptor, so renaming the directory meanwhile does not
    // mix files of two directories.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return;
    in_runs(*rt_, names.size(), [&](std::size_t i) {
      struct stat st{};
      if (::fstatat(dir_fd.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        out[i] = stamp_of(st);
    });
  });
  (void)joined;  // a pool gone leaves the rest without a stamp
  return out;
}

// The listing and the stamps are taken side by side, not as one snapshot: a file created meanwhile
// can have a stamp and yet be absent from the entries.
VaultIo::StampedListing StdVaultIo::read_dir_stamped(const fs::path& dir, std::span<const std::string> names) const {
  StampedListing out;
  out.stamps.resize(names.size());
  const auto joined = rt_->run_blocking([&] {
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Call 0 lists; each other call stamps one run of names.
    constexpr std::size_t kRun = 64;
    // With 130 names there are 3 runs and so 4 calls, call 2 stamping names 64 to 127. If the
    // directory did not open there are no runs, but call 0 still lists and reports the failure.
    const std::size_t runs = dir_fd.get() < 0 ? 0 : (names.size() + kRun - 1) / kRun;
    kelo::runtime::for_each_in_order(
        *rt_, 1 + runs,
        [&](std::size_t call) {
          if (call == 0) {
            out.entries = list_dir(dir);
            return;
          }
          const std::size_t run = call - 1;
          for (std::size_t i = run * kRun; i < std::min(names.size(), (run + 1) * kRun); ++i) {
            struct stat st{};
            if (::fstatat(dir_fd.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
              out.stamps[i] = stamp_of(st);
          }
        },
        [](std::size_t) {});
  });
  (void)joined;  // a pool gone leaves the listing failed
  // Without a listing the stamps go too, so a failed result does not carry stamps that look
  // usable.
  if (!out.entries) std::fill(out.stamps.begin(), out.stamps.end(), std::nullopt);
  return out;
}

std::vector<IoResult<StampedPrefix>> StdVaultIo::read_stamped_prefixes(const fs::path& dir,
                                                                       std::span<const std::string> names,
                                                                       std::uint64_t max_len) const {
  // As in read_prefixes, a slot that is not reached stays a failure.
  std::vector<IoResult<StampedPrefix>> out(names.size(), kelo::err(IoFailureKind::Other));
  in_runs(*rt_, names.size(), [&](std::size_t i) { out[i] = read_stamped_prefix_file(dir / names[i], max_len); });
  return out;
}

IoResult<void> StdVaultIo::write(const fs::path& path, Bytes bytes, WriteOptions opts) const {
  return on_pool(*rt_, [p = path, b = std::move(bytes), opts]() -> IoResult<void> {
    // Declared before the write begins, so it is destroyed after it on the error paths as well.
    const TrackedWrite tracked(p);
    namespace aw = atomic_write;
    aw::WriteResult r;
    // The two options are independent, which gives four calls; overwrite is passed on in every
    // case.
    if (opts.unclobbered && opts.private_)
      r = aw::atomic_write_unclobbered_private(p, b, opts.overwrite);
    else if (opts.unclobbered)
      r = aw::atomic_write_unclobbered(p, b, opts.overwrite);
    else if (opts.private_)
      r = aw::atomic_write_private(p, b, opts.overwrite);
    else
      r = aw::atomic_write(p, b, opts.overwrite);
    if (!r) return kelo::err(from_io_error_kind(r.error().code()));
    return {};
  });
}

IoResult<void> StdVaultIo::append(const fs::path& path, Bytes bytes) const {
  return on_pool(*rt_, [p = path, b = std::move(bytes)]() -> IoResult<void> {
    // Made before the open, since O_CREAT may add the name to the directory. It is destroyed after
    // fd, so the second stamp is taken once the file is closed.
    const TrackedWrite tracked(p);
    Fd fd(open_regular_file(p, O_WRONLY | O_APPEND | O_CREAT));
    if (fd.get() < 0) return os_fail(errno);
    // A failure part way is reported, but bytes already appended stay in the file.
    if (const auto ec = write_all(fd.get(), b)) return kelo::err(from_io_error_kind(ec));
    if (::fsync(fd.get()) != 0) return os_fail(errno);
    if (int e = fs_walk::close_now(fd)) return os_fail(e);
    return {};
  });
}

IoResult<void> StdVaultIo::truncate(const fs::path& path, std::uint64_t len) const {
  return on_pool(*rt_, [p = path, len]() -> IoResult<void> {
    const TrackedWrite tracked(p);
    // There is no O_CREAT, so a missing file is an error here, unlike in append.
    Fd fd(open_regular_file(p, O_WRONLY));
    if (fd.get() < 0) return os_fail(errno);
    // A len beyond the current size extends the file with zero bytes.
    if (::ftruncate(fd.get(), static_cast<off_t>(len)) != 0) return os_fail(errno);
    if (::fsync(fd.get()) != 0) return os_fail(errno);
    if (int e = fs_walk::close_now(fd)) return os_fail(e);
    return {};
  });
}

IoResult<void> StdVaultIo::remove_file(const fs::path& path) const {
  return on_pool(*rt_, [p = path]() -> IoResult<void> {
    const TrackedWrite tracked(p);
    // unlink removes a link itself, not what it points to, and refuses a directory.
    if (::unlink(p.c_str()) != 0) return os_fail(errno);
    return {};
  });
}

IoResult<void> StdVaultIo::remove_dir_all(const fs::path& path) const {
  return on_pool(*rt_, [p = path]() -> IoResult<void> {
    fs_walk::Root root;
    if (int e = fs_walk::open_root(p, root)) return os_fail(e);
    struct stat st{};
    if (::fstatat(root.parent.get(), root.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return os_fail(errno);
    // A link is let through because remove_tree unlinks the link and leaves its target alone; a
    // plain file is refused.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return os_fail(ENOTDIR);
    fs_walk::Removal steps;
    fs_walk::remove_tree(root.parent.get(), root.name, steps);
    // The first error is the most telling: a child that could not be removed comes first, and its
    // parents then fail because they are not empty.
    if (!steps.errors.empty()) return os_fail(steps.errors.front());
    return {};
  });
}

IoResult<void> StdVaultIo::create_dir_all(const fs::path& path) const {
  return on_pool(*rt_, [p = path]() -> IoResult<void> {
    // Directories that already exist count as success and keep their mode; new ones are made with
    // 0700.
    if (const auto ec = fs_walk::create_private_dirs(p)) return kelo::err(from_io_error_kind(ec));
    return {};
  });
}

IoResult<std::vector<DirEntry>> StdVaultIo::read_dir(const fs::path& path) const {
  return on_pool(*rt_, [p = path] { return list_dir(p); });
}

IoResult<bool> StdVaultIo::exists(const fs::path& path) const {
  return on_pool(*rt_, [p = path]() -> IoResult<bool> {
    struct stat st{};
    // stat follows links, so a dangling link gives ENOENT and counts as absent. Other failures,
    // such as a parent that may not be searched, are errors and not a "no".
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return os_fail(errno);
  });
}

IoResult<bool> StdVaultIo::is_dir(const fs::path& path) const {
  auto r = on_pool(*rt_, [p = path]() -> IoResult<bool> {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  // Whatever goes wrong, a failed stat or a pool that is gone, the answer is false and not an
  // error.
  return r.value_or(false);
}

IoResult<std::optional<FileStat>> StdVaultIo::stat(const fs::path& path) const {
  auto r = on_pool(*rt_, [p = path]() -> IoResult<std::optional<FileStat>> {
    struct stat st{};
    // A missing file and one that cannot be examined both give an empty value, so callers must not
    // take it as proof of absence.
    if (::stat(p.c_str(), &st) != 0) return std::optional<FileStat>{};
    FileStat fsr;
    fsr.len = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 would wrap in the unsigned cast, so modified_ms is then left as it was.
    // Otherwise 3 s and 250,000,000 ns give 3250.
    if (st.st_mtim.tv_sec >= 0)
      fsr.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    return std::optional<FileStat>(fsr);
  });
  // A pool that is gone also becomes an empty value.
  if (!r) return std::optional<FileStat>{};
  return r;
}

IoResult<void> StdVaultIo::rename(const fs::path& from, const fs::path& to) const {
  // With a trailing separator filename() would be empty and dir_of would name the entry itself, so
  // the records would be kept for the wrong directory.
  return on_pool(*rt_, [f = fs_walk::without_trailing_separators(from),
                        t = fs_walk::without_trailing_separators(to)]() -> IoResult<void> {
    // Within one directory one record of both names: two would each see
    // the other's change.
    std::optional<TrackedWrite> gone, came;
    if (dir_of(f) == dir_of(t)) {
      came.emplace(t, &f);
    } else {
      gone.emplace(f);
      came.emplace(t);
    }
    // Renames, then flushes the directory that gained the name.
    if (auto r = atomic_write::finalize_atomic(f, t); !r)
      return kelo::err(from_io_error_kind(r.error().code()));
    // A move between directories also changed the one that lost the name.
    if (dir_of(f) != dir_of(t)) return flush_dir(dir_of(f));
    return {};
  });
}

}  // namespace kelo_format
