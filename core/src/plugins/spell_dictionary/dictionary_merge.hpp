// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"

namespace kelo_core::plugins::sync::dictionary_payload {

// One list of the merge; records the clocks it decides into `merged`.
std::vector<std::string> merge_word_set(std::string_view list, const std::map<std::string, std::uint64_t>& first_clocks,
                                        const std::map<std::string, std::uint64_t>& second_clocks,
                                        const std::vector<std::string>& first_words,
                                        const std::vector<std::string>& second_words,
                                        std::map<std::string, std::uint64_t>& merged);

}  // namespace kelo_core::plugins::sync::dictionary_payload
