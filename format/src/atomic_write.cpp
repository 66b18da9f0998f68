#include "kelo_format/atomic_write.hpp"

#include <cerrno>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kelo_format/atomic_write_steps.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_format/fd_io.hpp"

namespace fs = std::filesystem;

namespace kelo_format::atomic_write {

std::atomic<std::uint64_t> UNCLOBBERED_TEMP_COUNTER{0};

namespace {

std::atomic<StepObserver> g_observer{nullptr};

void reach(Step step) {
  if (auto obs = g_observer.load(std::memory_order_relaxed)) obs(step);
}

std::system_error os_error(int e, const char* what = "") {
  return std::system_error(std::error_code(e, std::generic_category()), what);
}

kelo::Unexpected<std::system_error> fail(int e, const char* what = "") {
  return kelo::err(os_error(e, what));
}

// Step 1 of every variant: a non-overwriting write refuses an existing
// target (links followed, so a dangling link does not count).
bool refuses_existing(const fs::path& target, bool overwrite) {
  if (overwrite) return false;
  struct stat st{};
  return ::stat(target.c_str(), &st) == 0;
}

WriteResult write_all_and_close(int fd, std::span<const std::uint8_t> bytes) {
  if (const std::error_code ec = write_all(fd, bytes)) {
    ::close(fd);
    return kelo::err(
        std::system_error(ec, ec == write_zero_error() ? "failed to write whole buffer" : ""));
  }
  reach(Step::DataWritten);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  reach(Step::TempSynced);
  if (::close(fd) != 0) return fail(errno);
  reach(Step::TempClosed);
  return {};
}

WriteResult chmod_private(const fs::path& target) {
  if (::chmod(target.c_str(), 0600) != 0) return fail(errno);
  return {};
}

// The plain temporary's name is fixed and known, so whatever is found there
// (a crash's leftover, or a link someone planted) is removed and the file is
// created afresh. Opening the name as it stood would follow a link and write,
// and later chmod, the file it points at.
int create_plain_temporary(const fs::path& tmp, mode_t mode) {
  (void)::unlink(tmp.c_str());  // whatever stays there fails the exclusive create
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The permission bits of the regular file a write replaces: the new content
// keeps them (a person's 0600 file stays 0600), not the umask's default.
// Nothing for a new target, or for a link, which the rename replaces itself.
std::optional<mode_t> replaced_mode(const fs::path& target) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 0777;
}

// The common end of every variant, from the open temporary on: write it
// whole, rename it over the target and flush; a failure removes the
// temporary and leaves the target as it was.
WriteResult fill_and_publish(int fd, const fs::path& tmp, const fs::path& target,
                             std::span<const std::uint8_t> bytes, bool make_private) {
  reach(Step::TempOpened);
  if (!make_private) {
    if (const auto mode = replaced_mode(target); mode && ::fchmod(fd, *mode) != 0) {
      WriteResult r = fail(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return r;
    }
  }
  WriteResult r = write_all_and_close(fd, bytes);
  if (r) r = finalize_atomic(tmp, target);
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (make_private) return chmod_private(target);
  return {};
}

WriteResult plain_variant(const fs::path& target, std::span<const std::uint8_t> bytes,
                          bool overwrite, mode_t mode, bool make_private) {
  if (refuses_existing(target, overwrite)) return fail(EEXIST);
  const fs::path tmp = tmp_path(target);
  const int fd = create_plain_temporary(tmp, mode);
  if (fd < 0) {
    WriteResult r = fail(errno);
    ::unlink(tmp.c_str());
    return r;
  }
  return fill_and_publish(fd, tmp, target, bytes, make_private);
}

WriteResult unclobbered_variant(const fs::path& target, std::span<const std::uint8_t> bytes,
                                bool overwrite, mode_t mode, bool make_private) {
  if (refuses_existing(target, overwrite)) return fail(EEXIST);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint64_t n = UNCLOBBERED_TEMP_COUNTER.fetch_add(1, std::memory_order_seq_cst);
    tmp = unclobbered_tmp_path(target, n);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST, kCollisionMessage);
  return fill_and_publish(fd, tmp, target, bytes, make_private);
}

// "<pid>-<n>" in decimal, a pid a process can have; the pid.
std::optional<pid_t> writer_pid(std::string_view middle) {
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = middle.substr(0, dash);
  const std::string_view counter = middle.substr(dash + 1);
  const auto digits = [](std::string_view d, std::size_t most) {
    if (d.empty() || d.size() > most) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!digits(pid, 9) || pid[0] == '0' || !digits(counter, 20)) return std::nullopt;
  long value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  return static_cast<pid_t>(value);
}

// A process that has ended and that its parent has not collected yet (a
// zombie) still answers a signal test, but writes nothing any more: a
// program killed under a driver that has not waited for it is one.
bool has_ended(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // "<pid> (<name>) <state> ...": the name is at most 16 bytes, and the
  // last ')' ends it whatever it holds.
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// No process of that id is running, or it has ended (EPERM: one is, of
// another user).
bool writer_gone(pid_t pid) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) == 0) return has_ended(pid);
  return errno == ESRCH;
}

