// What the live editor is told when the session text changes for a reason
// other than the editor itself (a peer's change, a pulled blob, a stale
// save): a line diff of the old and new text, with a work budget, each
// changed region trimmed to the characters that really differ, positions in
// UTF-16 code units of the old text.
//
// Pure functions over the values they are given; one document per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/document.hpp"
#include "kelo/result.hpp"
#include "kelo_core/plugins/live/compose.hpp"

namespace kelo_core::plugins::live::apply_remote {

// Cells of the longest-common-subsequence table a diff may fill; a larger
// changed middle becomes one hunk (still exact, only coarser).
inline constexpr std::uint64_t kDiffBudgetCells = 4'000'000;

// One changed region, in lines of the middle left after the common leading
// and trailing lines are set aside.
struct Hunk {
  std::size_t old_start = 0, old_end = 0;
  std::size_t new_start = 0, new_end = 0;
};

// The minimal replacement inside a hunk: bytes [start, end) of the old text
// become `replacement`.
struct Trimmed {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

enum class RemoteChangeError : std::uint8_t {
  ChangeNotApplied,  // not one encoded change, or the document refused it
  TextUnreadable,    // no root "text" object, or its text cannot be read
};
std::string_view to_string(RemoteChangeError e) noexcept;

// The splices that turn `old_text` into `new_text`, ascending, against the
// old text; empty when they are equal.
std::vector<LocalSplice> diff_splices(std::string_view old_text, std::string_view new_text);
// True when the texts are equal or their line diff fits the budget.
bool diff_within_budget(std::string_view old_text, std::string_view new_text);
Trimmed trim_hunk(std::size_t start_byte, std::string_view old_chunk, std::string_view new_chunk);

// Applies one peer change to `doc` and answers how its text changed. A new
// change that writes the root key "text" (a second root text) is refused. A
// failure to read the new text leaves the change applied.
kelo::Result<std::vector<LocalSplice>, RemoteChangeError> apply_remote_change(automerge::Document& doc,
                                                                              automerge::ByteView change);

}  // namespace kelo_core::plugins::live::apply_remote
