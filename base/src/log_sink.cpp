/*
 * Appends records to a log file in a private directory and moves full files on through numbered
 * names. The file is opened by the first record that needs it, and an empty one first gets a
 * header. Writing, rotating and closing on disable share one mutex, while the enabled flag and the
 * byte count are atomics. A record that cannot be written is dropped without telling the caller.
 */
#include "kelo/log/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelo/build_info.hpp"

namespace kelo::log {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, std::string_view bytes) noexcept {
  // write may accept only part of the bytes, so the rest is offered again. An interrupted call is
  // retried.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string log_file_header(std::uint64_t max_file_bytes, std::uint64_t retained_files) {
  std::string h = "# kelo diagnostic log\n# log_format: 1\n# version: ";
  h += build_info::version();
  h += "\n# channel: ";
  h += build_info::channel();
  h += "\n# platform: linux\n# max_file_bytes: ";
  h += std::to_string(max_file_bytes);
  h += "\n# retained_files: ";
  h += std::to_string(retained_files);
  h += "\n";
  return h;
}

std::error_code create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  // Applied after creation, so a directory that already existed is narrowed to its owner too.
  if (::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

LogSink::LogSink(fs::path directory, bool enabled, std::uint64_t max_file_bytes,
                 std::uint64_t retained_files)
    : directory_(std::move(directory)),
      max_file_bytes_(max_file_bytes),
      retained_files_(retained_files),
      enabled_(enabled) {}

LogSink::~LogSink() { close_file(); }

// 0 is the live file; higher numbers are older.
fs::path LogSink::file_path(std::uint64_t n) const {
  if (n == 0) return directory_ / kLogFileName;
  return directory_ / (std::string(kLogFileName) + "." + std::to_string(n));
}

void LogSink::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kelo::Result<int, std::error_code> LogSink::open_current() {
  if (auto ec = create_private_dir(directory_)) return kelo::err(ec);
  const int fd = ::open(file_path(0).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kelo::err(last_error());
  struct stat st{};
  // An existing file is continued: its size seeds the count and no second header is written.
  if (::fstat(fd, &st) == 0 && st.st_size != 0) {
    written_.store(static_cast<std::uint64_t>(st.st_size));
    return fd;
  }
  const std::string header = log_file_header(max_file_bytes_, retained_files_);
  if (!write_all(fd, header)) {
    // Saved first, because close may change errno.
    const auto ec = last_error();
    ::close(fd);
    return kelo::err(ec);
  }
  written_.store(header.size());
  return fd;
}

// Called with mu_ held. With three retained files, ".2" is removed, ".1" becomes ".2" and the live
// file becomes ".1". Going from the oldest down means no rename lands on a file still to be moved.
bool LogSink::rotate() noexcept {
  close_file();
  if (retained_files_ >= 2) {
    std::error_code ec;
    const fs::path oldest = file_path(retained_files_ - 1);
    fs::remove(oldest, ec);
    if (ec) return false;
    for (std::uint64_t n = retained_files_ - 1; n >= 2; --n) {
      const fs::path from = file_path(n - 1);
      if (!fs::exists(fs::symlink_status(from))) continue;
      fs::rename(from, file_path(n), ec);
      if (ec) return false;
    }
    if (fs::exists(fs::symlink_status(file_path(0)))) {
      fs::rename(file_path(0), file_path(1), ec);
      if (ec) return false;
    }
  }
  written_.store(0);
  auto fd = open_current();
  if (!fd) return false;
  fd_ = *fd;
  return true;
}

void LogSink::write_bytes(std::string_view record) noexcept {
  if (!enabled()) return;
  try {
    std::lock_guard lock(mu_);
    // Repeated under the lock: set_enabled(false) may have closed the file while this thread
    // waited, and going on would reopen it.
    if (!enabled()) return;
    if (fd_ < 0) {
      auto fd = open_current();
      if (!fd) return;
      fd_ = *fd;
    }
    // Rotates before the write, so a record is not split across files. With a limit of 1000 and
    // 950 written, 50 bytes still fit but 60 rotate.
    if (written_.load() + record.size() > max_file_bytes_ && !rotate()) return;
    if (write_all(fd_, record)) written_.fetch_add(record.size());
  } catch (...) {
    // The record is lost; the next one tries again.
  }
}

void LogSink::set_enabled(bool on) {
  // Cleared before taking the lock, so a writer that gets the lock afterwards sees it. Switching
  // on opens nothing by itself.
  enabled_.store(on, std::memory_order_release);
  if (on) return;
  {
    std::lock_guard lock(mu_);
    close_file();
  }
  written_.store(0);
}

kelo::Result<void, std::error_code> LogSink::erase_log_files() {
  std::error_code first;
  for (std::uint64_t n = 0; n <= retained_files_; ++n) {
    // Goes on past a failure so that the other files are still removed, and reports the first
    // error. Missing files are not errors.
    if (::unlink(file_path(n).c_str()) != 0 && errno != ENOENT && !first) first = last_error();
  }
  written_.store(0);
  if (first) return kelo::err(first);
  return {};
}

}  // namespace kelo::log
