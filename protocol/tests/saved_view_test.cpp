// Saved views and colour groups: the canonical array codecs (fixed texts,
// opaque entries kept byte for byte, the error kinds), the record form the web
// UI sends, and the bound that keeps a record-form tree readable once stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/json/json_tree.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/color_group.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace saved_view_test {

namespace {

namespace sv = protocol::saved_view;
namespace cg = protocol::color_group;
using sv::FilterNode;
using sv::SavedView;
using sv::SavedViewDecodeError;
using E = SavedViewDecodeError;

// A default node is the `all` filter and is written as {"kind":"all"}.
FilterNode all() { return FilterNode{}; }
FilterNode tag(std::string t) { return FilterNode{sv::filter::HasTag{std::move(t)}}; }
FilterNode and_of(std::vector<FilterNode> c) { return FilterNode{sv::filter::And{std::move(c)}}; }
FilterNode not_of(FilterNode c) { return FilterNode{sv::filter::Not{std::move(c)}}; }

// The smallest view the tests need: the type stays at its default, table, the filter at `all`, and
// the optional members stay unset.
SavedView view(std::string id, std::string name = "n") {
  SavedView v;
  v.id = std::move(id);
  v.name = std::move(name);
  return v;
}

// `levels` and-nodes, each the single child of the one above, around `all`.
FilterNode and_chain(int levels) {
  // Zero levels give a bare `all`, and two give and(and(all)). In JSON an and node adds two
  // levels, its object and its children array.
  FilterNode n = all();
  for (int i = 0; i < levels; ++i) n = and_of({n});
  return n;
}

// The ordered JSON type keeps members as they were inserted, so the text shows the order chosen by
// the writer. A plain json object would sort them.
std::string record_text(const nlohmann::ordered_json& j) {
  return j.dump();
}

template <class T>
std::string record_of(const T& value) {
  // The unqualified to_json is found through the namespace of the value's type, so one helper
  // serves views, colour groups and single filter nodes.
  nlohmann::ordered_json j;
  to_json(j, value);
  return record_text(j);
}

TEST(SavedViewCanonical, DocumentedExampleAndRoundTrip) {
  SavedView v = view("v1", "Tasks");
  v.view_type = sv::ViewType::Table;
  v.columns = {"title", "due"};
  v.sort = sv::ViewSort{"due", sv::SortDirection::Desc};
  v.filters = and_of({tag("work"), FilterNode{sv::filter::Property{"status", sv::PropertyOp::Ne,
                                                                    "done"}}});
  // Keys are sorted at every level, members that are unset are left out, and list entries keep
  // their order. Ne is written as "!=" and Desc as "desc".
  const std::string expected =
      R"({"columns":["title","due"],"filters":{"children":[{"kind":"hasTag","tag":"work"},)"
      R"({"key":"status","kind":"property","op":"!=","value":"done"}],"kind":"and"},"id":"v1",)"
      R"("name":"Tasks","sort":{"direction":"desc","key":"due"},"view_type":"table"})";
  EXPECT_EQ(sv::canonical_encode_saved_view(v), expected);
  // The reader takes a whole array, so the single entry is wrapped in brackets first.
  auto back = sv::parse_saved_views_array_with_opaque("[" + expected + "]");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->views.size(), 1u);
  EXPECT_EQ(back->views[0], v);
}

TEST(SavedViewCanonical, EveryMemberInKeyOrderAndEveryFilterKind) {
  SavedView v = view("id", "e\xCC\x81");  // decomposed: written composed
  v.view_type = sv::ViewType::Board;
  // Zero and, below, the empty text are written out; neither counts as absent.
  v.card_size = 0;
  v.group_by = "";
  v.image = "cover";
  v.image_aspect_ratio = "4:3";
  // The repeated lane has to survive, as lists are written as given.
  v.lanes = {"a", "a"};
  v.version = 4294967295u;
  v.write_fields = {"status"};
  v.template_ = "tpl";
  v.filters = FilterNode{sv::filter::Or{
      {not_of(all()), FilterNode{sv::filter::InFolder{"p"}}, FilterNode{sv::filter::Search{"q"}},
       and_of({})}}};
  // Uses ordinary literals, because the composed character is given as byte escapes, which a raw
  // literal would not interpret.
  EXPECT_EQ(sv::canonical_encode_saved_view(v),
            "{\"card_size\":0,\"filters\":{\"children\":[{\"child\":{\"kind\":\"all\"},\"kind\":"
            "\"not\"},{\"kind\":\"inFolder\",\"path\":\"p\"},{\"kind\":\"search\",\"query\":\"q\"},"
            "{\"children\":[],\"kind\":\"and\"}],\"kind\":\"or\"},\"group_by\":\"\",\"id\":\"id\","
            "\"image\":\"cover\",\"image_aspect_ratio\":\"4:3\",\"lanes\":[\"a\",\"a\"],\"name\":"
            "\"\xC3\xA9\",\"template\":\"tpl\",\"version\":4294967295,\"view_type\":\"board\","
            "\"write_fields\":[\"status\"]}");
}

