// Periodic notes (one per day, ISO week or month): their settings, the dates
// of a period, the title a date format gives it, and the rule that decides
// whether a note is the note of a period. Also the strict frontmatter
// readers, the one test of whether a note is deleted, trashed, archived or a
// template: they scan lines rather than parse YAML, and accept a timestamp
// only as a complete RFC 3339 date-time with a zone and a flag only when it
// is literally true.
//
// Frontmatter arguments are the raw bytes of the block; invalid UTF-8 reads
// as U+FFFD. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo_core::plugins::notes::daily_match {

enum class PeriodKind : std::uint8_t { Daily = 0, Weekly = 1, Monthly = 2 };

// "daily", "weekly", "monthly".
std::string_view period_name(PeriodKind kind) noexcept;

struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct PeriodRange {
  CivilDate anchor;
  CivilDate start;
  CivilDate end;
  friend bool operator==(const PeriodRange&, const PeriodRange&) = default;
};

// Views into the preference record; an empty text is present, not absent.
struct PeriodSettings {
  std::optional<std::string_view> folder;
  std::optional<std::string_view> format;
  std::optional<std::string_view> template_id;
  friend bool operator==(const PeriodSettings&, const PeriodSettings&) = default;
};

// The daily settings are the record's own fields; weekly and monthly are
// looked up in the periodic-notes map as "<period>.<setting>".
PeriodSettings period_settings(PeriodKind kind, const PeriodSettings& daily,
                               const std::map<std::string, std::string>& periodic_notes);

PeriodRange period_range(const CivilDate& date, PeriodKind kind);

// (ISO week-numbering year, week 1..53).
std::pair<std::int32_t, std::uint32_t> iso_week(const CivilDate& date);

// Tokens YYYY, gggg, MM, DD, ww and "[literal]"; everything else is copied.
std::string format_daily_date(const CivilDate& date, std::string_view format);

// The value part of the first line (indentation allowed) holding `key`,
// blanks and a colon; a view into `text`.
std::optional<std::string_view> find_key_line(std::string_view text, std::string_view key);

// The plain scalar of a value part: quotes removed verbatim, comments cut.
std::optional<std::string> extract_value_scalar(std::string_view value_part);

std::optional<std::string> fm_title_value_strict(std::string_view frontmatter);
std::optional<std::string> fm_timestamp_value_strict(std::string_view frontmatter, std::string_view key);
std::optional<std::string> fm_deleted_value_strict(std::string_view frontmatter);
std::optional<std::string> fm_trashed_value_strict(std::string_view frontmatter);
std::optional<std::string> fm_archived_value_strict(std::string_view frontmatter);
bool fm_literal_true_value_strict(std::string_view frontmatter, std::string_view key);
bool fm_template_value_strict(std::string_view frontmatter);

// NFC, then full Unicode lower-casing: the comparison form of folders and
// titles.
std::string fold(std::string_view text);

// Whether a note is the note of a period whose folder and title are given
// already folded.
bool note_matches_daily(std::optional<std::string_view> frontmatter, std::optional<std::string_view> note_folder,
                        std::string_view period_folder_folded, std::string_view period_title_folded);

}  // namespace kelo_core::plugins::notes::daily_match
