// The language detector of the tokeniser: CLD2 (Debian's libcld2), chosen
// over exttextcat because it is a compiled-in model (no profile files to
// find at run time), reads a whole note body in microseconds, and says
// "unknown" for text it cannot place instead of guessing.
#pragma once

#include <optional>
#include <string_view>

#include "kelo_core/text.hpp"

namespace kelo_core::search::detail {

// English, German or Turkish when the detector places the text in one of
// them; nothing for any other answer, for no answer and for text that is
// not UTF-8.
std::optional<kelo_core::text::StemLanguage> detect_language(std::string_view text);

}  // namespace kelo_core::search::detail