// Entries of a newer version survive a read and a write unchanged, placed by
// id among the readable views.
TEST(SavedViewCanonical, OpaqueEntriesKeptByteForByte) {
  // The unknown type "grid" makes this entry opaque. Its odd spacing, line break and unsorted keys
  // would be lost if it were parsed and written again.
  const std::string opaque_b = "{ \"view_type\" : \"grid\",\n \"id\":\"B\", \"x\":[1, 2] }";
  const std::string c = R"({"filters":{"kind":"all"},"id":"C","name":"c","view_type":"list"})";
  const std::string a = R"({"filters":{"kind":"all"},"id":"A","name":"a","view_type":"table"})";
  // The entries come in the order B, C, A, with spaces before the array and other text behind it.
  const std::string input = "  [" + opaque_b + " ,\n" + c + "," + a + "]tail";
  auto r = sv::parse_saved_views_array_with_opaque(input);
  ASSERT_TRUE(r);
  // The count includes the two leading spaces and ends after the closing bracket, which leaves out
  // the four letters of "tail".
  EXPECT_EQ(r->consumed, input.size() - 4);
  ASSERT_EQ(r->opaque.size(), 1u);
  EXPECT_EQ(r->opaque[0].id, "B");
  EXPECT_EQ(r->opaque[0].raw, opaque_b);
  // Written in the order A, B, C. The spacing between entries goes, while the text inside the
  // opaque one stays.
  EXPECT_EQ(sv::canonical_encode_saved_views_with_opaque(r->views, r->opaque),
            "[" + a + "," + opaque_b + "," + c + "]");

  // Ties: a view before an opaque entry of the same id; an entry without a
  // string id sorts first.
  std::vector<sv::OpaqueSavedView> opaque = {{"A", "{\"id\":\"A\",\"view_type\":\"x\"}"},
                                             {"", "{\"id\":7,\"view_type\":\"x\"}"}};
  // Two views of the same id keep the order they were given in, so "1" comes before "2".
  std::vector<SavedView> views = {view("A", "1"), view("A", "2")};
  EXPECT_EQ(sv::canonical_encode_saved_views_with_opaque(views, opaque),
            R"([{"id":7,"view_type":"x"},{"filters":{"kind":"all"},"id":"A","name":"1","view_type":"table"},)"
            R"({"filters":{"kind":"all"},"id":"A","name":"2","view_type":"table"},{"id":"A","view_type":"x"}])");
  EXPECT_EQ(sv::canonical_encode_saved_views_with_opaque({}, {}), "[]");
}

