// The crash record "crash.log" in the log directory: five lines naming the
// version, the platform, the time and where the failure happened, and
// nothing else (no message, no stack, nothing of the user's data). Only the
// latest failure is kept.
//
// install() arms it for the whole process: an uncaught exception reaching
// std::terminate, a fatal signal, and a runtime task ending by exception
// (record_task_failure, called by the thread pools) each write the record.
// The terminate and signal paths use only async-signal-safe calls on
// buffers prepared at install time, then hand over to the previous handler.
//
// Thread safety: every function may be called from any thread; two failures
// at once may both write, the later replacing the earlier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "kelo/result.hpp"

namespace kelo::log::crash {

inline constexpr const char* kCrashFileName = "crash.log";

// Only the first call has an effect.
void install(const std::filesystem::path& log_dir);

struct State {
  bool present = false;
  std::uint64_t at_epoch_seconds = 0;
  friend bool operator==(const State&, const State&) = default;
};

// Absent file: not present. Unreadable or not UTF-8: present, time 0.
State read_state(const std::filesystem::path& log_dir);
// The time of the first "# at_epoch_seconds: " line of a record's text; 0
// when there is none or its number is not a valid unsigned 64-bit decimal.
std::uint64_t parse_at_epoch_seconds(std::string_view text);
// Removes the record; a missing one is success.
kelo::Result<void, std::error_code> clear(const std::filesystem::path& log_dir);

// A source path made relative to the build's source root, else to what
// follows the last `package_marker`, else unchanged.
std::string relative_source_path(std::string_view path, std::string_view source_root,
                                 std::string_view package_marker);
// The five lines of a record.
std::string record_text(std::uint64_t at_epoch_seconds, std::string_view location);

// Writes the record for a task that ended by exception, its location being
// where the task was spawned. Does nothing until install() ran.
void record_task_failure(const std::source_location& where) noexcept;

}  // namespace kelo::log::crash
