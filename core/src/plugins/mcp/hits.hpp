// Which search hits a connection may receive, the facts of a note that
// decide it, and the one-line excerpt note_search shows for a hit.
//
// Thread safety: the excerpt functions are pure; facts_for and
// qualifying_hits read through the call's source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo_core/plugins/mcp/note_source.hpp"
#include "plugins/mcp/scope.hpp"

namespace kelo_core::plugins::mcp::tools {

// From the record when the snapshot holds the id (the text is not read),
// else from the note's text. None: no such note, or its folder unreadable.
SourceResult<std::optional<NoteFacts>> facts_for(const RecordMap& records, McpNoteSource& source,
                                                 std::string_view note_id);

// The hits, in order, whose note exists, is visible, lies in a folder the
// scope covers and, with a filter, exactly in the filter's folder. A hit
// whose facts cannot be read is dropped; the search goes on.
std::vector<std::pair<SearchHit, NoteFacts>> qualifying_hits(std::vector<SearchHit> hits, const RecordMap& records,
                                                             McpNoteSource& source,
                                                             const scope::ConnectionScope& scope,
                                                             const std::optional<std::string>& folder_filter);

inline constexpr std::size_t kExcerptBytes = 320;
// The flattened part and its leading "…" together; the closing "…" makes up
// the rest.
inline constexpr std::size_t kExcerptBodyBytes = 317;

// One line of at most 320 bytes around the first matched word after the
// frontmatter, else the frontmatter line holding one, else the start of the
// body.
std::string excerpt(std::string_view text, const std::vector<std::string>& words);

// White space and controls collapsed to single spaces (none leading or
// trailing), within the byte budget together with the prefix, "…" when cut.
// Broken UTF-8 comes out as U+FFFD, so the result is always valid.
std::string bounded_flat(std::string_view text, std::string_view prefix);

// The offset of the first word from `start` whose lower-case or folded form
// starts with a non-empty word of the list.
std::optional<std::size_t> earliest_matched_word(std::string_view text, std::size_t start,
                                                 const std::vector<std::string>& words);

std::optional<std::size_t> earliest_substring(std::string_view haystack, std::string_view needle);

}  // namespace kelo_core::plugins::mcp::tools
