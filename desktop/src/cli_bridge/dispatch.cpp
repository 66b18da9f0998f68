/*
 * Serves one request per connection: reads a frame, applies the rate limit, decodes the JSON into
 * a typed `Request`, runs it on the `NoteLister` and writes one JSON reply. Decoding is driven by
 * tables: the "cmd" text picks a row of `kCommands`, the row's field list fills numbered slots,
 * and its `build` function turns them into the request. `dispatch` then picks the lister method
 * and the matching encoder. Fixed failures take their kind and message from `kFailureRows`, while
 * a tool's refusal brings its own. A frame that cannot be read gets no reply, only a debug log.
 */
#include "desktop/cli_bridge/dispatch.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include "desktop/cli_bridge/rate_limit.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/log/log.hpp"

namespace desktop::cli_bridge {

namespace {

namespace jt = protocol::json_tree;
using nlohmann::json;

constexpr std::string_view kDispatchTarget = "kelo_desktop_lib::cli_bridge::dispatch";

// `failure_row` indexes the table by enum value, so a row out of place would send the wrong kind
// and message. Row 0 must hold the failure with value 0, and so on. The count is tied to
// `NotAFile` as the last enumerator; one added after it has to take its place in this test.
constexpr bool rows_in_order() {
  std::size_t i = 0;
  for (const auto& row : kFailureRows)
    if (static_cast<std::size_t>(row.failure) != i++) return false;
  return i == static_cast<std::size_t>(Failure::NotAFile) + 1;
}
static_assert(rows_in_order(), "kFailureRows holds one row per Failure, in its order");

// ---- Decoding ----

enum class FieldType : std::uint8_t { String, StringOrNull, Any };

struct FieldRow {
  std::string_view name;
  FieldType type;
  bool required;
};

// The fields one command takes; the slots line up with `fields`.
struct Fields {
  // Pointers into the parsed tree, valid only while that tree lives. Three slots fit the longest
  // field list, that of "mcp_call"; a command with a fourth field needs a larger array, because
  // `match_fields` writes by row index without a bound.
  const jt::JsonValue* slot[3] = {nullptr, nullptr, nullptr};
  // Dereferences without a check, so use it only for a slot whose row is a required `String`;
  // `match_fields` has then proved it present and a string.
  const std::string& str(std::size_t i) const { return *slot[i]->as_string(); }
  // A missing field and an explicit null both give nullopt, but an empty string is a value: "list"
  // with "folder": "" goes to `list_notes_in`, not to `list_notes`.
  std::optional<std::string> opt_str(std::size_t i) const {
    if (!slot[i] || slot[i]->is_null()) return std::nullopt;
    return *slot[i]->as_string();
  }
};

bool type_fits(const jt::JsonValue& v, FieldType t) {
  switch (t) {
    case FieldType::String: return v.as_string() != nullptr;
    case FieldType::StringOrNull: return v.as_string() != nullptr || v.is_null();
    case FieldType::Any: return true;
  }
  return false;
}

// Matches the members against the command's fields: each at most once, of
// its type, the required ones present; other keys are ignored.
std::optional<Fields> match_fields(const jt::JsonValue::Object& members, std::span<const FieldRow> rows) {
  Fields out;
  for (const auto& m : members) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // "cmd" itself arrives here too and is skipped like any unknown key, since no field list
      // names it.
      if (m.key != rows[i].name) continue;
      // A repeated field rejects the whole request, so it never matters which of two values would
      // win. A null counts as the first use: "folder": null followed by "folder": "a" is refused.
      if (out.slot[i] != nullptr || !type_fits(m.value, rows[i].type)) return std::nullopt;
      out.slot[i] = &m.value;
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].required && out.slot[i] == nullptr) return std::nullopt;
  return out;
}

// A row's position is its slot number, which the `build` functions use as a bare index. Reordering
// a list means changing its function in `kCommands` too: in `kNew`, slot 0 is the body and slot 1
// the folder.
constexpr FieldRow kList[] = {{"folder", FieldType::StringOrNull, false}};
constexpr FieldRow kShow[] = {{"id", FieldType::String, true}};
constexpr FieldRow kSearch[] = {{"query", FieldType::String, true}};
constexpr FieldRow kNew[] = {{"body", FieldType::String, true}, {"folder", FieldType::StringOrNull, false}};
constexpr FieldRow kLine[] = {{"line", FieldType::String, true}};
constexpr FieldRow kPeriod[] = {{"period", FieldType::String, true}};
constexpr FieldRow kPeriodAppend[] = {{"period", FieldType::String, true}, {"line", FieldType::String, true}};
constexpr FieldRow kOpen[] = {{"path", FieldType::String, true}};
constexpr FieldRow kMcpCall[] = {
    {"connection", FieldType::String, true}, {"tool", FieldType::String, true}, {"arguments", FieldType::Any, false}};

