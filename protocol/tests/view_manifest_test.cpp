// View manifests: the strict reader with its error kinds in their order of
// precedence, the error's JSON form, and the approval check.
#include <gtest/gtest.h>

#include "protocol/prefs/view_manifest.hpp"

namespace view_manifest_test {

namespace {

namespace vm = protocol::view_manifest;
namespace sv = protocol::saved_view;
using K = vm::ViewManifestError::Kind;

// The members without their braces, so a case can wrap them as they stand, append another member
// or put bytes after the closing brace. The accepted rows of ErrorTable keep id "v" and version 3,
// which the loop checks.
const std::string kBody = R"("filters":{"kind":"all"},"id":"v","name":"n","version":3,"view_type":"list")";

// A valid manifest padded with spaces inside the object to exactly `size` bytes.
std::string padded_manifest(std::size_t size) {
  std::string m = "{" + kBody + "}";
  // Replaces m's opening brace by a brace and the padding: 1 + (size - m.size()) + (m.size() - 1)
  // = size. `size` must be at least m.size(), or the unsigned difference wraps round.
  return "{" + std::string(size - m.size(), ' ') + m.substr(1);
}

// A manifest whose filter is `nesting` levels deep: a chain of "not" nodes
// around "all".
std::string manifest_with_nesting(std::size_t nesting) {
  std::string f = R"({"kind":"all"})";
  // Counting starts at 1 because "all" is itself a level: nesting 3 wraps it in two "not" nodes.
  for (std::size_t i = 1; i < nesting; ++i) f = R"({"child":)" + f + R"(,"kind":"not"})";
  return R"({"filters":)" + f + R"(,"id":"v","name":"n","version":3,"view_type":"list"})";
}

TEST(ViewManifest, ErrorTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<K> kind;  // none: accepted
    // Compared for each rejected row, so a row that leaves it out asserts that the error carries
    // no detail.
    std::string detail = {};
  };
  // Some rows hold several faults to pin which one wins: {"icon":1,"id":5} also has a mistyped id
  // and missing fields, yet the unknown key is reported. 4294967296 is one past the largest 32-bit
  // unsigned value. The last three rows step the filter depth by one: the limit is accepted, one
  // more is Unrepresentable, two more is already Malformed.
  const std::vector<Case> cases = {
      {"plain", "{" + kBody + "}", std::nullopt},
      {"exactly 65536 bytes", padded_manifest(65536), std::nullopt},
      {"65537 bytes of valid JSON", padded_manifest(65537), K::TooLarge},
      {"trailing whitespace", "{" + kBody + "}\n  \t\r", std::nullopt},
      {"second object", "{" + kBody + "}{}", K::Malformed},
      {"trailing byte", "{" + kBody + "}x", K::Malformed},
      {"not JSON", "{", K::Malformed},
      {"top-level array", "[]", K::WrongType},
      {"top-level string", "\"v\"", K::WrongType},
      {"unknown key before other faults", R"({"icon":1,"id":5})", K::UnknownKey, "icon"},
      {"key case matters", "{" + kBody + R"(,"Version":3})", K::UnknownKey, "Version"},
      {"escaped unknown key reported as parsed", "{" + kBody + R"(,"\u0069con":1})", K::UnknownKey,
       "icon"},
      {"missing id before missing version", R"({"filters":{"kind":"all"},"name":"n","view_type":"list"})",
       K::MissingField},
      {"no version", R"({"filters":{"kind":"all"},"id":"v","name":"n","view_type":"list"})",
       K::VersionRequired},
      {"version null", R"({"filters":{"kind":"all"},"id":"v","name":"n","version":null,"view_type":"list"})",
       K::WrongType},
      {"version 2^32", R"({"filters":{"kind":"all"},"id":"v","name":"n","version":4294967296,"view_type":"list"})",
       K::WrongType},
      {"unknown view type", R"({"filters":{"kind":"all"},"id":"v","name":"n","version":1,"view_type":"grid"})",
       K::Unrepresentable},
      {"reserved write field", "{" + kBody + R"(,"write_fields":["status","trashed","deleted"]})",
       K::ReservedWriteField, "trashed"},
      {"reserved markers are case-sensitive", "{" + kBody + R"(,"write_fields":["Archived"]})",
       std::nullopt},
      // The stored record holds a filter 62 levels deep; the manifest's own
      // nesting would let one more through.
      {"filter as deep as the store holds", manifest_with_nesting(sv::kMaxFilterNesting), std::nullopt},
      {"filter one level deeper than the store holds",
       manifest_with_nesting(sv::kMaxFilterNesting + 1), K::Unrepresentable},
      {"filter beyond the parser's depth", manifest_with_nesting(sv::kMaxFilterNesting + 2),
       K::Malformed},
  };
  for (const auto& c : cases) {
    auto r = vm::parse_view_manifest(c.text);
    if (!c.kind) {
      // ASSERT ends the whole test on a wrong verdict, because the lines after it read r's value
      // or its error; a failed EXPECT lets the remaining rows run.
      ASSERT_TRUE(r) << c.name << ": " << vm::error_json_text(r.error());
      EXPECT_EQ(r->id, "v");
      EXPECT_EQ(r->version, 3u);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name << ": " << vm::error_json_text(r.error());
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
  }
}

TEST(ViewManifest, ExportedViewReadsBack) {
  sv::SavedView v;
  v.id = "v";
  v.name = "Board";
  v.view_type = sv::ViewType::Board;
  v.version = 7;
  v.lanes = {"todo", "done"};
  v.write_fields = {"status"};
  // The encoder's own output has to pass the strict reader, here with lanes and write_fields,
  // which kBody lacks.
  auto r = vm::parse_view_manifest(sv::canonical_encode_saved_view(v));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, v);
}

TEST(ViewManifest, ErrorJsonForm) {
  EXPECT_EQ(vm::error_json_text({K::UnknownKey, "icon"}), R"({"kind":"UnknownKey","detail":"icon"})");
  EXPECT_EQ(vm::error_json_text({K::ReservedWriteField, "deleted"}),
            R"({"kind":"ReservedWriteField","detail":"deleted"})");
  // An empty detail drops the key altogether instead of writing an empty string.
  EXPECT_EQ(vm::error_json_text({K::TooLarge, ""}), R"({"kind":"TooLarge"})");
  EXPECT_EQ(vm::error_json_text({K::Unrepresentable, ""}), R"({"kind":"Unrepresentable"})");
}

TEST(ViewApproval, Table) {
  auto view = [](std::string id, std::optional<std::uint32_t> version) {
    sv::SavedView v;
    v.id = std::move(id);
    v.version = version;
    return v;
  };
  struct Case {
    const char* name;
    // Approved versions are 64 bits wide, a view's version 32, so the comparison must not narrow:
    // 4294967299 is 2^32 + 3 and would become 3, matching view("v", 3).
    std::map<std::string, std::uint64_t> approvals;
    sv::SavedView view;
    bool approved;
  };
  // No version and version 0 differ: with an empty map the first is approved, the second is not.
  const std::vector<Case> cases = {
      {"no version, empty map", {}, view("v", std::nullopt), true},
      {"approved at its version", {{"v", 3}}, view("v", 3), true},
      {"approved at an older version", {{"v", 2}}, view("v", 3), false},
      {"version under another id", {{"w", 3}}, view("v", 3), false},
      {"version 0 needs approval too", {}, view("v", 0), false},
      {"approval beyond 32 bits never matches", {{"v", 4294967299ull}}, view("v", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::is_view_approved(c.approvals, c.view), c.approved) << c.name;
}

}  // namespace

}  // namespace view_manifest_test
