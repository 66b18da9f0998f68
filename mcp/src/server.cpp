/*
 * Answers one client message at a time: handle() parses a line, classifies it and routes a request
 * to the handshake, the tool catalog or call_tool(). The first line that parses settles opening_,
 * which decides the protocol version handshake() names. call_tool() passes a call to the running
 * application through door::execute, but for every tool except vault_state it first asks for
 * vault_state and compares the application's version with its own. When the two differ, the
 * version parsing and ordering here pick the advice on which side to restart.
 */
#include "mcp/server.hpp"

#include <cstdlib>
#include <tuple>
#include <variant>

#include "kelo/build_info.hpp"
#include "kelo/utf8.hpp"
#include "mcp/errors.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_list.hpp"

namespace mcp {

using nlohmann::json;

namespace server {

namespace {

// An unsigned decimal that fits 64 bits, a leading "+" allowed.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the unsigned product would wrap silently. With value
    // 1844674407370955161, a next digit 5 gives a bound of the same number and passes, while 6
    // lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

template <class T>
int order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Compares dot-separated identifiers from the left until a pair differs. Two numbers compare by
// value, so 2 is below 10; a number ranks below a word; two words compare as text. A digit run too
// large for 64 bits counts as a word, since number() gives nothing for it.
int compare_pre_release(std::string_view a, std::string_view b) {
  while (true) {
    const std::size_t a_dot = a.find('.');
    const std::size_t b_dot = b.find('.');
    const std::string_view a_id = a.substr(0, a_dot);
    const std::string_view b_id = b.substr(0, b_dot);
    const auto a_num = number(a_id);
    const auto b_num = number(b_id);
    int decided = 0;
    if (a_num && b_num)
      decided = order(*a_num, *b_num);
    else if (a_num || b_num)
      decided = a_num ? -1 : 1;
    else
      decided = order(a_id, b_id);
    if (decided != 0) return decided;
    // The pairs so far were equal and at least one side has run out. The side with identifiers
    // left is the greater: "alpha" against "alpha.1" gives order(false, true), which is -1, and
    // two ended sides give 0.
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos)
      return order(a_dot != std::string_view::npos, b_dot != std::string_view::npos);
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

constexpr std::string_view kSameReleaseSentence =
    "Quit and restart Kelo, then restart the MCP client, so both come from the same release, then call this tool "
    "again.";

}  // namespace

// Reads one to three dotted numbers, with an optional pre-release after the first hyphen; later
// hyphens stay in the pre-release. Since the cut comes before the numbers are read, "-1" has an
// empty core and is refused.
std::optional<ReleaseVersion> split_version(std::string_view text) {
  text = protocol::trim_unicode(text);
  ReleaseVersion version;
  std::string_view core = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return std::nullopt;
    version.pre_release = std::string(text.substr(dash + 1));
    core = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t index = 0;; ++index) {
    if (index == 3) return std::nullopt;
    const std::size_t dot = core.find('.');
    const auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[index] = *value;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return version;
}

int compare(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (const int by_core = order(std::tie(a.major, a.minor, a.patch), std::tie(b.major, b.minor, b.patch)))
    return by_core;
  // With equal numbers, a version without a pre-release is the later one: 1.0.0-alpha against
  // 1.0.0 gives order(false, true), so -1. Past this line both optionals hold a value and may be
  // dereferenced.
  if (!a.pre_release || !b.pre_release) return order(!a.pre_release, !b.pre_release);
  return compare_pre_release(*a.pre_release, *b.pre_release);
}

json stale_helper_refusal(std::string_view app_version) {
  const std::string shown = errors::bounded_relayed_message(app_version);
  const auto ours = split_version(kelo::build_info::version());
  const auto theirs = split_version(shown);
  std::string_view sentence = kSameReleaseSentence;
  // The general sentence stays when either version does not parse or when both rank the same, as "
  // 1.2.3" and "1.2.3" do although their text differs.
  if (ours && theirs) {
    const int app_against_helper = compare(*theirs, *ours);
    if (app_against_helper < 0)
      sentence =
          "The app is the older of the two, so quit and restart Kelo so it runs the release that shipped this helper, "
          "then restart the MCP client so it starts the helper from that bundle, then call this tool again.";
    else if (app_against_helper > 0)
      sentence =
          "The helper is the older of the two, so restart the MCP client so it starts the helper from the current "
          "app bundle, then call this tool again.";
  }
  std::string text = "This MCP helper was built for Kelo ";
  text += kelo::build_info::version();
  text += " and the running Kelo app is ";
  text += shown;
  text += ". ";
  text += sentence;
  return errors::tool_error("stale_helper", text);
}

}  // namespace server

namespace {

constexpr std::string_view kLatestVersion = "2025-11-25";
// Versions this program answers in their own terms: the ones the official
// SDK releases still in use ask for. The two older ones predate structured
// content and output schemas; their clients read the text item, which holds
// the whole answer, and pass over the members they do not know.
constexpr std::string_view kServedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kOtherOpeningVersion = "2026-07-28";

bool opens_with_initialize(const json& message) {
  if (!message.is_object() || !message.contains("id")) return false;
  const auto method = message.find("method");
  return method != message.end() && method->is_string() && method->get_ref<const std::string&>() == "initialize";
}

json invalid_params(const json& id) { return protocol::error_response(id, -32602, "Invalid params"); }

}  // namespace

Server Server::with_transport(door::Transport transport) {
  std::optional<std::string> env;
  if (const char* value = std::getenv("KELO_MCP_CONNECTION"); value != nullptr && kelo::utf8::is_valid(value))
    env = std::string(value);
  return Server(std::move(transport), std::move(env));
}

// The environment's name wins over the one the client gave in "initialize"; an absent or blank one
// falls through to the next. The trimmed view points into the member, so a copy is returned.
std::string Server::connection() const {
  for (const auto* name : {&env_connection_, &client_name_}) {
    if (!*name) continue;
    const std::string_view trimmed = protocol::trim_unicode(**name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "unnamed-client";
}

json Server::handshake(const std::optional<json>& params) const {
  std::string_view version = kOtherOpeningVersion;
  if (opening_ == Opening::Initialize) {
    version = kLatestVersion;
    // The client's own version when we serve it unchanged; else ours, and
    // the client decides whether it can go on.
    if (params && params->is_object()) {
      const auto asked = params->find("protocolVersion");
      if (asked != params->end() && asked->is_string())
        for (const auto served : kServedVersions)
          if (asked->get_ref<const std::string&>() == served) version = served;
    }
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", "kelo-mcp"}, {"version", kelo::build_info::version()}}}};
}

json Server::call_tool(const json& id, const std::optional<json>& params) const {
  if (!params || !params->is_object()) return invalid_params(id);
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return invalid_params(id);
  const std::string& tool = name->get_ref<const std::string&>();
  // Checked before anything is sent, so an unlisted name does not reach the application. It is
  // answered as a tool error inside a normal response, unlike malformed params, which get a
  // protocol error.
  if (!tool_list::offers(tool))
    return protocol::response(id, errors::tool_error("unknown_tool",
                                                     "No tool by that name: call tools/list to see the tools this "
                                                     "server offers, and call one of those. Nothing was changed."));
  json arguments = json::object();
  if (const auto given = params->find("arguments"); given != params->end()) {
    if (!given->is_object()) return invalid_params(id);
    arguments = *given;
  }
  const std::string connection = this->connection();
  // vault_state is exempt because it is the question the check itself asks, so it stays callable
  // while the versions differ.
  if (tool != "vault_state") {
    // Nothing is remembered between calls: the application may have been
    // replaced by another release since the last one.
    json state = door::execute(transport_, "vault_state", json::object(), connection);
    // A failed probe becomes the answer to the client's own call, and the requested tool is not
    // run.
    if (state.value("isError", false) == true) return protocol::response(id, std::move(state));
    const auto structured = state.find("structuredContent");
    // Points into state, so state must stay alive and unmoved until the comparison is done. It
    // stays null unless structuredContent is an object with a string appVersion.
    const json* app_version = nullptr;
    if (structured != state.end() && structured->is_object()) {
      const auto found = structured->find("appVersion");
      if (found != structured->end() && found->is_string()) app_version = &*found;
    }
    if (app_version == nullptr)
      return protocol::response(
          id, errors::tool_error("host_version_unknown",
                                 "The MCP helper could not read the running Kelo app's version, so it cannot prove "
                                 "the two releases agree. Quit and restart Kelo, then restart the MCP client, so both "
                                 "come from the same release, then call this tool again."));
    // Compares exact text, not release order, so even versions that rank the same, such as 2026.1
    // and 2026.1.0, are refused.
    if (app_version->get_ref<const std::string&>() != kelo::build_info::version())
      return protocol::response(id, server::stale_helper_refusal(app_version->get_ref<const std::string&>()));
  }
  return protocol::response(id, door::execute(transport_, tool, arguments, connection));
}

std::optional<json> Server::handle(std::string_view line) {
  const auto message = protocol::parse(line);
  if (!message) return protocol::error_response(nullptr, -32700, "Parse error");
  // Set once, by the first message that parses, even if that turns out to be a notification or
  // invalid; a line that fails to parse leaves it undecided. Must run before the dispatch, since
  // handshake() reads it.
  if (opening_ == Opening::Undecided) opening_ = opens_with_initialize(*message) ? Opening::Initialize : Opening::Other;
  const auto incoming = protocol::classify(*message);
  if (std::holds_alternative<protocol::Notification>(incoming)) return std::nullopt;
  if (const auto* invalid = std::get_if<protocol::Invalid>(&incoming))
    return protocol::error_response(nullptr, invalid->code, invalid->message);
  const auto& request = std::get<protocol::Request>(incoming);
  const std::string& method = request.method;
  if (method == "initialize") {
    // The first name given is kept: a second "initialize" is answered again but does not change
    // the connection name.
    if (!client_name_ && request.params && request.params->is_object()) {
      const auto info = request.params->find("clientInfo");
      if (info != request.params->end() && info->is_object()) {
        const auto name = info->find("name");
        if (name != info->end() && name->is_string()) client_name_ = name->get<std::string>();
      }
    }
    return protocol::response(request.id, handshake(request.params));
  }
  if (method == "server/discover") {
    json result = handshake(std::nullopt);
    result["tools"] = tool_list::catalog();
    return protocol::response(request.id, std::move(result));
  }
  if (method == "ping") return protocol::response(request.id, json::object());
  if (method == "tools/list") return protocol::response(request.id, {{"tools", tool_list::catalog()}});
  if (method == "tools/call") return call_tool(request.id, request.params);
  return protocol::error_response(request.id, -32601, "Method not found");
}

}  // namespace mcp