struct CommandRow {
  std::string_view cmd;
  std::span<const FieldRow> fields;
  // Called only with slots that `match_fields` accepted for this row. It must copy what it takes,
  // because the parsed tree is gone once `decode_request` returns.
  Request (*build)(const Fields&);
};

const CommandRow kCommands[] = {
    {"list", kList, [](const Fields& f) -> Request { return ListRequest{f.opt_str(0)}; }},
    {"show", kShow, [](const Fields& f) -> Request { return ShowRequest{f.str(0)}; }},
    {"search", kSearch, [](const Fields& f) -> Request { return SearchRequest{f.str(0)}; }},
    {"new", kNew, [](const Fields& f) -> Request { return NewRequest{f.str(0), f.opt_str(1)}; }},
    {"daily", {}, [](const Fields&) -> Request { return DailyRequest{}; }},
    {"daily_append", kLine, [](const Fields& f) -> Request { return DailyAppendRequest{f.str(0)}; }},
    {"period", kPeriod, [](const Fields& f) -> Request { return PeriodRequest{f.str(0)}; }},
    {"period_append", kPeriodAppend, [](const Fields& f) -> Request { return PeriodAppendRequest{f.str(0), f.str(1)}; }},
    {"open", kOpen, [](const Fields& f) -> Request { return OpenRequest{f.str(0)}; }},
    {"mcp_call", kMcpCall,
     [](const Fields& f) -> Request {
       // Left-out arguments become a JSON null, so the tool service sees the same thing whether
       // the client omitted them or wrote null.
       return McpCallRequest{f.str(0), f.str(1), f.slot[2] ? *f.slot[2] : jt::JsonValue{jt::JsonNull{}}};
     }},
};

// ---- Encoding ----

// Compact, keys ascending (the object type is ordered), UTF-8 as it is;
// text that is not UTF-8 throws.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

// Building and dumping both happen inside the try. Strict dumping throws on text that is not
// UTF-8, such as a bad note title, and the client then gets an EncodeFailure reply instead of the
// exception ending the connection's work.
template <class Build>
std::string encode_or_fail(Build&& build) {
  try {
    return dump(build());
  } catch (const json::exception&) {
    return encode_failure(Failure::EncodeFailure);
  }
}

// Exact names only: "Daily" is no period of this app.
bool known_period(std::string_view name) { return name == "daily" || name == "weekly" || name == "monthly"; }

// Logs the error's code alone, none of the frame's content.
void log_frame_failure(const framing::FrameError& e) {
  kelo::log::debug(kDispatchTarget, "", {{"stage", "cli_bridge_conn"}, {"frame_error", std::string(e.code())}});
}

}  // namespace

std::string_view to_string(Failure f) noexcept {
  return KELO_ENUM_NAMES(Failure, KELO_CLI_BRIDGE_FAILURES).name(f, "Unknown");
}

// Total over the enum's underlying range: a value past the table's end gets the Internal row
// instead of a read out of bounds.
const FailureRow& failure_row(Failure f) noexcept {
  const auto i = static_cast<std::size_t>(f);
  return i < std::size(kFailureRows) ? kFailureRows[i] : kFailureRows[static_cast<std::size_t>(Failure::Internal)];
}

