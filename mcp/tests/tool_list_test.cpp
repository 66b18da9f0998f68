// The output schemas kelo-mcp declares for the reading tools: one per
// reading tool and none for a writing one, and each built by the catalog's
// own conventions, which a client's schema reader relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "mcp/tool_list.hpp"

namespace tool_list_test {

namespace {

using nlohmann::json;

const std::vector<std::string> kReading = {"note_search",     "note_read",       "vault_list",    "vault_state",
                                           "attachment_list", "attachment_read", "calendar_read", "view_list"};

// Where a schema strays from the conventions: only the known members, no
// additionalProperties, every required name a property, and a type and
// description on every property (the element schemas of list rows and
// `disabledVerbs` excepted).
void stray(const json& schema, const std::string& at, bool element, std::vector<std::string>& out) {
  static const std::vector<std::string> kMembers = {"type", "properties", "required", "items", "minimum", "maximum",
                                                    "description"};
  for (const auto& [key, _] : schema.items())
    if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) out.push_back(at + " has " + key);
  if (!schema.contains("type")) out.push_back(at + " has no type");
  if (!element && !schema.contains("description")) out.push_back(at + " has no description");
  const json properties = schema.value("properties", json::object());
  if (schema.contains("required"))
    for (const auto& name : schema["required"])
      if (!properties.contains(name.get<std::string>()))
        out.push_back(at + " requires the undeclared " + name.get<std::string>());
  for (const auto& [key, property] : properties.items()) stray(property, at + "." + key, false, out);
  if (schema.contains("items")) stray(schema["items"], at + "[]", true, out);
}

}  // namespace

TEST(McpOutputSchemas, EachReadingToolHasOneBuiltByTheConventions) {
  for (const auto& tool : kReading) {
    const auto schema = mcp::tool_list::output_schema(tool);
    ASSERT_TRUE(schema) << tool;
    EXPECT_EQ((*schema)["type"], "object") << tool;
    EXPECT_TRUE((*schema)["properties"].is_object()) << tool;
    EXPECT_EQ(schema->contains("required"), tool != "attachment_read") << tool;
    std::vector<std::string> faults;
    // The top level is the answer itself: no description of its own.
    stray(*schema, tool, true, faults);
    EXPECT_EQ(faults, std::vector<std::string>{}) << tool;
    // Built afresh, byte for byte the same.
    EXPECT_EQ(schema->dump(), mcp::tool_list::output_schema(tool)->dump()) << tool;
  }
  for (const char* tool : {"note_create", "note_append", "note_set_field", "note_move", "note_edit", "Note_Read",
                           " note_read", "nothing"})
    EXPECT_FALSE(mcp::tool_list::output_schema(tool)) << tool;
}

TEST(McpOutputSchemas, TheNullableAndCountedMembersAreDeclaredAsSuch) {
  const auto search = *mcp::tool_list::output_schema("note_search");
  const auto& row = search["properties"]["items"]["items"];
  for (const char* key : {"title", "folder", "folderKey"})
    EXPECT_EQ(row["properties"][key]["type"], json({"string", "null"})) << key;
  EXPECT_EQ(row["required"], json({"noteId", "excerpt"}));
  EXPECT_EQ(search["required"], json({"items", "truncated", "totalCount"}));
  EXPECT_EQ(search["properties"]["totalCount"]["minimum"], 0);

  const auto list = *mcp::tool_list::output_schema("vault_list");
  EXPECT_EQ(list["properties"]["items"]["items"]["required"], json({"folder", "count"}));
  EXPECT_EQ(list["properties"]["items"]["items"]["properties"]["folder"]["type"], json({"string", "null"}));

  const auto state = *mcp::tool_list::output_schema("vault_state");
  EXPECT_EQ(state["properties"]["disabledVerbs"]["items"], json({{"type", "string"}}));
  EXPECT_EQ(state["required"].size(), 10u);
  // Serialised, the properties run from appVersion to writeFolderCount.
  EXPECT_EQ(state["properties"].begin().key(), "appVersion");
  EXPECT_EQ(std::prev(state["properties"].end()).key(), "writeFolderCount");
  EXPECT_EQ(mcp::tool_list::output_schema("attachment_read")->dump(),
            R"({"properties":{"text":{"description":"The extracted text, or null when nothing was extracted.",)"
            R"("type":["string","null"]}},"type":"object"})");
}

}  // namespace tool_list_test
