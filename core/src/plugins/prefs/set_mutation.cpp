/*
 * Edits the set-union fields of a prefs record and keeps the record within its size limits. Parsed
 * JSON becomes a SetMutation, which apply_set_mutation carries out as removals, prefix removals,
 * prefix renames and then additions, as far as the budget allows. The classification table decides
 * how elements compare, and the resulting identity also forms the clock key "{field}/{identity}".
 * A clock whose element is gone serves as the record of its removal; removal_on_record reads such
 * clocks and shed_retained_clocks drops them when the record is too big. The code works on the
 * record in memory and neither saves it nor sets clocks.
 */
#include "kelo_core/prefs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "folder_key.hpp"
#include "kelo_core/plugins/prefs/prefs_classification.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/prefs/record_json.hpp"
#include "plugins/prefs/set_mutation.hpp"

namespace kelo_core::plugins::prefs::set_mutation {

namespace {

namespace pc = prefs_classification;
using protocol::prefs::codec::canonical_clock_member_cost;
using protocol::prefs::codec::canonical_plaintext_len;
using protocol::prefs::codec::canonical_set_entry_cost;

// For mistakes in the calling code, not for bad input: it prints the message and ends the process,
// so a wrong field name cannot pass as an empty set.
[[noreturn]] void set_misuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

struct SetRule {
  bool folded = false;
  bool removals_propagate = false;
};

// `field` must be a SetUnion row of the table. Passing "theme" ends the process with a message
// saying that it classifies as DeviceLocal.
SetRule set_rule_of(std::string_view field) {
  const auto cls = pc::class_of(field);
  if (!cls || cls->kind != pc::ClassKind::Shared || cls->rule.kind != pc::RuleKind::SetUnion) {
    set_misuse("apply_set_mutation called for " + std::string(field) + ", which classifies as " +
               (cls ? pc::to_string(*cls) : std::string("unclassified")) + " rather than a set-union field");
  }
  return {cls->rule.folded, cls->rule.removals_propagate};
}

// Two elements are the same when their identities are equal. In a folded set that is the canonical
// folder key; elsewhere it is the exact text, so "en" and "EN" are two spell_languages entries.
std::string set_identity(const SetRule& rule, std::string_view element) {
  return rule.folded ? folder_key::canonical_folder(element) : std::string(element);
}

bool starts_with_bytes(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The segments of a folder key ("a/b/" has two).
std::size_t segment_count(std::string_view key) { return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')); }

// The non-empty "/"-separated pieces of `folder` after its first `skip`, in
// their own text, joined by "/". Folding keeps the pieces, so the pieces of a
// key and of the folder it came from line up.
std::string segments_after(std::string_view folder, std::size_t skip) {
  // For "Work//Plans/Q3" with skip 1, "Work" is skipped, the empty piece is ignored, and the
  // result is "Plans/Q3".
  std::string out;
  std::size_t seen = 0;
  std::size_t pos = 0;
  // At the end `slash` becomes the size and pos moves one past it, which ends the loop. The equal
  // case covers an empty text or a trailing slash and adds nothing.
  while (pos <= folder.size()) {
    std::size_t slash = folder.find('/', pos);
    if (slash == std::string_view::npos) slash = folder.size();
    // The order of the two tests matters: seen++ runs for non-empty pieces alone, so doubled
    // slashes do not use up the skip count.
    if (slash > pos && seen++ >= skip) {
      if (!out.empty()) out.push_back('/');
      out.append(folder.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  return out;
}

// Must name the same fields as the SetUnion rows with removals_propagate set to true. The clock
// reserve and the shedding of removal clocks go through this list, so a new field of that sort
// that is missing here would be left out of both.
constexpr std::string_view kPropagatingSets[] = {"spell_languages", "archived_folders", "deliberate_attachment_folders",
                                                 "deliberate_folders"};

// Number of characters a clock value takes in decimal: 0 gives 1 and 1000 gives 4.
std::uint64_t decimal_digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The keys "{field}/{identity}" of the elements still in each propagating set.
std::set<std::string> live_set_clock_keys(const PrefsView& record) {
  std::set<std::string> live;
  for (auto field : kPropagatingSets) {
    const SetRule rule = set_rule_of(field);
    // The key is built from the identity, not the text as written. Otherwise a folder kept under
    // another spelling would look removed, and its clock could be shed.
    for (const auto& e : set_field(record, field)) live.insert(clock_key(field, set_identity(rule, e)));
  }
  return live;
}

using ShedCandidate = std::pair<std::uint64_t, std::string>;

// Removal clocks of the propagating sets, oldest first.
std::vector<ShedCandidate> set_removal_clocks(const PrefsView& record) {
  const auto live = live_set_clock_keys(record);
  std::vector<ShedCandidate> out;
  for (const auto& [key, value] : record.field_clocks) {
    bool under = false;
    // The added "/" keeps a field whose name merely begins with another field's name from being
    // matched.
    for (auto field : kPropagatingSets) under = under || starts_with_bytes(key, std::string(field) + "/");
    if (under && !live.contains(key)) out.emplace_back(value, key);
  }
  // The clock value comes first in the pair, so sorting puts the oldest first; equal values fall
  // back to the key, which makes the order the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Clocks "{field}/{key}" of per-key maps whose key is gone from the map,
// oldest first.
std::vector<ShedCandidate> map_removal_clocks(const PrefsView& record) {
  // The JSON form lets the maps be found by the row names of the table, without code for each map
  // field.
  const nlohmann::json generic = protocol::prefs::prefs_json_value(record);
  std::vector<ShedCandidate> out;
  for (const auto& row : pc::CLASSIFICATION) {
    if (row.cls.kind != pc::ClassKind::Shared || row.cls.rule.kind != pc::RuleKind::PerKeyMapMerge) continue;
    const std::string prefix = std::string(row.name) + "/";
    const auto it = generic.find(std::string(row.name));
    // A map that is absent or not an object has no live keys, so its clocks all become candidates.
    const nlohmann::json* map = it != generic.end() && it->is_object() ? &*it : nullptr;
    // field_clocks is ordered by key, so the clocks of one map stand together: the loop starts at
    // the first key not below the prefix and stops at the first one without it.
    for (auto c = record.field_clocks.lower_bound(prefix);
         c != record.field_clocks.end() && starts_with_bytes(c->first, prefix); ++c) {
      const std::string key = c->first.substr(prefix.size());
      if (map == nullptr || !map->contains(key)) out.emplace_back(c->second, c->first);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sheds `candidates` in batches sized from the overshoot; adds to `removed`.
void shed_in_batches(PrefsView& record, std::vector<ShedCandidate> candidates, std::uint64_t& len,
                     std::uint64_t& removed) {
  // `next` runs on across the batches, so a candidate is tried once, and the loop ends even if the
  // record is still too long when they run out.
  std::size_t next = 0;
  while (len > kPlaintextCap && next < candidates.size()) {
    const std::uint64_t overshoot = len - kPlaintextCap;
    std::uint64_t freed = 0;
    while (next < candidates.size()) {
      // `key` refers to the candidate's own copy, so it can still be used after the clock is
      // erased from the record.
      const auto& [value, key] = candidates[next++];
      record.field_clocks.erase(key);
      ++removed;
      freed += canonical_clock_member_cost(key, decimal_digits(value));
      // With an overshoot of 100 and clocks costing 40, the batch ends after the third, as 120 is
      // more than 100.
      if (freed > overshoot) break;
    }
    // The costs just decide the batch size. The full length is measured again here, once per batch
    // instead of once per clock, and this value decides whether to go on.
    len = canonical_plaintext_len(record);
  }
}

// `failure` may be null, in which case no reason is reported. On failure `out` can hold the
// elements read so far; the parser then drops the whole mutation.
bool read_string_list(const nlohmann::json& v, std::vector<std::string>& out, ParseFailure* failure) {
  auto fail = [&](const char* reason) {
    if (failure) failure->reason = reason;
    return false;
  };
  if (!v.is_array()) return fail("invalid type: expected a sequence in struct SetMutation");
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return fail("invalid type: expected a string in struct SetMutation");
    out.push_back(e.get<std::string>());
  }
  return true;
}

// A rename is either an object with `from` and `to`, both required, or an array of exactly two
// strings in that order. Other members of the object are ignored.
bool read_renames(const nlohmann::json& v, std::vector<PrefixRename>& out, ParseFailure* failure) {
  auto fail = [&](const char* reason) {
    if (failure) failure->reason = reason;
    return false;
  };
  if (!v.is_array()) return fail("invalid type: expected a sequence in struct SetMutation");
  out.clear();
  for (const auto& e : v) {
    PrefixRename r;
    if (e.is_object()) {
      const auto from = e.find("from");
      const auto to = e.find("to");
      if (from == e.end()) return fail("missing field `from` in struct PrefixRename");
      if (to == e.end()) return fail("missing field `to` in struct PrefixRename");
      if (!from->is_string() || !to->is_string()) return fail("invalid type: expected a string in struct PrefixRename");
      r.from = from->get<std::string>();
      r.to = to->get<std::string>();
    } else if (e.is_array()) {
      if (e.size() != 2 || !e[0].is_string() || !e[1].is_string())
        return fail("invalid length or type: expected struct PrefixRename with 2 elements");
      r.from = e[0].get<std::string>();
      r.to = e[1].get<std::string>();
    } else {
      return fail("invalid type: expected struct PrefixRename");
    }
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace

// Takes an object with named lists or an array with the lists in the order add, remove,
// addUnlessRemoved, removePrefix, renamePrefix. A shorter array leaves the rest empty:
// [["a"],["b"]] adds "a" and removes "b".
std::optional<SetMutation> parse_set_mutation(const nlohmann::json& value, ParseFailure* failure) {
  SetMutation m;
  std::vector<std::string>* lists[] = {&m.add, &m.remove, &m.add_unless_removed, &m.remove_prefix};
  if (value.is_array()) {
    if (value.size() > 5) {
      if (failure) failure->reason = "invalid length: expected struct SetMutation with at most 5 elements";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The fifth place holds renames, whose elements have another shape, so it needs the other
      // reader.
      const bool ok = i < 4 ? read_string_list(value[i], *lists[i], failure) : read_renames(value[i], m.rename_prefix, failure);
      if (!ok) return std::nullopt;
    }
    return m;
  }
  if (!value.is_object()) {
    if (failure) failure->reason = "invalid type: expected struct SetMutation";
    return std::nullopt;
  }
  // The order must match `lists` above, since both are read with the same index. Members with
  // other names are ignored.
  constexpr std::string_view kKeys[] = {"add", "remove", "addUnlessRemoved", "removePrefix"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto it = value.find(std::string(kKeys[i]));
    // An absent member leaves its list empty, but null is not an array and fails the parse.
    if (it != value.end() && !read_string_list(*it, *lists[i], failure)) return std::nullopt;
  }
  if (const auto it = value.find("renamePrefix"); it != value.end() && !read_renames(*it, m.rename_prefix, failure))
    return std::nullopt;
  return m;
}

// Checks for repeated member names while parsing, because the parsed JSON value holds a name once
// and no longer shows that it was repeated.
std::optional<SetMutation> parse_set_mutation_text(std::string_view text, ParseFailure* failure) {
  // One set of names for each object that is still open, innermost last. Two renames can therefore
  // both have `from`, while a second `from` within one of them is a duplicate.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> duplicate;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    // The first repeated name is kept for the message; the check applies at every depth and to
    // unknown names too.
    if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate)
      duplicate = parsed.get<std::string>();
    return true;
  };
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) {
    if (failure) failure->reason = "invalid JSON for struct SetMutation";
    return std::nullopt;
  }
  if (duplicate) {
    if (failure) failure->reason = "duplicate field `" + *duplicate + "` in struct SetMutation";
    return std::nullopt;
  }
  return parse_set_mutation(value, failure);
}

// Shares the name lookup of set_field_mut, which picks a member and changes nothing; the result is
// const again for the caller.
const std::vector<std::string>& set_field(const PrefsView& record, std::string_view field) {
  return set_field_mut(const_cast<PrefsView&>(record), field);
}

// The reference points into `record` and lives no longer than it. A new set-union field needs a
// line here as well as its table row, or using it ends the process.
std::vector<std::string>& set_field_mut(PrefsView& record, std::string_view field) {
  if (field == "spell_languages") return record.spell_languages;
  if (field == "archived_folders") return record.archived_folders;
  if (field == "deliberate_folders") return record.deliberate_folders;
  if (field == "deliberate_attachment_folders") return record.deliberate_attachment_folders;
  if (field == "ai_excluded_folders") return record.ai_excluded_folders;
  if (field == "cli_excluded_folders") return record.cli_excluded_folders;
  set_misuse(std::string(field) + " is not a set-union prefs field");
}

// `element` must already be the identity, since nothing is folded here. "spell_languages" and "en"
// give "spell_languages/en".
std::string clock_key(std::string_view field, std::string_view element) {
  std::string key(field);
  key += '/';
  key += element;
  return key;
}

// Returns how many additions did not fit the budget. A result above 0 undoes nothing: removals,
// renames and the additions that did fit stay in the record.
std::uint64_t apply_set_mutation(PrefsView& record, std::string_view field, const SetMutation& mutation) {
  const SetRule rule = set_rule_of(field);
  auto& list = set_field_mut(record, field);
  auto id = [&](std::string_view e) { return set_identity(rule, e); };

  // Removals come before additions, so an element in both `remove` and `add` ends up in the set,
  // written as in `add`.
  if (!mutation.remove.empty()) {
    std::set<std::string> gone;
    for (const auto& e : mutation.remove) gone.insert(id(e));
    std::erase_if(list, [&](const std::string& e) { return gone.contains(id(e)); });
  }

  // Empty prefixes are dropped because every text starts with them, so one would empty the whole
  // list. In an unfolded set the match is by plain bytes: "en" also removes "en-US".
  std::vector<std::string> prefixes;
  for (const auto& p : mutation.remove_prefix)
    if (auto k = id(p); !k.empty()) prefixes.push_back(std::move(k));
  if (!prefixes.empty()) {
    std::erase_if(list, [&](const std::string& e) {
      const auto k = id(e);
      return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return starts_with_bytes(k, p); });
    });
  }

  // Renames with an empty `from` are dropped for the same reason: they would match every entry.
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& r : mutation.rename_prefix)
    if (auto k = id(r.from); !k.empty()) renames.emplace_back(std::move(k), r.to);
  if (!renames.empty()) {
    std::vector<bool> renamed(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto& e = list[i];
      const auto k = id(e);
      // The first rename that matches is applied and the loop stops, so an entry moves at most
      // once even if its new text fits a later rename.
      for (const auto& [from, to] : renames) {
        if (!starts_with_bytes(k, from)) continue;
        // A folded set keeps the rest of the folder as it was written.
        const std::string rest = rule.folded ? segments_after(e, segment_count(from)) : k.substr(from.size());
        // In a folded set, renaming "Work" to "Archive" turns "Work/Plans" into "Archive/Plans":
        // one segment is skipped and the rest joined on. "Work" itself has no rest and becomes
        // "Archive" without a slash. An empty `to` adds no leading slash, so "Work/Plans" becomes
        // "Plans".
        std::string moved = to;
        if (!rest.empty() || !rule.folded) {
          if (!moved.empty() && moved.back() != '/') moved += '/';
          moved += rest;
        }
        e = std::move(moved);
        renamed[i] = true;
        break;
      }
    }
    // Each identity once, where it first stood; an entry that was not renamed
    // gives the text, as it is the one written that way.
    std::vector<std::string> collapsed;
    std::vector<bool> collapsed_renamed;
    // Maps an identity to its position in `collapsed`. Two entries can share one after a rename,
    // for example when a folder moves onto one already listed.
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = at.emplace(id(list[i]), collapsed.size());
      if (fresh) {
        collapsed.push_back(std::move(list[i]));
        collapsed_renamed.push_back(renamed[i]);
      } else if (collapsed_renamed[it->second] && !renamed[i]) {
        // Clearing the mark below means that the first text that was not renamed stays, and later
        // ones of the same identity are dropped.
        collapsed[it->second] = std::move(list[i]);
        collapsed_renamed[it->second] = false;
      }
    }
    list = std::move(collapsed);
  }

  // Measured after removals and renames, so the space they free is open to the additions.
  std::uint64_t total = canonical_plaintext_len(record);
  // Elements of the propagating sets that have no clock yet are charged for one of assumed length,
  // so clocks set later already have their room.
  for (auto f : kPropagatingSets) {
    const SetRule r = set_rule_of(f);
    for (const auto& e : set_field(record, f)) {
      const auto key = clock_key(f, set_identity(r, e));
      if (!record.field_clocks.contains(key)) total += canonical_clock_member_cost(key, kAssumedClockDigits);
    }
  }

  // The removal check runs after this mutation's own removals. An element in both `remove` and
  // `add_unless_removed` therefore stays out if it has a clock, and is added again if it has none.
  std::vector<std::string> candidates = mutation.add;
  for (const auto& e : mutation.add_unless_removed)
    if (!removal_on_record(record, field, e)) candidates.push_back(e);
  // Fewer slashes first, so a folder is tried before its subfolders when space is short. Ties go
  // by byte order, which makes the result independent of the order in which the caller listed
  // them.
  std::stable_sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
    const auto sa = std::count(a.begin(), a.end(), '/');
    const auto sb = std::count(b.begin(), b.end(), '/');
    if (sa != sb) return sa < sb;
    return a < b;
  });

  std::set<std::string> present;
  for (const auto& e : list) present.insert(id(e));
  std::uint64_t refused = 0;
  for (const auto& c : candidates) {
    auto k = id(c);
    // An element that is already there costs nothing, keeps its present text and does not count as
    // refused. This also drops repeats among the candidates.
    if (present.contains(k)) continue;
    std::uint64_t cost = canonical_set_entry_cost(c);
    if (rule.removals_propagate) cost += canonical_clock_member_cost(clock_key(field, k), kAssumedClockDigits);
    // The loop goes on after a refusal, because a cheaper candidate may still fit. With 50 left
    // and costs of 80 and 30, the first is refused, the second is added, and the result is 1.
    if (total + cost > kAdditionBudget) {
      ++refused;
      continue;
    }
    list.push_back(c);
    present.insert(std::move(k));
    total += cost;
  }
  return refused;
}

// True when the element is absent but its clock remains. Without a clock the answer is false, as
// an element that was never in the set looks the same.
bool removal_on_record(const PrefsView& record, std::string_view field, std::string_view element) {
  const SetRule rule = set_rule_of(field);
  const auto k = set_identity(rule, element);
  for (const auto& e : set_field(record, field))
    if (set_identity(rule, e) == k) return false;
  return record.field_clocks.contains(clock_key(field, k));
}

// Gives 0 when the folder is in the set afterwards, whether new or already there, and 1 when the
// budget refused it.
std::uint64_t register_deliberate_folder(PrefsView& record, std::string_view folder) {
  SetMutation m;
  m.add.emplace_back(folder);
  return apply_set_mutation(record, "deliberate_folders", m);
}

// Unlike register_deliberate_folder, this respects an earlier removal. True means that the folder
// is in the set now; false means either a recorded removal or no room.
bool ensure_deliberate_folder(PrefsView& record, std::string_view folder) {
  if (removal_on_record(record, "deliberate_folders", folder)) return false;
  return register_deliberate_folder(record, folder) == 0;
}

// Returns the number of clocks dropped. Clocks of elements still present are not candidates, so
// the record can stay above the cap, and 0 alone does not prove that it fits. A dropped clock is
// no longer seen by removal_on_record, which is why the oldest go first.
std::uint64_t shed_retained_clocks(PrefsView& record) {
  std::uint64_t len = canonical_plaintext_len(record);
  if (len <= kPlaintextCap) return 0;
  std::uint64_t removed = 0;
  shed_in_batches(record, set_removal_clocks(record), len, removed);
  // Map-key removal clocks would otherwise pile up past the cap with no way
  // back to a writable record.
  if (len > kPlaintextCap) shed_in_batches(record, map_removal_clocks(record), len, removed);
  return removed;
}

bool folder_is_excluded(const std::optional<std::string>& folder, const std::vector<std::string>& exclusions) {
  // Without a folder the key is empty, and since empty exclusions are skipped below, the answer is
  // then false.
  const std::string key = folder ? folder_key::canonical_folder(*folder) : std::string();
  for (const auto& e : exclusions) {
    // Canonical keys end in "/", so excluding "a" covers "a/b" but not "ab". An empty key would be
    // a prefix of everything, hence the test for it.
    const auto ek = folder_key::canonical_folder(e);
    if (!ek.empty() && ek.size() <= key.size() && starts_with_bytes(key, ek)) return true;
  }
  return false;
}

namespace {

// Length of the White_Space character at s[i], 0 when none.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // `i` must be less than the size, as the byte at `i` is read without a check. The later bytes
  // are read only after `n` shows that they exist.
  const std::size_t n = s.size() - i;
  const unsigned char c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && n >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (n < 3) return 0;
  // Decodes a three-byte UTF-8 character: E3 80 80 gives 0x3000, the ideographic space, and so 3.
  // The value counts only if the lead byte has the three-byte form, which is tested next.
  const unsigned cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0) return 0;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000)
    return 3;
  return 0;
}

// Returns a view into the text passed in, so that text must outlive the result.
std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto n = white_space_len(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: step back over the last character and test it.
  while (!s.empty()) {
    // Bytes of the form 10xxxxxx continue a character, so the loop walks back to the byte where
    // the last character starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto n = white_space_len(s, start);
    // The white space must reach exactly to the end. For a space followed by a stray continuation
    // byte, n is 1 but two bytes remain, so trimming stops instead of cutting the wrong one.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

// The set sorts by bytes and removes repeats after trimming: " en ", "de", "en" and " " give "de",
// "en".
std::vector<std::string> trimmed_string_set(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const auto& t : texts)
    if (auto s = trim_white_space(t); !s.empty()) out.emplace(s);
  return {out.begin(), out.end()};
}

// Repeats are found after conversion, so two spellings with the same canonical input form become
// one. Unlike trimmed_string_set, this does not filter out empty results.
std::vector<std::string> canonical_input_folder_set(const std::vector<std::string>& folders) {
  std::set<std::string> out;
  for (const auto& f : folders) out.insert(folder_key::canonical_input_folder(f));
  return {out.begin(), out.end()};
}

}  // namespace kelo_core::plugins::prefs::set_mutation
