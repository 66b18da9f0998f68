/*
 * Describes the tools to clients: catalog() parses the embedded catalog text, offers() looks a
 * name up in it, and output_schema() builds the schema of a tool's structured answer from small
 * helpers. The helpers nest: prop() makes one member, object() joins members, and page() wraps
 * rows with their truncation flag and total. The catalog text and the built schemas describe the
 * same answers, so a change to one needs the same change in the other.
 */
#include "mcp/tool_list.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace mcp::tool_list {

namespace {

using nlohmann::json;

// A property: its type, its description and any further members.
json prop(json type, std::string_view description, json more = json::object()) {
  // Written after the further members, so a type or description passed in more is overwritten by
  // the named arguments.
  more["type"] = std::move(type);
  more["description"] = description;
  return more;
}

json nullable_string() { return json::array({"string", "null"}); }

json count(std::string_view description) { return prop("integer", description, {{"minimum", 0}}); }

// An object schema with the properties in table order; `required` lists the
// required ones in that order, and none leaves the member out.
json object(std::initializer_list<std::pair<std::string_view, json>> properties,
            std::optional<std::initializer_list<std::string_view>> required) {
  json out = {{"type", "object"}, {"properties", json::object()}};
  for (const auto& [name, schema] : properties) out["properties"][std::string(name)] = schema;
  // An engaged but empty list would still write an empty "required" array, so an object without
  // required members must pass std::nullopt, as attachment_read does.
  if (required) {
    out["required"] = json::array();
    for (const auto name : *required) out["required"].push_back(name);
  }
  return out;
}

// The envelope shared by the capped lists. Its three members are all required, so a client can
// tell a full list from a cut one without guessing.
json page(std::string_view items, json element, std::string_view truncated, std::string_view total) {
  json list = prop("array", items);
  // A null element means the rows are described in words only, and the array gets no "items"
  // schema, as for attachment_list and calendar_read.
  if (!element.is_null()) list["items"] = std::move(element);
  return object({{"items", std::move(list)}, {"truncated", prop("boolean", truncated)}, {"totalCount", count(total)}},
                {{"items", "truncated", "totalCount"}});
}

// A row must carry only noteId and excerpt. Title, folder and folderKey may be null or left out,
// so a reader must allow for both.
json note_search() {
  json row = object(
      {{"noteId", prop("string", "The id to hand to note_read.")},
       {"title", prop(nullable_string(), "The note's title, or null when it has none.")},
       {"folder", prop(nullable_string(),
                       "The note's folder as the note carries it, or null at the vault root. This is the value to "
                       "pass back as a folder argument.")},
       {"folderKey", prop(nullable_string(),
                          "The same folder as vault_list reports it: lowercase and canonical, or null at the vault "
                          "root. Compare with vault_list using this field.")},
       {"excerpt", prop("string", "A bounded, single-line window of the note around a matched term.")}},
      {{"noteId", "excerpt"}});
  return page("One entry per match, in ranked order.", std::move(row),
              "Whether matches were left out by the 50 cap or by the connection's read budget.",
              "How many matches this call reached before it was cut.");
}

// The text itself is the answer's text item; this says which bytes it is.
json note_read() {
  return object(
      {{"noteId", prop("string", "The note's id, lowercase.")},
       {"offset", count("Where the text of this answer starts, in bytes of the note's text.")},
       {"nextOffset", prop(json::array({"integer", "null"}),
                           "Where the rest of the note starts, to send as offset to read on; null when this answer "
                           "holds the note to its end.",
                           {{"minimum", 0}})},
       {"totalBytes", count("The length of the note's whole text in bytes.")}},
      {{"noteId", "offset", "nextOffset", "totalBytes"}});
}

// Has no truncation flag or total, unlike the page() lists. Both row members are required: the
// vault root is a null folder, not a missing one.
json vault_list() {
  json row = object({{"folder", prop(nullable_string(), "The folder path, or null for the vault root.")},
                     {"count", count("Live notes whose folder is exactly this one.")}},
                    {{"folder", "count"}});
  return object({{"items", prop("array", "One entry per folder in the read scope.", {{"items", std::move(row)}})}},
                {{"items"}});
}

// Lists each of its members as required, so a member added here must join the second list too if
// answers are to be held to it. Server::call_tool reads appVersion from this answer before it runs
// another tool.
json vault_state() {
  return object(
      {{"unlocked", prop("boolean", "True, by construction: a call only reaches an unlocked vault.")},
       {"externalAccess",
        prop("boolean", "True, by construction: the local door exists only while external access is on.")},
       {"folderCount", count("Folders of the vault this connection may read right now.")},
       {"noteCount", count("Live notes those folders hold right now.")},
       {"excludedFolderCount",
        count("Stored exclusions that name a folder existing right now. The count only, never the names.")},
       {"staleExclusionCount", count("Stored exclusions that name nothing any more, so they exclude nothing.")},
       {"readOnly", prop("boolean", "True when this connection may write nowhere, so a write verb will be refused.")},
       {"writeFolderCount", count("Folders it may write in right now. The count only, never the names.")},
       {"disabledVerbs", prop("array", "Verbs the user switched off for this connection: calling one is refused.",
                              {{"items", {{"type", "string"}}}})},
       {"appVersion",
        prop("string",
             "The version of the app answering this call. This helper compares it with its own serverInfo version "
             "and refuses every other tool while the two differ.")}},
      {{"unlocked", "externalAccess", "folderCount", "noteCount", "excludedFolderCount", "staleExclusionCount",
        "readOnly", "writeFolderCount", "disabledVerbs", "appVersion"}});
}

json attachment_list() {
  return page("One entry per file in the read scope: its id, its filename and the folder it is filed in.", nullptr,
              "Whether files were left out by the 500 cap.", "How many files matched before the cap.");
}

json attachment_read() {
  return object({{"text", prop(nullable_string(), "The extracted text, or null when nothing was extracted.")}},
                std::nullopt);
}

json calendar_read() {
  return page("One entry per calendar occurrence inside the window, each naming the note it lives in.", nullptr,
              "Whether rows were left out by the 500 cap or by the connection's read budget.",
              "How many rows the window held before the cap.");
}

json view_list() {
  return object({{"items", prop("array",
                                "One entry per saved view: its id, its name, its kind, whether this device approved "
                                "it, and the fields it declares writable.")}},
                {{"items"}});
}

}  // namespace