// An entry can have three outcomes: it is read as a view, kept as opaque text, or fails the whole
// array with an error.
TEST(SavedViewCanonical, ReaderKinds) {
  const std::string F = R"("filters":{"kind":"all"})";
  const std::string base = R"("id":"v","name":"n","view_type":"list",)" + F;
  struct Case {
    const char* name;
    std::string entry;
    std::optional<E> error;  // none: read; Unrepresentable: kept opaque
  };
  // The order of checks shows in two cases. An unknown view type is found first, so a broken id
  // beside it does no harm, whereas a missing id is reported before an unknown filter kind. Null
  // is a wrong type here, not an absent member. A number out of range is WrongType, but a fraction
  // is Malformed.
  const std::vector<Case> cases = {
      {"smallest view", "{" + base + "}", std::nullopt},
      {"unknown view type with broken rest is opaque", R"({"view_type":"grid","id":5})",
       E::Unrepresentable},
      {"unknown filter kind", R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"AND"}})",
       E::Unrepresentable},
      {"single equals operator",
       R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"property","key":"k","op":"=","value":"x"}})",
       E::Unrepresentable},
      {"unknown sort direction", "{" + base + R"(,"sort":{"direction":"up","key":"k"}})",
       E::Unrepresentable},
      {"missing id checked before unknown filter kind",
       R"({"name":"n","view_type":"list","filters":{"kind":"nope"}})", E::MissingField},
      {"no filters", R"({"id":"v","name":"n","view_type":"list"})", E::MissingField},
      {"property without op",
       R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"property","key":"k","value":"x"}})",
       E::MissingField},
      {"hasTag without tag", R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"hasTag"}})",
       E::MissingField},
      {"group_by null", "{" + base + R"(,"group_by":null})", E::WrongType},
      {"columns null", "{" + base + R"(,"columns":null})", E::WrongType},
      {"sort null", "{" + base + R"(,"sort":null})", E::WrongType},
      {"card_size null", "{" + base + R"(,"card_size":null})", E::WrongType},
      {"card_size 2^32", "{" + base + R"(,"card_size":4294967296})", E::WrongType},
      {"card_size -1", "{" + base + R"(,"card_size":-1})", E::WrongType},
      {"card_size -0 reads as 0", "{" + base + R"(,"card_size":-0})", std::nullopt},
      {"lanes with a number", "{" + base + R"(,"lanes":["a",1]})", E::WrongType},
      {"entry that is a number", "3", E::WrongType},
      {"card_size with fraction", "{" + base + R"(,"card_size":1.5})", E::Malformed},
  };
  for (const auto& c : cases) {
    auto r = sv::parse_saved_views_array_with_opaque("[" + c.entry + "]");
    if (!c.error) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->views.size(), 1u) << c.name;
    } else if (*c.error == E::Unrepresentable) {
      // Unrepresentable is not returned for these: reading succeeds, and the entry comes back in
      // the opaque list with its exact text.
      ASSERT_TRUE(r) << c.name;
      ASSERT_EQ(r->opaque.size(), 1u) << c.name;
      EXPECT_EQ(r->opaque[0].raw, c.entry) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
  // The outer text follows the same split: valid JSON that is not an array is WrongType, and text
  // that is not JSON is Malformed.
  EXPECT_EQ(sv::parse_saved_views_array_with_opaque("{}").error(), E::WrongType);
  EXPECT_EQ(sv::parse_saved_views_array_with_opaque("nope").error(), E::Malformed);
  auto empty = sv::parse_saved_views_array_with_opaque("  []x");
  ASSERT_TRUE(empty);
  // Two spaces and the two brackets; the x behind them is not consumed.
  EXPECT_EQ(empty->consumed, 4u);
}

TEST(SavedViewCanonical, FilterDepthLimitOfTheTreeReader) {
  using protocol::json_tree::JsonMember;
  using protocol::json_tree::JsonValue;
  // Builds the tree directly as JSON values, without any text, so the limit met here is that of
  // the filter reader and not of the JSON text reader.
  auto chain = [](int nots) {
    JsonValue n{JsonValue::Object{{JsonMember{"kind", JsonValue{std::string("all")}}}}};
    for (int i = 0; i < nots; ++i)
      n = JsonValue{JsonValue::Object{JsonMember{"kind", JsonValue{std::string("not")}},
                                      JsonMember{"child", std::move(n)}}};
    return n;
  };
  EXPECT_TRUE(sv::filter_from_json(chain(64), 0));  // deepest node at depth 64
  // One more not node moves the innermost node to depth 65, past the limit.
  auto deep = sv::filter_from_json(chain(65), 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), E::Malformed);
}

