/*
 * Leaves a short crash record on disk when the process dies by a fatal signal or std::terminate,
 * or when a task failure is reported, and lets it be read and cleared afterwards. install prepares
 * the paths and the constant head of the record in static buffers, then arms the writers, which do
 * nothing before that. The signal path works on those buffers with plain system calls and no
 * allocation. The reading side extracts only the timestamp and reports 0 when it cannot.
 */
#include "kelo/log/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "kelo/build_info.hpp"
#include "kelo/utf8.hpp"

namespace kelo::log::crash {

namespace fs = std::filesystem;

namespace {

// Where outside libraries' sources sit on a Debian build machine: their
// headers are the only outside code compiled into the program.
constexpr std::string_view kPackageMarker = "/usr/include/";

// Prepared at install time so that the signal path only copies bytes.
char g_dir[4096];
char g_file[4096 + 16];
char g_prefix[256];  // lines 1-3 and the start of line 4
// Set once the buffers above are complete; the writers test it before using them.
std::atomic<bool> g_armed{false};
// Tells the SIGABRT handler that on_terminate has written its record, which would otherwise be
// overwritten by a less specific one.
std::atomic<bool> g_terminating{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Entry i belongs to kSignals[i].
struct sigaction g_previous_actions[std::size(kSignals)];

// Needs at < cap. Cuts off what does not fit, keeping one byte for the terminator, and returns the
// terminator's index so that calls can be chained.
std::size_t copy_into(char* dst, std::size_t at, std::size_t cap, const char* src) noexcept {
  for (std::size_t i = 0; src[i] != '\0' && at + 1 < cap; ++i) dst[at++] = src[i];
  dst[at] = '\0';
  return at;
}

std::size_t append_decimal(char* dst, std::size_t at, std::size_t cap, std::uint64_t v) noexcept {
  char digits[24];
  std::size_t n = 0;
  // Digits come out last first: 305 is stored as 5, 0, 3 and then copied from the back. Testing at
  // the end makes 0 print as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && at + 1 < cap) dst[at++] = digits[--n];
  dst[at] = '\0';
  return at;
}

// mkdir -p, then 0700: only async-signal-safe calls.
bool make_dir_safe() noexcept {
  char path[sizeof g_dir];
  std::size_t len = 0;
  for (; g_dir[len] != '\0'; ++len) path[len] = g_dir[len];
  path[len] = '\0';
  // Cuts the path at each slash in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
  // leading slash, which would give an empty path, and running to len includes the last component.
  for (std::size_t i = 1; i <= len; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char saved = path[i];
    path[i] = '\0';
    if (::mkdir(path, 0777) != 0 && errno != EEXIST) return false;
    path[i] = saved;
  }
  return ::chmod(g_dir, 0700) == 0;
}

// Writes the record; async-signal-safe.
void write_record_safe(const char* location) noexcept {
  if (!g_armed.load()) return;
  // A handler may interrupt code that is about to read errno, so it is restored at the end.
  const int saved_errno = errno;
  if (make_dir_safe()) {
    // O_TRUNC keeps one record per file: a later one replaces the earlier.
    const int fd = ::open(g_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct timespec ts{};
      std::uint64_t secs = 0;
      if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec > 0)
        secs = static_cast<std::uint64_t>(ts.tv_sec);
      // A location too long for the buffer is cut short by copy_into.
      char buf[sizeof g_prefix + 4200];
      std::size_t at = copy_into(buf, 0, sizeof buf, g_prefix);
      at = append_decimal(buf, at, sizeof buf, secs);
      at = copy_into(buf, at, sizeof buf, "\n# location: ");
      at = copy_into(buf, at, sizeof buf, location);
      at = copy_into(buf, at, sizeof buf, "\n");
      const ssize_t ignored = ::write(fd, buf, at);
      (void)ignored;
      ::close(fd);
    }
  }
  errno = saved_errno;
}

const char* signal_location(int sig) noexcept {
  switch (sig) {
    case SIGSEGV: return "unknown (SIGSEGV)";
    case SIGBUS: return "unknown (SIGBUS)";
    case SIGFPE: return "unknown (SIGFPE)";
    case SIGILL: return "unknown (SIGILL)";
    default: return "unknown (SIGABRT)";
  }
}

void on_fatal_signal(int sig) {
  // An abort that std::terminate raised has been recorded already.
  if (!(sig == SIGABRT && g_terminating.load())) write_record_safe(signal_location(sig));
  // Puts back the action found at install and raises the signal again, so an earlier handler or
  // the default still takes effect. SA_NODEFER leaves the signal unblocked here, so the raise is
  // delivered at once.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  ::raise(sig);
}

void on_terminate() {
  // Must precede the abort, whether it comes from the previous handler or from the call below.
  g_terminating.store(true);
  write_record_safe("unknown (std::terminate)");
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

// Only the first call counts; a later one with another directory changes nothing. If a path or the
// prefix does not fit its buffer, neither the writers nor the handlers are set up.
void install(const fs::path& log_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string dir = log_dir.string();
    const std::string file = (log_dir / kCrashFileName).string();
    if (dir.size() >= sizeof g_dir || file.size() >= sizeof g_file) return;
    std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
    std::memcpy(g_file, file.c_str(), file.size() + 1);
    std::string prefix = "# kelo crash record\n# version: ";
    prefix += build_info::version();
    prefix += "\n# platform: linux\n# at_epoch_seconds: ";
    if (prefix.size() >= sizeof g_prefix) return;
    std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
    // Armed before the handlers go in, so the first one to run already finds its buffers ready.
    g_armed.store(true);

    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction sa{};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      // SA_RESETHAND restores the default action on entry, so the same fault inside the handler
      // ends the process instead of recursing.
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      ::sigaction(kSignals[i], &sa, &g_previous_actions[i]);
    }
  });
}

