// The splice algebra of live co-editing: normal form, rebase, compose,
// apply with clamping, body offsets, the line diff and its budget, the
// "updated" keeper and the stale-save merge; randomized round trips of the
// diff and of composition, and a cross-check of UTF-16 slicing against
// JavaScript's own strings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_core/live.hpp"
#include "plugins/live/body_guard.hpp"
#include "testkit/oracle.hpp"

namespace live_splice_test {
namespace {

namespace live = kelo_core::plugins::live;
namespace compose = live::compose;
namespace ar = live::apply_remote;
namespace fm = live::frontmatter;
using live::LocalSplice;
using Splices = std::vector<LocalSplice>;

// The range is half-open and counted in UTF-16 units of the text it applies to. With from equal to
// to it inserts, and with the default empty insert it deletes.
LocalSplice S(std::uint64_t from, std::uint64_t to, std::string insert = "") { return {from, to, std::move(insert)}; }

std::string applied(std::string_view text, const Splices& s) {
  return std::string(compose::apply_splices_to_text(text, s).view());
}

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kFffd = "\xEF\xBF\xBD";

TEST(LiveSplices, NormalFormRebaseAndCompose) {
  // Splices are ordered by start, with input order kept at equal starts, so b stays before c. Each
  // start then moves up to the end reached so far: after 3..7, the insertion at 3 becomes 7..7 and
  // 5..9 becomes 7..9.
  EXPECT_EQ(compose::normalized(Splices{S(5, 9, "a"), S(3, 7, "b"), S(3, 3, "c")}),
            (Splices{S(3, 7, "b"), S(7, 7, "c"), S(7, 9, "a")}));

  struct Rebase {
    const char* name;
    Splices mine, theirs, want;
    std::string applied;  // mine rebased, applied after theirs to "hello world"
  };
  // Rebased positions count in the text theirs has already changed. For the split deletion, T at 4
  // turns the text into "hellTo world", so 2..8 becomes 2..4 and 5..9 and T survives. For the
  // nested replacement, the base text under Z is gone, so Z shrinks to an insertion at 3, right
  // after T.
  const Rebase rebases[] = {
      {"insertions at one position: theirs first", {S(5, 5, "M")}, {S(5, 5, "T")}, {S(6, 6, "M")}, "helloTM world"},
      {"deletion split by an insertion inside it", {S(2, 8)}, {S(4, 4, "T")}, {S(2, 4), S(5, 9)}, "heTrld"},
      {"replacement inside a wider replacement", {S(4, 6, "Z")}, {S(2, 8, "T")}, {S(3, 3, "Z")}, "heTZrld"},
      {"deletion inside text theirs removed", {S(4, 6)}, {S(2, 8, "T")}, {}, "heTrld"},
      {"disjoint edits shift", {S(8, 9, "X")}, {S(0, 1, "HH")}, {S(9, 10, "X")}, "HHello woXld"},
  };
  for (const auto& c : rebases) {
    SCOPED_TRACE(c.name);
    const auto got = compose::rebase_splices(c.mine, c.theirs);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(applied(applied("hello world", c.theirs), got), c.applied);
  }

  struct Compose {
    Splices first, second, want;
  };
  // The second list is positioned in the text the first one leaves, the result in the base. In the
  // row with ab, base 01234567 becomes 0ab234567; deleting 2..5 there takes b, 2 and 3, so the
  // base loses 1..4 and gains a.
  const Compose composes[] = {
      {{S(5, 5, "X")}, {S(5, 5, "Y")}, {S(5, 5, "YX")}},
      {{S(5, 5, "X")}, {S(6, 6, "Y")}, {S(5, 5, "XY")}},
      {{S(0, 3)}, {S(0, 0, "abc")}, {S(0, 3, "abc")}},
      {{S(1, 2, "ab")}, {S(2, 5)}, {S(1, 4, "a")}},  // second deletes into kept base text
      {{}, {S(2, 3, kGrin)}, {S(2, 3, kGrin)}},
  };
  for (const auto& c : composes) EXPECT_EQ(compose::compose_splices(c.first, c.second), c.want);
}

TEST(LiveSplices, ApplyClampsAndCountsUtf16) {
  struct Case {
    const char* name;
    std::string text;
    Splices splices;
    std::string want;
  };
  // In the first row the cursor stands at 3 after bc gives way to X, so 2..4 becomes 3..4, Y
  // replaces d alone and ef stays. Splitting the pair at unit 2 leaves a lone surrogate on each
  // side, which UTF-8 cannot hold, hence one U+FFFD before and one after X.
  const Case cases[] = {
      {"start before the cursor moves to it", "abcdef", {S(1, 3, "X"), S(2, 4, "Y")}, "aXYef"},
      {"positions past the end count as the end", "abc", {S(7, 9, "Z")}, "abcZ"},
      {"a pair counts two units", "a" + kGrin + "b", {S(3, 4, "c")}, "a" + kGrin + "c"},
      {"inside a pair leaves U+FFFD", "a" + kGrin + "b", {S(2, 2, "X")}, "a" + kFffd + "X" + kFffd + "b"},
      {"empty list", "same", {}, "same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied(c.text, c.splices), c.want);
  }
  EXPECT_EQ(compose::utf16_length("\xC3\xA9" + kGrin), 3u);
}

TEST(LiveSplices, BodyStart) {
  struct Case {
    std::string text;
    std::uint64_t bytes, units;
  };
  // The body starts after the closing fence line, and an unclosed or malformed opening gives 0. A
  // fence followed by a carriage return does not close: 4 + 5 + 2 + 4 bytes put that body at 15.
  // With the emoji, bytes give 4 + 8 + 4 = 16 and units 4 + 6 + 4 = 14.
  const Case cases[] = {
      {"---\n---\nbody", 8, 8},
      {"---\n---", 7, 7},
      {"---\n", 0, 0},
      {"---\ntitle: x\n", 0, 0},
      {"--- \n---\n", 0, 0},
      {"---\n---\r\nx\n---\nb", 15, 15},
      {"---\nt: " + kGrin + "\n---\nb", 16, 14},
      {"no frontmatter", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(live::body_guard::body_start_byte(c.text), c.bytes);
    EXPECT_EQ(live::body_guard::body_start_utf16(c.text), c.units);
  }
}

TEST(LiveSplices, LineDiff) {
  struct Case {
    std::string old_text, new_text;
    Splices want;
  };
  // Offsets are UTF-16 units of the old text: the row with the emoji changes at 1 + 2 + 1 = 4. A
  // replaced line keeps its line feed out of the splice, as in 2..3 for b, while a removed line
  // takes it along, as in 2..4.
  const Case cases[] = {
      {"a\nb\nc\n", "a\nB\nc\n", {S(2, 3, "B")}},
      {"a\nb\nc\n", "a\nc\n", {S(2, 4)}},
      {"x\ny\n", "y\nx\n", {S(0, 2), S(4, 4, "x\n")}},
      {"a\n", "a\na\n", {S(2, 2, "a\n")}},
      {"a\nb", "a\nb\n", {S(3, 3, "\n")}},
      {"", "x", {S(0, 0, "x")}},
      {"x", "", {S(0, 1)}},
      {"\xC3\xA9" + kGrin + "\nx", "\xC3\xA9" + kGrin + "\ny", {S(4, 5, "y")}},
      {"same\n", "same\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_text + " -> " + c.new_text);
    EXPECT_EQ(ar::diff_splices(c.old_text, c.new_text), c.want);
  }

  // 2000 differing lines each side pass the budget (one coarse hunk), 1999
  // still diff line by line.
  auto lines = [](int n, char tag) {
    // The two sides share just head and tail, because the tag differs in the lines between. The i
    // % 7 repeats lines within a side, so a line's text does not say where it belongs.
    std::string s = "head\n";
    for (int i = 0; i < n; ++i) s += std::string(1, tag) + std::to_string(i % 7) + "\n";
    return s + "tail\n";
  };
  EXPECT_FALSE(ar::diff_within_budget(lines(2000, 'a'), lines(2000, 'b')));
  EXPECT_TRUE(ar::diff_within_budget(lines(1999, 'a'), lines(1999, 'b')));
  // Both sides of the limit must still rebuild the new text; the budget may change the shape of
  // the splices, not their result.
  for (int n : {1999, 2000}) {
    const auto a = lines(n, 'a'), b = lines(n, 'b');
    EXPECT_EQ(applied(a, ar::diff_splices(a, b)), b);
  }
  const auto coarse = ar::diff_splices(lines(2000, 'a'), lines(2000, 'b'));
  ASSERT_EQ(coarse.size(), 1u);
  EXPECT_EQ(coarse[0].from, 5u);
}

TEST(LiveSplices, UpdatedKeeperAndStaleSave) {
  constexpr const char* kT = "2024-05-01T10:00:00Z";
  struct Set {
    std::string text, want;
  };
  // With no updated key the line goes in just before the closing fence, even when that fence ends
  // the text. The first matching key has its whole line replaced, indent included, and a second
  // one stays. updated_at is another key, and text without frontmatter comes back unchanged.
  const Set sets[] = {
      {"---\ntitle: a\n---\nbody", "---\ntitle: a\nupdated: 2024-05-01T10:00:00Z\n---\nbody"},
      {"---\n  updated : old\nupdated: x\n---\n", "---\nupdated: 2024-05-01T10:00:00Z\nupdated: x\n---\n"},
      {"---\nupdated_at: 1\n---\n", "---\nupdated_at: 1\nupdated: 2024-05-01T10:00:00Z\n---\n"},
      {"no frontmatter", "no frontmatter"},
      {"---\ntitle: a\n---", "---\ntitle: a\nupdated: 2024-05-01T10:00:00Z\n---"},
  };
  for (const auto& c : sets) EXPECT_EQ(fm::set_updated(c.text, kT).view(), c.want);

  EXPECT_EQ(fm::max_updated(std::string(kT), std::string("2024-04-30T23:59:59Z")), kT);
  EXPECT_EQ(fm::max_updated(std::nullopt, std::string(kT)), kT);
  EXPECT_EQ(fm::observed_updated("---\nupdated: 2024-05-01T10:00:00Z\n---\n"), kT);
  EXPECT_EQ(fm::observed_updated("---\nupdated: yesterday\n---\n"), std::nullopt);

  const std::string base = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\n";
  // Each line is 3 bytes, so l2 starts at 3 and l9 at 24. The two edits touch different lines, and
  // the merge has to carry both.
  std::string edited = base, current = base;
  edited.replace(3, 2, "L2");
  current.replace(24, 2, "L9");
  std::string want = current;
  want.replace(3, 2, "L2");
  EXPECT_EQ(compose::merge_stale_save(base, edited, current)->view(), want);
  // Both inserted at one position: current's text first.
  EXPECT_EQ(compose::merge_stale_save("a\n", "a\nE\n", "a\nC\n")->view(), "a\nC\nE\n");

  // A save differing only in "updated" merges to current with the later value.
  const std::string fm_base = "---\nupdated: 2024-01-01T00:00:00Z\n---\nbody\n";
  const std::string fm_edit = "---\nupdated: 2024-03-01T00:00:00Z\n---\nbody\n";
  const std::string fm_curr = "---\nupdated: 2024-02-01T00:00:00Z\n---\nbody changed\n";
  EXPECT_EQ(compose::merge_stale_save(fm_base, fm_edit, fm_curr)->view(),
            "---\nupdated: 2024-03-01T00:00:00Z\n---\nbody changed\n");

  std::string big_a, big_b;
  // All 2001 lines differ, which is past the diff budget. The merge then gives no value, rather
  // than one built on a coarse hunk.
  for (int i = 0; i < 2001; ++i) {
    big_a += "a" + std::to_string(i) + "\n";
    big_b += "b" + std::to_string(i) + "\n";
  }
  EXPECT_FALSE(compose::merge_stale_save(big_a, big_b, big_a + "x").has_value());
}

// Random texts over characters of 1 to 4 UTF-8 bytes and 1 or 2 UTF-16 units,
// with line feeds so the line diff has lines to match.
struct TextGen {
  std::mt19937 rng{20260617};
  std::string pick() {
    static const std::vector<std::string> alphabet = {"a", "b", "c", "\n", "\n", "\xC3\xA9", "\xE4\xB8\xAD", kGrin, " "};
    return alphabet[rng() % alphabet.size()];
  }
  std::string text(std::size_t max_chars) {
    std::string s;
    const std::size_t n = rng() % (max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) s += pick();
    return s;
  }
  // A few random character edits of `s`.
  std::string edit(const std::string& s) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < s.size();) {
      // The length comes from the lead byte, so edits move whole characters and the result stays
      // valid UTF-8; s must be valid itself. A lead byte of 0xF0 takes four bytes.
      std::size_t len = (static_cast<unsigned char>(s[i]) < 0x80) ? 1 : (static_cast<unsigned char>(s[i]) < 0xE0 ? 2 : (static_cast<unsigned char>(s[i]) < 0xF0 ? 3 : 4));
      chars.push_back(s.substr(i, len));
      i += len;
    }
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = chars.empty() ? 0 : rng() % (chars.size() + 1);
      if (rng() % 2 == 0 && at < chars.size()) {
        chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at),
                    chars.begin() + static_cast<std::ptrdiff_t>(std::min(chars.size(), at + 1 + rng() % 3)));
      } else {
        chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), pick());
      }
    }
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
  }
  // Splices at any unit position, surrogate halves included, and with
  // `overshoot` past the end.
  Splices splices(std::uint64_t units, std::uint64_t overshoot) {
    Splices out;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      // Both ends are drawn from 0 to units + overshoot inclusive, then put in order. The drawn
      // ranges can overlap, which is why the list is normalized before it is returned.
      const std::uint64_t a = rng() % (units + 1 + overshoot), b = rng() % (units + 1 + overshoot);
      out.push_back(S(std::min(a, b), std::max(a, b), rng() % 2 ? pick() : ""));
    }
    return compose::normalized(out);
  }
};

