// Modification times of exported notes: a note file gets the instant of its
// frontmatter "updated:" field, so file managers sort an export by the
// note's own edit time. The same reader serves other frontmatter times.
//
// fm_rfc3339_field_in and days_from_civil are pure; the apply functions touch
// the file system and block. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelo_core::plugins::export_::export_mtime {

// Seconds and nanoseconds since 1970-01-01T00:00:00Z, never before it.
struct Instant {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Days from 1970-01-01 to the proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The RFC 3339 date-time (zone designator required) of the first line that
// starts with `key` (colon included) at column 0; none when that line's
// value is anything else. Later lines are never read.
std::optional<Instant> fm_rfc3339_field_in(std::string_view frontmatter, std::string_view key);

// Sets only the modification time of the existing file; none does nothing.
// A failure is not returned: it cannot undo an export that already succeeded.
void apply_updated_mtime_from(const std::filesystem::path& file, std::optional<Instant> when);
// "updated:" of the note's frontmatter; nothing without frontmatter.
void apply_updated_mtime(const std::filesystem::path& file, std::string_view markdown);

}  // namespace kelo_core::plugins::export_::export_mtime
