/*
 * Reads and writes MCP connection grants and pending write requests as compact canonical text, and
 * also turns them into nlohmann JSON. The two field parsers find their marker, then hand each
 * entry to a single-record parser built on scan_object, which refuses unknown and repeated
 * members. The push functions normalize, sort and remove duplicates before writing, so equal
 * content gives equal text whatever its stored order. What a grant may contain depends on its
 * scope model.
 */
#include "protocol/prefs/mcp.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/prefs/write.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::prefs::mcp {
namespace {

// Walks `{"name":value,...}` without whitespace: calls `member(name, rest)`
// for each member, which returns the bytes its value took or none to refuse.
// Returns the bytes of the whole object. An empty object is refused.
template <class Member>
std::optional<std::size_t> scan_object(std::string_view text, Member member) {
  // The size test comes first so that text[1] can be read.
  if (text.size() < 2 || text[0] != '{' || text[1] == '}') return std::nullopt;
  // For {"a":1} the name takes 3 bytes, so pos goes from 1 to 4, the colon moves it to 5, the
  // value to 6, and the result is 7.
  std::size_t pos = 1;
  for (;;) {
    auto name = parse_json_string(text.substr(pos));
    if (!name) return std::nullopt;
    pos += name->consumed;
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    // The rest handed over runs to the end of the text, not to the end of the value, so the
    // callback alone decides where the value stops.
    auto took = member(name->value, text.substr(pos));
    if (!took) return std::nullopt;
    pos += *took;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') return pos + 1;
    if (text[pos] != ',') return std::nullopt;
    // After a comma the loop expects another name, so a trailing comma before the brace is
    // refused.
    ++pos;
  }
}

// The list is brought into canonical form first, since the writer it is passed to takes the array
// as is.
void push_set(TextBuffer& out, const std::vector<std::string>& list) {
  push_string_array_as_is(out, canonical_folder_list(list));
}

}  // namespace

std::string_view scope_model_name(McpScopeModel m) noexcept {
  return m == McpScopeModel::Exclude ? "exclude" : "folders";
}
std::string_view request_kind_name(McpRequestKind k) noexcept {
  return k == McpRequestKind::Read ? "read" : "write";
}

// An Exclude grant must have no folders, a Folders grant none of the other three lists. A Folders
// grant with an empty folder list is valid. Callers need this to hold before
// push_mcp_connections_map, which does not test it: write_folders on a Folders grant would be
// written, and parse_mcp_connection_grant refuses such text.
bool grant_satisfies_invariant(const McpConnectionGrant& g) noexcept {
  if (g.model == McpScopeModel::Exclude) return g.folders.empty();
  return g.excluded_folders.empty() && g.write_folders.empty() && g.disabled_verbs.empty();
}

