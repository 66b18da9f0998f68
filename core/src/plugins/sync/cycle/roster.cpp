#include "plugins/sync/cycle/roster.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::sync::roster {
namespace {

namespace jt = protocol::json_tree;
namespace cj = protocol::canonical_json;

// The roster's own objects nest two deep; the rest is room for what an
// unknown key may hold, while keeping the reader's recursion shallow.
constexpr std::size_t kMaxDepth = 128;

constexpr std::size_t kFingerprintHexChars = 64;
constexpr std::size_t kKemEkHexChars = 2368;
constexpr std::size_t kEdPkHexChars = 64;
constexpr std::size_t kMldsaVkHexChars = 3904;

constexpr std::string_view kOwnerText = "owner";
constexpr std::string_view kMemberText = "member";

bool lower_hex_of_width(std::string_view text, std::size_t width) noexcept {
  return text.size() == width && kelo::hex::is_lower_hex(text);
}

// Two leniencies of the tree that strict JSON does not have, and a roster
// is strict JSON: a raw control byte inside a string (older stored texts of
// ours carry them) and an integer with a leading zero. Outside strings the
// only digits are those of numbers.
bool breaks_strict_json(std::string_view text) noexcept {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      in_string = c == '"';
      const bool starts_number = i == 0 || !digit(text[i - 1]);
      if (c == '0' && starts_number && i + 1 < text.size() && digit(text[i + 1])) return true;
    } else if (c == '\\') {
      ++i;  // the escaped byte; a bad escape is the tree's to refuse
    } else if (c == '"') {
      in_string = false;
    } else if (c < 0x20) {
      return true;
    }
  }
  return false;
}