// Looks the tool up by exact name and builds its schema afresh. A tool without an entry, such as
// note_create, gives nothing, and the catalog test then expects no outputSchema in its catalog
// entry.
std::optional<json> output_schema(std::string_view tool) {
  // Holds functions rather than finished schemas, since json values cannot live in a constexpr
  // table; only the matching one is run.
  constexpr std::pair<std::string_view, json (*)()> kSchemas[] = {
      {"note_search", note_search},     {"note_read", note_read},
      {"vault_list", vault_list},       {"vault_state", vault_state},
      {"attachment_list", attachment_list}, {"attachment_read", attachment_read},
      {"calendar_read", calendar_read}, {"view_list", view_list},
  };
  for (const auto& [name, build] : kSchemas) {
    if (name == tool) return build();
  }
  return std::nullopt;
}

// Parses the embedded text on each call and hands the caller a separate value, which may be
// changed freely. Text that is not valid JSON throws here at run time, as the compiler does not
// check it.
json catalog() {
  static constexpr std::string_view kText =
#include "mcp/catalog_text.inc"
      ;
  return json::parse(kText);
}

bool offers(std::string_view tool) {
  // The loop keeps the temporary catalog alive until it ends. The comparison is exact, so
  // "Note_Read" and "note_read " are not offered.
  for (const auto& entry : catalog())
    if (entry.at("name").get_ref<const std::string&>() == tool) return true;
  return false;
}

}  // namespace mcp::tool_list
