// The shared-subset digest and the clock stamps of a local write. Both read
// the record's JSON value form, which leaves out the provider API key: the
// key is device-local, so it is never stamped, and the digest keeps a null
// member in its place so its object stays the one every device hashes.
#include <set>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "folder_key.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/plugins/prefs/prefs_classification.hpp"
#include "kelo_core/plugins/prefs/field_clocks.hpp"
#include "protocol/prefs/record_json.hpp"

namespace kelo_core::plugins::sync::prefs_merge {
namespace {

namespace reg = kelo_core::plugins::prefs::prefs_classification;
using nlohmann::json;

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member arrives as a null pointer: two missing ones count as equal, and one missing
// against one present counts as a change, even when the present value is JSON null.
bool differ(const json* a, const json* b) {
  if (!a || !b) return a != b;
  return *a != *b;
}

// With folding, two spellings of a folder that share a canonical form become a single identity.
// Elements that are not strings are skipped, and a missing or non-array member gives an empty set.
std::set<std::string> identities(const json* member, bool folded) {
  std::set<std::string> out;
  if (!member || !member->is_array()) return out;
  for (const json& e : *member)
    if (e.is_string()) {
      const auto& s = e.get_ref<const std::string&>();
      out.insert(folded ? kelo_core::folder_key::canonical_folder(s) : s);
    }
  return out;
}

// The empty object is static because the caller goes on using the returned reference after this
// function ends.
const json& as_object(const json* member) {
  static const json empty = json::object();
  return member && member->is_object() ? *member : empty;
}

}  // namespace

std::string shared_subset_hash(const PrefsView& view) {
  const json form = protocol::prefs::prefs_json_value(view);
  json hashed = json::object();
  for (const reg::Row& row : reg::CLASSIFICATION)
    if (row.cls.kind == reg::ClassKind::Shared) {
      const json* m = member(form, row.name);
      // A shared field absent from the form is hashed as null rather than left out.
      hashed[std::string(row.name)] = m ? *m : json(nullptr);
    }
  // The provider key left the shared subset; its member stays, always null.
  hashed["ai_provider_key"] = nullptr;
  const json* clocks = member(form, "field_clocks");
  hashed["field_clocks"] = clocks ? *clocks : json(nullptr);

  const std::string text = protocol::prefs::compact_json_text(hashed);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return kelo::hex::encode_lower(digest);
}

void stamp_changed_shared_fields(const PrefsView& old, PrefsView& updated, std::uint64_t now) {
  const json before = protocol::prefs::prefs_json_value(old);
  const json after = protocol::prefs::prefs_json_value(updated);
  // Both JSON forms are copies, so changing clocks here does not disturb the comparison still
  // running. The field's previous clock goes into stamp_time along with the new time.
  auto stamp = [&](const std::string& key) {
    std::uint64_t& clock = updated.field_clocks[key];  // 0 when new
    clock = stamp_time(now, clock);
  };
  for (const reg::Row& row : reg::CLASSIFICATION) {
    if (row.cls.kind != reg::ClassKind::Shared) continue;
    const std::string field(row.name);
    const json* a = member(before, row.name);
    const json* b = member(after, row.name);
    switch (row.cls.rule.kind) {
      case reg::RuleKind::ScalarLww:
      case reg::RuleKind::SequenceLww:
      case reg::RuleKind::WholeValueLww:
        if (differ(a, b)) stamp(field);
        break;
      case reg::RuleKind::SetUnion: {
        // When removals do not propagate, the field gets no stamps at all, not even for additions.
        if (!row.cls.rule.removals_propagate || !differ(a, b)) break;
        // Going from [a, b] to [b, c] stamps field/a for the removal and field/c for the addition,
        // while b keeps its clock. A mere reorder passes the differ test but stamps nothing, since
        // the two sets match.
        const auto ids_a = identities(a, row.cls.rule.folded);
        const auto ids_b = identities(b, row.cls.rule.folded);
        for (const std::string& id : ids_a)
          if (!ids_b.contains(id)) stamp(field + "/" + id);
        for (const std::string& id : ids_b)
          if (!ids_a.contains(id)) stamp(field + "/" + id);
        break;
      }
      case reg::RuleKind::PerKeyMapMerge: {
        const json& ma = as_object(a);
        const json& mb = as_object(b);
        for (auto it = mb.begin(); it != mb.end(); ++it) {
          auto old_it = ma.find(it.key());
          if (old_it == ma.end() || *old_it != it.value()) stamp(field + "/" + it.key());
        }
        // Keys that vanished are stamped too, so a deletion carries a time of its own, as an edit
        // does.
        for (auto it = ma.begin(); it != ma.end(); ++it)
          if (!mb.contains(it.key())) stamp(field + "/" + it.key());
        break;
      }
    }
  }
}

}  // namespace kelo_core::plugins::sync::prefs_merge
