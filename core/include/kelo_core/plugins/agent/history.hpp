// The earlier turns of a chat that a run starts from, seeded into every
// request of the run newest first within a character budget, and the
// preference settings they were seeded under, so that the host can drop them
// once those settings change (another provider, another excluded folder).
//
// Thread safety: values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/engine.hpp"

namespace protocol::json_tree {
struct JsonValue;
}
namespace protocol::prefs {
struct PrefsView;
}

namespace kelo_core::plugins::agent {

enum class HistoryRole : std::uint8_t { User = 0, Assistant = 1 };

struct HistoryTurn {
  HistoryRole role = HistoryRole::User;
  kelo::SecretString text;
};

// {"role": "user"|"assistant", "text": string}, both required, a repeated
// key refused, other keys ignored. The error is the argument's message
// ("missing field `text`", "duplicate field `role`", "unknown variant `x`,
// expected `user` or `assistant`", "invalid type: …").
kelo::Result<HistoryTurn, std::string> read_history_turn(const protocol::json_tree::JsonValue& v);

// Characters left for the seeded turns when "chat_history_budget" is unset,
// and the most it may give.
inline constexpr std::uint32_t kDefaultHistoryBudget = 3000;
inline constexpr std::uint32_t kMaxHistoryBudget = 12000;

// The marker a shortened turn ends with (45 characters).
inline constexpr std::string_view kShortenedMarker = "\n[... this earlier message was shortened ...]";

// "chat_history_budget" capped at 12,000; 3,000 when unset; a stored 0 is 0.
std::uint32_t history_budget(const protocol::prefs::PrefsView& view);

// One message per kept turn (user or assistant, the trimmed text as one Data
// part), oldest first. Turns are taken newest first while they fit; the
// first that does not is cut to the room left less the marker's 45
// characters, plus the marker, when at least 90 characters are left, and
// nothing older follows it. Blank turns are skipped and cost nothing.
// Characters are Unicode scalar values.
std::vector<Message> seed_messages(std::span<const HistoryTurn> turns, std::uint32_t budget);

// The preference settings a history was seeded under.
struct SeedControls {
  std::vector<std::string> excluded_folders;  // "ai_excluded_folders", byte order
  std::optional<std::string> provider;        // "ai_provider"

  static SeedControls from_view(const protocol::prefs::PrefsView& view);
  // Whether a history seeded under these controls may still go out with the
  // preferences as they are now.
  bool survives(const protocol::prefs::PrefsView& view) const;

  friend bool operator==(const SeedControls&, const SeedControls&) = default;
};

}  // namespace kelo_core::plugins::agent