// The hazard the record-form bound closes: a tree the web UI can send but the
// stored reader (64 JSON levels, root filter at level 3) cannot read back
// would leave the vault's preferences undecodable.
TEST(SavedViewRecordForm, TreesDeeperThanTheStoredReaderAreRefused) {
  // With the root filter at level 3 and two levels for each and node, 30 of them put the innermost
  // at 3 + 60 = 63, and 31 put it at 65, beyond 64.
  for (int levels : {30, 31}) {
    protocol::prefs::PrefsView p;
    SavedView v = view("v");
    v.filters = and_chain(levels);
    p.saved_views = {v};
    // A real encode and decode of the preferences serves as the reference. The record reader and
    // the storable check are then held to the same answer, so a change to one limit alone fails
    // here.
    const bool stored_reads =
        protocol::prefs::canonical_json_decode(
            protocol::prefs::view_of(protocol::prefs::canonical_json_encode(p)))
            .has_value();
    nlohmann::json j = nlohmann::json::parse(record_of(v));
    auto rec = sv::saved_view_from_record(j);
    EXPECT_EQ(stored_reads, levels == 30) << levels;
    EXPECT_EQ(rec.has_value(), stored_reads) << levels;
    EXPECT_EQ(sv::saved_view_is_storable(v), stored_reads) << levels;

    // A colour group's filter sits at the same depth as a view's, inside an object in an array of
    // the preferences, so the boundary is the same.
    cg::ColorGroup g{"g", "n", "#fff", true, and_chain(levels)};
    protocol::prefs::PrefsView pg;
    pg.color_groups = {g};
    const bool group_reads =
        protocol::prefs::canonical_json_decode(
            protocol::prefs::view_of(protocol::prefs::canonical_json_encode(pg)))
            .has_value();
    EXPECT_EQ(group_reads, levels == 30) << levels;
    EXPECT_EQ(cg::color_group_from_record(nlohmann::json::parse(record_of(g))).has_value(),
              group_reads)
        << levels;
  }
  // Not nodes add one level each: 61 of them put the innermost at level 62.
  FilterNode n = all();
  for (int i = 0; i < 61; ++i) n = not_of(n);
  // Nesting counts from 1 at the root: 61 not nodes and the `all` inside them make 62.
  EXPECT_EQ(sv::filter_nesting(n), 62u);
  EXPECT_TRUE(sv::filter_from_record(nlohmann::json::parse(record_of(n))));
  // One more gives 63 and is refused, even though the filter stands alone here: stored within the
  // preferences, it would reach level 65.
  EXPECT_FALSE(sv::filter_from_record(nlohmann::json::parse(record_of(not_of(n)))));
}

TEST(SavedViewRecordForm, Reader) {
  const std::string base = R"("id":"v","name":"n","view_type":"list","filters":{"kind":"all"})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Looked at only when reading fails. The empty default is found in any message, so it asks for
    // nothing.
    const char* error_mentions = "";
  };
  // The record form is looser than the canonical one in that null stands for an absent sort,
  // group_by or card_size, but lanes is a list and may not be null. Numbers have to be integers by
  // type, so 1.0 is refused although it is whole. The messages name the member or list the
  // accepted values.
  const std::vector<Case> cases = {
      {"four members", "{" + base + "}", true},
      {"nulls read as absent", "{" + base + R"(,"sort":null,"group_by":null,"card_size":null})", true},
      {"lanes null refused", "{" + base + R"(,"lanes":null})", false, "lanes"},
      {"card_size max", "{" + base + R"(,"card_size":4294967295})", true},
      {"card_size 2^32", "{" + base + R"(,"card_size":4294967296})", false, "card_size"},
      {"card_size -1", "{" + base + R"(,"card_size":-1})", false, "card_size"},
      {"card_size 1.0", "{" + base + R"(,"card_size":1.0})", false, "card_size"},
      {"capital view type lists the accepted ones",
       R"({"id":"v","name":"n","view_type":"Table","filters":{"kind":"all"}})", false,
       "`table`, `cards`, `list` or `board`"},
      {"first missing required member is named", R"({"view_type":"list"})", false, "`id`"},
      {"name missing", R"({"id":"v","view_type":"list","filters":{"kind":"all"}})", false, "`name`"},
      {"all with extra members", R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"all","tag":1}})", true},
      {"node without kind", R"({"id":"v","name":"n","view_type":"list","filters":{"tag":"t"}})", false, "kind"},
      {"property op =",
       R"({"id":"v","name":"n","view_type":"list","filters":{"kind":"property","key":"k","op":"=","value":"x"}})",
       false, "contains"},
      {"sort without direction", "{" + base + R"(,"sort":{"key":"k"}})", false, "direction"},
      {"reserved write field", "{" + base + R"(,"write_fields":["status","trashed"]})", false,
       "trashed"},
      {"reserved markers are case-sensitive", "{" + base + R"(,"write_fields":["Archived"]})", true},
  };
  for (const auto& c : cases) {
    auto r = sv::saved_view_from_record(nlohmann::json::parse(c.text));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Tests the result itself rather than the expected flag, so the error is not read from a
    // result that holds a view.
    if (!r) {
      EXPECT_NE(r.error().message.find(c.error_mentions), std::string::npos) << c.name << ": " << r.error().message;
    }
  }

  // Writers built from other sources (sync, manifests) ask the same question.
  SavedView reserved = view("v");
  reserved.write_fields = {"status", "archived"};
  // The storable check covers reserved write fields as well as depth, so a view with a shallow
  // tree can still be refused.
  EXPECT_FALSE(sv::saved_view_is_storable(reserved));
  EXPECT_EQ(sv::reserved_write_field(reserved), "archived");
  // The comparison is exact, so a capital letter makes it an ordinary field name.
  reserved.write_fields = {"Archived"};
  EXPECT_TRUE(sv::saved_view_is_storable(reserved));

  // Kind may stand anywhere; members of other variants are ignored.
  auto late = sv::filter_from_record(nlohmann::json::parse(R"({"query":"q","tag":"t","kind":"search"})"));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, FilterNode{sv::filter::Search{"q"}});
  // An and node without children is valid and differs from one whose children member is missing.
  auto empty_and = sv::filter_from_record(nlohmann::json::parse(R"({"kind":"and","children":[]})"));
  ASSERT_TRUE(empty_and);
  EXPECT_EQ(*empty_and, and_of({}));
}