std::optional<Request> decode_request(std::span<const std::uint8_t> frame) {
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  jt::JsonParser parser(text, kRequestMaxDepth, /*allow_wide_integers=*/true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  // One value has to fill the frame: {"cmd":"daily"} followed by spaces passes, followed by a
  // second object it does not.
  if (!parser.at_end()) return std::nullopt;
  const auto* members = value->as_object();
  if (members == nullptr) return std::nullopt;
  const jt::JsonValue* cmd = nullptr;
  for (const auto& m : *members) {
    if (m.key != "cmd") continue;
    // "cmd" may stand anywhere among the members but only once; a second one is refused even if it
    // says the same.
    if (cmd != nullptr) return std::nullopt;
    cmd = &m.value;
  }
  if (cmd == nullptr || cmd->as_string() == nullptr) return std::nullopt;
  for (const auto& row : kCommands) {
    if (row.cmd != *cmd->as_string()) continue;
    const auto fields = match_fields(*members, row.fields);
    if (!fields) return std::nullopt;
    return row.build(*fields);
  }
  // An unknown command looks the same to the caller as broken JSON: both end in a MalformedRequest
  // reply.
  return std::nullopt;
}

std::string encode_err(std::string_view kind, std::string_view message) {
  return encode_or_fail([&] { return json{{"error", {{"kind", kind}, {"message", message}}}, {"ok", false}}; });
}
// Calls `dump` directly and not through `encode_or_fail`, whose fallback this is: the two would
// otherwise call each other.
std::string encode_failure(Failure f) {
  const auto& row = failure_row(f);
  // The table's texts are ASCII: this reply always encodes.
  return dump(json{{"error", {{"kind", row.kind}, {"message", row.message}}}, {"ok", false}});
}
std::string encode_ok() { return R"({"ok":true})"; }
std::string encode_ok_id(const std::string& id) {
  return encode_or_fail([&] { return json{{"id", id}, {"ok", true}}; });
}
std::string encode_ok_body(const std::string& text, bool used_device_clock) {
  return encode_or_fail([&] {
    json j{{"body", text}, {"ok", true}};
    // Written only when true, so clients must read a missing key as false.
    if (used_device_clock) j["used_device_clock"] = true;
    return j;
  });
}
std::string encode_ok_notes(const std::vector<std::string>& ids) {
  return encode_or_fail([&] { return json{{"notes", ids}, {"ok", true}}; });
}
std::string encode_ok_search(const std::vector<SearchHit>& hits) {
  return encode_or_fail([&] {
    // Starts as an array so that a search without hits answers "results": [] and not null.
    json results = json::array();
    for (const auto& h : hits) results.push_back({{"id", h.id}, {"title", h.title}});
    return json{{"ok", true}, {"results", std::move(results)}};
  });
}
std::string encode_ok_result(const json& value) {
  return encode_or_fail([&] { return json{{"ok", true}, {"result", value}}; });
}

std::string reply_for(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::Opened: return encode_ok();
    case OpenOutcome::EditorOff: return encode_failure(Failure::PlainFileOff);
    case OpenOutcome::UnsupportedFile: return encode_failure(Failure::UnsupportedFile);
    case OpenOutcome::NoSuchFile: return encode_failure(Failure::NoSuchFile);
    case OpenOutcome::TooLarge: return encode_failure(Failure::TooLarge);
    case OpenOutcome::NotUtf8: return encode_failure(Failure::NotUtf8);
    case OpenOutcome::NotAFile: return encode_failure(Failure::NotAFile);
    case OpenOutcome::Internal: break;
  }
  return encode_failure(Failure::Internal);
}

std::string reply_for(const McpCallOutcome& outcome) {
  if (const auto* v = std::get_if<McpValue>(&outcome)) return encode_ok_result(v->result);
  // The tool's own reason and message are passed on, not a row of the failure table.
  if (const auto* r = std::get_if<McpToolRefusal>(&outcome)) return encode_err(r->reason, r->message);
  // The two other alternatives have returned above, so this `get` cannot throw for a wrong type.
  switch (std::get<McpCallFailure>(outcome)) {
    case McpCallFailure::NoSuchTool: return encode_failure(Failure::UnknownTool);
    case McpCallFailure::MalformedArguments: return encode_failure(Failure::MalformedRequest);
    case McpCallFailure::VaultLocked: return encode_failure(Failure::VaultLocked);
    case McpCallFailure::DoorDisabled: return encode_failure(Failure::DoorDisabled);
    case McpCallFailure::QueuedWrite:  // never passed on by the tool service
    case McpCallFailure::Internal: break;
  }
  return encode_failure(Failure::Internal);
}

std::string dispatch_period(NoteLister& lister, const std::string& period) {
  // Checked before the lister is called, so a name such as "yearly" never reaches the vault.
  if (!known_period(period)) return encode_failure(Failure::UnsupportedPeriod);
  auto note = lister.period(period);
  if (!note) return encode_failure(note.error());
  return encode_ok_body(note->text, note->used_device_clock);
}

