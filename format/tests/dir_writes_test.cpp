/*
 * Drives the record of directory writes through a table: a first take sets the baseline, wrote
 * adds the program's own changes, and a second take says which names changed since. The answer is
 * a set of names when every change can be put down to those writes, and nothing when it cannot.
 * Stamps must form an unbroken chain from the baseline through each write to the present, and a
 * listing is compared as well when the stamp is not yet settled.
 */
#include "kelo_format/dir_writes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dir_writes_test {

namespace {

namespace dw = kelo_format::dir_writes;
using kelo_format::ChangeStamp;

// The directory's stamp with both change times at `t`.
ChangeStamp at(std::int64_t t) { return {1, 2, 4096, t, t}; }
constexpr std::int64_t kHorizon = 1000;  // stamps before it are settled
// Each name carries a number that identifies the file behind it. A save replaces the file, so "a"
// goes from 11 to 21, while a rename keeps the number, so "c" at 13 becomes "e" at 13.
const dw::Listing kFirst = {{"a", 11}, {"b", 12}, {"c", 13}};

// One change by the program itself: the names it touched and the directory's stamps just before
// and just after it. In the row with two saves the second begins at 1500, where the first ended,
// so the chain holds; in the overlapping row both begin at 500 and it breaks.
struct Write {
  std::vector<std::string> names;
  std::optional<ChangeStamp> before, after;
};

// After a first take of a settled directory (stamp 500, listing kFirst):
// the writes recorded, then a take; what it gives and whether it listed.
// Stamps alike in the same clock tick are what only a listing sees past.
TEST(DirWrites, TakeVouchesOnlyForChangesItCanPutDownToTheWrites) {
  // Only their addresses matter, as identities of two different takers.
  int me = 0, other = 0;
  const struct Row {
    const char* name;
    std::vector<Write> writes;
    ChangeStamp now;
    std::optional<dw::Listing> listing;  // none: the listing fails
    // An empty set vouches that nothing changed; no value means the take cannot vouch, and the two
    // must not be confused.
    std::optional<std::set<std::string>> names;
    bool lists;
    const void* taker = nullptr;  // none: the first one's
    std::optional<std::int64_t> horizon = kHorizon;
  } rows[] = {
      {"nothing changed, settled", {}, at(500), kFirst, std::set<std::string>{}, false},
      {"a cut in place, settled", {{{"a"}, at(500), at(500)}}, at(500), kFirst, std::set<std::string>{"a"}, false},
      {"a save", {{{"a"}, at(500), at(1500)}}, at(1500), dw::Listing{{"a", 21}, {"b", 12}, {"c", 13}},
       std::set<std::string>{"a"}, true},
      {"two saves", {{{"a"}, at(500), at(1500)}, {{"d"}, at(1500), at(1501)}}, at(1501),
       dw::Listing{{"a", 21}, {"b", 12}, {"c", 13}, {"d", 24}}, std::set<std::string>{"a", "d"}, true},
      {"a rename", {{{"c", "e"}, at(500), at(1500)}}, at(1500), dw::Listing{{"a", 11}, {"b", 12}, {"e", 13}},
       std::set<std::string>{"c", "e"}, true},
      {"a save, another program's file in the same tick", {{{"a"}, at(500), at(1500)}}, at(1500),
       dw::Listing{{"a", 21}, {"b", 12}, {"c", 13}, {"theirs", 30}}, std::nullopt, true},
      {"a save, another program's replacement in the same tick", {{{"a"}, at(500), at(1500)}}, at(1500),
       dw::Listing{{"a", 21}, {"b", 32}, {"c", 13}}, std::nullopt, true},
      {"a save, another program's removal in the same tick", {{{"a"}, at(500), at(1500)}}, at(1500),
       dw::Listing{{"a", 21}, {"b", 12}}, std::nullopt, true},
      {"the stamp moved after the save", {{{"a"}, at(500), at(1500)}}, at(1600),
       dw::Listing{{"a", 21}, {"b", 12}, {"c", 13}}, std::nullopt, true},
      {"the stamp moved with no save", {}, at(1600), kFirst, std::nullopt, true},
      {"a change before the save", {{{"a"}, at(700), at(1500)}}, at(1500), dw::Listing{{"a", 21}, {"b", 12}, {"c", 13}},
       std::nullopt, true},
      {"saves that overlapped", {{{"a"}, at(500), at(1500)}, {{"b"}, at(500), at(1501)}}, at(1501),
       dw::Listing{{"a", 21}, {"b", 22}, {"c", 13}}, std::nullopt, true},
      {"a save, the listing failed", {{{"a"}, at(500), at(1500)}}, at(1500), std::nullopt, std::nullopt, true},
      {"another taker", {}, at(500), kFirst, std::nullopt, true, &other},
      {"no horizon", {}, at(500), kFirst, std::nullopt, true, nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dw::Record r;
    int listed = 0;
    // Counts how often take really asks for a listing, so a row can tell a settled stamp, which
    // needs none, from a recent one.
    const auto list = [&](const std::optional<dw::Listing>& l) {
      return [&listed, l] {
        ++listed;
        return l;
      };
    };
    // With no earlier take to compare against there is nothing to vouch for, so this gives no
    // value but leaves kFirst as the baseline.
    ASSERT_FALSE(dw::take(r, &me, kHorizon, at(500), list(kFirst)));
    for (const auto& w : row.writes) dw::wrote(r, w.names, w.before, w.after);
    listed = 0;
    const auto got = dw::take(r, row.taker ? row.taker : &me, row.horizon, row.now, list(row.listing));
    EXPECT_EQ(listed, row.lists ? 1 : 0);
    ASSERT_EQ(got.has_value(), row.names.has_value());
    if (got) {
      EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), *row.names);
    }
    // Each take starts afresh: the same stamp and listing again give
    // nothing written.
    if (row.horizon && row.listing && !row.taker) {
      // Holds also for rows where the take before gave no value: it still made the present state
      // the new baseline.
      const auto again = dw::take(r, &me, kHorizon, row.now, list(row.listing));
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->empty());
    }
  }
}

}  // namespace

}  // namespace dir_writes_test
