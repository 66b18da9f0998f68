/*
 * Merges two copies of one chat conversation in two stages. merge_chats_turns settles the order of
 * the turn ids, then assemble_turns moves the matching turns out of both maps in that order. Where
 * both copies hold a turn, merge_turn_content makes one of them. The maps passed to assemble_turns
 * are used up on the way.
 */
#include <nlohmann/json.hpp>

#include "plugins/sync/cycle/conflict.hpp"

namespace kelo_core::plugins::sync::conflict {
namespace {

using nlohmann::json;

// "applied" or "rejected" at /agentSummary/outcome; anything else counts as
// no outcome.
const std::string* outcome_of(const json& turn) {
  if (!turn.is_object()) return nullptr;
  auto summary = turn.find("agentSummary");
  if (summary == turn.end() || !summary->is_object()) return nullptr;
  auto outcome = summary->find("outcome");
  if (outcome == summary->end() || !outcome->is_string()) return nullptr;
  // The returned pointer refers into `turn`, so it lives only as long as that value does.
  const auto& text = outcome->get_ref<const std::string&>();
  return text == "applied" || text == "rejected" ? &text : nullptr;
}

}  // namespace

std::vector<std::string> merge_chats_turns(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) {
  std::size_t p = 0;
  while (p < first.size() && p < second.size() && first[p] == second[p]) ++p;
  std::vector<std::string> out(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(p));
  std::size_t i = p;
  std::size_t j = p;
  // With x b d and x a d c, the prefix is x; then a sorts before b, b before d, the equal d is
  // taken once, and c is left over: x a b d c.
  while (i < first.size() && j < second.size()) {
    if (first[i] == second[j]) {
      out.push_back(first[i]);
      ++i;
      ++j;
    } else if (first[i] < second[j]) {
      out.push_back(first[i++]);
    } else {
      out.push_back(second[j++]);
    }
  }
  // The loop ended because one list ran out, so at most one of these two inserts adds anything.
  out.insert(out.end(), first.begin() + static_cast<std::ptrdiff_t>(i), first.end());
  out.insert(out.end(), second.begin() + static_cast<std::ptrdiff_t>(j), second.end());
  return out;
}

std::vector<json> assemble_turns(const std::vector<std::string>& ids, std::map<std::string, json>& first,
                                 std::map<std::string, json>& second) {
  std::vector<json> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // Extracting removes the node, so a repeated id finds nothing in either map the second time.
    auto a = first.extract(id);
    auto b = second.extract(id);
    if (a && b)
      out.push_back(merge_turn_content(a.mapped(), b.mapped()));
    else if (a)
      out.push_back(std::move(a.mapped()));
    else if (b)
      out.push_back(std::move(b.mapped()));
    // Neither: the id came twice and its turn is already placed.
  }
  return out;
}

json merge_turn_content(const json& first, const json& second) {
  const std::string* a = outcome_of(first);
  const std::string* b = outcome_of(second);
  // With no counted outcome on either side the first copy is kept whole, and other differences in
  // the second are dropped.
  if (!a && !b) return first;
  // "applied" sorts before "rejected", so the smaller text is the preferred outcome.
  const std::string chosen = a && b ? std::min(*a, *b) : *(a ? a : b);

  json result = first;
  if (result.is_object()) {
    auto summary = result.find("agentSummary");
    if (summary != result.end() && summary->is_object()) {
      (*summary)["outcome"] = chosen;
      return result;
    }
    // The first copy has no summary object here, so the outcome came from the second, whose whole
    // summary is taken over.
    if (second.is_object()) {
      auto theirs = second.find("agentSummary");
      if (theirs != second.end()) {
        result["agentSummary"] = *theirs;
        return result;
      }
    }
  }
  return result;
}

}  // namespace kelo_core::plugins::sync::conflict
