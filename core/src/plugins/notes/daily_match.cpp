/*
 * Works out which calendar period a date falls in, renders a title from a format string, and
 * decides whether a note's frontmatter makes it the note for that period. Week arithmetic runs on
 * day counts, so it can cross month and year ends. Frontmatter values share one path: a lossy
 * decode, the first line with the key, then a reader that accepts a scalar, a strict timestamp or
 * a bare true. note_matches_daily joins these checks and expects the period's folder and title
 * already passed through fold.
 */
#include "kelo_core/plugins/notes/daily_match.hpp"

#include "fm_lines.hpp"
#include "kelo/civil_days.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/text.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::notes::daily_match {
namespace {

namespace te = kelo_format::title_extract;

using fm_lines::is_blank_char;
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

using kelo::civil::days_from_civil;

CivilDate civil_from_days(std::int64_t z) {
  const kelo::civil::Ymd c = kelo::civil::civil_from_days(z);
  return CivilDate{static_cast<std::int32_t>(c.year), c.month, c.day};
}

std::int64_t to_days(const CivilDate& d) { return days_from_civil(d.year, d.month, d.day); }

std::int64_t weekday_from_monday(std::int64_t days) { return kelo::civil::weekday_from_monday(days); }

void append_two_digits(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Length of the character starting at `s[i]`; an invalid byte is one.
std::size_t char_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  const std::size_t n = kelo::utf8::sequence_len(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data() + i), s.size() - i));
  return n == 0 ? 1 : n;
}

// Cut where an end-of-line comment starts.
std::string_view cut_comment(std::string_view s) { return s.substr(0, fm_lines::comment_start(s)); }

// Reads s[at] and s[at + 1] without a bounds check, so the caller must test the length first. Both
// lo and hi count as inside the range.
bool two_digits_in(std::string_view s, std::size_t at, int lo, int hi) {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  const int v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return v >= lo && v <= hi;
}

bool is_strict_timestamp(std::string_view s) {
  // The shortest accepted form, such as 2024-01-02T03:04:05Z, has 20 characters. This check also
  // keeps the fixed indexes below in bounds, up to s[19], where the fraction or the zone starts.
  if (s.size() < 20) return false;
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (!is_digit(s[i])) return false;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return false;
  // Second 60 is let through because a leap second is written that way.
  if (!two_digits_in(s, 5, 1, 12) || !two_digits_in(s, 8, 1, 31) || !two_digits_in(s, 11, 0, 23) ||
      !two_digits_in(s, 14, 0, 59) || !two_digits_in(s, 17, 0, 60)) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.') {
    ++i;
    const std::size_t digits = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == digits) return false;
  }
  const std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digit(zone[1]) && is_digit(zone[2]) &&
         zone[3] == ':' && is_digit(zone[4]) && is_digit(zone[5]);
}

}  // namespace

std::string_view period_name(PeriodKind kind) noexcept {
  switch (kind) {
    case PeriodKind::Daily: return "daily";
    case PeriodKind::Weekly: return "weekly";
    case PeriodKind::Monthly: return "monthly";
  }
  return "daily";
}

