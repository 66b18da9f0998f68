// The facts of a note another device wrote, read here from the text the
// pull applied: its title, folder and display flags, its wiki links and its
// tags. The page reads every other fact (properties, tasks, headings, block
// anchors, markdown links) with the editor's parser when it next has the
// text; until then the record is marked partial, and persistence leaves it
// out of what the saved copy covers, so the next unlock reads the note again.
//
// The rules follow the page's extractor: the title and folder as the title
// rule reads them; a wiki link is "[[...]]" on one line, not empty, with no
// "[[" inside, "![[...]]" an embed; a tag is "#" after white space or one of
// ([{,;:!?"'>*_~ (or at a line's start), then letters, digits, marks, "_",
// "-" and "/", at least one of them more than a digit, "/", "_" or "-", with
// trailing "/" dropped; frontmatter "tags:" / "tag:" as a scalar, an inline
// list or "- item" lines. Nothing inside fenced code or a code span counts.
//
// Pure; any thread.
#pragma once

#include <string_view>

#include "kelo_core/vault_indices.hpp"

namespace kelo_core::plugins::vault_indices {

// The key by which links find a note: composed, trimmed, white space runs
// made one space, lower case (the page computes it alike).
std::string note_title_key(std::string_view title);

}  // namespace kelo_core::plugins::vault_indices
