// What a note's frontmatter says about whether the note list shows it and
// which folder it lies in. Every reader that decides what an assistant may
// see or a write may do asks these two, so they never disagree about a note.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kelo_core::plugins::notes::hide {

// The five keys that take a note out of the note list. Only a well-formed
// timestamp or a literal "true" counts (the strict readers are
// case-sensitive: "Trashed" is no marker).
struct HidingMarkers {
  bool trashed = false;
  bool deleted = false;
  bool archived = false;
  bool template_ = false;
  bool conflict = false;

  bool any() const noexcept { return trashed || deleted || archived || template_ || conflict; }
  friend bool operator==(const HidingMarkers&, const HidingMarkers&) = default;
};

// All false for a text without a frontmatter block.
HidingMarkers markers(std::string_view note_text);

// The new text carries a marker the old one lacks; dropping one is no
// hiding.
bool edit_hides_note(std::string_view old_text, std::string_view new_text);

}  // namespace kelo_core::plugins::notes::hide

namespace kelo_core::plugins::notes::frontmatter {

// The canonical key of the frontmatter "folder" value; the root key (empty)
// without a frontmatter block or a folder value.
std::string folder_of(std::string_view note_text);

// The new text lies in another folder than the old one.
bool edit_moves_note(std::string_view old_text, std::string_view new_text);

}  // namespace kelo_core::plugins::notes::frontmatter