// Daily settings come in ready made; the other kinds are read from the map under keys such as
// weekly.folder. A missing key gives nullopt and does not fall back to the daily value, which
// keeps unset distinct from set to empty.
PeriodSettings period_settings(PeriodKind kind, const PeriodSettings& daily,
                               const std::map<std::string, std::string>& periodic_notes) {
  if (kind == PeriodKind::Daily) return daily;
  const std::string prefix = std::string(period_name(kind)) + ".";
  auto lookup = [&](std::string_view setting) -> std::optional<std::string_view> {
    const auto it = periodic_notes.find(prefix + std::string(setting));
    if (it == periodic_notes.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  return PeriodSettings{lookup("folder"), lookup("format"), lookup("template")};
}

PeriodRange period_range(const CivilDate& date, PeriodKind kind) {
  switch (kind) {
    case PeriodKind::Daily: return PeriodRange{date, date, date};
    case PeriodKind::Weekly: {
      const std::int64_t days = to_days(date);
      // Tuesday 2024-12-31 is one day past its Monday, so its week runs from 2024-12-30 to
      // 2025-01-05, last day included.
      const std::int64_t monday = days - weekday_from_monday(days);
      const CivilDate start = civil_from_days(monday);
      return PeriodRange{start, start, civil_from_days(monday + 6)};
    }
    case PeriodKind::Monthly: {
      const CivilDate start{date.year, date.month, 1};
      // The month ends on the day before the first of the next one, so no table of month lengths
      // is needed: for February 2024, 1 March less one day is 29 February. December has to roll
      // over to January of the next year, or month 13 would reach to_days.
      const CivilDate next = date.month == 12 ? CivilDate{date.year + 1, 1, 1} : CivilDate{date.year, date.month + 1, 1};
      return PeriodRange{start, start, civil_from_days(to_days(next) - 1)};
    }
  }
  return PeriodRange{date, date, date};
}

// Returns the year along with the week because it can differ from the calendar year. Monday
// 2024-12-30 has its Thursday on 2025-01-02, one day after 1 January, and 1 / 7 + 1 gives week 1
// of 2025.
std::pair<std::int32_t, std::uint32_t> iso_week(const CivilDate& date) {
  const std::int64_t days = to_days(date);
  // The Thursday of the date's week decides the week-numbering year.
  const std::int64_t thursday = days - weekday_from_monday(days) + 3;
  const CivilDate t = civil_from_days(thursday);
  const std::int64_t jan1 = days_from_civil(t.year, 1, 1);
  return {t.year, static_cast<std::uint32_t>((thursday - jan1) / 7 + 1)};
}

// Bracketed text is copied without its brackets and is not expanded, so gggg-[W]ww gives 2025-W01
// for 2024-12-30. YYYY would give 2024 for that date, so ww needs gggg beside it.
std::string format_daily_date(const CivilDate& date, std::string_view format) {
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '[') {
      const std::size_t close = format.find(']', i + 1);
      // With no closing bracket, the [ is copied like an ordinary character at the bottom of the
      // loop.
      if (close != std::string_view::npos) {
        out.append(format.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    const std::string_view rest = format.substr(i);
    if (rest.size() >= 4 && (rest.starts_with("YYYY") || rest.starts_with("gggg"))) {
      out.append(std::to_string(rest[0] == 'Y' ? date.year : iso_week(date).first));
      i += 4;
      continue;
    }
    if (rest.size() >= 2) {
      const std::string_view tok = rest.substr(0, 2);
      if (tok == "MM" || tok == "DD" || tok == "ww") {
        append_two_digits(out, tok == "MM" ? date.month : tok == "DD" ? date.day : iso_week(date).second);
        i += 2;
        continue;
      }
    }
    // Stepping by whole characters keeps a multi-byte character intact and starts the next token
    // test on a character boundary.
    const std::size_t n = char_len(format, i);
    out.append(format.substr(i, n));
    i += n;
  }
  return out;
}

// Returns what follows the colon on the first line that has the key, even if that is empty; later
// duplicates are not looked at. The result is a view into text, so the caller must keep text alive
// while using it.
std::optional<std::string_view> find_key_line(std::string_view text, std::string_view key) {
  for (std::string_view line : fm_lines::lf_lines(text)) {
    std::size_t i = 0;
    while (i < line.size() && is_blank_char(line[i])) ++i;
    if (line.substr(i, key.size()) != key) continue;
    i += key.size();
    while (i < line.size() && is_blank_char(line[i])) ++i;
    // Turns away longer keys with the same start: for the key title, the line "titles: x" has an s
    // where the colon must be.
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && is_blank_char(line[i])) ++i;
    return line.substr(i);
  }
  return std::nullopt;
}

// Quoted text is returned as it stands, with no escapes decoded, so "a # b" # c gives a # b. An
// empty pair of quotes gives an empty string, whereas a blank value gives nullopt.
std::optional<std::string> extract_value_scalar(std::string_view value_part) {
  const std::string_view v = te::trim_unicode_ws(value_part);
  if (v.empty()) return std::nullopt;
  if (v.front() == '"' || v.front() == '\'') {
    const std::size_t close = v.find(v.front(), 1);
    if (close != std::string_view::npos) {
      std::string_view after = v.substr(close + 1);
      std::size_t i = 0;
      while (i < after.size() && is_blank_char(after[i])) ++i;
      // Only blanks or a comment may follow the closing quote. Otherwise the value is read as
      // plain text below and keeps its quote characters.
      if (i == after.size() || after[i] == '#') return std::string(v.substr(1, close - 1));
    }
  } else if (v.front() == '>' || v.front() == '|') {
    // These characters open a YAML block scalar, whose text sits on the following lines, out of
    // reach of this one-line reader.
    return std::nullopt;
  }
  const std::string_view plain = te::trim_unicode_ws(cut_comment(value_part));
  if (plain.empty()) return std::nullopt;
  return std::string(plain);
}

std::optional<std::string> fm_title_value_strict(std::string_view frontmatter) {
  // The decoded copy needs a name because the view from find_key_line points into it.
  const std::string text = kelo::utf8::decode_lossy(frontmatter);
  const auto value = find_key_line(text, "title");
  if (!value) return std::nullopt;
  return extract_value_scalar(*value);
}

// Hands back the timestamp as text, and gives nullopt both for a missing key and for a malformed
// value. A line such as "trashed: yes" therefore does not count as trashed.
std::optional<std::string> fm_timestamp_value_strict(std::string_view frontmatter, std::string_view key) {
  const std::string text = kelo::utf8::decode_lossy(frontmatter);
  const auto value = find_key_line(text, key);
  if (!value) return std::nullopt;
  auto scalar = extract_value_scalar(*value);
  if (!scalar || !is_strict_timestamp(*scalar)) return std::nullopt;
  return scalar;
}

std::optional<std::string> fm_deleted_value_strict(std::string_view fm) { return fm_timestamp_value_strict(fm, "deleted"); }
std::optional<std::string> fm_trashed_value_strict(std::string_view fm) { return fm_timestamp_value_strict(fm, "trashed"); }
std::optional<std::string> fm_archived_value_strict(std::string_view fm) { return fm_timestamp_value_strict(fm, "archived"); }

// Compares the value without unquoting it: a bare true passes, even with a comment after it, but
// True or a quoted "true" does not.
bool fm_literal_true_value_strict(std::string_view frontmatter, std::string_view key) {
  const std::string text = kelo::utf8::decode_lossy(frontmatter);
  const auto value = find_key_line(text, key);
  if (!value) return false;
  return te::trim_unicode_ws(cut_comment(*value)) == "true";
}

bool fm_template_value_strict(std::string_view fm) { return fm_literal_true_value_strict(fm, "template"); }

// Composing first makes an accented letter fold to the same text whether it was written as one
// code point or as a letter plus a combining mark. Both sides of a comparison must go through
// here.
std::string fold(std::string_view text) { return kelo_core::text::default_lower(kelo_core::text::nfc(text)); }

// Only the note's side is folded here. A note without a folder is compared as if its folder were
// empty, and one without a title does not match. The archived key is not consulted, so an archived
// note can still match.
bool note_matches_daily(std::optional<std::string_view> frontmatter, std::optional<std::string_view> note_folder,
                        std::string_view period_folder_folded, std::string_view period_title_folded) {
  if (!frontmatter) return false;
  if (fm_trashed_value_strict(*frontmatter)) return false;
  if (fm_deleted_value_strict(*frontmatter)) return false;
  if (fm_template_value_strict(*frontmatter)) return false;
  if (fold(note_folder.value_or("")) != period_folder_folded) return false;
  const auto title = fm_title_value_strict(*frontmatter);
  return title && fold(*title) == period_title_folded;
}

}  // namespace kelo_core::plugins::notes::daily_match
