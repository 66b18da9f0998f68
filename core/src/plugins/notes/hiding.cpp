/*
 * Answers whether an edit hides a note or moves it to another folder, by deriving the relevant
 * frontmatter facts from the old and the new text and comparing them.
 */
#include "kelo_core/plugins/notes/hiding.hpp"

#include "folder_key.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"

namespace kelo_core::plugins::notes {

namespace te = kelo_format::title_extract;

// A note without frontmatter gives default markers. The first three record only that the strict
// matcher found a value, not which one.
hide::HidingMarkers hide::markers(std::string_view note_text) {
  const auto slices = te::extract_title_slices(note_text);
  if (!slices.frontmatter) return {};
  const std::string_view fm = *slices.frontmatter;
  return HidingMarkers{
      .trashed = daily_match::fm_trashed_value_strict(fm).has_value(),
      .deleted = daily_match::fm_deleted_value_strict(fm).has_value(),
      .archived = daily_match::fm_archived_value_strict(fm).has_value(),
      .template_ = daily_match::fm_template_value_strict(fm),
      .conflict = daily_match::fm_literal_true_value_strict(fm, "conflict"),
  };
}

// Only a marker that was absent before counts: a changed trashed value or a removed marker does
// not hide the note, while swapping archived for trashed does.
bool hide::edit_hides_note(std::string_view old_text, std::string_view new_text) {
  const auto before = markers(old_text);
  const auto after = markers(new_text);
  return (after.trashed && !before.trashed) || (after.deleted && !before.deleted) ||
         (after.archived && !before.archived) || (after.template_ && !before.template_) ||
         (after.conflict && !before.conflict);
}

bool frontmatter::edit_moves_note(std::string_view old_text, std::string_view new_text) {
  return folder_of(old_text) != folder_of(new_text);
}

// No frontmatter and no folder both give an empty string, so adding frontmatter without a folder
// is no move. The canonical form is compared, so spellings that share one count as the same
// folder.
std::string frontmatter::folder_of(std::string_view note_text) {
  const auto slices = te::extract_title_slices(note_text);
  if (!slices.frontmatter) return {};
  const auto folder = te::fm_folder(*slices.frontmatter);
  return folder ? folder_key::canonical_folder(*folder) : std::string{};
}

}  // namespace kelo_core::plugins::notes