std::string dispatch_period_append(NoteLister& lister, const std::string& period, const std::string& line) {
  if (!known_period(period)) return encode_failure(Failure::UnsupportedPeriod);
  auto flagged = lister.period_append(period, line);
  if (!flagged) return encode_failure(flagged.error());
  // The literal has the form the encoders give: compact, keys ascending, the flag present only
  // when set.
  return *flagged ? R"({"ok":true,"used_device_clock":true})" : encode_ok();
}

std::string dispatch(NoteLister& lister, Request request) {
  return std::visit(
      [&lister](auto&& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ListRequest>) {
          auto ids = r.folder ? lister.list_notes_in(*r.folder) : lister.list_notes();
          return ids ? encode_ok_notes(*ids) : encode_failure(ids.error());
        } else if constexpr (std::is_same_v<R, ShowRequest>) {
          auto text = lister.show_note(r.id);
          return text ? encode_ok_body(*text, false) : encode_failure(text.error());
        } else if constexpr (std::is_same_v<R, SearchRequest>) {
          auto hits = lister.search_notes(r.query);
          return hits ? encode_ok_search(*hits) : encode_failure(hits.error());
        } else if constexpr (std::is_same_v<R, NewRequest>) {
          auto id = lister.create_note(r.body, r.folder);
          return id ? encode_ok_id(*id) : encode_failure(id.error());
        } else if constexpr (std::is_same_v<R, DailyRequest>) {
          return dispatch_period(lister, "daily");
        } else if constexpr (std::is_same_v<R, DailyAppendRequest>) {
          return dispatch_period_append(lister, "daily", r.line);
        } else if constexpr (std::is_same_v<R, PeriodRequest>) {
          return dispatch_period(lister, r.period);
        } else if constexpr (std::is_same_v<R, PeriodAppendRequest>) {
          return dispatch_period_append(lister, r.period, r.line);
        } else if constexpr (std::is_same_v<R, OpenRequest>) {
          return reply_for(lister.open_plain_file(r.path));
        } else {
          // The last branch takes whatever type the others did not, today the tool call. A new
          // request type needs its own branch above this one. The request is moved, so `r` must
          // not be read afterwards.
          auto outcome = lister.mcp_call(std::move(r));
          // The reply is encoded before the wipe below, which clears the strings it is made from.
          std::string reply = reply_for(outcome);
          // A read tool's result holds decrypted note text.
          if (auto* v = std::get_if<McpValue>(&outcome)) kelo::wipe_json_strings(v->result);
          return reply;
        }
      },
      std::move(request));
}

void serve_connection(int reader, int writer, NoteLister& lister, SharedRateLimiter& limiter,
                      const framing::ReadDeadline& deadline) {
  // A frame that fails or misses the deadline ends the connection here, before the limiter, so it
  // does not count against the window.
  auto frame = framing::read_frame_within(reader, deadline);
  if (!frame) return log_frame_failure(frame.error());
  std::string reply;
  // Counted before decoding, so malformed frames use up the window too.
  if (limiter.check(std::chrono::steady_clock::now())) {
    // A true result from `check` means the limit is reached; the frame is then answered without
    // being parsed.
    kelo::log::debug(kDispatchTarget, "", {{"stage", "cli_bridge_conn"}, {"event", "rate_limited"}});
    reply = encode_failure(Failure::RateLimited);
  } else if (auto request = decode_request(*frame)) {
    // Frees the raw frame before the call, which may take long. The decoded request no longer
    // points into it, and swapping with an empty vector releases the memory, where `clear` would
    // keep the capacity.
    std::vector<std::uint8_t>().swap(*frame);
    reply = dispatch(lister, std::move(*request));
  } else {
    reply = encode_failure(Failure::MalformedRequest);
  }
  // A reply no client could read (over the frame cap) is not a reply.
  if (reply.size() > framing::MAX_FRAME_LEN) reply = encode_failure(Failure::EncodeFailure);
  // The call has already taken effect by now: if the client is gone, a created note or appended
  // line stays, and only the lost reply is logged.
  if (auto written = framing::write_frame(writer, reply); !written) log_frame_failure(written.error());
}

}  // namespace desktop::cli_bridge