// Sorting views of the keys keeps an entry with many keys linear-logarithmic.
bool has_repeated_key(const jt::JsonValue::Object& members) {
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::optional<std::uint64_t> read_u64(const jt::JsonValue& v) {
  const auto* n = v.as_integer();
  if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
  return n->magnitude;
}

// The required texts, by key; with version and joined_at, every field that
// must be present.
struct TextField {
  std::string_view key;
  std::string RosterMemberEntry::*field;
};
constexpr TextField kTextFields[] = {
    {"fingerprint_hex", &RosterMemberEntry::fingerprint_hex},
    {"display_name", &RosterMemberEntry::display_name},
    {"wrapped_items_key_hex", &RosterMemberEntry::wrapped_items_key_hex},
    {"member_kem_ek_hex", &RosterMemberEntry::member_kem_ek_hex},
    {"member_ed_pk_hex", &RosterMemberEntry::member_ed_pk_hex},
    {"member_mldsa_vk_hex", &RosterMemberEntry::member_mldsa_vk_hex},
};
constexpr std::size_t kRequired = std::size(kTextFields) + 2;

// Null is absent; anything but a string or null fails.
bool read_optional_text(const jt::JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  const auto* s = v.as_string();
  if (!s) return false;
  out = *s;
  return true;
}

// The entry's shape and types; the checks of its content come once the
// whole roster is read.
std::optional<RosterMemberEntry> read_entry(const jt::JsonValue& value) {
  const auto* members = value.as_object();
  if (!members || has_repeated_key(*members)) return std::nullopt;
  RosterMemberEntry e;
  std::size_t required = 0;  // keys are distinct, so a count suffices
  for (const auto& [key, v] : *members) {
    const auto text = std::find_if(std::begin(kTextFields), std::end(kTextFields),
                                   [&](const TextField& f) { return f.key == key; });
    if (text != std::end(kTextFields)) {
      const auto* s = v.as_string();
      if (!s) return std::nullopt;
      e.*(text->field) = *s;
      ++required;
    } else if (key == "version" || key == "joined_at") {
      const auto n = read_u64(v);
      if (!n) return std::nullopt;
      (key == "version" ? e.version : e.joined_at) = *n;
      ++required;
    } else if (key == "deleted") {
      const auto* b = v.as_bool();
      if (!b) return std::nullopt;
      e.deleted = *b;
    } else if (key == "role") {
      const auto* s = v.as_string();
      if (!s || (*s != kOwnerText && *s != kMemberText)) return std::nullopt;
      e.role = *s == kOwnerText ? RosterRole::Owner : RosterRole::Member;
    } else if (key == "previous_fingerprint_hex") {
      if (!read_optional_text(v, e.previous_fingerprint_hex)) return std::nullopt;
    } else if (key == "transition_hex") {
      if (!read_optional_text(v, e.transition_hex)) return std::nullopt;
    }
  }
  if (required != kRequired) return std::nullopt;
  return e;
}

bool entry_passes(const std::string& key, const RosterMemberEntry& e) noexcept {
  return key == e.fingerprint_hex && lower_hex_of_width(key, kFingerprintHexChars) &&
         !e.wrapped_items_key_hex.empty() && lower_hex_of_width(e.member_kem_ek_hex, kKemEkHexChars) &&
         lower_hex_of_width(e.member_ed_pk_hex, kEdPkHexChars) &&
         lower_hex_of_width(e.member_mldsa_vk_hex, kMldsaVkHexChars);
}

// What the reader takes back: the checks, and texts the JSON reader reads
// (the hex fields are ASCII once checked).
bool entry_reads_back(const std::string& key, const RosterMemberEntry& e) noexcept {
  const auto utf8 = [](const std::optional<std::string>& t) { return !t || kelo::utf8::is_valid(*t); };
  return entry_passes(key, e) && kelo::utf8::is_valid(e.display_name) &&
         kelo::utf8::is_valid(e.wrapped_items_key_hex) && utf8(e.previous_fingerprint_hex) &&
         utf8(e.transition_hex);
}

// Room for every byte the entry can take: each text at its escaped length,
// the fixed keys and two 20-digit numbers well inside the constant.
std::size_t entry_bound(const std::string& key, const RosterMemberEntry& e) noexcept {
  constexpr std::size_t kFixed = 512;
  std::size_t n = kFixed + cj::json_string_len(key);
  for (const auto& f : kTextFields) n += cj::json_string_len(e.*(f.field));
  if (e.previous_fingerprint_hex) n += cj::json_string_len(*e.previous_fingerprint_hex);
  if (e.transition_hex) n += cj::json_string_len(*e.transition_hex);
  return n;
}

void push_key(std::string& out, std::string_view key) {
  cj::push_json_string(out, key);
  out.push_back(':');
}

void push_entry(std::string& out, const RosterMemberEntry& e) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : kTextFields) {
    if (!first) out.push_back(',');
    first = false;
    push_key(out, f.key);
    cj::push_json_string(out, e.*(f.field));
  }
  out.push_back(',');
  push_key(out, "version");
  cj::push_json_uint64(out, e.version);
  if (e.deleted) {
    out.push_back(',');
    push_key(out, "deleted");
    out += "true";
  }
  if (e.role == RosterRole::Owner) {
    out.push_back(',');
    push_key(out, "role");
    cj::push_json_string(out, kOwnerText);
  }
  if (e.previous_fingerprint_hex) {
    out.push_back(',');
    push_key(out, "previous_fingerprint_hex");
    cj::push_json_string(out, *e.previous_fingerprint_hex);
  }
  if (e.transition_hex) {
    out.push_back(',');
    push_key(out, "transition_hex");
    cj::push_json_string(out, *e.transition_hex);
  }
  out.push_back(',');
  push_key(out, "joined_at");
  cj::push_json_uint64(out, e.joined_at);
  out.push_back('}');
}

// A counter at its ceiling stays there: wrapping to 0 would make the newest
// edit lose every merge.
std::uint64_t next_version(std::uint64_t v) noexcept { return v == UINT64_MAX ? v : v + 1; }

std::strong_ordering optional_text_order(const std::optional<std::string>& a,
                                         const std::optional<std::string>& b) noexcept {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a) return std::strong_ordering::equal;
  return *a <=> *b;
}

}  // namespace

std::optional<LocalRoster> parse_roster(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (breaks_strict_json(text)) return std::nullopt;
  jt::JsonParser parser(text, kMaxDepth, /*allow_wide_integers=*/true);
  auto doc = parser.parse_value();
  if (!doc) return std::nullopt;
  parser.skip_whitespace();
  if (!parser.at_end()) return std::nullopt;
  const auto* members = doc->as_object();
  if (!members) return std::nullopt;

  LocalRoster roster;
  for (const auto& [key, value] : *members) {
    auto entry = read_entry(value);
    if (!entry) return std::nullopt;
    roster.insert_or_assign(key, std::move(*entry));
  }
  for (const auto& [key, entry] : roster)
    if (!entry_passes(key, entry)) return std::nullopt;
  return roster;
}

