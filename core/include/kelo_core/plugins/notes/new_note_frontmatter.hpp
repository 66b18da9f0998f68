// The text of a note that the agent or an MCP client asks to create: a
// frontmatter block whose first key is the title and, when given, whose
// second is the folder, then the content's own frontmatter keys except those
// the system owns (title, folder and the status keys), then the content's
// body.
//
// The title and folder are inserted as the caller rendered them (single-line
// YAML scalars). A value holding a line break is refused: it would start a
// new frontmatter line of its own, through which an outside title could plant
// keys such as "deleted:" that the line-scanning readers then obey.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo_core::plugins::notes::new_note_frontmatter {

// The values are the list order, from 0.
#define KELO_COMPOSE_NOTE_ERROR_KINDS(X) \
  X(TitleHasLineBreak)                   \
  X(FolderHasLineBreak)
enum class ComposeNoteError : std::uint8_t { KELO_COMPOSE_NOTE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

// The variant name ("TitleHasLineBreak").
std::string_view to_string(ComposeNoteError e) noexcept;

// CR, LF and the Unicode line breaks a YAML 1.1 reader also honours (NEL,
// U+2028, U+2029).
bool has_line_break(std::string_view value) noexcept;

kelo::Result<std::string, ComposeNoteError> compose_new_note(std::string_view title,
                                                            std::optional<std::string_view> folder,
                                                            std::string_view content);

}  // namespace kelo_core::plugins::notes::new_note_frontmatter
