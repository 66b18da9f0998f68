// Drawing notes: a note whose frontmatter's first "kind" line says "drawing"
// and whose body holds an Excalidraw scene in a fenced block opened by
// "```excalidraw". Search indexes the text its text elements show, not the
// raw JSON.
//
// Pure; any thread. Neither function fails or logs: every defect makes the
// note a plain note or the projection none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo_core::plugins::notes::drawing_text {

bool is_drawing(std::string_view note);

// The non-deleted text elements' texts (originalText, else text), joined by
// LF; none when there is nothing to project.
std::optional<std::string> project_drawing_text(std::string_view note);

}  // namespace kelo_core::plugins::notes::drawing_text