// The target's name as unclobbered_tmp_path puts it before `suffix`.
std::string shortened_name(std::string name, std::size_t suffix_size) {
  constexpr std::size_t kMaxName = 255;
  if (name.size() + suffix_size > kMaxName) {
    std::size_t keep = suffix_size < kMaxName ? kMaxName - suffix_size : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return name;
}

// Removes the leftovers in `dir` whose names `match` gives a writer's pid
// for, as remove_stale_temporaries says.
template <class Match>
std::size_t remove_matching(const fs::path& dir, Match match) {
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  const int dfd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::size_t removed = 0;
  std::size_t seen = 0;
  while (seen++ < kStaleScanLimit) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    const std::optional<pid_t> pid = match(name);
    if (!pid || !writer_gone(*pid)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  return remove_matching(dir, [&](std::string_view name) -> std::optional<pid_t> {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      return std::nullopt;
    return writer_pid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  });
}

std::size_t remove_stale_unclobbered_temporaries(const fs::path& target) {
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return 0;
  return remove_matching(target.parent_path(), [&](std::string_view name) -> std::optional<pid_t> {
    constexpr std::string_view kTmp = ".tmp";
    if (!name.ends_with(kTmp)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - kTmp.size());
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view middle = stem.substr(dot + 1);
    const auto pid = writer_pid(middle);
    if (!pid) return std::nullopt;
    const std::size_t suffix_size = 1 + middle.size() + kTmp.size();
    if (stem.substr(0, dot) != shortened_name(target_name, suffix_size)) return std::nullopt;
    return pid;
  });
}

void set_step_observer(StepObserver observer) noexcept {
  g_observer.store(observer, std::memory_order_relaxed);
}

void note_step(Step step) noexcept { reach(step); }

fs::path tmp_path(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".tmp");
}

fs::path unclobbered_tmp_path(const fs::path& target, std::uint64_t counter) {
  const std::string suffix = "." + std::to_string(::getpid()) + "-" + std::to_string(counter) + ".tmp";
  // A target whose name nearly fills a name component must still get a
  // temporary: the pid and counter keep a shortened name unique.
  return target.parent_path() / (shortened_name(target.filename().string(), suffix.size()) + suffix);
}

WriteResult atomic_write(const fs::path& target, std::span<const std::uint8_t> bytes,
                         bool overwrite) {
  return plain_variant(target, bytes, overwrite, 0666, false);
}

WriteResult atomic_write_private(const fs::path& target, std::span<const std::uint8_t> bytes,
                                 bool overwrite) {
  return plain_variant(target, bytes, overwrite, 0600, true);
}

WriteResult atomic_write_unclobbered(const fs::path& target, std::span<const std::uint8_t> bytes,
                                     bool overwrite) {
  return unclobbered_variant(target, bytes, overwrite, 0666, false);
}

WriteResult atomic_write_unclobbered_private(const fs::path& target,
                                             std::span<const std::uint8_t> bytes,
                                             bool overwrite) {
  return unclobbered_variant(target, bytes, overwrite, 0600, true);
}

WriteResult finalize_atomic(const fs::path& tmp, const fs::path& target) {
  if (!target.has_filename() && !target.has_parent_path()) return fail(EINVAL, kNoParentMessage);
  fs::path dir = target.parent_path();
  // A bare file name lives in the working directory.
  if (dir.empty()) dir = ".";
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  reach(Step::Renamed);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno);
  if (::fsync(dfd) != 0) {
    int e = errno;
    ::close(dfd);
    return fail(e);
  }
  ::close(dfd);
  reach(Step::DirSynced);
  return {};
}

}  // namespace kelo_format::atomic_write