TEST(LiveSplices, RandomizedDiffRoundTripAndUtf16CrossCheck) {
  TextGen gen;
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    const std::string a = gen.text(40);
    const std::string b = i % 3 == 0 ? gen.text(40) : gen.edit(a);
    const Splices d = ar::diff_splices(a, b);
    ASSERT_EQ(applied(a, d), b) << "case " << i;
    if (a == b) {
      EXPECT_TRUE(d.empty());
    }
    // Composition agrees with applying one list after the other (a first
    // list past the end of its text is clamped only when applied).
    const Splices f = gen.splices(compose::utf16_length(a), 0);
    const std::string mid = applied(a, f);
    const Splices s = gen.splices(compose::utf16_length(mid), 2);
    // A first list that cuts a pair leaves U+FFFD in mid for good, while the composed list works
    // on the uncut pair in a, so the two results may differ and the comparison is skipped.
    if (mid.find(kFffd) == std::string::npos) {
      ASSERT_EQ(applied(a, compose::compose_splices(f, s)), applied(mid, s)) << "case " << i;
    }
    nlohmann::json rows = nlohmann::json::array();
    const Splices wild = gen.splices(compose::utf16_length(a), 2);
    // The diff's own list and one with cut pairs and positions past the end both go to the script.
    // want grows in the same order as cases, since results are matched by index.
    for (const auto* list : {&d, &wild}) {
      rows = nlohmann::json::array();
      for (const auto& sp : *list) rows.push_back({{"from", sp.from}, {"to", sp.to}, {"insert", sp.insert}});
      cases.push_back({{"text", a}, {"splices", rows}});
      want.push_back(applied(a, *list));
    }
  }
  ASSERT_TRUE(testkit::oracles_available());
  const auto run = testkit::run_oracle("utf16_splices.mjs", nlohmann::json{{"cases", cases}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> got;
  for (std::size_t pos = 0; pos < run.out.size();) {
    const std::size_t nl = run.out.find('\n', pos);
    std::string text;
    const std::string hex = run.out.substr(pos, nl - pos);
    // One output line holds one text as two hex digits per byte, so line feeds inside a text
    // cannot be mistaken for the line's end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    got.push_back(text);
    pos = nl + 1;
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "case " << i;
}

}  // namespace
}  // namespace live_splice_test