void push_mcp_connections_map(TextBuffer& out, const McpConnections& grants) {
  // Names are written in NFC and in the byte order of that form, so the
  // object stays sorted; of two names equal in NFC the later stored one wins,
  // as a reader of the text would have it.
  std::map<std::string, const McpConnectionGrant*> by_name;
  // Stores pointers into grants instead of copies, so grants must stay unchanged until the loop
  // below is done.
  for (const auto& [name, grant] : grants) by_name[nfc(name)] = &grant;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, gp] : by_name) {
    const McpConnectionGrant& g = *gp;
    if (!first) out.push_back(',');
    first = false;
    push_string(out, name);
    out.append(":{\"approved_at\":");
    push_uint(out, g.approved_at);
    // Emptiness is tested on the canonical list, the one that is written.
    if (auto verbs = canonical_verb_list(g.disabled_verbs); !verbs.empty()) {
      out.append(",\"disabled_verbs\":");
      push_string_array_as_is(out, verbs);
    }
    // Folders is written even when empty because the parser demands it for that model. An empty
    // excluded_folders can be left out, as the parser does not require it.
    if (g.model == McpScopeModel::Exclude) {
      if (!g.excluded_folders.empty()) {
        out.append(",\"excluded_folders\":");
        push_set(out, g.excluded_folders);
      }
    } else {
      out.append(",\"folders\":");
      push_set(out, g.folders);
    }
    if (g.last_used_at) {
      out.append(",\"last_used_at\":");
      push_uint(out, *g.last_used_at);
    }
    // The model is spelled out only for Exclude; a grant without it keeps the model a new
    // McpConnectionGrant starts with when read back.
    if (g.model == McpScopeModel::Exclude) out.append(",\"model\":\"exclude\"");
    if (!g.write_folders.empty()) {
      out.append(",\"write_folders\":");
      push_set(out, g.write_folders);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void push_mcp_write_requests(TextBuffer& out, const std::vector<McpWriteRequest>& requests) {
  std::vector<McpWriteRequest> list = requests;
  // Must run before the sort and the duplicate test, or two spellings of one connection or folder
  // would count as different requests.
  for (auto& r : list) {
    r.connection = nfc(r.connection);
    r.folder = nfc(r.folder);
    r.summary = nfc(r.summary);
  }
  std::stable_sort(list.begin(), list.end(), [](const McpWriteRequest& a,
                                                const McpWriteRequest& b) {
    if (int c = a.connection.compare(b.connection); c != 0) return c < 0;
    if (int c = a.folder.compare(b.folder); c != 0) return c < 0;
    if (int c = a.verb.compare(b.verb); c != 0) return c < 0;
    // Newest first, because std::unique keeps the first entry of each run: times 5, 9, 7 sort to
    // 9, 7, 5 and 9 stays. On equal times the stable sort keeps the one stored first.
    return a.requested_at > b.requested_at;
  });
  // Only the newest request of each connection, folder and verb stays.
  list.erase(std::unique(list.begin(), list.end(),
                         [](const McpWriteRequest& a, const McpWriteRequest& b) {
                           // Kind and summary are not compared, so a read and a write request for
                           // the same three values merge into the newer one.
                           return a.connection == b.connection && a.folder == b.folder &&
                                  a.verb == b.verb;
                         }),
             list.end());
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    const McpWriteRequest& r = list[i];
    if (i) out.push_back(',');
    out.append("{\"connection\":");
    push_string(out, r.connection);
    out.append(",\"folder\":");
    push_string(out, r.folder);
    // Like the empty summary below, the write kind is left out, and the parser accepts a request
    // without either.
    if (r.kind == McpRequestKind::Read) out.append(",\"kind\":\"read\"");
    out.append(",\"requested_at\":");
    push_uint(out, r.requested_at);
    if (!r.summary.empty()) {
      out.append(",\"summary\":");
      push_string(out, r.summary);
    }
    out.append(",\"verb\":");
    push_string(out, r.verb);
    out.push_back('}');
  }
  out.push_back(']');
}

// Accepts the members in any order. Whether they fit the model is settled only after the scan,
// since model may follow the lists it governs.
std::optional<Parsed<McpConnectionGrant>> parse_mcp_connection_grant(std::string_view text) {
  McpConnectionGrant g;
  bool seen_model = false, seen_folders = false, seen_excluded = false, seen_write = false,
       seen_verbs = false, seen_approved = false, seen_last = false;
  // Returns false on the second sight of a member, which makes the scan fail instead of letting a
  // later value replace an earlier one.
  auto once = [](bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
  };
  auto list = [](std::string_view rest,
                 std::vector<std::string>& dst) -> std::optional<std::size_t> {
    auto a = parse_json_string_array(rest);
    if (!a) return std::nullopt;
    // Lists are made canonical on reading too, so a text with another order or repeats does not
    // carry them into the grant.
    dst = canonical_folder_list(a->value);
    return a->consumed;
  };
  // The target is generic because approved_at is a plain number while last_used_at is optional.
  auto number = [](std::string_view rest, auto& dst) -> std::optional<std::size_t> {
    auto n = parse_json_uint64(rest);
    if (!n) return std::nullopt;
    dst = n->value;
    return n->consumed;
  };
  auto took = scan_object(text, [&](const std::string& name,
                                    std::string_view rest) -> std::optional<std::size_t> {
    if (name == "model") {
      if (!once(seen_model)) return std::nullopt;
      auto s = parse_json_string(rest);
      if (!s) return std::nullopt;
      if (s->value == "folders") g.model = McpScopeModel::Folders;
      else if (s->value == "exclude") g.model = McpScopeModel::Exclude;
      else return std::nullopt;
      return s->consumed;
    }
    if (name == "folders") return once(seen_folders) ? list(rest, g.folders) : std::nullopt;
    if (name == "excluded_folders")
      return once(seen_excluded) ? list(rest, g.excluded_folders) : std::nullopt;
    if (name == "write_folders")
      return once(seen_write) ? list(rest, g.write_folders) : std::nullopt;
    if (name == "disabled_verbs")
      return once(seen_verbs) ? list(rest, g.disabled_verbs) : std::nullopt;
    if (name == "approved_at")
      return once(seen_approved) ? number(rest, g.approved_at) : std::nullopt;
    if (name == "last_used_at")
      return once(seen_last) ? number(rest, g.last_used_at) : std::nullopt;
    return std::nullopt;
  });
  // These tests use what was seen, not the contents, so even an empty write_folders is refused for
  // Folders. {"approved_at":5,"model":"exclude"} passes, while the same text with "folders" fails
  // for want of a folder list.
  if (!took || !seen_approved) return std::nullopt;
  if (g.model == McpScopeModel::Exclude) {
    if (seen_folders) return std::nullopt;
  } else if (!seen_folders || seen_excluded || seen_write || seen_verbs) {
    return std::nullopt;
  }
  return Parsed<McpConnectionGrant>{std::move(g), *took};
}

// Strings are kept as read; NFC is applied later by push_mcp_write_requests.
std::optional<Parsed<McpWriteRequest>> parse_mcp_write_request(std::string_view text) {
  McpWriteRequest r;
  bool seen_connection = false, seen_folder = false, seen_summary = false, seen_verb = false,
       seen_at = false, seen_kind = false;
  auto text_member = [](bool& seen, std::string_view rest,
                        std::string& dst) -> std::optional<std::size_t> {
    if (seen) return std::nullopt;
    seen = true;
    auto s = parse_json_string(rest);
    if (!s) return std::nullopt;
    dst = std::move(s->value);
    return s->consumed;
  };
  auto took = scan_object(text, [&](const std::string& name,
                                    std::string_view rest) -> std::optional<std::size_t> {
    if (name == "connection") return text_member(seen_connection, rest, r.connection);
    if (name == "folder") return text_member(seen_folder, rest, r.folder);
    if (name == "summary") return text_member(seen_summary, rest, r.summary);
    if (name == "verb") return text_member(seen_verb, rest, r.verb);
    if (name == "requested_at") {
      if (seen_at) return std::nullopt;
      seen_at = true;
      auto n = parse_json_uint64(rest);
      if (!n) return std::nullopt;
      r.requested_at = n->value;
      return n->consumed;
    }
    if (name == "kind") {
      std::string k;
      auto c = text_member(seen_kind, rest, k);
      if (!c) return std::nullopt;
      if (k == "read") r.kind = McpRequestKind::Read;
      else if (k == "write") r.kind = McpRequestKind::Write;
      else return std::nullopt;
      return c;
    }
    return std::nullopt;
  });
  // Summary and kind may be missing, the other four may not. Presence is enough: an empty string
  // counts as seen.
  if (!took || !seen_connection || !seen_folder || !seen_at || !seen_verb) return std::nullopt;
  return Parsed<McpWriteRequest>{std::move(r), *took};
}

// A missing marker gives an empty map. The cursor is written only on success, so after an error it
// still stands where the caller left it.
kelo::Result<McpConnections, DecodeError> parse_optional_mcp_connections_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto off = find_top_level_marker(text, cursor, marker);
  if (!off) return McpConnections{};
  std::size_t pos = cursor + *off + marker.size();
  if (pos >= text.size() || text[pos] != '{') return kelo::err(DecodeError{});
  ++pos;
  McpConnections out;
  // An empty map is valid here, whereas scan_object refuses an empty object for a single grant.
  if (pos < text.size() && text[pos] == '}') {
    cursor = pos + 1;
    return out;
  }
  for (;;) {
    auto name = parse_json_string(text.substr(pos));
    if (!name) return kelo::err(DecodeError{});
    pos += name->consumed;
    if (pos >= text.size() || text[pos] != ':') return kelo::err(DecodeError{});
    ++pos;
    auto grant = parse_mcp_connection_grant(text.substr(pos));
    if (!grant) return kelo::err(DecodeError{});
    pos += grant->consumed;
    // A name that occurs twice keeps its later grant, the same choice the writer makes for names
    // equal in NFC.
    out.insert_or_assign(std::move(name->value), std::move(grant->value));
    if (pos >= text.size()) return kelo::err(DecodeError{});
    if (text[pos] == '}') break;
    if (text[pos] != ',') return kelo::err(DecodeError{});
    ++pos;
  }
  // The loop leaves pos on the closing brace, and the extra one steps over it.
  cursor = pos + 1;
  return out;
}

