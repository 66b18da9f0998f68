/*
 * Builds the user messages that carry tool answers into the transcript and copies messages part by
 * part.
 */
#include "kelo_core/plugins/agent/engine.hpp"

namespace kelo_core::plugins::agent {

Message Message::clone() const {
  Message m;
  m.role = role;
  m.content.reserve(content.size());
  for (const auto& c : content) m.content.push_back(c.clone());
  return m;
}

// The head becomes a text part and the body a data part, so whatever counts or cleans data parts
// sees only the body.
Message tool_result(std::string_view head, std::optional<std::string_view> body) {
  Message m;
  m.role = Role::User;
  m.content.push_back(Content::make_text(head));
  if (body) m.content.push_back(Content::make_data(*body));
  return m;
}

Message repeat_notice() {
  return tool_result(
      "You already made that exact call earlier in this run and the answer has not changed. Do something else with "
      "it: read a note, propose an edit, or finish and say what you found.");
}

}  // namespace kelo_core::plugins::agent