TEST(SavedViewRecordForm, WriterAndEquality) {
  SavedView v = view("v");
  v.view_type = sv::ViewType::Cards;
  // The record form has its own member order, with id first, and does not sort keys as the
  // canonical form does.
  EXPECT_EQ(record_of(v), R"({"id":"v","name":"n","view_type":"cards","filters":{"kind":"all"}})");
  v.group_by = "";
  // An empty list is left out of the text below, while the empty group_by is written. Reading the
  // text back still gives an equal view, since absent lanes read as empty.
  v.lanes = {};
  v.sort = sv::ViewSort{"k", sv::SortDirection::Asc};
  v.filters = FilterNode{sv::filter::Property{"k", sv::PropertyOp::Contains, "x"}};
  v.name = "e\xCC\x81";  // the record form keeps texts as they are
  EXPECT_EQ(record_of(v),
            "{\"id\":\"v\",\"name\":\"e\xCC\x81\",\"view_type\":\"cards\",\"filters\":{\"kind\":"
            "\"property\",\"key\":\"k\",\"op\":\"contains\",\"value\":\"x\"},\"sort\":{\"key\":"
            "\"k\",\"direction\":\"asc\"},\"group_by\":\"\"}");
  auto back = sv::saved_view_from_record(nlohmann::json::parse(record_of(v)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);

  SavedView a = view("v"), b = view("v");
  // The order of children counts in a comparison, even though both filters match the same notes.
  a.filters = and_of({tag("x"), tag("y")});
  b.filters = and_of({tag("y"), tag("x")});
  EXPECT_NE(a, b);
  b = a;  // deep copy
  EXPECT_EQ(a, b);
  // Changes the copy only. If b shared its children with a, the last comparison of the two would
  // still find them equal.
  std::get<sv::filter::And>(b.filters.node).children[0] = not_of(tag("z"));
  // Repeats the check one step deeper, through the pointer that a not node holds. A copy that
  // shared the child would change b along with c, and the two would compare equal.
  SavedView c = b;
  std::get<sv::filter::Not>(std::get<sv::filter::And>(c.filters.node).children[0].node)
      .child->node = sv::filter::All{};
  EXPECT_NE(b, c);
  EXPECT_NE(a, b);
  // A card size of 0 and an unset one are different values, in keeping with the writer, which puts
  // out the 0.
  SavedView zero = view("v");
  zero.card_size = 0;
  EXPECT_NE(zero, view("v"));
}

// ---- colour groups ------------------------------------------------------------

TEST(ColorGroupCanonical, DocumentedExampleAndStableBytes) {
  // The canonical form sorts the keys, so color comes first and name last, and reading the text
  // gives back an equal group.
  std::vector<cg::ColorGroup> groups = {{"g1", "Work", "#ff0000", true, all()}};
  const std::string golden =
      R"([{"color":"#ff0000","enabled":true,"filter":{"kind":"all"},"id":"g1","name":"Work"}])";
  EXPECT_EQ(cg::canonical_encode_color_groups(groups), golden);
  EXPECT_EQ(cg::canonical_encode_color_groups({}), "[]");
  auto back = cg::parse_color_groups_array(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->groups, groups);
  EXPECT_EQ(back->consumed, golden.size());

  // User order kept; decomposed texts read as stored, written composed.
  auto read = cg::parse_color_groups_array(
      "[{\"id\":\"b\",\"name\":\"e\xCC\x81\",\"name\":\"x\",\"icon\":1,\"color\":\"c\","
      "\"enabled\":false,\"filter\":{\"kind\":\"hasTag\",\"tag\":\"t\"}},"
      "{\"color\":\"c\",\"enabled\":true,\"filter\":{\"kind\":\"all\"},\"id\":\"a\",\"name\":\"n\"}]");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->groups.size(), 2u);
  EXPECT_EQ(read->groups[0].name, "e\xCC\x81");
  // The group "b" stays ahead of "a", and the decomposed name is composed only now, on writing.
  EXPECT_EQ(cg::canonical_encode_color_groups(read->groups),
            "[{\"color\":\"c\",\"enabled\":false,\"filter\":{\"kind\":\"hasTag\",\"tag\":\"t\"},"
            "\"id\":\"b\",\"name\":\"\xC3\xA9\"},{\"color\":\"c\",\"enabled\":true,\"filter\":"
            "{\"kind\":\"all\"},\"id\":\"a\",\"name\":\"n\"}]");
}

