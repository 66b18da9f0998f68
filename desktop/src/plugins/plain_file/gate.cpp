// The plain-file gate file and turning UI input into a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "desktop/plugins/plain_file.hpp"
#include "kelo_format/atomic_write.hpp"

namespace desktop::plain_file {

namespace {

// The gate file is a few bytes; anything longer is not ours.
constexpr std::size_t kGateFileLimit = 4096;

// Returns -1 for anything but a hex digit, which percent_decoded tests before combining the two
// halves.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, so "%20" gives 2 * 16 + 0 = 32, a space. One bad escape voids the whole text
// instead of passing through.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A decoded NUL can name no file.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string to_json_text(const PlainFileGateError& e) {
  nlohmann::ordered_json j;
  j["kind"] = "Io";
  j["detail"] = std::string(kelo_format::to_string(e.detail));
  return j.dump();
}

fs::path gate_path(const fs::path& config_dir) { return config_dir / kGateFileName; }

// A missing file means the gate is on. Any other failure, a link, a non-regular file, oversized or
// malformed JSON, or a value that is not a boolean, means off.
bool read_gate(const fs::path& gate_file) {
  const int fd = ::open(gate_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  // One byte more than the limit, so a full buffer proves the file is too long.
  std::string text(kGateFileLimit + 1, '\0');
  std::size_t got = 0;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || got > kGateFileLimit) return false;
  text.resize(got);
  // The parser keeps one value for a repeated key, so {"enabled":false,"enabled":true} would pass
  // unnoticed. Counting keys at depth 1 finds 2 and turns the gate off; nested "enabled" keys do
  // not count.
  int enabled_keys = 0;
  const auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "enabled") ++enabled_keys;
    return true;
  };
  const auto doc = nlohmann::json::parse(text, count_keys, false);
  if (doc.is_discarded() || !doc.is_object() || enabled_keys > 1) return false;
  const auto it = doc.find("enabled");
  if (it == doc.end()) return false;
  return it->is_boolean() && it->get<bool>();
}

// Creates the config directory if needed, so the first write works on a fresh profile. The text is
// one that read_gate accepts.
kelo::Result<void, PlainFileGateError> write_gate(const fs::path& gate_file, bool enabled) {
  std::error_code ec;
  fs::create_directories(gate_file.parent_path(), ec);
  if (ec) return kelo::err(PlainFileGateError{kelo_format::from_io_error_kind(ec)});
  const std::string_view text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  const auto written = kelo_format::atomic_write::atomic_write(
      gate_file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
  if (!written) return kelo::err(PlainFileGateError{kelo_format::from_io_error_kind(written.error().code())});
  return {};
}

fs::path path_from_input(std::string_view input) {
  constexpr std::string_view kScheme = "file://";
  if (input.size() < kScheme.size() || !iequals(input.substr(0, kScheme.size()), kScheme)) return fs::path(input);
  const std::string_view rest = input.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fs::path(input);
  const std::string_view host = rest.substr(0, slash);
  // An empty host and localhost both mean this machine; another host names a file that is not
  // local.
  if (!host.empty() && !iequals(host, "localhost")) return fs::path(input);
  std::string_view p = rest.substr(slash);
  // A query or fragment is no part of the path.
  p = p.substr(0, p.find_first_of("?#"));
  // Decoding follows the cut at "?" or "#", so an escaped "%23" survives as a "#" in the file
  // name.
  const auto decoded = percent_decoded(p);
  if (!decoded) return fs::path(input);
  return fs::path(*decoded);
}

}  // namespace desktop::plain_file
