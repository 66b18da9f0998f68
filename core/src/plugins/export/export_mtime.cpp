/*
 * Reads an RFC 3339 date-time from a frontmatter line and stamps it on a file as its modification
 * time. fm_rfc3339_field_in finds the line by its key, field_value strips quotes and a trailing
 * comment, and parse_rfc3339 turns the rest into an Instant in UTC. Text that does not fit ends in
 * nullopt, which apply_updated_mtime_from takes as nothing to do.
 */
#include "plugins/export/export_mtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelo/civil_days.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::export_::export_mtime {
namespace {

using kelo_format::title_extract::trim_unicode_ws;

// Reads exactly n ASCII digits from s starting at index at. It does no bounds check, so callers
// make sure that at + n lies within s.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_len(unsigned y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

std::optional<Instant> parse_rfc3339(std::string_view v) {
  // The shortest valid text, such as 2024-03-01T00:30:00Z, has 20 characters, so the fixed indexes
  // up to v[19] are in range after this.
  if (v.size() < 20) return std::nullopt;
  unsigned year, month, day, hour, minute, second;
  if (!digits(v, 0, 4, year) || v[4] != '-' || !digits(v, 5, 2, month) || v[7] != '-' ||
      !digits(v, 8, 2, day) || (v[10] != 'T' && v[10] != 't') || !digits(v, 11, 2, hour) ||
      v[13] != ':' || !digits(v, 14, 2, minute) || v[16] != ':' || !digits(v, 17, 2, second)) {
    return std::nullopt;
  }
  // Days are checked against the real month, so 2023-02-29 is refused while 2024-02-29 passes; a
  // leap second (:60) is refused too.
  if (month < 1 || month > 12 || day < 1 || day > month_len(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t p = 19;
  std::uint32_t nanos = 0;
  if (v[p] == '.') {
    ++p;
    std::size_t count = 0;
    while (p < v.size() && v[p] >= '0' && v[p] <= '9') {
      // Digits past the ninth are read but dropped, which keeps nanos below 10^9. Fewer are scaled
      // up below: .5 gives 5 after one digit, and eight more tenfold steps make it 500000000.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(v[p] - '0');
      ++count;
      ++p;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  if (p >= v.size()) return std::nullopt;
  std::int64_t offset = 0;
  const std::string_view zone = v.substr(p);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    unsigned oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<std::int64_t>(oh) * 3600 + om * 60;
    // Local time east of UTC is ahead, so its offset is subtracted: 2024-03-01T00:30:00+02:00 adds
    // -7200 and becomes 2024-02-29T22:30:00Z.
    if (zone[0] == '+') offset = -offset;
  } else {
    return std::nullopt;
  }
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                            second + offset;
  if (secs < 0) return std::nullopt;
  return Instant{static_cast<std::uint64_t>(secs), nanos};
}

// The value text of a frontmatter line, quotes and trailing comment handled.
std::optional<std::string_view> field_value(std::string_view raw) {
  if (!kelo::utf8::is_valid(raw)) return std::nullopt;
  const std::string_view v = trim_unicode_ws(raw);
  // In YAML > and | open a block whose text stands on later lines, so this line holds no value.
  if (v.empty() || v[0] == '>' || v[0] == '|') return std::nullopt;
  if (v[0] == '"' || v[0] == '\'') {
    const auto close = v.find(v[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = v.substr(close + 1);
    const std::string_view after = trim_unicode_ws(rest);
    // After the closing quote only white space or a comment set off by a space or tab may follow:
    // "x" # note is accepted, "x"# note is not.
    if (!after.empty() && !(after[0] == '#' && (rest[0] == ' ' || rest[0] == '\t'))) return std::nullopt;
    return v.substr(1, close - 1);
  }
  std::size_t cut = v.size();
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    // A # starts a comment only after a space or tab, so a#b stays whole.
    if ((v[i] == ' ' || v[i] == '\t') && v[i + 1] == '#') {
      cut = i;
      break;
    }
  }
  const std::string_view out = trim_unicode_ws(v.substr(0, cut));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) { return kelo::civil::days_from_civil(y, m, d); }

std::optional<Instant> fm_rfc3339_field_in(std::string_view frontmatter, std::string_view key) {
  std::size_t pos = 0;
  while (pos < frontmatter.size()) {
    auto nl = frontmatter.find('\n', pos);
    if (nl == std::string_view::npos) nl = frontmatter.size();
    const std::string_view line = frontmatter.substr(pos, nl - pos);
    if (line.starts_with(key)) {
      const auto value = field_value(line.substr(key.size()));
      if (!value) return std::nullopt;
      return parse_rfc3339(*value);
    }
    pos = nl + 1;
  }
  return std::nullopt;
}

void apply_updated_mtime_from(const std::filesystem::path& file, std::optional<Instant> when) {
  if (!when) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(when->secs), static_cast<long>(when->nanos)}};
  (void)::futimens(fd, times);
  ::close(fd);
}

void apply_updated_mtime(const std::filesystem::path& file, std::string_view markdown) {
  const auto fm = kelo_format::title_extract::scan_frontmatter(markdown);
  if (!fm.text) return;
  apply_updated_mtime_from(file, fm_rfc3339_field_in(*fm.text, "updated:"));
}

}  // namespace kelo_core::plugins::export_::export_mtime
