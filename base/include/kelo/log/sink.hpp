// LogSink: the writer of the diagnostic log file "kelo.log" in the log
// directory. Writes only while enabled; rotates by size so that at most
// three files exist ("kelo.log", then ".1" the newer and ".2" the older);
// every new file starts with a header naming the build. A record is never
// split between two files.
//
// Every failure of the file output is swallowed: the record is lost and the
// next one tries again (a logger cannot log its own failures).
//
// Thread safety: write_bytes and set_enabled may be called from any thread;
// one mutex serialises open, rotation and write. erase_log_files takes no
// lock and must not run while records are written: switch the sink off first.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kelo/result.hpp"

namespace kelo::log {

inline constexpr std::uint64_t kMaxFileBytes = 1048576;
inline constexpr std::uint64_t kRetainedFiles = 3;
inline constexpr const char* kLogFileName = "kelo.log";

// The seven header lines written at the top of every new file.
std::string log_file_header(std::uint64_t max_file_bytes, std::uint64_t retained_files);

class LogSink {
 public:
  LogSink(std::filesystem::path directory, bool enabled,
          std::uint64_t max_file_bytes = kMaxFileBytes,
          std::uint64_t retained_files = kRetainedFiles);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  const std::filesystem::path& directory() const noexcept { return directory_; }
  std::uint64_t retained_files() const noexcept { return retained_files_; }
  bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

  // "kelo.log" for 0, else "kelo.log.<n>".
  std::filesystem::path file_path(std::uint64_t n) const;

  // Switching off closes the open file; switching on opens nothing (the next
  // record opens the file and appends).
  void set_enabled(bool on);
  // Appends one formatted record, rotating first when it would take the file
  // past the size limit. Failures drop the record.
  void write_bytes(std::string_view record) noexcept;
  // Removes kelo.log and kelo.log.1 .. .<retained>; a missing file is no
  // failure. Every removal is tried; the first other failure is returned.
  kelo::Result<void, std::error_code> erase_log_files();

 private:
  kelo::Result<int, std::error_code> open_current();
  bool rotate() noexcept;
  void close_file() noexcept;

  const std::filesystem::path directory_;
  const std::uint64_t max_file_bytes_;
  const std::uint64_t retained_files_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> enabled_;
  std::mutex mu_;  // guards fd_; a leaf lock, nothing is taken under it
  int fd_ = -1;
};

// Creates `dir` with all missing parents and sets it to mode 0700.
std::error_code create_private_dir(const std::filesystem::path& dir);

}  // namespace kelo::log
