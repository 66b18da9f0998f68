// The language detector of the tokeniser: CLD2 (Debian's libcld2), chosen
// over exttextcat because it is a compiled-in model (no profile files to
// find at run time), reads a note body in microseconds, and says "unknown"
// for text it cannot place instead of guessing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kelo_core/text.hpp"

namespace kelo_core::search::detail {

// English, German or Turkish when the detector places the body in one of
// them; nothing for any other answer, for no answer and for a body that is
// not UTF-8. `body` is the text as stored, `body_valid` whether it is UTF-8;
// `words` are the word spans of `normalised`, its NFC form, from which a
// long body's sample is drawn.
std::optional<kelo_core::text::StemLanguage> detect_language(std::string_view body, bool body_valid,
                                                             std::string_view normalised,
                                                             const std::vector<kelo_core::text::WordSpan>& words);

}  // namespace kelo_core::search::detail
