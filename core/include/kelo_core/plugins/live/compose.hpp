// The splice algebra of live co-editing. The web editor and the back end
// exchange text changes as splices, each replacing one range of the text;
// every position counts UTF-16 code units (the editor's string indices). A
// splice list is a batch: all its positions refer to the same base text.
//
// Pure functions over values: no locks, no I/O, nothing fails. Out-of-order
// or overlapping lists are normalised (compose, rebase) or clamped (apply);
// a position inside a surrogate pair leaves U+FFFD behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::live {

// Replace [from, to) of the base text by `insert` (UTF-8). JSON form:
// {"from","to","insert"} in that order.
struct LocalSplice {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string insert;
  friend bool operator==(const LocalSplice&, const LocalSplice&) = default;
};

}  // namespace kelo_core::plugins::live

namespace kelo_core::plugins::live::compose {

// UTF-16 code units of note text, wiped when released.
using U16 = std::vector<char16_t, kelo::ZeroizingAllocator<char16_t>>;

// UTF-16 code units of a UTF-8 text (a character above U+FFFF counts 2; an
// ill-formed byte counts as one U+FFFD).
std::uint64_t utf16_length(std::string_view text);
U16 to_utf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
kelo::SecretString from_utf16(std::span<const char16_t> units);

// One segment of a composed text: a kept range of the base text (no end:
// to the end of the base) or inserted units.
struct Keep {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};
using Seg = std::variant<Keep, U16>;

// Sorted stably by `from`; a splice that starts inside the one before it
// starts at that one's end instead (its text stays whole); `to` >= `from`.
std::vector<LocalSplice> normalized(std::span<const LocalSplice> splices);

// `mine` expressed against the text `theirs` produces; both lists are made
// against the same base. Where both insert at one position, theirs comes
// first; text theirs inserts inside a range mine deletes survives.
std::vector<LocalSplice> rebase_splices(std::span<const LocalSplice> mine, std::span<const LocalSplice> theirs);

// One list against first's base with the effect of `first` then `second`
// (second is made against the text first produces). In normal form.
std::vector<LocalSplice> compose_splices(std::span<const LocalSplice> first, std::span<const LocalSplice> second);

// Applies the list in the order given: a splice starting before the cursor
// starts at the cursor, positions past the end count as the end.
kelo::SecretString apply_splices_to_text(std::string_view text, std::span<const LocalSplice> splices);

// Appends to `out` the segments covering [from, end) of the composed text
// `segs` (no end: to its end).
void slice(std::span<const Seg> segs, std::uint64_t from, std::optional<std::uint64_t> end, std::vector<Seg>& out);

// `edited` (a save made against `base`) replayed on `current`; "updated"
// never goes backwards. None when a line diff would exceed its budget.
std::optional<kelo::SecretString> merge_stale_save(std::string_view base, std::string_view edited,
                                                   std::string_view current);

}  // namespace kelo_core::plugins::live::compose