TEST(ColorGroupCanonical, ConsumedLengthAndErrors) {
  struct Consumed {
    std::string text;
    std::size_t consumed;
  };
  // The third text continues after the array, as it would inside a larger object. The reader stops
  // at the closing bracket and reports 2, which tells the caller where to go on.
  for (const auto& c : std::vector<Consumed>{{"[]", 2}, {" [ ]", 4}, {"[],\"paired_extensions\":[]", 2}}) {
    auto r = cg::parse_color_groups_array(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_TRUE(r->groups.empty());
    EXPECT_EQ(r->consumed, c.consumed) << c.text;
  }
  const std::string G = R"("id":"g","name":"n","color":"c")";
  std::string deep = "{\"kind\":\"all\"}";
  for (int i = 0; i < 40; ++i) deep = "{\"kind\":\"not\",\"child\":" + deep + "}";
  deep = std::string(30, '[') + deep;  // plus the outer array: far past 64
  struct Case {
    std::string text;
    E error;
  };
  // Unlike a view, a group with an unknown filter kind fails the whole array with Unrepresentable.
  // The flag has to be a real boolean, so neither 1 nor "true" will do. An unknown member is
  // ignored, but its value still has to be readable, so the fraction under "x" is Malformed.
  const std::vector<Case> cases = {
      {"[{" + G + R"(,"enabled":1,"filter":{"kind":"all"}}])", E::WrongType},
      {"[{" + G + R"(,"enabled":"true","filter":{"kind":"all"}}])", E::WrongType},
      {"[{" + G + R"(,"enabled":true}])", E::MissingField},
      {"[{" + G + R"(,"enabled":true,"filter":{"kind":"all"},"x":1.5}])", E::Malformed},
      {"[{" + G + R"(,"enabled":true,"filter":{"kind":"later"}}])", E::Unrepresentable},
      {"[3]", E::WrongType},
      {"{}", E::WrongType},
      {"[{" + G + R"(,"enabled":true,"filter":)" + deep + "}]", E::Malformed},
  };
  for (const auto& c : cases) {
    auto r = cg::parse_color_groups_array(c.text);
    ASSERT_FALSE(r) << c.text;
    // The error is a record with a kind member here, while the views' reader returns the kind
    // itself.
    EXPECT_EQ(r.error().kind, c.error) << c.text;
  }
}

TEST(ColorGroupRecordForm, ReaderAndWriter) {
  cg::ColorGroup g{"g", "n", "#fff", false, tag("t")};
  // The record form starts with the id and ends with the filter, unlike the sorted canonical text,
  // and a false flag is written out.
  EXPECT_EQ(record_of(g),
            R"({"id":"g","name":"n","color":"#fff","enabled":false,"filter":{"kind":"hasTag","tag":"t"}})");
  // The unknown icon is accepted and dropped, so the result equals the group without it.
  auto list = cg::color_groups_from_record(nlohmann::json::parse(
      R"([{"id":"g","name":"n","color":"#fff","enabled":false,"filter":{"kind":"hasTag","tag":"t"},"icon":"x"}])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<cg::ColorGroup>{g});
  // The enabled flag has no default: leaving it out refuses the list, and the message names the
  // missing member.
  auto missing = cg::color_groups_from_record(
      nlohmann::json::parse(R"([{"id":"g","name":"n","color":"#fff","filter":{"kind":"all"}}])"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("enabled"), std::string::npos);
}

}  // namespace

}  // namespace saved_view_test
