// The action vocabulary a model answers in: JSON objects tagged by "action",
// found by a line-start brace scan. Pure functions of the reply text; an
// object that is not a valid action is dropped without a trace.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo_core::plugins::agent {

namespace action {
struct ListScope {};
struct ReadNote { std::string note_id; };
struct SearchScope { std::string query; };
struct SearchVault { std::string query; };
struct CalendarRange { std::string from, to; std::optional<std::string> zone; };
struct ProposeEdit { std::string note_id, anchor, replacement; };
struct AppendToNote { std::string note_id, text; };
struct MoveNote { std::string note_id, folder; };
struct SetSetting { std::string intent_id; std::optional<std::string> value, folder; };
struct ClearSetting { std::string intent_id; };
struct ProposeNote { std::string title, body; std::optional<std::string> folder; };
struct Remember { std::optional<std::string> entry_id; std::string text; };
struct RequestScope { std::optional<std::string> folder, template_id; bool all_templates = false; std::string reason; };
struct Finish { std::string summary; };
}  // namespace action

// The variants in their declared order; index() is the verb's position.
using AgentAction =
    std::variant<action::ListScope, action::ReadNote, action::SearchScope, action::SearchVault, action::CalendarRange,
                 action::ProposeEdit, action::AppendToNote, action::MoveNote, action::SetSetting, action::ClearSetting,
                 action::ProposeNote, action::Remember, action::RequestScope, action::Finish>;

// "list_scope", … in the variants' order.
inline constexpr std::string_view kActionVerbs[] = {
    "list_scope",  "read_note",  "search_scope",  "search_vault", "calendar_range", "propose_edit",  "append_to_note",
    "move_note",   "set_setting", "clear_setting", "propose_note", "remember",       "request_scope", "finish"};
std::string_view verb(const AgentAction& a) noexcept;

// The candidates in reply order, each from its "{" to its matching "}"; slices of `reply`.
std::vector<std::string_view> scan_objects(std::string_view reply);
// One candidate as an action: one strict JSON object, "action" exactly once, no field twice.
std::optional<AgentAction> read_action(std::string_view candidate);
std::vector<AgentAction> parse_actions(std::string_view reply);

struct ReplyShape {
  std::uint64_t lines = 0;
  std::uint64_t brace_lines = 0;
  std::uint64_t objects = 0;
  std::uint64_t actions = 0;
  std::uint64_t unknown_verbs = 0;
  friend bool operator==(const ReplyShape&, const ReplyShape&) = default;
};
// For the per-reply log only; nothing decides on it.
ReplyShape reply_shape(std::string_view reply);

}  // namespace kelo_core::plugins::agent
