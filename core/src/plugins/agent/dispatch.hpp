// The answers of the single actions, split by what they do: the reading
// actions (tools_dispatch.cpp) and those that propose, remember, ask for
// scope or finish (propose.cpp). Turn::dispatch picks one by the action.
//
// Thread safety: as the Turn they work on.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo_core/plugins/agent/run_loop.hpp"

namespace kelo_core::plugins::agent::dispatch {

using Step = AgentResult<std::optional<LoopEnd>>;

inline constexpr std::string_view kLogTarget = "kelo_core::agent";

// A user message of text and data parts, in order (true: data).
void append_parts(std::vector<Message>& transcript, std::initializer_list<std::pair<bool, std::string_view>> parts);

// Puts the call key in the step's set; true (and the turn productive) when it was new.
bool fresh(Turn& t, std::string key);

Step list_scope(Turn& t);
Step read_note(Turn& t, const action::ReadNote& a);
Step search_scope(Turn& t, const action::SearchScope& a);
Step search_vault(Turn& t, const action::SearchVault& a);
Step calendar_range(Turn& t, const action::CalendarRange& a);

Step propose_edit(Turn& t, const action::ProposeEdit& a);
Step append_to_note(Turn& t, const action::AppendToNote& a);
Step move_note(Turn& t, const action::MoveNote& a);
Step propose_note(Turn& t, const action::ProposeNote& a);
Step set_setting(Turn& t, const action::SetSetting& a);
Step clear_setting(Turn& t, const action::ClearSetting& a);
Step remember(Turn& t, const action::Remember& a);
Step request_scope(Turn& t, const action::RequestScope& a);
Step finish(Turn& t, const action::Finish& a);

enum class BodyEditOutcome : std::uint8_t { RefusedAgain = 0, RefusedFirst = 1, Recorded = 2 };
// An append (kind Append, verb "append") or a move (kind Move, verb "move") of a scope note.
AgentResult<BodyEditOutcome> record_body_edit(const AgentRunState& runs, std::string_view run_id, EditKind kind,
                                              std::string_view verb, std::string_view note_id, std::string_view text,
                                              std::set<std::string>& call_keys, std::vector<ProposedEdit>& edits,
                                              std::vector<Message>& transcript);

// A template request for one note id: the request, or the refusal text.
std::variant<ScopeRequest, std::string_view> resolve_template_request(std::string_view note_id,
                                                                      const vault_indices::RecordMap& records);

}  // namespace kelo_core::plugins::agent::dispatch