std::optional<kelo::SecretBytes> encode_roster(const LocalRoster& roster) {
  std::size_t bound = 2;
  for (const auto& [key, entry] : roster) {
    if (!entry_reads_back(key, entry)) return std::nullopt;
    bound += entry_bound(key, entry);
  }
  // Reserved once, so no reallocation leaves a copy behind before the wipe.
  std::string text;
  text.reserve(bound);
  text.push_back('{');
  bool first = true;
  for (const auto& [key, entry] : roster) {
    if (!first) text.push_back(',');
    first = false;
    push_key(text, key);
    push_entry(text, entry);
  }
  text.push_back('}');
  kelo::SecretBytes out(text.begin(), text.end());
  kelo::wipe_string(text);
  return out;
}

LocalRoster upsert_member(const LocalRoster& roster, RosterMemberEntry entry) {
  LocalRoster out = roster;
  const auto present = out.find(entry.fingerprint_hex);
  if (present != out.end() && present->second.deleted) return out;
  entry.version = present == out.end() ? 1 : next_version(present->second.version);
  std::string key = entry.fingerprint_hex;
  out.insert_or_assign(std::move(key), std::move(entry));
  return out;
}

LocalRoster upsert_owner_once(const LocalRoster& roster, RosterMemberEntry owner) {
  const bool has_owner = std::any_of(roster.begin(), roster.end(),
                                     [](const auto& kv) { return kv.second.role == RosterRole::Owner; });
  if (has_owner) return roster;
  return upsert_member(roster, std::move(owner));
}

bool backfill_owner_person_id(protocol::person_invite::GroupRosterPayload& payload,
                              const std::string& owner_fingerprint_hex,
                              const std::array<std::uint8_t, 16>& person_id) {
  namespace pi = protocol::person_invite;
  const std::string id_hex = kelo::hex::encode_lower(person_id);
  bool changed = false;
  for (auto& m : payload.members) {
    if (m.role != pi::GroupRosterRole::Owner || m.state != pi::GroupMemberState::Live || m.person_id_hex ||
        m.fingerprint_hex != owner_fingerprint_hex)
      continue;
    m.person_id_hex = id_hex;
    changed = true;
  }
  return changed;
}

LocalRoster merge_rosters(const LocalRoster& first, const LocalRoster& second) {
  LocalRoster out;
  auto a = first.begin();
  auto b = second.begin();
  // Both maps are sorted: one walk meets every key of the union once, in order.
  while (a != first.end() || b != second.end()) {
    if (b == second.end() || (a != first.end() && a->first < b->first)) {
      out.emplace_hint(out.end(), *a++);
    } else if (a == first.end() || b->first < a->first) {
      out.emplace_hint(out.end(), *b++);
    } else {
      const auto& x = a->second;
      const auto& y = b->second;
      const bool take_second = x.version != y.version ? y.version > x.version : roster_tie_break(x, y) < 0;
      out.emplace_hint(out.end(), take_second ? *b : *a);
      ++a;
      ++b;
    }
  }
  return out;
}

std::strong_ordering roster_tie_break(const RosterMemberEntry& a, const RosterMemberEntry& b) {
  if (auto c = a.deleted <=> b.deleted; c != 0) return c;
  if (auto c = a.display_name <=> b.display_name; c != 0) return c;
  if (auto c = a.wrapped_items_key_hex <=> b.wrapped_items_key_hex; c != 0) return c;
  if (auto c = a.member_kem_ek_hex <=> b.member_kem_ek_hex; c != 0) return c;
  if (auto c = a.member_ed_pk_hex <=> b.member_ed_pk_hex; c != 0) return c;
  if (auto c = a.member_mldsa_vk_hex <=> b.member_mldsa_vk_hex; c != 0) return c;
  if (auto c = a.joined_at <=> b.joined_at; c != 0) return c;
  if (auto c = optional_text_order(a.previous_fingerprint_hex, b.previous_fingerprint_hex); c != 0) return c;
  if (auto c = optional_text_order(a.transition_hex, b.transition_hex); c != 0) return c;
  // Owner orders before Member, so a Member entry is the greater.
  return a.role <=> b.role;
}

}  // namespace kelo_core::plugins::sync::roster
