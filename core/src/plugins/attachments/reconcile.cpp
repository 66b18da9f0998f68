/*
 * Finds attachment ids in a note's Markdown and keeps a map in memory from each note to the ids it
 * refers to, so that the notes using an attachment can be looked up. The map is guarded by one
 * mutex, taken inside each method. The free functions at the end are the gated way in: they refuse
 * with SlotNotUnlocked before touching the map. Parsing and storing are separate, so callers hand
 * over the ids themselves.
 */
#include "kelo_core/attachments.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/attachments/library.hpp"

namespace kelo_core::plugins::attachments {

namespace {

bool is_ascii_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the Unicode white space at the start of `text`.
std::size_t leading_unicode_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto one = kelo::utf8::decode_one(text.substr(at));
    // An invalid sequence ends the run like any visible character.
    if (!one.valid || !kelo::utf8::is_white_space(one.cp)) break;
    at += one.len;
  }
  return at;
}

bool refs_unlocked(const VaultRuntimeState& runtime) { return runtime.slot_kind_active() == SlotKind::Unlocked; }

}  // namespace

// Reads embeds such as "![[ att:0a1f|300]]", which yields "0a1f": the id runs up to the first
// character that is not a hex digit. An id with an upper-case digit is dropped whole rather than
// lowered or cut short. An opening without a closing ends the scan.
std::set<std::string> extract_att_ids(std::string_view markdown) {
  std::set<std::string> ids;
  std::size_t at = 0;
  while (true) {
    const auto open = markdown.find("![[", at);
    if (open == std::string_view::npos) break;
    const auto close = markdown.find("]]", open + 3);
    if (close == std::string_view::npos) break;
    auto inner = markdown.substr(open + 3, close - open - 3);
    inner.remove_prefix(leading_unicode_space(inner));
    if (inner.size() > 3 && inner.starts_with("att:")) {
      std::size_t end = 4;
      while (end < inner.size() && is_ascii_hex_digit(inner[end])) ++end;
      const auto id = inner.substr(4, end - 4);
      if (!id.empty() && std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
        ids.emplace(id);
    }
    at = close + 2;
  }
  return ids;
}

// Replaces the note's whole set, so the caller must pass all its ids, not just new ones.
// Duplicates collapse in the set. An empty list erases the note, which keeps size() a count of
// notes that have references.
void AttachmentRefsState::apply(std::string_view note_id, const std::vector<std::string>& attachment_ids) {
  std::set<std::string> ids(attachment_ids.begin(), attachment_ids.end());
  std::lock_guard lock(mutex_);
  if (ids.empty()) {
    refs_.erase(std::string(note_id));
    return;
  }
  refs_[std::string(note_id)] = std::move(ids);
}

void AttachmentRefsState::remove(std::string_view note_id) {
  std::lock_guard lock(mutex_);
  refs_.erase(std::string(note_id));
}

// Walks every note, as there is no reverse index. The result is sorted because the hash map's
// order is unspecified, and that happens on the copy after the lock is released.
std::vector<std::string> AttachmentRefsState::referencing_notes(std::string_view attachment_id) const {
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mutex_);
    const std::string key(attachment_id);
    for (const auto& [note, ids] : refs_)
      if (ids.contains(key)) notes.push_back(note);
  }
  std::stable_sort(notes.begin(), notes.end());
  return notes;
}

// Swapping under the lock makes the map empty for other threads at once, while the slower wiping
// runs on the local copy without blocking them.
void AttachmentRefsState::clear() {
  std::unordered_map<std::string, std::set<std::string>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(refs_);
  }
  for (auto node = old.begin(); node != old.end();) {
    // Keys of maps and sets are const in place; extracting the node gives writable access, so the
    // string can be wiped before it is freed. The iterator steps on first, since extraction moves
    // its element out of the map.
    auto entry = old.extract(node++);
    kelo::wipe_string(entry.key());
    while (!entry.mapped().empty()) {
      auto id = entry.mapped().extract(entry.mapped().begin());
      kelo::wipe_string(id.value());
    }
  }
}

std::size_t AttachmentRefsState::size() const {
  std::lock_guard lock(mutex_);
  return refs_.size();
}

// The argument is ignored: every value gives the same code.
nlohmann::json to_json_value(AttachmentRefsError) { return kelo::command_error_json("SlotNotUnlocked"); }

// With the slot not unlocked, the stored references stay as they were.
kelo::Result<void, AttachmentRefsError> attachment_refs_apply(const VaultRuntimeState& runtime,
                                                              AttachmentRefsState& refs, std::string_view note_id,
                                                              const std::vector<std::string>& attachment_ids) {
  if (!refs_unlocked(runtime)) return kelo::err(AttachmentRefsError::SlotNotUnlocked);
  refs.apply(note_id, attachment_ids);
  return {};
}

kelo::Result<void, AttachmentRefsError> attachment_refs_remove(const VaultRuntimeState& runtime,
                                                               AttachmentRefsState& refs, std::string_view note_id) {
  if (!refs_unlocked(runtime)) return kelo::err(AttachmentRefsError::SlotNotUnlocked);
  refs.remove(note_id);
  return {};
}

kelo::Result<std::vector<std::string>, AttachmentRefsError> attachment_refs_referencing(
    const VaultRuntimeState& runtime, const AttachmentRefsState& refs, std::string_view attachment_id) {
  if (!refs_unlocked(runtime)) return kelo::err(AttachmentRefsError::SlotNotUnlocked);
  return refs.referencing_notes(attachment_id);
}

}  // namespace kelo_core::plugins::attachments