// Works like the connections reader, on an array. Repeated requests are all kept here; only
// push_mcp_write_requests reduces them to the newest.
kelo::Result<std::vector<McpWriteRequest>, DecodeError> parse_optional_mcp_write_requests_field(
    std::string_view text, std::size_t& cursor, std::string_view marker) {
  auto off = find_top_level_marker(text, cursor, marker);
  if (!off) return std::vector<McpWriteRequest>{};
  std::size_t pos = cursor + *off + marker.size();
  if (pos >= text.size() || text[pos] != '[') return kelo::err(DecodeError{});
  ++pos;
  std::vector<McpWriteRequest> out;
  if (pos < text.size() && text[pos] == ']') {
    cursor = pos + 1;
    return out;
  }
  for (;;) {
    auto r = parse_mcp_write_request(text.substr(pos));
    if (!r) return kelo::err(DecodeError{});
    pos += r->consumed;
    out.push_back(std::move(r->value));
    if (pos >= text.size()) return kelo::err(DecodeError{});
    if (text[pos] == ']') break;
    if (text[pos] != ',') return kelo::err(DecodeError{});
    ++pos;
  }
  cursor = pos + 1;
  return out;
}

// Unlike the text form, this writes every member whatever the model, with null for an unset
// last_used_at.
void to_json(nlohmann::ordered_json& j, const McpConnectionGrant& g) {
  j = nlohmann::ordered_json::object();
  j["model"] = std::string(scope_model_name(g.model));
  j["folders"] = g.folders;
  j["excluded_folders"] = g.excluded_folders;
  j["approved_at"] = g.approved_at;
  if (g.last_used_at) j["last_used_at"] = *g.last_used_at;
  else j["last_used_at"] = nullptr;
  j["write_folders"] = g.write_folders;
  j["disabled_verbs"] = g.disabled_verbs;
}

void to_json(nlohmann::ordered_json& j, const McpWriteRequest& r) {
  j = nlohmann::ordered_json::object();
  j["connection"] = r.connection;
  j["folder"] = r.folder;
  j["requested_at"] = r.requested_at;
  j["summary"] = r.summary;
  j["verb"] = r.verb;
  j["kind"] = std::string(request_kind_name(r.kind));
}

// Matches the exact lower-case names. A string with other content is an unknown variant, while a
// value that is no string is an invalid type, so callers can tell the two apart.
kelo::Result<McpRequestKind, RecordError> request_kind_from_json(const nlohmann::json& j) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "write") return McpRequestKind::Write;
    if (s == "read") return McpRequestKind::Read;
    return kelo::err(
        RecordError{RecordError::Kind::UnknownVariant, "unknown variant `" + s + "`, expected `write` or `read`"});
  }
  return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected `write` or `read`"});
}

}  // namespace protocol::prefs::mcp
