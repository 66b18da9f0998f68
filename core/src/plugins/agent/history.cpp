/*
 * Reads earlier chat turns from JSON and turns them into the opening messages of a run, within a
 * character budget. read_history_turn checks one turn, history_budget takes the limit from the
 * preferences, and seed_messages picks the newest turns that fit. SeedControls keeps the
 * preferences in force at one moment, so a later view can be compared with them.
 */
#include "kelo_core/plugins/agent/history.hpp"

#include <algorithm>

#include "kelo/utf8.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::agent {

namespace {

namespace jt = protocol::json_tree;

// The room a turn needs before it is worth cutting: twice the marker.
constexpr std::size_t kMarkerChars = 45;
// Comes to 90, so even the tightest cut keeps 45 characters of the turn itself.
constexpr std::size_t kMinCutRoom = 2 * kMarkerChars;

std::string_view history_json_type(const jt::JsonValue& v) {
  if (v.is_null()) return "null";
  if (v.as_bool()) return "boolean";
  if (v.as_integer()) return "integer";
  if (v.as_string()) return "string";
  if (v.as_array()) return "sequence";
  return "map";
}

}  // namespace

// Unknown keys are skipped, while a repeated or missing field is an error. The role is checked
// before the text, so with both wrong the role's error is returned.
kelo::Result<HistoryTurn, std::string> read_history_turn(const jt::JsonValue& v) {
  const auto* obj = v.as_object();
  if (!obj) return kelo::err("invalid type: " + std::string(history_json_type(v)) + ", expected struct HistoryTurn");
  const jt::JsonValue* role = nullptr;
  const jt::JsonValue* text = nullptr;
  for (const auto& m : *obj) {
    // `slot` points at the local pointer for this key; if that is already set, the key came
    // before.
    const jt::JsonValue** slot = m.key == "role" ? &role : m.key == "text" ? &text : nullptr;
    if (!slot) continue;
    if (*slot) return kelo::err("duplicate field `" + m.key + "`");
    *slot = &m.value;
  }
  if (!role) return kelo::err(std::string("missing field `role`"));
  if (!text) return kelo::err(std::string("missing field `text`"));
  const auto* r = role->as_string();
  if (!r) return kelo::err("invalid type: " + std::string(history_json_type(*role)) + ", expected variant identifier");
  HistoryTurn turn;
  if (*r == "user") {
    turn.role = HistoryRole::User;
  } else if (*r == "assistant") {
    turn.role = HistoryRole::Assistant;
  } else {
    return kelo::err("unknown variant `" + *r + "`, expected `user` or `assistant`");
  }
  const auto* t = text->as_string();
  if (!t) return kelo::err("invalid type: " + std::string(history_json_type(*text)) + ", expected a string");
  turn.text = kelo::SecretString(*t);
  return turn;
}

// A stored budget of 0 passes through the cap and makes seed_messages return nothing.
std::uint32_t history_budget(const protocol::prefs::PrefsView& view) {
  if (!view.chat_history_budget) return kDefaultHistoryBudget;
  return std::min(*view.chat_history_budget, kMaxHistoryBudget);
}

// Walks from the newest turn back, so the oldest are lost first. With a budget of 200 and a newest
// turn of 100 characters, an older one of 150 has room for 100 and is cut to 55 plus the marker;
// after a newest turn of 120, only 80 remain and it is left out.
std::vector<Message> seed_messages(std::span<const HistoryTurn> turns, std::uint32_t budget) {
  std::vector<Message> out;
  if (budget == 0) return out;
  std::size_t used = 0;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    const std::string_view text = kelo_format::title_extract::trim_unicode_ws(it->text.view());
    // Blank turns are skipped and cost no budget.
    if (text.empty()) continue;
    if (used >= budget) break;
    const std::size_t room = budget - used;
    const std::size_t n = kelo::utf8::scalar_count(text);
    Message m;
    m.role = it->role == HistoryRole::User ? Role::User : Role::Assistant;
    if (n <= room) {
      m.content.push_back(Content::make_data(text));
      used += n;
      out.push_back(std::move(m));
      continue;
    }
    // Too small a cut would be mostly marker: the older turns go with it.
    if (room < kMinCutRoom) break;
    // The subtraction cannot wrap, since room is at least 90 here.
    kelo::SecretString cut(kelo::utf8::first_scalars(text, room - kMarkerChars));
    cut.append(kShortenedMarker);
    m.content.push_back({Content::Kind::Data, std::move(cut)});
    out.push_back(std::move(m));
    break;
  }
  // The turns were gathered newest first; the transcript needs them oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// Sorting the folders makes the comparison in survives ignore their order in the preferences.
SeedControls SeedControls::from_view(const protocol::prefs::PrefsView& view) {
  SeedControls c{view.ai_excluded_folders, view.ai_provider};
  std::sort(c.excluded_folders.begin(), c.excluded_folders.end());
  return c;
}

bool SeedControls::survives(const protocol::prefs::PrefsView& view) const { return from_view(view) == *this; }

}  // namespace kelo_core::plugins::agent