void record_task_failure(const std::source_location& where) noexcept {
  if (!g_armed.load()) return;
  try {
    // The compiler names sources as the build invoked it, often relative to
    // the build directory.
    fs::path file = where.file_name();
    if (file.is_relative()) file = (fs::path(build_info::build_root()) / file).lexically_normal();
    const std::string loc = relative_source_path(file.string(), build_info::source_root(),
                                                 kPackageMarker) +
                            ":" + std::to_string(where.line());
    write_record_safe(loc.c_str());
  } catch (...) {
    // The failure itself is reported to the task's caller.
  }
}

std::string relative_source_path(std::string_view path, std::string_view source_root,
                                 std::string_view package_marker) {
  while (!source_root.empty() && (source_root.back() == '/' || source_root.back() == '\\'))
    source_root.remove_suffix(1);
  // The separator check stops root "/w/src" from matching "/w/src2/a.cpp".
  if (!source_root.empty() && path.size() > source_root.size() && path.starts_with(source_root) &&
      (path[source_root.size()] == '/' || path[source_root.size()] == '\\'))
    return std::string(path.substr(source_root.size() + 1));
  if (!package_marker.empty()) {
    // The last marker counts, so whatever precedes the package directory is dropped. A path
    // matching neither rule is returned whole.
    const auto at = path.rfind(package_marker);
    if (at != std::string_view::npos) return std::string(path.substr(at + package_marker.size()));
  }
  return std::string(path);
}

// Has the same layout as the prefix from install plus what write_record_safe appends; the three
// must change together, and the timestamp key must match the parser's.
std::string record_text(std::uint64_t at_epoch_seconds, std::string_view location) {
  std::string t = "# kelo crash record\n# version: ";
  t += build_info::version();
  t += "\n# platform: linux\n# at_epoch_seconds: ";
  t += std::to_string(at_epoch_seconds);
  t += "\n# location: ";
  t += location;
  t += "\n";
  return t;
}

// The first line with the key decides: a malformed number there returns 0 without looking further.
// Carriage returns, surrounding blanks and one leading plus sign are accepted.
std::uint64_t parse_at_epoch_seconds(std::string_view text) {
  constexpr std::string_view kKey = "# at_epoch_seconds: ";
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kKey)) {
      std::string_view num = line.substr(kKey.size());
      while (!num.empty() && std::isspace(static_cast<unsigned char>(num.front()))) num.remove_prefix(1);
      while (!num.empty() && std::isspace(static_cast<unsigned char>(num.back()))) num.remove_suffix(1);
      if (num.starts_with('+')) num.remove_prefix(1);
      if (num.empty()) return 0;
      std::uint64_t v = 0;
      for (char c : num) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. The largest value, ending in 1615, passes;
        // with a final 6 instead of 5 the limit for v drops by one and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
      }
      return v;
    }
    if (nl == std::string_view::npos) return 0;
    text.remove_prefix(nl + 1);
  }
}

State read_state(const fs::path& log_dir) {
  std::ifstream in(log_dir / kCrashFileName, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Looks at the name itself, so a dangling link counts as present. So does an error other than
    // "not found", such as denied access.
    const bool exists = fs::exists(fs::symlink_status(log_dir / kCrashFileName, ec));
    return {exists || (ec && ec != std::errc::no_such_file_or_directory), 0};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !kelo::utf8::is_valid(text)) return {true, 0};
  return {true, parse_at_epoch_seconds(text)};
}

// A file that is already gone counts as success.
kelo::Result<void, std::error_code> clear(const fs::path& log_dir) {
  if (::unlink((log_dir / kCrashFileName).c_str()) != 0 && errno != ENOENT)
    return kelo::err(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace kelo::log::crash
