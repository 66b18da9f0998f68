/*
 * Merges two copies of a catalog map, for conversations, memory entries, attachments and themes
 * alike. Each public function hands its maps to merge_map, which takes the union of the keys and
 * settles a shared key with the `order` overload of the record type. Each overload starts with
 * `head` (version, then deletion) and goes on through the times and texts. The sequence of those
 * steps is part of the result: devices that compare in a different sequence could keep different
 * records.
 */
#include <compare>
#include <initializer_list>

#include "plugins/sync/cycle/conflict.hpp"

namespace kelo_core::plugins::sync::conflict {
namespace {

// The first step that separates the two records decides.
std::strong_ordering first_difference(std::initializer_list<std::strong_ordering> steps) {
  // All comparisons in the list were evaluated before the call; only the choice stops early. The
  // steps equal, less, greater give less.
  for (std::strong_ordering s : steps)
    if (s != 0) return s;
  return std::strong_ordering::equal;
}

// Version, then a tombstone above a live record; 0 when both agree.
template <class R>
std::strong_ordering head(const R& a, const R& b) {
  // False sorts below true, so at equal versions the deleted record is the greater. Version 5 live
  // still beats version 4 deleted.
  return first_difference({a.version <=> b.version, a.deleted_at.has_value() <=> b.deleted_at.has_value()});
}

std::strong_ordering order(const chats::ConversationEntry& a, const chats::ConversationEntry& b) {
  if (auto h = head(a, b); h != 0) return h;
  // Since `head` found no difference, both records are deleted or both are live, and testing `a`
  // alone picks the branch for both.
  const auto middle = a.deleted_at
                          ? first_difference({a.deleted_at <=> b.deleted_at, a.created_at <=> b.created_at,
                                              a.updated_at <=> b.updated_at, a.title <=> b.title})
                          : first_difference({a.updated_at <=> b.updated_at, a.title <=> b.title,
                                              a.created_at <=> b.created_at});
  // The last tie-breakers, so that records differing only here still get one winner whichever copy
  // comes first.
  return first_difference({middle, a.note_id <=> b.note_id, a.folder <=> b.folder});
}

std::strong_ordering order(const memory::MemoryEntryRow& a, const memory::MemoryEntryRow& b) {
  if (auto h = head(a, b); h != 0) return h;
  const auto middle = a.deleted_at ? first_difference({a.deleted_at <=> b.deleted_at, a.created_at <=> b.created_at,
                                                       a.updated_at <=> b.updated_at})
                                   : first_difference({a.updated_at <=> b.updated_at, a.created_at <=> b.created_at});
  // With everything before it equal, the quarantined record wins over one that is not.
  return first_difference({middle, a.quarantined <=> b.quarantined, a.origin <=> b.origin});
}

std::strong_ordering order(const protocol::attachments_catalog::AttachmentMeta& a,
                           const protocol::attachments_catalog::AttachmentMeta& b) {
  if (auto h = head(a, b); h != 0) return h;
  // The scope takes part as a yes or no, with Chat the greater.
  const bool chat_a = a.scope == protocol::attachments_catalog::Scope::Chat;
  const bool chat_b = b.scope == protocol::attachments_catalog::Scope::Chat;
  if (a.deleted_at)
    return first_difference({a.deleted_at <=> b.deleted_at, a.created_at <=> b.created_at,
                             a.updated_at <=> b.updated_at, a.filename <=> b.filename, a.folder <=> b.folder,
                             a.content_type <=> b.content_type, a.size <=> b.size, chat_a <=> chat_b});
  // A record never updated counts as updated when it was created: created at 100 without an update
  // beats created at 50 and updated at 90.
  const std::uint64_t effective_a = a.updated_at.value_or(a.created_at);
  const std::uint64_t effective_b = b.updated_at.value_or(b.created_at);
  // The raw `updated_at` is compared later as well. Created at 100 without an update ties on
  // effective time with created and updated at 100; an empty optional sorts lowest, so the second
  // wins.
  return first_difference({effective_a <=> effective_b, a.filename <=> b.filename, a.folder <=> b.folder,
                           a.created_at <=> b.created_at, a.updated_at <=> b.updated_at,
                           a.content_type <=> b.content_type, a.size <=> b.size, chat_a <=> chat_b});
}

std::strong_ordering order(const themes::ThemeEntry& a, const themes::ThemeEntry& b) {
  if (auto h = head(a, b); h != 0) return h;
  if (a.deleted_at)
    return first_difference({a.deleted_at <=> b.deleted_at, a.created_at <=> b.created_at,
                             a.updated_at <=> b.updated_at, a.palette <=> b.palette});
  return first_difference({a.updated_at <=> b.updated_at, a.palette <=> b.palette, a.created_at <=> b.created_at});
}

// The record type is deduced from the map, so each catalog type passed in must be a std::map keyed
// by string, with an `order` overload for its records.
template <class R>
std::map<std::string, R> merge_map(const std::map<std::string, R>& first, const std::map<std::string, R>& second) {
  std::map<std::string, R> out = first;
  for (const auto& [key, record] : second) {
    auto [it, inserted] = out.try_emplace(key, record);
    // try_emplace leaves an existing record alone, so a shared key needs this comparison. Only a
    // strictly greater record replaces it; on a tie the one from `first` stays.
    if (!inserted && order(record, it->second) > 0) it->second = record;
  }
  return out;
}

}  // namespace

chats::ChatsCatalog merge_chats_catalog(const chats::ChatsCatalog& first, const chats::ChatsCatalog& second) {
  return merge_map(first, second);
}

memory::MemoryCatalog merge_memory_catalog(const memory::MemoryCatalog& first,
                                           const memory::MemoryCatalog& second) {
  return merge_map(first, second);
}

protocol::attachments_catalog::AttachmentsCatalog merge_attachments_catalog(
    const protocol::attachments_catalog::AttachmentsCatalog& first,
    const protocol::attachments_catalog::AttachmentsCatalog& second) {
  return merge_map(first, second);
}

themes::ThemeMap merge_custom_themes(const themes::ThemeMap& first, const themes::ThemeMap& second) {
  return merge_map(first, second);
}

}  // namespace kelo_core::plugins::sync::conflict
