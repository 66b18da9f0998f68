// The pure text changes an edit of an existing note makes: replace one exact
// passage, append at the end, move to another folder, and the YAML scalar a
// folder is written as in a frontmatter line. Each takes the whole stored
// text (frontmatter included) and answers the whole new text or why the
// change is refused; nothing is ever half applied. The assistant's tools and
// the agent share them so that both see the same results.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo_core::plugins::agent {

// Why one edit or one new note is refused while the rest goes on. The order
// is fixed; the JSON names are the wire names.
#define KELO_EDIT_REJECTIONS(X)  \
  X(anchorNotFound)              \
  X(anchorAmbiguous)             \
  X(anchorEmpty)                 \
  X(outOfScope)                  \
  X(readFailed)                  \
  X(unsafeFrontmatter)           \
  X(excludedNow)                 \
  X(excludedFolder)              \
  X(createFailed)                \
  X(notProposed)                 \
  X(removalNeedsOwnAct)          \
  X(noteMoved)                   \
  X(appendEmpty)                 \
  X(moveToSameFolder)            \
  X(moveIntoExcludedFolder)      \
  X(unknownFolder)               \
  X(appendWouldWriteFrontmatter)
enum class EditRejection : std::uint8_t { KELO_EDIT_REJECTIONS(KELO_ENUM_ENUMERATOR) };

// "anchorNotFound", …
std::string_view to_string(EditRejection r) noexcept;

}  // namespace kelo_core::plugins::agent

namespace kelo_core::plugins::agent::edit {

using EditResult = kelo::Result<std::string, EditRejection>;

// The one byte-exact occurrence of `anchor` replaced. Occurrences are
// looked for at every character boundary, so overlapping ones count: "aa"
// in "aaa" is ambiguous.
EditResult place(std::string_view text, std::string_view anchor, std::string_view replacement);

// `addition` after the body, one blank line between; the frontmatter stays
// byte for byte, and an addition may not make frontmatter of a text that
// had none.
EditResult append(std::string_view text, std::string_view addition);

// The frontmatter folder line rewritten for `folder` (empty and doubled
// slashes dropped; only slashes: the top level).
EditResult move_note(std::string_view text, std::string_view folder);

// What goes after "folder: ": the value plain, or double-quoted where YAML
// would read it as something else. A value needing escapes, with a line
// break or with white space at an end is refused.
EditResult yaml_folder_scalar(std::string_view value);

// Whether YAML reads the (non-empty) value, written plain, as no string: a
// boolean, null, a number or a date.
bool yaml_would_retype(std::string_view value);

}  // namespace kelo_core::plugins::agent::edit
