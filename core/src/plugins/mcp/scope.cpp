/*
 * Works out which notes, folders and files an MCP connection may see, and counts them for the
 * tools. Everything is compared by canonical folder key: a key ends in a slash and the root is the
 * empty string, so a record's folder is turned into its key before covers_key is asked.
 * existing_folders builds the sorted key set that callers pass back in for testing exclusions and
 * listing covered folders. No state is kept between calls.
 */
#include "plugins/mcp/scope.hpp"

#include <algorithm>

#include <map>

#include "folder_key.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/plugins/vault_indices/calendar.hpp"

namespace kelo_core::plugins::mcp::scope {

namespace {

// substr clamps to the string's length, so a string shorter than the prefix is unequal rather than
// an error. An empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The key and each of its ancestors: a/b/ gives a/ and a/b/; the root only
// itself.
void add_with_ancestors(std::set<std::string>& out, std::string_view key) {
  // The root key has no slash, so the loop below would add nothing for it. The reverse also holds:
  // adding a/b/ does not add the root.
  if (key.empty()) {
    out.emplace();
    return;
  }
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1))
    out.emplace(key.substr(0, slash + 1));
}

}  // namespace

// Applies the same two tests as folder_counts, so this total equals the sum of those rows; change
// both together.
std::uint64_t ConnectionScope::note_count(const RecordMap& records) const {
  std::uint64_t n = 0;
  for (const auto& [id, r] : records)
    if (is_visible(r) && covers_key(folder_key_of(r))) ++n;
  return n;
}

std::vector<tools::FolderCount> ConnectionScope::folder_counts(const RecordMap& records) const {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [id, r] : records) {
    if (!is_visible(r)) continue;
    auto key = folder_key_of(r);
    if (covers_key(key)) ++counts[std::move(key)];
  }
  std::vector<tools::FolderCount> out;
  for (auto& [key, count] : counts) out.push_back({key, count});
  return out;
}

std::uint64_t ConnectionScope::live_exclusion_count(const std::set<std::string>& existing) const {
  return static_cast<std::uint64_t>(
      std::count_if(exclusions.begin(), exclusions.end(), [&](const std::string& e) { return exclusion_hits(existing, e); }));
}

std::vector<std::string> ConnectionScope::covered_folders(const std::set<std::string>& existing) const {
  std::vector<std::string> out;
  for (const auto& key : existing)
    if (covers_key(key)) out.push_back(key);
  return out;
}

std::uint64_t ConnectionScope::readable_folder_count(const std::set<std::string>& existing) const {
  return covered_folders(existing).size();
}

bool is_visible(const NoteRecord& r) {
  return !r.trashed && !r.deleted && !r.archived && !r.template_ && !r.conflict;
}

std::string folder_key_of(const NoteRecord& r) { return r.folder ? folder_key::canonical_folder(*r.folder) : std::string(); }

std::set<std::string> existing_folders(const RecordMap& records, const std::vector<std::string>& deliberate,
                                       const std::vector<std::string>& archived) {
  std::set<std::string> out;
  for (const auto& [id, r] : records)
    if (is_visible(r)) add_with_ancestors(out, folder_key_of(r));
  // Brings in folders that hold no visible note. It must run before the archived pass, or a
  // deliberate folder below an archived one would stay in the set.
  for (const auto& f : deliberate) add_with_ancestors(out, folder_key::canonical_folder(f));
  for (const auto& a : archived) {
    const std::string key = folder_key::canonical_folder(a);
    // An archived root would hide the whole vault; it removes nothing.
    if (key.empty()) continue;
    // The key's closing slash keeps siblings apart: archived a/b/ removes a/b/ and a/b/c/, but
    // neither a/bc/ nor a/.
    std::erase_if(out, [&](const std::string& f) { return starts_with(f, key); });
  }
  return out;
}

bool exclusion_hits(const std::set<std::string>& folders, std::string_view exclusion) {
  // Every key starts with the empty string, so without this case a root exclusion would hit any
  // set that is not empty.
  if (exclusion.empty()) return folders.contains(std::string());
  // The set is sorted, so the first key not below the exclusion is the only
  // one that can start with it.
  const auto it = folders.lower_bound(std::string(exclusion));
  // With a/, a/b/c/ and d/ in the set, a/b/ lands on a/b/c/ and hits, while c/ lands on d/ and
  // does not.
  return it != folders.end() && starts_with(*it, exclusion);
}

std::vector<std::string> hit_keys(const std::vector<std::string>& texts, const std::set<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto key = folder_key::canonical_input_folder(t);
    if (exclusion_hits(folders, key)) out.push_back(std::move(key));
  }
  return out;
}

// The keys must already be canonical; unlike hit_keys, this converts nothing.
std::vector<std::string> keys_without_hits(const std::vector<std::string>& keys,
                                           const std::set<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (!exclusion_hits(folders, k)) out.push_back(k);
  return out;
}

std::vector<vault_indices::calendar::CalendarRow> filter_calendar_rows(
    const ConnectionScope& scope, const RecordMap& records, std::vector<vault_indices::calendar::CalendarRow> rows) {
  std::erase_if(rows, [&](const vault_indices::calendar::CalendarRow& row) {
    const auto it = records.find(row.note_id);
    // A row whose note is not among the records has no folder to test, so it is dropped.
    return it == records.end() || !scope.covers_key(folder_key_of(it->second));
  });
  return rows;
}

std::vector<tools::FileRow> filter_file_rows(const ConnectionScope& scope, std::vector<tools::FileRow> rows,
                                             const std::optional<std::string>& folder_key,
                                             const std::optional<std::string>& name_filter) {
  // True drops the row. A file without a folder counts as being in the root, and one without a
  // name passes only when no name filter is given.
  std::erase_if(rows, [&](const tools::FileRow& row) {
    const std::string key = row.folder ? folder_key::canonical_folder(*row.folder) : std::string();
    if (!scope.covers_key(key)) return true;
    if (folder_key && key != *folder_key) return true;
    if (!name_filter) return false;
    return !row.filename || text::default_lower(*row.filename).find(*name_filter) == std::string::npos;
  });
  return rows;
}

std::optional<ConnectionScope> resolve_scope_with_quiet(const McpConnections& grants, std::string_view name,
                                                        const std::vector<std::string>& quiet) {
  auto grant = resolve_grant_scope(grants, name, quiet);
  if (!grant) return std::nullopt;
  return ConnectionScope{std::move(*grant)};
}

}  // namespace kelo_core::plugins::mcp::scope
